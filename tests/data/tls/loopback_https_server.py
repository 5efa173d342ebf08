#!/usr/bin/python3
"""A scriptable HTTPS server and CONNECT proxy for the transport tests, on 127.0.0.1.

    loopback_https_server.py <work folder> <certificate folder>

Prints its port on the first line of its output, then serves until killed. Every connection
reads <work folder>/reply.json when it is accepted (keys below, all optional) and appends one
JSON line per request to <work folder>/requests.jsonl: method, raw target, the header lines in
order as [name, value] pairs, the body (latin-1), the server name the client sent, and whether
it came to the proxy. The body of every event upload (a PUT whose target starts "/EVENTS"),
decoded from its Content-Encoding, is also kept as an event-log file of its own,
<work folder>/batches/<n>.pbd, n counted from 1 in the order the uploads came in: what the
server received, for a replay into the server's database.

    cert        server certificate name in the certificate folder ("san-dns")
    raw         reply bytes (latin-1) sent as they stand, status line and all
    delay       seconds to wait before replying
    silent      reply nothing; wait until the client goes
    stay_open   after the reply, keep the connection open until the client goes
    proxy       status the proxy answers a CONNECT with (200 opens the tunnel to
                127.0.0.1 at the requested port, whatever host was named)
    proxy_body  length of the body of a refusing proxy's answer (bytes "x"; default 0)
    proxy_headers  header lines (latin-1, each ending in CRLF) of the proxy's answer, such
                as a Proxy-Authenticate challenge
    proxy_raw   the proxy's answer to a CONNECT (latin-1) as it stands, and no tunnel; then
                proxy_fill bytes "a" (-1: until the client closes). The bytes the connection
                took are appended to <work folder>/proxy_sent.txt when it ends (the send
                buffer is kept small, so that figure stays close to what the client read)
    certs       server name -> certificate name, for clients that send that name
    replies     list of plans for the requests in turn since the plan was written (the n-th
                request gets the n-th, the last one repeats); each overrides the keys above,
                also for the proxy's CONNECT requests
    routes      list of plans chosen by the request, for peers whose requests come in no
                fixed order: the first whose "method" (when given) is the request's and whose
                "prefix" starts its target overrides the keys above and "replies"
    body        with no "raw": a reply "HTTP/1.1 <status> OK" with this body (latin-1)
    body_file   as body, the bytes of this file (relative to the work folder)
    status      the status code of a body reply (200)

    drop        read the request, then close the connection without a reply
    keep_alive  after the reply, read the next request on the same connection

    folder      with no "raw", "body" or "body_file": serve the files below this folder
                (relative to the work folder) as python's http.server does for HTTP/1.1
                (Last-Modified, If-Modified-Since, 404, directories), and beyond it a strong
                ETag with If-None-Match, one byte range (206, 416), and the keys below. The
                connection stays open as http.server keeps it; with keep_alive, a request
                that asks for Keep-Alive is answered "Connection: Keep-Alive" as well.
    gzip        a served whole file goes gzip-encoded to a client that accepts gzip
    deflate     a served whole file goes zlib-encoded ("deflate") to a client that accepts
                deflate (and, with gzip as well, does not take gzip)
    chunked     a served body goes in chunks of this many bytes (Transfer-Encoding: chunked)
    drop_after  close the connection after this many bytes of the served reply, head and all

A connection whose first bytes are "CONNECT" is a proxy connection; one that opens with a TLS
record is TLS; any other is plain HTTP. A plain request whose target is an absolute URI came
to the server as a proxy and is served as if forwarded. Every recorded request carries the
number of its connection ("connection"), counted from 1 since the server started, when it
came in plain HTTP.
"""
import gzip
import http.server
import io
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import zlib

from http_request import read_request, send_filled, serve

WORK, CERTS = sys.argv[1], sys.argv[2]
record_lock = threading.Lock()
connection_numbers = iter(range(1, 1 << 62))


def script():
    try:
        with open(os.path.join(WORK, "reply.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Ledger:
    """How many entries a file or folder that only this server adds to holds, counted once and
    then kept: counting again on every request made each one cost as much as all before it.
    The count is taken afresh when the file or folder is no longer as this server left it (a
    test removed it to forget earlier requests, or changed it)."""

    def __init__(self, count):
        self.count_entries = count
        self.count = None
        self.left = None

    def current(self, path):
        try:
            status = os.stat(path)
            seen = (status.st_ino, status.st_size, status.st_mtime_ns)
        except FileNotFoundError:
            seen = None
        if self.count is None or seen != self.left:
            self.count = self.count_entries(path) if seen is not None else 0
        return self.count

    def added(self, path):
        self.count += 1
        status = os.stat(path)
        self.left = (status.st_ino, status.st_size, status.st_mtime_ns)


def count_lines(path):
    with open(path) as f:
        return sum(1 for _ in f)


requests_ledger = Ledger(count_lines)
batches_ledger = Ledger(lambda folder: len(os.listdir(folder)))


def record(entry):
    """Appends the request and returns how many came before it."""
    with record_lock:
        path = os.path.join(WORK, "requests.jsonl")
        earlier = requests_ledger.current(path)
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
        requests_ledger.added(path)
        return earlier


def keep_batch(request):
    """Writes an event upload's body, decoded, to the next batches/<n>.pbd. A body that does
    not decode is kept as it came, beside a note, so that nothing received is lost."""
    if request["method"] != "PUT" or not request["target"].startswith("/EVENTS"):
        return
    body = request.get("body", "").encode("latin-1")
    encoding = [value.strip().lower() for name, value in request.get("headers", [])
                if name.lower() == "content-encoding"]
    suffix = ".pbd"
    if encoding and encoding[0] in ("deflate", "gzip"):
        try:
            body = zlib.decompress(body, 47 if encoding[0] == "gzip" else 15)
        except zlib.error as error:
            suffix = ".%s-undecodable" % encoding[0]
            print("cannot decode an event upload (%s): kept as it came" % error, file=sys.stderr)
    folder = os.path.join(WORK, "batches")
    with record_lock:
        os.makedirs(folder, exist_ok=True)
        number = 1 + batches_ledger.current(folder)
        # Written under another name first: a reader never sees half a batch.
        path = os.path.join(folder, "%06d%s" % (number, suffix))
        with open(path + ".part", "wb") as f:
            f.write(body)
        os.rename(path + ".part", path)
        batches_ledger.added(folder)


def plan_for(plan, index, request):
    merged = dict(plan)
    replies = plan.get("replies")
    if replies:
        merged.update(replies[min(index, len(replies) - 1)])
    for route in plan.get("routes", []):
        if (route.get("method", request["method"]) == request["method"]
                and request["target"].startswith(route.get("prefix", ""))):
            merged.update(route)
            if "raw" not in route and ("body" in route or "body_file" in route):
                merged.pop("raw", None)
            break
    return merged


def reply_bytes(plan):
    if "raw" in plan:
        return plan["raw"].encode("latin-1")
    if "body_file" in plan:
        with open(os.path.join(WORK, plan["body_file"]), "rb") as f:
            body = f.read()
    else:
        body = plan.get("body", "").encode("latin-1")
    head = "HTTP/1.1 %d OK\r\nContent-Length: %d\r\n\r\n" % (plan.get("status", 200), len(body))
    return head.encode("latin-1") + body


class ServedFolder(http.server.SimpleHTTPRequestHandler):
    """http.server's file handler run on one request already read, its reply kept in memory.

    The head the base class writes for a file passes through send_response, send_header and
    end_headers here, which add the validators, the range and the body's encodings; the body
    is made whole before the head, so a HEAD carries the length its GET would.
    """
    protocol_version = "HTTP/1.1"

    def __init__(self, request, folder, plan):
        # Not the base constructor: it would read and answer a socket of its own.
        self.directory = folder
        self.plan = plan
        self.client_address = ("127.0.0.1", 0)
        self.body = None
        self.status = None
        self.extra = []
        target = request["target"]
        if target.startswith("http://"):
            target = "/" + target[len("http://"):].partition("/")[2]
        head = "%s %s HTTP/1.1\r\n" % (request["method"], target)
        head += "".join("%s: %s\r\n" % tuple(h) for h in request["headers"] if len(h) == 2)
        self.rfile = io.BytesIO((head + "\r\n").encode("latin-1"))
        self.wfile = io.BytesIO()
        self.handle_one_request()
        self.reply = self.wfile.getvalue()

    def log_message(self, *args):
        pass

    def send_head(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            return super().send_head()
        stat = os.stat(path)
        etag = '"%x-%x"' % (stat.st_mtime_ns, stat.st_size)
        self.extra.append(("ETag", etag))
        match = self.headers.get("If-None-Match")
        if match is not None and (match.strip() == "*"
                                  or etag in [t.strip() for t in match.split(",")]):
            self.send_response(304)
            self.end_headers()
            return None
        with open(path, "rb") as f:
            data = f.read()
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and "," not in wanted:
            first, _, last = wanted[len("bytes="):].strip().partition("-")
            try:
                if first:
                    start = int(first)
                    end = min(int(last), len(data) - 1) if last else len(data) - 1
                else:
                    start, end = max(len(data) - int(last), 0), len(data) - 1
            except ValueError:
                start, end = 0, len(data) - 1
            else:
                if start >= len(data) or end < start:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % len(data))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                self.status = 206
                self.extra.append(("Content-Range", "bytes %d-%d/%d" % (start, end, len(data))))
            data = data[start:end + 1]
        elif self.plan.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", ""):
            data = gzip.compress(data, mtime=0)
            self.extra.append(("Content-Encoding", "gzip"))
        elif self.plan.get("deflate") and "deflate" in self.headers.get("Accept-Encoding", ""):
            data = zlib.compress(data)
            self.extra.append(("Content-Encoding", "deflate"))
        self.body = data
        return super().send_head()

    def send_response(self, code, message=None):
        if code == 200 and self.status is not None:
            code = self.status
        super().send_response(code, message)

    def send_header(self, keyword, value):
        if keyword == "Content-Length" and self.body is not None:
            if self.plan.get("chunked"):
                keyword, value = "Transfer-Encoding", "chunked"
            else:
                value = str(len(self.body))
        super().send_header(keyword, value)

    def end_headers(self):
        for keyword, value in self.extra:
            super().send_header(keyword, value)
        self.extra = []
        if (self.plan.get("keep_alive")
                and self.headers.get("Connection", "").lower() == "keep-alive"):
            super().send_header("Connection", "Keep-Alive")
        super().end_headers()

    def copyfile(self, source, outputfile):
        if self.body is None:
            # A folder's index file or listing, which http.server reads and sends itself.
            super().copyfile(source, outputfile)
            return
        size = self.plan.get("chunked")
        if not size:
            outputfile.write(self.body)
            return
        for at in range(0, len(self.body), size):
            piece = self.body[at:at + size]
            outputfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        outputfile.write(b"0\r\n\r\n")


def wait_for_close(conn, limit=30):
    end = time.time() + limit
    while time.time() < end:
        ready, _, _ = select.select([conn], [], [], 0.2)
        if ready:
            try:
                if not conn.recv(4096):
                    return
            except (OSError, ssl.SSLError):
                return


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        plan = script()
        conn = self.request
        first = conn.recv(7, socket.MSG_PEEK)
        with record_lock:
            self.number = next(connection_numbers)
        if first == b"CONNECT":
            return self.proxy(conn, plan)
        if first and first[0] != 0x16:
            return self.exchange(conn, plan, None, plain=True)
        server_name = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        name = plan.get("cert", "san-dns")
        if name.startswith("sha1"):
            # The server's own library would refuse to send a chain signed with SHA-1.
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(os.path.join(CERTS, name + ".pem"),
                                os.path.join(CERTS, name + ".key"))
        by_name = {}
        for sni, cert in plan.get("certs", {}).items():
            other = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            other.load_cert_chain(os.path.join(CERTS, cert + ".pem"),
                                  os.path.join(CERTS, cert + ".key"))
            by_name[sni] = other

        def choose(sock, sni, ctx):
            server_name.append(sni)
            if sni in by_name:
                sock.context = by_name[sni]
        context.sni_callback = choose
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            return
        self.exchange(tls, plan, server_name[0] if server_name else None)

    def exchange(self, conn, base, server_name, plain=False):
        later = False
        while True:
            try:
                request = read_request(conn)
            except (OSError, ssl.SSLError):
                return
            if request is None:
                return
            if later:
                # A kept connection follows the plan in force when its next request comes.
                base = script()
            later = True
            request["server_name"] = server_name
            request["proxy"] = request["target"].startswith("http://")
            if plain:
                request["connection"] = self.number
            plan = plan_for(base, record(request), request)
            keep_batch(request)
            if plan.get("drop"):
                return
            if plan.get("silent"):
                return wait_for_close(conn)
            time.sleep(plan.get("delay", 0))
            if "folder" in plan and not ("raw" in plan or "body" in plan or "body_file" in plan):
                served = ServedFolder(request, os.path.join(WORK, plan["folder"]), plan)
                if "drop_after" in plan:
                    conn.sendall(served.reply[:plan["drop_after"]])
                    return
                try:
                    conn.sendall(served.reply)
                except OSError:
                    return  # the client stopped reading, at a bound of its own
                if served.close_connection:
                    return
                continue
            if "raw" not in plan and "body" not in plan and "body_file" not in plan:
                plan["raw"] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"
            conn.sendall(reply_bytes(plan))
            if plan.get("stay_open"):
                return wait_for_close(conn)
            if not plan.get("keep_alive"):
                return

    def proxy(self, conn, plan):
        request = read_request(conn)
        request["server_name"] = None
        request["proxy"] = True
        replies = plan.get("replies")
        index = record(request)
        if replies:
            plan = dict(plan, **replies[min(index, len(replies) - 1)])
        if "proxy_raw" in plan:
            taken = send_filled(conn, plan["proxy_raw"].encode("latin-1"),
                                plan.get("proxy_fill", 0))
            with record_lock:
                with open(os.path.join(WORK, "proxy_sent.txt"), "a") as f:
                    f.write("%d\n" % taken)
            return
        status = plan.get("proxy", 200)
        headers = plan.get("proxy_headers", "").encode("latin-1")
        if status != 200:
            length = plan.get("proxy_body", 0)
            try:
                conn.sendall(b"HTTP/1.1 %d Refused\r\n%sContent-Length: %d\r\n\r\n"
                             % (status, headers, length))
                for _ in range(length // 65536):
                    conn.sendall(b"x" * 65536)
                conn.sendall(b"x" * (length % 65536))
            except OSError:
                pass  # the client stopped reading
            return
        port = int(request["target"].rsplit(":", 1)[1])
        upstream = socket.create_connection(("127.0.0.1", port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n%s\r\n" % headers)
        other = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
        other.start()
        pipe(conn, upstream)
        other.join(30)


serve(Handler)
