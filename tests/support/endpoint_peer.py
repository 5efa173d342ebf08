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

Product-client role: endpoint_peer.py --client SOCKET SCRIPT RECORD CLASSES connects to the
agent's own socket as the product's processes do and runs
  {"uid": N, "steps": [step, ...]}
where "uid" (optional) is taken with setuid before connecting, and each step names its
connection with "conn" (default 0; a connection opens on its first step):
  {"send": MEMBER, "fields": {...}, "token": N, "fd": FD}
                 FD: {"path": P, "mode": "r"|"w"|"rw", "at_end": true}, {"dir": P} or
                 {"pipe": TEXT}; "at_end" leaves the file's offset at its end
  {"expect": MEMBER, "token": N}             read one frame of that case (and token)
  {"expect_none": MS}                        no frame arrives within MS milliseconds
  {"expect_closed": true}                    the agent ends the connection
  {"print": TEXT}                            a line on standard output, for the test to wait on
  {"delay_ms": N}
  {"close": true}                            end this connection
"ready" is printed once the script is read; "done" when every step has run.

Connector-daemon role: endpoint_peer.py --connector SOCKET SCRIPT RECORD CLASSES listens as
the product's connector daemon does and answers the agent's requests by their pairs
(x_request gets x_response, with the request's token). SCRIPT is {"connections": [[step,
...], ...]} as above, with these steps:
  {"answer": FIELDS, "expect": MEMBER, "as": MEMBER, "delay_ms": N, "fd_file": PATH}
                 read one request (of case MEMBER when given) and answer it with FIELDS
                 (null: none), after N ms, as another member when "as" is given, with the
                 file at PATH opened for reading as its descriptor
  {"silent": true, "expect": MEMBER}         read one request and answer nothing
  {"hold_ms": N}                             keep the connection open N ms, answering nothing
  {"close": true}                            end this connection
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
    if sys.argv[1] == "--client":
        return client_main(sys.argv[2:6])
    runner = run_connection
    arguments = sys.argv[1:5]
    if sys.argv[1] == "--connector":
        runner = run_connector_connection
        arguments = sys.argv[2:6]
    socket_path, script_path, record_path, classes = arguments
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
                runner(conn, steps, Message_pb2.Message)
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


# ---- the connector-daemon role ----


def connector_reply_member(request_case):
    if not request_case.endswith("_request"):
        raise PeerError("%s is no request" % request_case)
    return request_case[: -len("_request")] + "_response"


def connector_read_request(conn, step):
    message = conn.read_frame()
    case = message.WhichOneof("message_oneof") or ""
    if "expect" in step and case != step["expect"]:
        raise PeerError("expected %s, got %s" % (step["expect"], case))
    return message, case


def connector_write_with_file(conn, message, path):
    """A reply with an open file as its descriptor, as the daemon hands over files."""
    body = message.SerializeToString()
    frame = struct.pack("=I", len(body)) + body
    descriptor = os.open(path, os.O_RDONLY)
    try:
        sent = socket.send_fds(conn.sock, [frame], [descriptor])
    finally:
        os.close(descriptor)
    if sent < len(frame):
        conn.sock.sendall(frame[sent:])
    conn.log("out", message, body, None)


def run_connector_connection(conn, steps, message_class):
    for step in steps:
        if "answer" in step:
            request, case = connector_read_request(conn, step)
            member = step.get("as") or connector_reply_member(case)
            reply = build(message_class, member, step["answer"], request.token & ~REPLY_BIT)
            if "delay_ms" in step:
                time.sleep(step["delay_ms"] / 1000.0)
            if "fd_file" in step:
                reply.has_fd = True
                connector_write_with_file(conn, reply, step["fd_file"])
            else:
                conn.write_frame(reply)
        elif step.get("silent"):
            connector_read_request(conn, step)
        elif "hold_ms" in step:
            deadline = time.monotonic() + step["hold_ms"] / 1000.0
            while time.monotonic() < deadline:
                ready, _, _ = select.select([conn.sock], [], [], deadline - time.monotonic())
                if ready and not conn.sock.recv(65536):
                    break
        elif step.get("close"):
            break
        else:
            raise PeerError("unknown step %r" % (step,))


# ---- the product-client role ----


def client_descriptor(spec):
    """The descriptor a step sends with its frame, opened as the product would."""
    if "pipe" in spec:
        read_end, write_end = os.pipe()
        os.write(write_end, spec["pipe"].encode())
        os.close(write_end)
        return read_end
    if "dir" in spec:
        return os.open(spec["dir"], os.O_RDONLY | os.O_DIRECTORY)
    flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[spec.get("mode", "r")]
    descriptor = os.open(spec["path"], flags)
    if spec.get("at_end"):
        os.lseek(descriptor, 0, os.SEEK_END)
    return descriptor


def client_send(conn, message, descriptor):
    body = message.SerializeToString()
    frame = struct.pack("=I", len(body)) + body
    try:
        if descriptor is None:
            conn.sock.sendall(frame)
        else:
            sent = socket.send_fds(conn.sock, [frame], [descriptor])
            if sent < len(frame):
                conn.sock.sendall(frame[sent:])
    except (BrokenPipeError, ConnectionResetError):
        # The agent may close a refused connection before the request is out; the steps
        # that follow say whether that was expected.
        conn.record.write(json.dumps({"conn": conn.index, "dir": "out", "refused": True}) + "\n")
        return
    finally:
        if descriptor is not None:
            os.close(descriptor)
    conn.log("out", message, body, None)


def client_expect_closed(conn):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([conn.sock], [], [], deadline - time.monotonic())
        if not ready:
            break
        try:
            data = conn.sock.recv(65536)
        except ConnectionResetError:
            return
        if not data:
            return
        conn.pending += data
    raise PeerError("the agent kept the connection open")


def client_step(connections, open_connection, step, message_class):
    index = step.get("conn", 0)
    if "print" in step:
        print(step["print"], flush=True)
        return
    if "delay_ms" in step:
        time.sleep(step["delay_ms"] / 1000.0)
        return
    if index not in connections:
        connections[index] = open_connection(index)
    conn = connections[index]
    if "send" in step:
        message = build(message_class, step["send"], step.get("fields"), step.get("token", 0))
        descriptor = None
        if "fd" in step:
            descriptor = client_descriptor(step["fd"])
            message.has_fd = True
        client_send(conn, message, descriptor)
    elif "expect" in step:
        message = conn.read_frame()
        case = message.WhichOneof("message_oneof") or ""
        if case != step["expect"]:
            raise PeerError("expected %s, got %s" % (step["expect"], case))
        if "token" in step and message.token != step["token"]:
            raise PeerError("expected token %d, got %d" % (step["token"], message.token))
    elif "expect_none" in step:
        ready, _, _ = select.select([conn.sock], [], [], step["expect_none"] / 1000.0)
        if ready or len(conn.pending) >= 4:
            message = conn.read_frame()
            raise PeerError("unexpected %s" % (message.WhichOneof("message_oneof") or ""))
    elif "expect_closed" in step:
        client_expect_closed(conn)
    elif step.get("close"):
        conn.sock.close()
        del connections[index]
    else:
        raise PeerError("unknown step %r" % (step,))


def client_main(arguments):
    socket_path, script_path, record_path, classes = arguments
    sys.path.insert(0, classes)
    import Message_pb2

    with open(script_path) as script_file:
        script = json.load(script_file)
    failed = False
    connections = {}
    with open(record_path, "a") as record:
        if "uid" in script:
            os.setuid(script["uid"])
        print("ready", flush=True)

        def open_connection(index):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(socket_path)
            return Connection(sock, index, record, Message_pb2.Message)

        try:
            for step in script.get("steps", []):
                client_step(connections, open_connection, step, Message_pb2.Message)
        except (PeerError, OSError, ValueError) as error:
            record.write(json.dumps({"error": str(error)}) + "\n")
            failed = True
        finally:
            for conn in connections.values():
                for fd in conn.fds:
                    os.close(fd)
                conn.sock.close()
        record.flush()
    print("done", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
