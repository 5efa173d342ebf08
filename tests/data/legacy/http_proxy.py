#!/usr/bin/python3
"""A forwarding HTTP proxy for the tests of the legacy HTTP client, on 127.0.0.1 only.

    http_proxy.py <user> <password>

Prints its port, then serves each connection request by request, printing every request it
reads as http_peer.py does ("REQ <connection number> <head as hex> <body as hex>").

- A request in absolute-URI form goes to its origin in origin form, without the Proxy-*
  headers and with "Connection: close"; the origin's response comes back as it is.
- CONNECT host:port opens a tunnel ("200 Connection established") and relays both ways until
  one side closes; 502 when the origin cannot be reached.
- A path that starts with /proxy-auth/ needs "Proxy-Authorization" with Basic credentials of
  the user and password given; otherwise the answer is 407 with a Basic challenge.

Serves until killed.
"""
import base64
import itertools
import socket
import socketserver
import sys
import threading

from http_peer import emit, path_of, read_request, response

CONNECTIONS = itertools.count(1)
EXPECTED = None


def origin_form(head):
    """The head for the origin: origin-form request line, no Proxy-* lines, Connection: close."""
    lines = head.split(b"\r\n")
    method, target, version = lines[0].split(b" ")
    rest = target.split(b"://", 1)[1]
    path = b"/" + rest.split(b"/", 1)[1] if b"/" in rest else b"/"
    kept = [line for line in lines[1:] if line and not line.lower().startswith(b"proxy-")
            and not line.lower().startswith(b"connection:")]
    return b"\r\n".join([b" ".join([method, path, version])] + kept +
                        [b"Connection: close", b"", b""])


def authority_of(head):
    target = head.split(b" ")[1].decode("latin-1")
    if "://" in target:
        target = target.split("://", 1)[1].split("/", 1)[0]
    host, _, port = target.rpartition(":")
    return host.strip("[]"), int(port)


def read_origin_response(stream):
    first = read_request(stream)
    if first is None:
        return b""
    head, body, headers = first
    if "content-length" not in headers and headers.get("transfer-encoding", "") != "chunked":
        body += stream.read()
    return head + body


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for sock in (source, target):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Handler(socketserver.StreamRequestHandler):
    timeout = 10

    def handle(self):
        number = next(CONNECTIONS)
        while True:
            try:
                request = read_request(self.rfile)
            except (OSError, ValueError):
                return
            if request is None:
                return
            head, body, headers = request
            emit("REQ %d %s %s" % (number, head.hex(), body.hex()))
            if head.startswith(b"CONNECT "):
                self.tunnel(head)
                return
            if (path_of(head).startswith("/proxy-auth/") and
                    headers.get("proxy-authorization") != EXPECTED):
                self.wfile.write(response("407 Proxy Authentication Required",
                                          [("Proxy-Authenticate", 'Basic realm="proxy"')],
                                          b"who are you"))
                self.wfile.flush()
                continue
            try:
                with socket.create_connection(authority_of(head), timeout=10) as origin:
                    origin.sendall(origin_form(head) + body)
                    answer = read_origin_response(origin.makefile("rb"))
            except OSError:
                answer = response("502 Bad Gateway")
            self.wfile.write(answer)
            self.wfile.flush()

    def tunnel(self, head):
        try:
            origin = socket.create_connection(authority_of(head), timeout=10)
        except OSError:
            self.wfile.write(response("502 Bad Gateway"))
            self.wfile.flush()
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        back = threading.Thread(target=relay, args=(origin, self.connection), daemon=True)
        back.start()
        relay(self.connection, origin)
        back.join(10)
        origin.close()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global EXPECTED
    EXPECTED = "Basic " + base64.b64encode(("%s:%s" % (sys.argv[1], sys.argv[2])).encode()).decode()
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
