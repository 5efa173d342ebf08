#!/usr/bin/python3
"""A TCP peer for the tests of the buffered socket transport, on 127.0.0.1 only.

    transport_peer.py

Prints its port, then serves every connection by the first line the client sends:

    echo     sends back every byte it receives
    count    after each receive, sends "total=<bytes received since the command line>\\n"
    status   sends "HTTP/1.1 2" (a status line up to the first digit of its status), waits
             for one line, then sends the rest, "00 OK\\r\\n"
    close    waits for one line, then closes the connection

Serves until killed.
"""
import socket
import socketserver
import sys


def read_line(connection):
    """One line, byte by byte, so that nothing after it is taken; None when the peer closed."""
    line = b""
    while not line.endswith(b"\n"):
        byte = connection.recv(1)
        if not byte:
            return None
        line += byte
    return line


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = self.request
        mode = read_line(connection)
        if mode == b"echo\n":
            while True:
                data = connection.recv(65536)
                if not data:
                    return
                connection.sendall(data)
        elif mode == b"count\n":
            total = 0
            while True:
                data = connection.recv(65536)
                if not data:
                    return
                total += len(data)
                connection.sendall(b"total=%d\n" % total)
        elif mode == b"status\n":
            connection.sendall(b"HTTP/1.1 2")
            if read_line(connection) is not None:
                connection.sendall(b"00 OK\r\n")
            read_line(connection)
        elif mode == b"close\n":
            read_line(connection)
            connection.shutdown(socket.SHUT_RDWR)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
