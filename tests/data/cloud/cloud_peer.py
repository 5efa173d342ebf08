#!/usr/bin/python3
"""A reputation server of the cloud query protocol, written from the protocol, on 127.0.0.1.

    cloud_peer.py <work folder> <certificate folder>

Prints its port on the first line and the hex of its Ed25519 public key (a fresh key per run)
on the second, then serves until killed. It speaks plain HTTP, TLS (a connection whose first
byte is a TLS handshake record) and the plain HTTP proxy form (a request line with an
absolute "http://" target, answered by the peer itself).

Each connection reads <work folder>/plan.json (keys below, all optional) and appends one line
per request to <work folder>/requests.txt: space-separated name=value pairs with the request
line, some headers, the server name the client sent and the peer's own checks of the request
(CRC-16 with binascii.crc_hqx, CRC-32 with zlib, the token with hashlib.sha1).

    raw         hex of reply bytes sent as they stand, status line and all
    fill        with raw: that many bytes "a" after it (-1: until the client closes); the
                bytes of the reply the connection took are appended to <work folder>/sent.txt
                when it ends (the peer's send buffer is kept small, so that figure stays
                close to what the client read)
    certs       {server name or "none": certificate name} for TLS ("san-dns" otherwise)
    identity    hex of the client identity the token is checked with
    key_ids     the key identifier the service uses for the 1st, 2nd, ... request since the
                requests file was emptied (the last one for any later request); a request
                made for another one is answered with reply kind 0xFFFE naming it
    values      [field 1, field 2 first byte, field 3, field 4] of every record
    mutate      one change of an otherwise valid reply: crc16, crc32, cut, drop_record,
                wrong_echo, short_signed, bad_signature, bit5, past_payload
    fail_kinds  request kinds (13 SHA-1, 26 SHA-256, 11 key query) answered with status 500

With "records" the reply is of the kind the request expects, laid out by REPLIES below:

    records     one object per record, keyed by flag bit ("0" to "7"), each the hex of that
                field's bytes; the flag byte comes from the keys. A field of a length byte
                gets it from the bytes; the main field of bit 3 gets its length word, with
                "top_bit" also setting bit 31 of it. Field 0 of the kinds that echo the items
                is the echo of the record's item unless given (null leaves it out). {"raw":
                hex} is a record sent as it stands.
    kind_fields {field number: hex} of the fields of the whole reply (KIND_FIELDS); the
                reply time (field 15) is the peer's clock plus "clock_skew" seconds.
    mutate      wrong_echo (the last byte of the first echo changed), short_echo (the first
                echo one byte short)
"""
import base64
import binascii
import hashlib
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from http_request import read_request, send_filled  # noqa: E402

WORK, CERTS = sys.argv[1], sys.argv[2]
KEY = Ed25519PrivateKey.generate()
PUBLIC = KEY.public_key().public_bytes(serialization.Encoding.Raw,
                                       serialization.PublicFormat.Raw)
lock = threading.Lock()

# Request kind: (the reply kind it expects, bytes in front of the items, the size of one
# item; "hash" is a length byte, a flag byte and that many hash bytes).
REQUESTS = {
    1: (1, 0, 20), 4: (1, 0, 20), 8: (1, 0, 21), 11: (10, 0, 0), 12: (8, 0, 8),
    13: (11, 0, 20), 14: (11, 0, 21), 16: (13, 0, 9), 21: (18, 0, 9), 22: (19, 0, 21),
    23: (20, 0, 8), 25: (22, 48, 21), 26: (19, 0, "hash"), 27: (22, 48, "hash"),
    28: (23, 0, 8), 29: (24, 48, 21), 30: (24, 48, "hash"), 31: (25, 3, 8),
    32: (26, 48, 21), 33: (26, 48, "hash"), 34: (27, 0, 21), 35: (27, 0, "hash"),
}

# Reply kind: (payload offset of the first record, signed, field size by flag bit, what
# field 0 echoes of each item: "first4", "whole" or None). "len" is a length byte and that
# many bytes. In kinds 13 and 18 one of bits 1-4 is the main field ("word": a 4-byte length
# whose low 31 bits count the whole field) and bit 0 a trailer after it.
REPUTATION = {0: 4, 1: 1, 2: 3, 3: 1, 4: 1, 5: 4, 6: 0}
WHOLE_HASH = {0: "len", 1: 1, 2: 3, 3: 1, 4: 1, 5: 4, 6: 2}
REPLIES = {
    8: (16, False, {0: 2, 1: 41}, None),
    13: (20, False, {0: 46, 1: 9, 2: 21, 3: "word", 4: 33}, None),
    18: (84, True, {0: 5, 1: 9, 2: 21, 3: "word", 4: 33}, None),
    22: (84, True, REPUTATION, "first4"),
    24: (93, True, REPUTATION, "first4"),
    25: (80, True, {0: 2}, None),
    26: (101, True, WHOLE_HASH, "whole"),
    27: (88, True, WHOLE_HASH, "whole"),
}
MAIN_THEN_TRAILER = (13, 18)
# Fields of the whole reply: field number -> (payload offset, size); 15 is the reply time.
KIND_FIELDS = {22: {13: (80, 4)}, 24: {14: (80, 13)}, 26: {15: (80, 8), 14: (88, 13)},
               27: {15: (80, 8)}}


def plan():
    try:
        with open(os.path.join(WORK, "plan.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def record(fields):
    line = " ".join("%s=%s" % (k, str(v).replace(" ", "_")) for k, v in fields.items())
    with lock:
        with open(os.path.join(WORK, "requests.txt"), "a") as f:
            f.write(line + "\n")


def token(identity, key_id):
    message = b"".join(identity[i:i + 4][::-1] for i in range(0, 20, 4))
    digest = hashlib.sha1(message + struct.pack("<I", key_id)).digest()
    return b"".join(digest[i:i + 4][::-1] for i in range(0, 12, 4))[:10]


def check_request(body, p, fields):
    """The peer's reading of a request with the 42-byte header; the parsed items."""
    h, payload = body[:42], body[42:]
    fields["length"] = len(body)
    fields["crc16"] = "ok" if struct.unpack("<H", h[0:2])[0] == binascii.crc_hqx(h[2:42], 0) else "bad"
    fields["crc32"] = "ok" if struct.unpack("<I", h[38:42])[0] == zlib.crc32(payload) else "bad"
    fields["header"] = "%d/%d/%d/%d/%d" % (struct.unpack("<H", h[2:4])[0], h[4], h[5], h[6], h[30])
    reserved = h[7:10] + h[11:14] + h[28:30] + h[31:34]
    fields["reserved"] = "zero" if reserved == bytes(len(reserved)) else reserved.hex()
    fields["client_kind"] = h[10]
    key_id = struct.unpack("<I", h[14:18])[0]
    fields["key_id"] = key_id
    identity = bytes.fromhex(p.get("identity", "00" * 20))
    fields["token"] = "ok" if h[18:28] == token(identity, key_id) else "bad"
    fields["payload_length"] = "ok" if struct.unpack("<I", h[34:38])[0] == len(payload) else "bad"
    count, kind, expected = struct.unpack("<HHH", payload[0:6])
    fields["count"], fields["kind"], fields["expect"] = count, kind, expected
    _, prefix, item_size = REQUESTS[kind]
    items, at = [], 6 + prefix
    for _ in range(count):
        size = 2 + payload[at] if item_size == "hash" else item_size
        items.append(payload[at:at + size])
        at += size
    fields["items"] = ",".join(i.hex() for i in items) or "-"
    fields["trailing"] = len(payload) - at
    return key_id, kind, items


def reply_body(key_id, kind, items, p):
    sequence = p.get("key_ids", [0])
    # The n-th request since the plan: its line is already written.
    with lock:
        with open(os.path.join(WORK, "requests.txt")) as f:
            index = sum(1 for _ in f) - 1
    service_key = sequence[min(index, len(sequence) - 1)]
    mutate = p.get("mutate", "")
    if key_id != service_key:
        payload = struct.pack("<HH", 0, 0xFFFE) + bytes(12)
    elif kind == 11:
        payload = struct.pack("<HH", 0, 10) + bytes(12)
    else:
        v1, v2, v3, v4 = p.get("values", [1, 7, 0x33, 0x0A])
        records = []
        for item in items:
            echo = item[2:6] if kind == 26 else item[:4]
            if mutate == "wrong_echo" and not records:
                echo = bytes([echo[0] ^ 1]) + echo[1:]
            flags = 0x1F
            extra = b""
            if mutate == "bit5" and not records:
                flags |= 0x20
                extra = b"\0\0\0\0" if kind == 19 else b""
            records.append(bytes([flags]) + echo + bytes([v1, v2, 0, 0, v3, v4]) + extra)
        if mutate == "drop_record":
            records = records[:-1]
        if mutate == "past_payload":
            # The last record says it carries field 5 too, which the payload lacks.
            records[-1] = bytes([records[-1][0] | 0x20]) + records[-1][1:]
        signed = b"".join(records)
        signature = KEY.sign(signed)
        if mutate == "bad_signature":
            signature = bytes([signature[0] ^ 1]) + signature[1:]
        payload = struct.pack("<HH", len(records), REQUESTS[kind][0]) + bytes(12) + signature + signed
        if mutate == "short_signed":
            payload = payload[:70]
    return framed(payload, service_key, mutate)


def item_hash(item, kind):
    size = REQUESTS[kind][2]
    return item[2:2 + item[0]] if size == "hash" else item[:20]


def encode_record(record, sizes, main_then_trailer):
    """A flag byte, then the given fields: in bit order, or the main field then bit 0."""
    if "raw" in record:
        return bytes.fromhex(record["raw"])
    given = {int(bit): bytes.fromhex(value) for bit, value in record.items()
             if bit.isdigit() and value is not None}
    flags = sum(1 << bit for bit in given)
    order = sorted(given)
    if main_then_trailer:
        order = [bit for bit in order if bit != 0] + [bit for bit in order if bit == 0]
    out = bytes([flags])
    for bit in order:
        size, value = sizes[bit], given[bit]
        if size == "len":
            out += bytes([len(value)]) + value
        elif size == "word":
            out += struct.pack("<I", (4 + len(value)) | (0x80000000 if record.get("top_bit") else 0))
            out += value
        else:
            assert len(value) == size, (bit, size, value.hex())
            out += value
    return out


def laid_out_reply_body(key_id, kind, items, p):
    """A reply of the kind the request expects, laid out from REPLIES and KIND_FIELDS."""
    reply_kind = REQUESTS[kind][0]
    first, signed, sizes, echo = REPLIES[reply_kind]
    mutate = p.get("mutate", "")
    records = []
    for index, record in enumerate(p["records"]):
        record = dict(record)
        if echo and "0" not in record and index < len(items):
            hashed = item_hash(items[index], kind)
            hashed = hashed[:4] if echo == "first4" else hashed
            if index == 0 and mutate == "wrong_echo":
                hashed = hashed[:-1] + bytes([hashed[-1] ^ 1])
            if index == 0 and mutate == "short_echo":
                hashed = hashed[:-1]
            record["0"] = hashed.hex()
        records.append(encode_record(record, sizes, reply_kind in MAIN_THEN_TRAILER))
    area = bytearray(first - (80 if signed else 16))
    given = {int(field): bytes.fromhex(value) for field, value in p.get("kind_fields", {}).items()}
    for field, (offset, size) in KIND_FIELDS.get(reply_kind, {}).items():
        if field == 15:
            value = struct.pack("<q", int(time.time()) + p.get("clock_skew", 0))
        else:
            value = given.get(field, bytes(size))
        assert len(value) == size, (field, size)
        start = offset - (80 if signed else 16)
        area[start:start + size] = value
    body = bytes(area) + b"".join(records)
    signature = KEY.sign(body) if signed else b""
    payload = struct.pack("<HH", len(records), reply_kind) + bytes(12) + signature + body
    return framed(payload, key_id, "")


def framed(payload, service_key, mutate):
    """The payload behind a 42-byte reply header."""
    header = bytearray(42)
    struct.pack_into("<HBBB", header, 2, 42, 2, 0, 20)
    header[10] = 2
    struct.pack_into("<I", header, 14, service_key)
    header[30] = 2
    struct.pack_into("<II", header, 34, len(payload), zlib.crc32(payload))
    struct.pack_into("<H", header, 0, binascii.crc_hqx(bytes(header[2:42]), 0))
    if mutate == "crc16":
        header[0] ^= 1
    if mutate == "crc32":
        header[38] ^= 1
    body = bytes(header) + payload
    if mutate == "cut":
        body = body[:-5]
    return body


def note_taken(taken):
    with lock:
        with open(os.path.join(WORK, "sent.txt"), "a") as f:
            f.write("%d\n" % taken)


def serve(conn, fields, p):
    request = read_request(conn)
    if request is None:
        return
    method, target = request["method"], request["target"]
    headers = {name.lower(): value for name, value in request["headers"]}
    body = request["body"].encode("latin-1")
    fields.update(method=method, target=target,
                  host=headers.get("host", "-"), connection=headers.get("connection", "-"),
                  proxy_connection=headers.get("proxy-connection", "-"))
    credentials = headers.get("proxy-authorization", "")
    if credentials.startswith("Basic "):
        fields["proxy_user"] = base64.b64decode(credentials[6:]).decode()
    if "raw" in p:
        record(fields)
        if "fill" in p:
            note_taken(send_filled(conn, bytes.fromhex(p["raw"]), p["fill"]))
        else:
            conn.sendall(bytes.fromhex(p["raw"]))
        return
    key_id, kind, items = check_request(body, p, fields)
    record(fields)
    if kind in p.get("fail_kinds", []):
        conn.sendall(b"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        return
    if "records" in p:
        reply = laid_out_reply_body(key_id, kind, items, p)
    else:
        reply = reply_body(key_id, kind, items, p)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        p = plan()
        conn = self.request
        fields = {"tls": 0, "server_name": "-"}
        if conn.recv(1, socket.MSG_PEEK) == b"\x16":
            certs = p.get("certs", {})
            contexts = {}
            for name in set(certs.values()) | {"san-dns"}:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(os.path.join(CERTS, name + ".pem"),
                                        os.path.join(CERTS, name + ".key"))
                contexts[name] = context

            def pick(sock, sni, _):
                fields["server_name"] = sni or "-"
                sock.context = contexts[certs.get(sni or "none", "san-dns")]

            first = contexts["san-dns"]
            first.sni_callback = pick
            try:
                conn = first.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                return
            fields["tls"] = 1
        try:
            serve(conn, fields, p)
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
print(PUBLIC.hex(), flush=True)
server.serve_forever()
