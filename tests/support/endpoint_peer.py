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

Nconnd role: endpoint_peer.py --nconnd SOCKET PLAN RECORD CLASSES plays the product's
connector daemon for a whole run of the agent, whose requests come in no fixed order. It
accepts any number of connections, answers every request x_request with x_response (the
fields of PLAN's "answers" for that member, else an empty member), and on its first
connection sends at once, as paired requests, a halvik_uuid_request with PLAN's "uuid"; once
the agent has reported itself enabled (or, with "batch_after", once the agent has sent a
request of that member) it sends one report_event holding the bytes of PLAN's "batch_file".
PLAN: {"uuid": TEXT, "batch_file": PATH, "batch_after": MEMBER, "answers": {MEMBER: FIELDS},
"seconds": N}. Every frame is recorded as in the other roles, with "fields" (the member as
JSON) added; {"conn": I, "closed": true} when the agent ends a connection, {"conn": I,
"unanswered": MEMBER} for a request without a reply member, {"done": true} at the end.
It runs until SIGTERM or for "seconds" (default 120).

Legacy-daemon role: endpoint_peer.py --legacy-daemon KEYFILE SOCKET SCRIPT RECORD plays the
product's older main daemon; its script and steps are described with legacy_daemon_main.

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
    if sys.argv[1] == "--nconnd":
        return nconnd_main(sys.argv[2:6])
    if sys.argv[1] == "--client":
        return client_main(sys.argv[2:6])
    if sys.argv[1] == "--legacy-daemon":
        return legacy_daemon_main(sys.argv[2:6])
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


# ---- the nconnd role ----

PAIRED_REQUEST = 3 << 62


class NconndConnection(Connection):
    def log(self, direction, message, body, fd_text):
        from google.protobuf import json_format

        case = message.WhichOneof("message_oneof") or ""
        entry = {"conn": self.index, "dir": direction, "token": message.token,
                 "has_fd": message.has_fd, "case": case, "body_hex": body.hex()}
        if case:
            entry["fields"] = json_format.MessageToDict(getattr(message, case),
                                                        preserving_proto_field_name=True)
        if fd_text is not None:
            entry["fd_text"] = fd_text
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()

    def frame_ready(self):
        if len(self.pending) < 4:
            return False
        (length,) = struct.unpack("=I", self.pending[:4])
        return length > MAX_BODY or len(self.pending) >= 4 + length


class NconndPeer:
    def __init__(self, plan, record, message_class):
        self.plan = plan
        self.record = record
        self.message_class = message_class
        self.next_request = 1
        self.batch_sent = False

    def request(self, conn, member, fields, packet=None):
        message = build(self.message_class, member, fields, PAIRED_REQUEST | self.next_request)
        self.next_request += 1
        if packet is not None:
            message.report_event.packet = packet
        conn.write_frame(message)

    def opened(self, conn):
        if conn.index == 0:
            self.request(conn, "halvik_uuid_request", {"uuid": self.plan.get("uuid", "")})

    def received(self, conn, message):
        case = message.WhichOneof("message_oneof") or ""
        if message.token >> 62 != 3:
            return  # a reply to one of ours, or a message sent unasked: recorded only
        member = case[: -len("_request")] + "_response"
        if (not case.endswith("_request")
                or member not in self.message_class.DESCRIPTOR.fields_by_name):
            # Nothing to pair it with: left unanswered, and the run goes on.
            self.record.write(json.dumps({"conn": conn.index, "unanswered": case}) + "\n")
            self.record.flush()
            return
        answer = self.plan.get("answers", {}).get(member)
        conn.write_frame(build(self.message_class, member, answer, message.token & ~REPLY_BIT))
        trigger = self.plan.get("batch_after")
        if trigger is None:
            due = (case == "report_hv_agent_status_request"
                   and message.report_hv_agent_status_request.enabled)
        else:
            due = case == trigger
        if due and not self.batch_sent and "batch_file" in self.plan:
            with open(self.plan["batch_file"], "rb") as batch:
                packet = batch.read()
            self.batch_sent = True
            self.request(conn, "report_event", None, packet)

    def serve(self, server, deadline):
        connections = []
        while time.monotonic() < deadline:
            sockets = [server] + [conn.sock for conn in connections]
            ready, _, _ = select.select(sockets, [], [], min(1.0, deadline - time.monotonic()))
            for sock in ready:
                if sock is server:
                    accepted, _ = server.accept()
                    conn = NconndConnection(accepted, len(connections), self.record,
                                            self.message_class)
                    connections.append(conn)
                    self.opened(conn)
                    continue
                conn = next(c for c in connections if c.sock is sock)
                try:
                    conn._receive()
                    while conn.frame_ready():
                        self.received(conn, conn.read_frame())
                except (PeerError, OSError) as error:
                    closed = "closed the connection" in str(error)
                    entry = {"conn": conn.index}
                    entry.update({"closed": True} if closed else {"error": str(error)})
                    self.record.write(json.dumps(entry) + "\n")
                    self.record.flush()
                    for fd in conn.fds:
                        os.close(fd)
                    conn.sock.close()
                    connections.remove(conn)
        for conn in connections:
            conn.sock.close()


def nconnd_main(arguments):
    import signal

    socket_path, plan_path, record_path, classes = arguments
    sys.path.insert(0, classes)
    import Message_pb2

    with open(plan_path) as plan_file:
        plan = json.load(plan_file)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(socket_path)
    server.listen(8)
    with open(record_path, "a") as record:
        print("ready", flush=True)
        try:
            NconndPeer(plan, record, Message_pb2.Message).serve(
                server, time.monotonic() + plan.get("seconds", 120))
        finally:
            record.write(json.dumps({"done": True}) + "\n")
            record.flush()
            server.close()
    return 0


# ---- the product-client role ----


def client_descriptor(plan):
    """The descriptor a step sends with its frame, opened as the product would."""
    if "pipe" in plan:
        read_end, write_end = os.pipe()
        os.write(write_end, plan["pipe"].encode())
        os.close(write_end)
        return read_end
    if "dir" in plan:
        return os.open(plan["dir"], os.O_RDONLY | os.O_DIRECTORY)
    flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[plan.get("mode", "r")]
    descriptor = os.open(plan["path"], flags)
    if plan.get("at_end"):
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


# ---- the product's older main daemon ----
"""Legacy-daemon role: endpoint_peer.py --legacy-daemon KEYFILE SOCKET SCRIPT RECORD

Publishes SOCKET (or the script's "published_path") in a System V shared-memory segment under
ftok(KEYFILE, 50), listens on SOCKET and records {"ready": true}. Legacy frames: six u32 in host order
{total length with the 24-byte header, kind, request id, sender, text offset, error}, then the
payload; a request's payload is its XML text and one NUL.

SCRIPT: {"segment": {"size": 512, "mode": 420}, "published_path": TEXT, "listen_uid": N,
         "connections": [[step, ...], ...]}
  listen_uid: the daemon listens (and so connects peers) under that uid
Steps:
  {"expect": N}                  read N request frames (default 1), record each, with its text
                                 parsed by xml.etree
  {"reply": I, "status": "0", "attrs": {...}, "kind": K, "id": ID, "xml": TEXT}
                                 answer request I of this connection (list index, -1 the last):
                                 an XML reply with STATUS and the attributes, kind 0x900, the
                                 request's id; "id", "kind" and "xml" replace them
  {"frame": {"kind": K, "id": ID, "error": E, "payload_hex": HEX, "total": T}}
                                 a frame as given ("total" replaces the computed length)
  {"raw_hex": HEX}, {"delay_ms": N}
  {"expect_eof": true}           the agent must close the connection within 5 s
  {"close": true}                end this connection
After the last connection {"done": true} is recorded and the daemon stays, segment and all,
until SIGTERM (at most 60 s); the segment is removed on the way out.
"""

LEGACY_HEADER = struct.Struct("=6I")
LEGACY_REPLY_KIND = 0x900
IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
IPC_RMID = 0


class LegacyConnection:
    def __init__(self, sock, index, record):
        self.sock = sock
        self.index = index
        self.record = record
        self.pending = b""
        self.requests = []

    def _receive(self):
        ready, _, _ = select.select([self.sock], [], [], WAIT_SECONDS)
        if not ready:
            raise PeerError("no frame within %d s" % WAIT_SECONDS)
        data = self.sock.recv(65536)
        if not data:
            raise PeerError("the agent closed the connection")
        self.pending += data

    def read_request(self):
        while len(self.pending) < LEGACY_HEADER.size:
            self._receive()
        fields = LEGACY_HEADER.unpack(self.pending[: LEGACY_HEADER.size])
        total = fields[0]
        if total < LEGACY_HEADER.size:
            raise PeerError("request total %d below the header" % total)
        while len(self.pending) < total:
            self._receive()
        payload = self.pending[LEGACY_HEADER.size : total]
        self.pending = self.pending[total:]
        entry = {
            "conn": self.index,
            "dir": "in",
            "total": total,
            "kind": fields[1],
            "id": fields[2],
            "sender": fields[3],
            "text_offset": fields[4],
            "error_field": fields[5],
            "ends_with_nul": payload.endswith(b"\0") and payload.count(b"\0") == 1,
            "text": payload.rstrip(b"\0").decode("utf-8", "replace"),
        }
        entry.update(describe_legacy_request(entry["text"]))
        self.requests.append(entry)
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()

    def send(self, kind, request_id, payload, error=0, total=None):
        if total is None:
            total = LEGACY_HEADER.size + len(payload)
        header = LEGACY_HEADER.pack(total, kind, request_id, 0x1000004, 0, error)
        self.sock.sendall(header + payload)
        self.record.write(json.dumps({"conn": self.index, "dir": "out", "kind": kind,
                                      "id": request_id, "total": total}) + "\n")
        self.record.flush()

    def wait_eof(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready and not self.sock.recv(65536):
                self.record.write(json.dumps({"conn": self.index, "eof": True}) + "\n")
                self.record.flush()
                return
        raise PeerError("the agent kept the connection open")


def describe_legacy_request(text):
    """The request as xml.etree reads it: a parser written apart from the agent's builder."""
    import xml.etree.ElementTree as ElementTree

    try:
        root = ElementTree.fromstring(text.encode("utf-8"))
    except ElementTree.ParseError as error:
        return {"parse_error": str(error)}
    message = root.find("MESSAGE")
    request = root.find("MESSAGE/REQUEST")
    product = root.find("MESSAGE/PRODUCT")
    described = {
        "root": root.tag,
        "message_version": message.get("VERSION") if message is not None else None,
        "request_attrs": dict(request.attrib) if request is not None else None,
        "request_children": [ElementTree.tostring(child, encoding="unicode")
                             for child in request] if request is not None else [],
        "product_attrs": dict(product.attrib) if product is not None else None,
    }
    if request is not None:
        paths = request.findall("PATHS/PATH")
        described["paths"] = [path.text or "" for path in paths]
    return described


def legacy_reply_text(step):
    if "xml" in step:
        return step["xml"]
    attrs = "".join(' %s="%s"' % (name, value) for name, value in step.get("attrs", {}).items())
    return '<?xml version="1.0" encoding="utf-8"?><NORV STATUS="%s"%s></NORV>' % (
        step.get("status", "0"), attrs)


def run_legacy_connection(conn, steps):
    for step in steps:
        if "expect" in step:
            for _ in range(step["expect"]):
                conn.read_request()
        elif "reply" in step:
            request = conn.requests[step["reply"]]
            conn.send(step.get("kind", LEGACY_REPLY_KIND), step.get("id", request["id"]),
                      legacy_reply_text(step).encode("utf-8"))
        elif "frame" in step:
            frame = step["frame"]
            conn.send(frame.get("kind", LEGACY_REPLY_KIND), frame.get("id", 0),
                      bytes.fromhex(frame.get("payload_hex", "")), frame.get("error", 0),
                      frame.get("total"))
        elif "raw_hex" in step:
            conn.sock.sendall(bytes.fromhex(step["raw_hex"]))
        elif "delay_ms" in step:
            time.sleep(step["delay_ms"] / 1000.0)
        elif step.get("expect_eof"):
            conn.wait_eof()
        elif step.get("close"):
            break
        else:
            raise PeerError("unknown step %r" % (step,))


class LegacySegment:
    """The daemon's rendezvous block, through the C library as the daemon would make it."""

    def __init__(self, key_file, size, mode, published):
        import ctypes

        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.libc.shmdt.argtypes = [ctypes.c_void_p]
        self.libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        key = self.libc.ftok(key_file.encode(), 50)
        if key == -1:
            raise PeerError("ftok failed: errno %d" % ctypes.get_errno())
        self.id = self.libc.shmget(key, size, IPC_CREAT | IPC_EXCL | mode)
        if self.id == -1:
            raise PeerError("shmget failed: errno %d" % ctypes.get_errno())
        address = self.libc.shmat(self.id, None, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            self.remove()
            raise PeerError("shmat failed: errno %d" % ctypes.get_errno())
        data = published.encode()[: size - 1] + b"\0"
        ctypes.memmove(address, data, len(data))
        self.libc.shmdt(address)

    def remove(self):
        if self.id != -1:
            self.libc.shmctl(self.id, IPC_RMID, None)
            self.id = -1


def legacy_daemon_main(args):
    import signal

    key_file, socket_path, script_path, record_path = args
    with open(script_path) as script_file:
        script = json.load(script_file)
    segment_options = script.get("segment", {})
    segment = LegacySegment(key_file, segment_options.get("size", 512),
                            segment_options.get("mode", 0o644),
                            script.get("published_path", socket_path))

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    failed = False
    try:
        record = open(record_path, "a")  # before listen_uid takes the right to open it
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(socket_path)
        if "listen_uid" in script:
            os.setuid(script["listen_uid"])  # the credentials a connecting agent sees
        server.listen(4)
        with record:
            record.write(json.dumps({"ready": True}) + "\n")
            record.flush()
            for index, steps in enumerate(script.get("connections", [])):
                ready, _, _ = select.select([server], [], [], WAIT_SECONDS * 2)
                if not ready:
                    record.write(json.dumps({"conn": index, "error": "nobody connected"}) + "\n")
                    failed = True
                    break
                sock, _ = server.accept()
                conn = LegacyConnection(sock, index, record)
                try:
                    run_legacy_connection(conn, steps)
                except (PeerError, OSError, ValueError, IndexError) as error:
                    record.write(json.dumps({"conn": index, "error": str(error)}) + "\n")
                    failed = True
                finally:
                    sock.close()
                record.flush()
            record.write(json.dumps({"done": True, "failed": failed}) + "\n")
            record.flush()
        time.sleep(60)
    finally:
        segment.remove()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
