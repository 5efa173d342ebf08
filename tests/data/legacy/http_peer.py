#!/usr/bin/python3
"""A scripted HTTP/1.1 peer for the tests of the legacy HTTP client, on 127.0.0.1 only.

    http_peer.py

Prints its port, then serves each connection request by request until the client closes.
For every request it prints one line:

    REQ <connection number> <head as hex> <body as hex>

with the head as it came (request line to the empty line) and the body as it came (chunked
framing included). A connection closed without any request prints "SILENT <connection
number>". Where a case needs it, a line "EVT <name> <path>" follows.

The answer depends on the request's path (of an absolute URI too, so that the peer can stand
in for a proxy); the query is ignored:

    /frame/<case>   canned bytes of the response-framing cases (FRAMES below); /frame/half
                    sends "HTTP/1.1 2", waits 0.3 s, then the rest of a 200 head and "ok"
    /x/<case>       exchange cases (see answer()); a case marked "first time" answers so only
                    the first request for its target (query included), "ok" after
    /form           parses a multipart/form-data body with the email package and prints
                    "FIELD <name as hex> <value as hex>" per part, then "FORMEND"; answers
                    "chs_reply=0"; an empty POST gets an empty 200
    anything else   200 with the body "ok"

Serves until killed.
"""
import email.parser
import email.policy
import itertools
import socket
import socketserver
import sys
import threading
import time

PORT = None
CONNECTIONS = itertools.count(1)
PRINT_LOCK = threading.Lock()
# The targets of "first time" cases already answered.
ANSWERED = set()


def emit(line):
    with PRINT_LOCK:
        print(line, flush=True)


def response(status, headers=(), body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "Content-Length: %d\r\n\r\n" % len(body)
    return head.encode("latin-1") + body


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
# A chunked body that cannot be framed past its first chunk, and a whole response behind it
# that a client reading on would take for the next one.
BAD_CHUNKS_THEN_EVIL = (b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"
                        b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil")

# Each case: the bytes to send and what to do afterwards ("keep" the connection, "close" it).
FRAMES = {
    "continue": (b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                 b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
                 "keep"),
    "chunked": (CHUNKED_HEAD + b"1a;ext=v\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n",
                "keep"),
    "badchunkend": (CHUNKED_HEAD + b"3\r\nabcXY\r\n0\r\n\r\n", "keep"),
    "short": (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "close"),
    "closedelimited": (b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 1000, "close"),
    "nocontent": (b"HTTP/1.1 204 No Content\r\n\r\nXYZ", "keep"),
    "close": (b"HTTP/1.1 200 OK\r\nconnection: close\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "keep": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "http10": (b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
               "keep"),
    "octal": (b"HTTP/1.1 200 OK\r\nContent-Length: 010\r\n\r\n0123456789", "keep"),
    "badlength": (b"HTTP/1.1 200 OK\r\nContent-Length: 1O\r\n\r\n0123456789", "keep"),
    "badstatus": (b"HTTP/1 200 OK\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "nolength": (b"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\n", "close"),
    # Heads that would hold a client without limits, and two lengths that frame two bodies.
    "longline": (b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (1 << 20) + b"\r\n"
                 b"Content-Length: 2\r\n\r\nok", "keep"),
    "manylines": (b"HTTP/1.1 200 OK\r\n" + b"X-Line: 1\r\n" * 5000 +
                  b"Content-Length: 2\r\n\r\nok", "keep"),
    "twolengths": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 10\r\n\r\n"
                   b"ok12345678", "keep"),
    "samelength": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok",
                   "keep"),
    "longchunk": (CHUNKED_HEAD + b"2;" + b"e" * (1 << 20) + b"\r\nok\r\n0\r\n\r\n", "keep"),
    "unavailable": (b"HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nETag: \"v1\"\r\n"
                    b"Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nContent-Length: 0\r\n\r\n",
                    "keep"),
}


def read_line(stream):
    line = stream.readline(65537)
    return line if line.endswith(b"\n") else None


def read_request(stream):
    """(head bytes, raw body bytes, header dict) or None at the end of the connection."""
    first = read_line(stream)
    if first is None:
        return None
    head = first
    headers = {}
    while True:
        line = read_line(stream)
        if line is None:
            return None
        head += line
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size_line = read_line(stream)
            if size_line is None:
                return None
            body += size_line
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    trailer = read_line(stream)
                    if trailer is None:
                        return None
                    body += trailer
                    if trailer == b"\r\n":
                        break
                break
            data = stream.read(size + 2)
            body += data
    elif "content-length" in headers:
        body = stream.read(int(headers["content-length"]))
    return head, body, headers


def path_of(head):
    target = head.split(b" ")[1].decode("latin-1")
    if "://" in target:
        rest = target.split("://", 1)[1]
        target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
    return target.split("?", 1)[0]


def form_fields(headers, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + headers.get("content-type", "").encode("latin-1") + b"\r\n\r\n" + body)
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition") or ""
        yield name.encode("utf-8"), part.get_payload(decode=True) or b""


def first_time(target):
    with PRINT_LOCK:
        first = target not in ANSWERED
        ANSWERED.add(target)
    return first


def answer(path, headers, body, target=""):
    """(bytes to send, after) for a request; after is "keep", "close" or "reset-check"."""
    case = path[len("/x/"):] if path.startswith("/x/") else None
    if path == "/frame/half":
        return None, "half"
    if path.startswith("/frame/"):
        return FRAMES[path[len("/frame/"):]]
    if path == "/form":
        if not body:
            return response("200 OK"), "keep"
        for name, value in form_fields(headers, body):
            emit("FIELD %s %s" % (name.hex(), value.hex()))
        emit("FORMEND")
        return response("200 OK", body=b"chs_reply=0"), "keep"
    if case == "basic":
        if "authorization" in headers:
            return response("200 OK", body=headers["authorization"].encode("latin-1")), "keep"
        return response("401 Unauthorized", [("WWW-Authenticate", 'Digest realm="r", nonce="n"'),
                                             ("WWW-Authenticate", 'Basic realm="r"')],
                        b"denied" * 100), "keep"
    if case == "digest":
        return response("401 Unauthorized", [("WWW-Authenticate", 'Digest realm="r"')],
                        b"denied"), "keep"
    if case == "p407":
        return response("407 Proxy Authentication Required",
                        [("Proxy-Authenticate", 'Basic realm="p"')], b"proxy"), "keep"
    if case == "see-other":
        return response("303 See Other", [("Location", "/x/ok")], b"s" * 65536), "reset-check"
    if case == "created":
        return response("201 Created", [("Location", "/x/ok")], b"made"), "keep"
    if case == "moved":
        return response("301 Moved", [("Location", "/x/ok?a=1&b=2")], b"m"), "keep"
    if case == "tls":
        return response("302 Found", [("Location", "HTTPS://127.0.0.1:%d/x/ok" % PORT)]), "keep"
    if case == "ftp":
        return response("302 Found", [("Location", "ftp://127.0.0.1/x/ok")]), "keep"
    if case == "nolocation":
        return response("302 Found"), "keep"
    if case == "badport":
        return response("302 Found", [("Location", "http://127.0.0.1:8o/x/ok")]), "keep"
    if case == "inject":
        return response("302 Found", [("Location", "/x/ok\rX-Evil: 1")]), "keep"
    if case == "elsewhere":
        return response("302 Found", [("Location", "http://localhost:%d/x/basic" % PORT)]), "keep"
    if case == "bypass":
        return response("200 OK", [("X-Bypass-Cache", "1")], b"again"), "keep"
    if case == "badbypass" and first_time(target):
        # First time: X-Bypass-Cache with a body that cannot be drained.
        return b"HTTP/1.1 200 OK\r\nX-Bypass-Cache: 1\r\n" + BAD_CHUNKS_THEN_EVIL, "keep"
    if case == "badredirect":
        return b"HTTP/1.1 302 Found\r\nLocation: /x/ok\r\n" + BAD_CHUNKS_THEN_EVIL, "keep"
    if case == "loop":
        return response("302 Found", [("Location", "/x/loop")], b"l"), "keep"
    if case == "notfound":
        return response("404 Not Found", body=b"missing page"), "keep"
    if case == "hugeerror":
        return response("404 Not Found", body=b"e" * (4 << 20)), "reset-check"
    if case == "post":
        return response("200 OK", body=b"got %d" % len(body)), "keep"
    if case == "large":
        return response("200 OK", body=bytes(range(256)) * 40), "keep"
    return response("200 OK", body=b"ok"), "keep"


class Handler(socketserver.StreamRequestHandler):
    timeout = 10

    def handle(self):
        number = next(CONNECTIONS)
        requests = 0
        while True:
            try:
                request = read_request(self.rfile)
            except (OSError, ValueError):
                request = None
            if request is None:
                if requests == 0:
                    emit("SILENT %d" % number)
                return
            requests += 1
            head, body, headers = request
            emit("REQ %d %s %s" % (number, head.hex(), body.hex()))
            path = path_of(head)
            data, after = answer(path, headers, body, head.split(b" ")[1].decode("latin-1"))
            if after == "half":
                self.wfile.write(b"HTTP/1.1 2")
                self.wfile.flush()
                time.sleep(0.3)
                data, after = b"00 OK\r\nContent-Length: 2\r\n\r\nok", "keep"
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except OSError:
                if after == "reset-check":
                    emit("EVT reset %s" % path)
                return
            if after == "close":
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if after == "reset-check":
                # A client that closes with the body unread resets the connection; one that
                # read it all closes it cleanly.
                try:
                    clean = self.connection.recv(1) == b""
                except OSError:
                    clean = False
                emit("EVT %s %s" % ("clean-close" if clean else "reset", path))
                return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global PORT
    with Server(("127.0.0.1", 0), Handler) as server:
        PORT = server.server_address[1]
        print(PORT, flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
