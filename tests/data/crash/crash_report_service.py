#!/usr/bin/python3
"""A fake crash-report service for the crash-dump upload tests, on 127.0.0.1.

    crash_report_service.py <work folder> <certificate folder> <key hex> <mask> <addend> [plain]

Prints its port on the first line of its output, then serves until killed: TLS with the
certificate san-dns of the certificate folder, or plain HTTP with "plain". Each request's body
is parsed as multipart/form-data with the email package; the fields the protocol scrambles are
undone with the key and the two byte constants given. Each request appends to
<work folder>/requests.txt a line "request", then one line per item, words split by one space:

    target <target>, host <host>       of the request
    field <name> <file name as hex, or -> <value as hex, or ->      per field, in order
    file_size <n>                      bytes of the "file" field, unscrambled
    file_sha1 <hex>, file_gunzip <hex or ->   of the gunzipped "file" field, when there is one
    error <text>                       when the body was no form

<work folder>/reply.json scripts the replies: {"replies": [{"status": 200, "body": "..."}]},
the n-th request gets the n-th, the last one repeats; "close" drops the connection unanswered.
A reply may instead be given as it stands:

    raw           hex of the reply bytes, status line and all
    fill          then that many bytes "a" (-1: until the client closes)
    piece         raw goes in pieces of this many bytes, a few milliseconds apart
    close_notify  over TLS, the reply ends with the close notification; without it the
                  connection just closes, as a host on the path could end it
    hold          after the reply, keep the connection open until the client closes it

The bytes each raw reply's connection took are appended to <work folder>/sent.txt when it
ends (the send buffer is kept small, so that figure stays close to what the client read).
"""
import email.parser
import email.policy
import gzip
import hashlib
import json
import os
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from http_request import read_request, send_filled, serve  # noqa: E402

WORK, CERTS = sys.argv[1], sys.argv[2]
KEY = bytes.fromhex(sys.argv[3])
MASK, ADDEND = int(sys.argv[4]), int(sys.argv[5])
PLAIN = len(sys.argv) > 6 and sys.argv[6] == "plain"
# Text fields the client scrambles byte by byte; the file is scrambled in the full form.
SCRAMBLED_TEXT = {"chc_gmdatetime", "datatype", "key", "priority", "sessionid", "clientcount",
                  "attributes"}
lock = threading.Lock()


def unscramble_text(data):
    out = bytearray()
    for i, b in enumerate(data):
        k = KEY[i % len(KEY)]
        out.append(b if b == k else b ^ k)
    return bytes(out)


def unscramble_file(data):
    return bytes(((((b ^ KEY[i % len(KEY)]) - ADDEND) & 0xFF) ^ MASK)
                 for i, b in enumerate(data))


def parse_form(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\nMIME-Version: 1.0\r\n\r\n"
        + body)
    entry = []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        value = part.get_payload(decode=True)
        if name == "file":
            value = unscramble_file(value)
            data = gzip.decompress(value)
            entry.append("file_size %d" % len(value))
            entry.append("file_sha1 " + hashlib.sha1(data).hexdigest())
            entry.append("file_gunzip " + (data.hex() or "-"))
        elif name in SCRAMBLED_TEXT:
            value = unscramble_text(value)
        entry.insert(len([e for e in entry if e.startswith("field ")]),
                     "field %s %s %s" % (name, filename.encode().hex() if filename else "-",
                                         value.hex() or "-"))
    return entry


def plan_for(index):
    try:
        with open(os.path.join(WORK, "reply.json")) as f:
            replies = json.load(f).get("replies") or [{}]
    except FileNotFoundError:
        replies = [{}]
    return replies[min(index, len(replies) - 1)]


def record(lines):
    """Appends the request and returns how many came before it."""
    with lock:
        path = os.path.join(WORK, "requests.txt")
        try:
            with open(path) as f:
                earlier = sum(1 for line in f if line == "request\n")
        except FileNotFoundError:
            earlier = 0
        with open(path, "a") as f:
            f.write("".join(line + "\n" for line in ["request"] + lines))
        return earlier


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        if not PLAIN:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(CERTS, "san-dns.pem"),
                                    os.path.join(CERTS, "san-dns.key"))
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                return
        request = read_request(conn)
        if request is None:
            return
        headers = {n.lower(): v for n, v in request["headers"]}
        content_type = headers.get("content-type", "")
        try:
            entry = parse_form(content_type, request["body"].encode("latin-1"))
        except Exception as e:  # a malformed form is recorded, not fatal
            entry = ["error " + repr(e).replace("\n", " ")]
        entry = ["target " + request["target"], "host " + str(headers.get("host"))] + entry
        plan = plan_for(record(entry))
        if plan.get("close"):
            return
        if "raw" in plan:
            taken = send_filled(conn, bytes.fromhex(plan["raw"]), plan.get("fill", 0),
                                plan.get("piece", 0))
            if plan.get("hold"):
                try:
                    while conn.recv(4096):
                        pass
                except (OSError, ssl.SSLError):
                    pass
            if plan.get("close_notify") and not PLAIN:
                try:
                    conn.unwrap()
                except (OSError, ssl.SSLError):
                    pass
            with lock:
                with open(os.path.join(WORK, "sent.txt"), "a") as f:
                    f.write("%d\n" % taken)
            return
        body = plan.get("body", "chs_reply=4\r\n").encode("latin-1")
        status = plan.get("status", 200)
        conn.sendall(b"HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % (status, len(body)) + body)


serve(Handler)
