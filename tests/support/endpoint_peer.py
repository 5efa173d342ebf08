#!/usr/bin/python3
"""A stand-in endpoint product for the agent's tests: a Unix-domain server that speaks the
local IPC frames and follows a JSON script.

Frames: a 4-byte body length in host order (at most 0x400000), then one serialised
Kelda.Message. Tokens: the top two bits 11 mark a request awaiting a reply, 10 its reply
(the request's token with bit 62 cleared), 00 a message sent unasked. A frame whose has_fd is
set carries exactly one descriptor, passed with SCM_RIGHTS beside the frame's bytes.

Usage: endpoint_peer.py SOCKET SCRIPT RECORD CLASSES
  SOCKET  path to listen on; "ready" is printed once it listens
  SCRIPT  {"connections": [[step, ...], ...]}: the steps of each accepted connection in turn
  RECORD  every frame in and out, one JSON object a line
  CLASSES folder of protoc's python classes of the IPC messages

Steps:
  {"expect": MEMBER}                         read one frame; its case must be MEMBER
  {"reply": MEMBER, "fields": {...}, "fd_text": TEXT}
                                             answer the last frame read with its token
  {"send": MEMBER, "fields": {...}, "token": N, "fd_text": TEXT}
                                             a frame sent unasked
  {"raw_hex": HEX}                           bytes as they are, framed or not
  {"delay_ms": N}
  {"close": true}                            end this connection
A mismatch or a failure is recorded as {"error": ...} and makes the exit status 1.
"""

import array
import json
import os
import select
import socket
import struct
import sys
import time

MAX_BODY = 0x400000
REPLY_BIT = 1 << 62
WAIT_SECONDS = 5.0


class PeerError(Exception):
    pass


class Connection:
    def __init__(self, sock, index, record, message_class):
        self.sock = sock
        self.index = index
        self.record = record
        self.message_class = message_class
        self.pending = b""
        self.fds = []
        self.last_token = 0

    def _receive(self):
        ready, _, _ = select.select([self.sock], [], [], WAIT_SECONDS)
        if not ready:
            raise PeerError("no frame within %d s" % WAIT_SECONDS)
        data, fds, _, _ = socket.recv_fds(self.sock, 65536, 1)
        if not data:
            raise PeerError("the agent closed the connection")
        self.pending += data
        self.fds.extend(fds)

    def read_frame(self):
        while len(self.pending) < 4:
            self._receive()
        (length,) = struct.unpack("=I", self.pending[:4])
        if length > MAX_BODY:
            raise PeerError("frame length %d above the limit" % length)
        while len(self.pending) < 4 + length:
            self._receive()
        body = self.pending[4 : 4 + length]
        self.pending = self.pending[4 + length :]
        message = self.message_class()
        message.ParseFromString(body)
        fd_text = None
        if message.has_fd:
            if not self.fds:
                raise PeerError("has_fd without a descriptor")
            fd = self.fds.pop(0)
            with os.fdopen(fd, "rb") as passed:
                fd_text = passed.read(4096).decode("utf-8", "replace")
        self.log("in", message, body, fd_text)
        return message

    def write_frame(self, message, fd_text=None):
        body = message.SerializeToString()
        if len(body) > MAX_BODY:
            raise PeerError("refusing a body of %d bytes" % len(body))
        frame = struct.pack("=I", len(body)) + body
        if fd_text is None:
            self.sock.sendall(frame)
        else:
            read_end, write_end = os.pipe()
            os.write(write_end, fd_text.encode())
            os.close(write_end)
            sent = socket.send_fds(self.sock, [frame], [read_end])
            os.close(read_end)
            if sent < len(frame):
                self.sock.sendall(frame[sent:])
        self.log("out", message, body, fd_text)

    def log(self, direction, message, body, fd_text):
        entry = {
            "conn": self.index,
            "dir": direction,
            "token": message.token,
            "has_fd": message.has_fd,
            "case": message.WhichOneof("message_oneof") or "",
            "body_hex": body.hex(),
        }
        if fd_text is not None:
            entry["fd_text"] = fd_text
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()


def build(message_class, member, fields, token):
    from google.protobuf import json_format

    message = message_class()
    message.token = token
    part = getattr(message, member)
    part.SetInParent()
    if fields:
        json_format.ParseDict(fields, part)
    return message


def run_connection(conn, steps, message_class):
    for step in steps:
        if "expect" in step:
            message = conn.read_frame()
            conn.last_token = message.token
            case = message.WhichOneof("message_oneof") or ""
            if case != step["expect"]:
                raise PeerError("expected %s, got %s" % (step["expect"], case))
        elif "reply" in step:
            token = conn.last_token & ~REPLY_BIT
            reply = build(message_class, step["reply"], step.get("fields"), token)
            if "fd_text" in step:
                reply.has_fd = True
            conn.write_frame(reply, step.get("fd_text"))
        elif "send" in step:
            message = build(message_class, step["send"], step.get("fields"), step.get("token", 0))
            if "fd_text" in step:
                message.has_fd = True
            conn.write_frame(message, step.get("fd_text"))
        elif "raw_hex" in step:
            conn.sock.sendall(bytes.fromhex(step["raw_hex"]))
        elif "delay_ms" in step:
            time.sleep(step["delay_ms"] / 1000.0)
        elif step.get("close"):
            break
        else:
            raise PeerError("unknown step %r" % (step,))


def main():
    socket_path, script_path, record_path, classes = sys.argv[1:5]
    sys.path.insert(0, classes)
    import Message_pb2

    with open(script_path) as script_file:
        script = json.load(script_file)
    failed = False
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(socket_path)
    server.listen(4)
    print("ready", flush=True)
    with open(record_path, "a") as record:
        for index, steps in enumerate(script.get("connections", [])):
            ready, _, _ = select.select([server], [], [], WAIT_SECONDS)
            if not ready:
                record.write(json.dumps({"conn": index, "error": "nobody connected"}) + "\n")
                failed = True
                break
            sock, _ = server.accept()
            conn = Connection(sock, index, record, Message_pb2.Message)
            try:
                run_connection(conn, steps, Message_pb2.Message)
            except (PeerError, OSError, ValueError) as error:
                record.write(json.dumps({"conn": index, "error": str(error)}) + "\n")
                failed = True
            finally:
                for fd in conn.fds:
                    os.close(fd)
                sock.close()
            record.flush()
    server.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
