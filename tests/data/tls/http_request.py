"""One HTTP request read from a connection, and a reply sent with filler after it, for the
loopback servers of the tests."""
import socket
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[:2]
    # The space after the colon is optional (RFC 9112 5.1): some clients write "Name:value".
    headers = [[part[0], part[1].lstrip(" \t")] if len(part) == 2 else part
               for part in (line.split(":", 1) for line in lines[1:])]
    length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return {"method": method, "target": target, "headers": headers,
            "body": body.decode("latin-1")}


def send_filled(conn, raw, fill, piece=0):
    """Sends raw, in pieces of `piece` bytes a few milliseconds apart when given (each its own
    TCP segment, and its own record over TLS), then fill bytes "a" (-1: until the client
    closes). Returns how many bytes the connection took: the send buffer is kept small, so that
    the figure stays close to what the client read."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    if piece:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    chunk = b"a" * 65536
    step = piece or max(len(raw), 1)
    sent = filled = 0
    try:
        for at in range(0, len(raw), step):
            if at and piece:
                time.sleep(0.002)
            conn.sendall(raw[at:at + step])
            sent = min(at + step, len(raw))
        while fill < 0 or filled < fill:
            count = conn.send(chunk if fill < 0 else chunk[:fill - filled])
            filled += count
            sent += count
    except OSError:
        pass  # the client stopped reading
    return sent


def serve(handler):
    """Serves on 127.0.0.1 at a free port, printed on the first line, until killed."""
    import socketserver

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
