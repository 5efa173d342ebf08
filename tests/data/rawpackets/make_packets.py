#!/usr/bin/env python3
"""Writes the raw-packet fixtures of the tests with nothing but struct, socket, hashlib,
json and datetime, as an encoder independent of the C++ code.

Each attribute is a little-endian u32 id, a little-endian u32 value length and the value.
The ".pkts" files hold what the event-collection library hands its host for a scripted
list of events: for every callback call a little-endian u32 length and the packet bytes
(length 0 for an empty packet).
Run from anywhere: python3 make_packets.py [output folder, default: beside this script].
python3 make_packets.py --report-batch FILE PID writes one batch as the endpoint product
reports events to the agent (see report_batch).
"""
import datetime
import grp
import hashlib
import json
import os
import pwd
import socket
import struct
import sys

FILETIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def attribute(ident, value):
    return struct.pack("<II", ident, len(value)) + value


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def filetime(moment):
    delta = moment - FILETIME_EPOCH
    return (delta // datetime.timedelta(microseconds=1)) * 10


def address(family, host, port):
    """The 30-byte socket address form: u16 size, u16 family, port in network order,
    IPv4 at 6..9 or IPv6 at 10..25, everything else zero."""
    value = bytearray(30)
    if family == socket.AF_INET:
        struct.pack_into("<HH", value, 0, 14, 2)
        value[6:10] = socket.inet_pton(socket.AF_INET, host)
    else:
        struct.pack_into("<HH", value, 0, 26, 30)
        value[10:26] = socket.inet_pton(socket.AF_INET6, host)
    struct.pack_into(">H", value, 4, port)
    return bytes(value)


MOMENT = datetime.datetime(2025, 1, 1, 0, 0, 0, 123456, tzinfo=datetime.timezone.utc)

PACKETS = {
    # A process start with every kind of value the dump prints.
    "process_exec.bin": b"".join([
        attribute(0x104, u32(0x108)),  # ATT_EVENT_TYPE: EVENT_PROCESS_EXEC
        attribute(0x205, u64(int(MOMENT.timestamp()))),  # ATT_TIMESTAMP
        attribute(0xE05, u64(filetime(MOMENT))),  # ATT_TIMESTAMP_HI_RESOLUTION
        attribute(0x10004, u32(4242)),  # ATT_PROCESS_PID
        attribute(0x10205, u64(0x0123456789ABCDEF)),  # ATT_PROCESS_START_KEY
        attribute(0x20002, "/Applications/Café.app/Contents/MacOS/Café".encode("utf-8") + b"\0"),
        attribute(0x20102, "Café --flag".encode("utf-16-le") + b"\0\0"),  # ATT_PROCESS_CMDLINE
        attribute(0x30001, b"https://example.org/x\0"),  # ATT_PROCESS_HTTP_URL
        attribute(0x60006, hashlib.sha1(b"abc").digest()),  # ATT_MODULE_HASH_SHA1
        attribute(0x60103, hashlib.sha256(b"abc").digest()),  # ATT_MODULE_HASH_SHA256
        attribute(0x1A0009, u32(9)),  # ATT_PROCESS_SIGNAL_TARGET, a type without a value form
        attribute(0x7FFF04, u32(7)),  # an attribute the vocabulary does not know
    ]),
    # A connection with both address forms, a hardware address and an empty text.
    "ip_connect.bin": b"".join([
        attribute(0x104, u32(0x400)),  # EVENT_PROCESS_IP_CONNECT
        attribute(0x10004, u32(77)),
        attribute(0x38005, u64(5)),  # ATT_PROCESS_CONNECTION_ID
        attribute(0x38108, address(socket.AF_INET, "10.0.0.1", 443)),
        attribute(0x38708, address(socket.AF_INET6, "2001:db8::1", 51000)),
        attribute(0x38602, b"example.org\0"),  # ATT_PROCESS_CONNECTION_DNS_NAME
        attribute(0x38504, u32(1)),  # ATT_PROCESS_CONNECTION_DIRECTION
        attribute(0x39703, bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])),  # ATT_FW_LOG_SRC_MAC
        attribute(0x20302, b""),  # ATT_PROCESS_SID, empty
    ]),
    # The second attribute declares more bytes than follow it.
    "truncated.bin": attribute(0x104, u32(0x202)) + struct.pack("<II", 0x50002, 100) + b"/tmp/x\0",
    # What the packet class must write for the same calls (see CRawPacketTest).
    "built.bin": b"".join([
        attribute(0x104, u32(0x400)),
        attribute(0x205, u64(1735689600)),
        attribute(0x20002, b"a\0"),
        attribute(0x20102, "a".encode("utf-16-le") + b"\0\0"),
        attribute(0x704, bytes([0x7F])),
        attribute(0xB04, struct.pack("<H", 0xBEEF)),
        attribute(0x38108, address(socket.AF_INET, "10.0.0.1", 443)),
        attribute(0x38602, "Café".encode("utf-16-le") + b"\0\0"),
    ]),
}


# --- What the event-collection library reports -------------------------------------------
# The scripts below describe the same events as the tests under tests/libwardhook/packets/
# and tests/libwardhook/queue/ that name them.

ATT_EVENT_TYPE = 0x104
ATT_TIMESTAMP = 0x205
ATT_TIMESTAMP_HI_RESOLUTION = 0xE05
ATT_PROCESS_PID = 0x10004
ATT_PROCESS_PATH = 0x20002
ATT_PROCESS_CMDLINE = 0x20102
ATT_PROCESS_TARGET_PID = 0x20204
ATT_PROCESS_SID = 0x20302
ATT_PROCESS_CURRENTDIR = 0x20402
ATT_PROCESS_CONNECTION_ID = 0x38005
ATT_PROCESS_CONNECTION_IP_ADDRESS = 0x38108
ATT_PROCESS_FILE1 = 0x50002
ATT_PROCESS_FILE2 = 0x50102
ATT_MODULE_HASH_SHA1 = 0x60006
ATT_MODULE_HASH_SHA256 = 0x60103
ATT_MISC_HIPS_UM_VERSION = 0x110704
ATT_MISC_HIPS_KM_VERSION = 0x110804
ATT_MACOS_SUSPECTED_PID = 0x160004
ATT_MACOS_PROGRAM_TYPE = 0x160104

EPOCH_1970 = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class When:
    """An event time: a moment with microsecond precision plus extra 100-ns units."""

    def __init__(self, moment, extra_ticks=0):
        self.moment = moment
        self.extra = extra_ticks

    def seconds(self):
        return (self.moment - EPOCH_1970) // datetime.timedelta(seconds=1)

    def filetime(self):
        return filetime(self.moment) + self.extra


# 2025-01-01 00:00:00.1234567 UTC, and 1.5 s after 1970.
T0 = When(datetime.datetime(2025, 1, 1, 0, 0, 0, 123456, tzinfo=datetime.timezone.utc), 7)
T1 = When(datetime.datetime(2025, 1, 1, 0, 0, 5, tzinfo=datetime.timezone.utc))
EARLY = When(EPOCH_1970 + datetime.timedelta(milliseconds=1500))


def text(value):
    raw = value.encode("utf-8") if isinstance(value, str) else value
    return raw.split(b"\0")[0] + b"\0"


def common(pid, when):
    return (attribute(ATT_PROCESS_PID, u32(pid & 0xFFFFFFFF)) +
            attribute(ATT_TIMESTAMP, u64(when.seconds())) +
            attribute(ATT_TIMESTAMP_HI_RESOLUTION, u64(when.filetime())))


def simple(pid, when, event_id):
    return common(pid, when) + attribute(ATT_EVENT_TYPE, u32(event_id))


def file_op(pid, when, event_id, path):
    return simple(pid, when, event_id) + attribute(ATT_PROCESS_FILE1, text(path))


def network(pid, when, event_id, connection_id, peer):
    return (common(pid, when) + attribute(ATT_PROCESS_CONNECTION_ID, u64(connection_id)) +
            attribute(ATT_PROCESS_CONNECTION_IP_ADDRESS, address(*peer)) +
            attribute(ATT_EVENT_TYPE, u32(event_id)))


def close(pid, when, connection_id):
    return simple(pid, when, 0x404) + attribute(ATT_PROCESS_CONNECTION_ID, u64(connection_id))


def fork(pid, when, child):
    return simple(pid, when, 0x107) + attribute(ATT_PROCESS_TARGET_PID, u32(child))


def cmdline(argv):
    """The command-line attribute: compact JSON, UTF-8 kept, bad bytes as U+FFFD."""
    args = [a.decode("utf-8", "replace") if isinstance(a, bytes) else a for a in argv]
    return json.dumps({"cmdline": args}, separators=(",", ":"), ensure_ascii=False)


def execve(pid, when, path, argv, ssid=None, suspected=None, sha1=None, sha256=None, cwd=None,
           program=None):
    packet = simple(pid, when, 0x108) + attribute(ATT_PROCESS_PATH, text(path))
    packet += attribute(ATT_PROCESS_CMDLINE, text(cmdline(argv)))
    if ssid is not None:
        packet += attribute(ATT_PROCESS_SID, text(ssid))
    if suspected is not None:
        packet += attribute(ATT_MACOS_SUSPECTED_PID, u32(suspected))
    if sha1 is not None:
        packet += attribute(ATT_MODULE_HASH_SHA1, sha1)
    if sha256 is not None:
        packet += attribute(ATT_MODULE_HASH_SHA256, sha256)
    if cwd is not None:
        packet += attribute(ATT_PROCESS_CURRENTDIR, text(cwd))
    if program is not None:
        packet += attribute(ATT_MACOS_PROGRAM_TYPE, u32(program))
    return packet


def sequence(packets):
    return b"".join(u32(len(p)) + p for p in packets)


SHA1_ABC = hashlib.sha1(b"abc").digest()
SHA256_ABC = hashlib.sha256(b"abc").digest()
SHA1_LS = hashlib.sha1(b"ls").digest()
V4_WEB = (socket.AF_INET, "192.168.1.10", 80)
V6_PEER = (socket.AF_INET6, "2001:db8::1", 8080)
V4_TLS = (socket.AF_INET, "10.0.0.1", 443)
V4_SSH = (socket.AF_INET, "10.0.0.2", 22)

# One event of every kind, straight through the reporter (PacketBuildersTest).
LIFECYCLE = [
    fork(100, T0, 200),
    execve(200, T0, "/usr/bin/curl", ["curl", "-s", "https://example.org/ä"], ssid="alice:staff",
           suspected=1, sha1=SHA1_ABC, sha256=SHA256_ABC, cwd="/Users/alice", program=1),
    execve(201, T0, "/bin/sh", ["sh", "-c", 'echo "hi"\t\\\x01', b"\xff\xfe-\xe2\x82"], program=2),
    execve(202, T0, "/bin/true", []),
    simple(200, T1, 0x204) + attribute(ATT_PROCESS_FILE1, text("/tmp/a")) +
    attribute(ATT_PROCESS_FILE2, text("/tmp/b")) + attribute(ATT_MODULE_HASH_SHA1, SHA1_ABC),
    file_op(200, T1, 0x202, "/tmp/b"),
    simple(200, T0, 0x104) + attribute(ATT_PROCESS_FILE1, text("/usr/lib/libz.dylib")) +
    attribute(ATT_MODULE_HASH_SHA256, SHA256_ABC),
    file_op(200, T1, 0x200, "/tmp/m"),
    file_op(200, T1, 0x203, "/tmp/x"), file_op(200, T1, 0x200, "/tmp/x"),
    file_op(200, T1, 0x20A, "/tmp/t"), file_op(200, T1, 0x200, "/tmp/t"),
    file_op(200, T1, 0x20D, "/etc/hosts"),
    b"",  # FileTamperEvent
    fork(200, T1, 300),
    execve(300, T1, "/bin/ls", ["ls", "-l"], sha1=SHA1_LS, cwd="/tmp"),
    simple(300, T1, 0x103),
    simple(7, EARLY, 0x102),
    network(200, T1, 0x400, 7, V4_WEB),
    network(200, T1, 0x402, 8, V6_PEER),
    network(200, T1, 0x401, 8, V6_PEER),
    close(200, T1, 7),
    b"", b"", b"",  # InvalidEvent, StoppedEvent, ErrorEvent
]

# Network events through the connection table, then the reporter (NetworkMonitorTest).
CONNECTIONS = [
    network(50, T0, 0x400, 0, V4_TLS), network(50, T0, 0x401, 0, V4_TLS),  # connect fd 5
    network(50, T0, 0x400, 1, V6_PEER),  # connect fd 3, not established
    network(50, T0, 0x402, 2, V4_WEB), network(50, T0, 0x401, 2, V4_WEB),  # accept fd 7
    network(50, T0, 0x400, 3, V4_SSH), network(50, T0, 0x401, 3, V4_SSH),  # fd 5 again
    # close of fd 9, which holds nothing: no packet
    close(50, T1, 3),  # fd 5
    fork(50, T1, 60),
    network(60, T1, 0x400, 4, V6_PEER), network(60, T1, 0x401, 4, V6_PEER),  # copy of fd 3
    network(60, T1, 0x402, 5, V4_WEB), network(60, T1, 0x401, 5, V4_WEB),  # copy of fd 7
    close(60, T1, 4), close(60, T1, 5),  # the child's exec closes its copies first
    execve(60, T1, "/bin/cat", ["cat"]),
    close(50, T1, 1), close(50, T1, 2), simple(50, T1, 0x102),  # exit of the parent
    # close of fd 3 after the exit: no packet
    simple(99, T1, 0x103),  # killed without connections
    fork(60, T1, 70), execve(70, T1, "/bin/ls", ["ls"]),  # posix_spawn copies nothing
]

# Events through the event buffer, the connection table and the reporter, as the engine
# chains them (BufferedPipelineTest). The fake process table there has these start times,
# all with user and group 0; pids 41 and 50 are not running.
def started(*args):
    return When(datetime.datetime(*args, tzinfo=datetime.timezone.utc))


START_30 = started(2024, 12, 31, 23, 59, 0, 500000)  # 30 /usr/bin/editor, child of 10
START_40 = started(2024, 12, 31, 23, 59, 30)  # 40 /bin/ls, child of 10
START_60 = started(2024, 12, 31, 23, 59, 50, 250000)  # 60 /bin/sleep, child of 10
ROOT = pwd.getpwuid(0).pw_name + ":" + grp.getgrgid(0).gr_name
# The wall clock at the flush pass that exits pid 41, the second to find it gone.
GONE = When(T1.moment + datetime.timedelta(seconds=1, milliseconds=250))
EDITOR = execve(30, START_30, "/usr/bin/editor", ["editor", "notes.txt"], ssid=ROOT,
                cwd="/home/ann")

BUFFERED = {
    # Introduced by its fork: nothing held; the parent's connection is copied to the child
    # and closed by the child's exec.
    "wardhook_buffer_fork_first.pkts": [
        fork(1, T0, 10),
        network(10, T0, 0x400, 0, V4_TLS), network(10, T0, 0x401, 0, V4_TLS),
        fork(10, T0, 60), network(60, T0, 0x400, 1, V4_TLS), network(60, T0, 0x401, 1, V4_TLS),
        close(60, T0, 1),
        execve(60, T0, "/bin/sleep", ["sleep", "5"], ssid="alice:staff", cwd="/tmp"),
        file_op(60, T1, 0x200, "/tmp/out"),
        simple(60, T1, 0x102),
    ],
    # First seen writing a file: held until the flush pass after its second + 2, then
    # introduced from the kernel's record; the held connect gets its id only then.
    "wardhook_buffer_file_first.pkts": [
        fork(10, START_30, 30), EDITOR,
        file_op(30, T0, 0x200, "/home/ann/notes.txt"),
        network(30, T0, 0x400, 0, V6_PEER), network(30, T0, 0x401, 0, V6_PEER),
        close(30, T1, 0),
    ],
    # First seen by its exec: the fork comes from the kernel, or is invented for a pid the
    # kernel does not know; the second flush pass that finds that pid gone (its records all
    # handled) closes its connection and exits it at the wall clock's time.
    "wardhook_buffer_exec_first.pkts": [
        fork(10, START_40, 40),
        execve(40, T0, "/bin/ls", ["ls", "-l"], ssid="alice:staff", cwd="/Users/alice"),
        fork(1, T0, 41), execve(41, T0, "/opt/tool", ["tool"]),
        network(41, T1, 0x402, 0, V4_WEB), network(41, T1, 0x401, 0, V4_WEB),
        close(41, GONE, 0), simple(41, GONE, 0x102),
    ],
    # The exit of a held process releases it whole, its connection closed before the exit;
    # a held process whose record is gone at the next flush pass yields nothing.
    "wardhook_buffer_exit_before_flush.pkts": [
        fork(10, START_30, 30), EDITOR,
        file_op(30, T0, 0x200, "/home/ann/notes.txt"),
        network(30, T0, 0x400, 0, V4_SSH), network(30, T0, 0x401, 0, V4_SSH),
        close(30, T1, 0), simple(30, T1, 0x102),
    ],
    # Killed but still running: its next events start afresh and it is introduced a second
    # time; its close held after the kill finds no connection and gives no packet.
    "wardhook_buffer_killed.pkts": [
        fork(10, T0, 60),
        execve(60, T0, "/bin/sleep", ["sleep", "60"], ssid="alice:staff", cwd="/tmp"),
        network(60, T0, 0x400, 0, V4_TLS), network(60, T0, 0x401, 0, V4_TLS),
        close(60, T1, 0), simple(60, T1, 0x103),
        fork(10, START_60, 60),
        execve(60, START_60, "/bin/sleep", ["sleep", "60"], ssid=ROOT, cwd="/tmp"),
        file_op(60, T1, 0x200, "/tmp/still-here"),
    ],
}

PACKETS["wardhook_lifecycle.pkts"] = sequence(LIFECYCLE)
PACKETS["wardhook_connections.pkts"] = sequence(CONNECTIONS)
PACKETS.update({name: sequence(packets) for name, packets in BUFFERED.items()})
PACKETS["wardhook_version.pkts"] = sequence([attribute(ATT_EVENT_TYPE, u32(6)) +
                                             attribute(ATT_MISC_HIPS_UM_VERSION, u32(1180)) +
                                             attribute(ATT_MISC_HIPS_KM_VERSION, u32(0))])


def wide(value):
    return value.encode("utf-16-le") + b"\0\0"


def replay_corpus(processes, under_launchd=False, avoid_pid=None):
    """A dump-file (".rp") stream for replay: every record is its length in decimal ASCII
    digits followed by the packet. Each process is created, loads a library, writes one
    file again and again, opens a sensitive and a plain file, makes a TCP connection
    (connect, established, three sends, close) and exits. Under launchd, pid 1 is created
    first, so that every process is a child of one known parent. The processes have the pids
    from 2000 up, but for `avoid_pid` (the replaying process's own, whose events the agent
    leaves out as its own), which the first pid past them takes."""
    records = []

    def packet(event_id, *attributes):
        body = attribute(0x104, u32(event_id)) + b"".join(attributes)
        records.append(str(len(body)).encode("ascii") + body)

    if under_launchd:
        packet(0x100, attribute(0x10004, u32(0)), attribute(0x20204, u32(1)),
               attribute(0x20002, wide("/sbin/launchd")), attribute(0x205, u64(1600000000)))

    for index in range(processes):
        pid = 2000 + index
        if pid == avoid_pid:
            pid = 2000 + processes
        connection = 1 + index
        packet(0x100, attribute(0x10004, u32(1)), attribute(0x20204, u32(pid)),
               attribute(0x20002, wide("/usr/bin/tool%d" % (index % 8))),
               attribute(0x205, u64(1700000000 + index)))
        packet(0x104, attribute(0x10004, u32(pid)),
               attribute(0x50002, wide("/usr/lib/libtool%d.dylib" % (index % 16))),
               attribute(0x60006, hashlib.sha1(b"lib%d" % (index % 16)).digest()))
        for _ in range(6):
            packet(0x200, attribute(0x10004, u32(pid)),
                   attribute(0x50002, wide("/tmp/out%d.log" % index)))
        packet(0x20D, attribute(0x10004, u32(pid)), attribute(0x50002, wide("/etc/hosts")))
        packet(0x20D, attribute(0x10004, u32(pid)),
               attribute(0x50002, wide("/tmp/plain%d.txt" % index)))
        packet(0x400, attribute(0x10004, u32(pid)), attribute(0x38005, u64(connection)),
               attribute(0x38108, address(socket.AF_INET, "93.184.216.%d" % (index % 250), 443)))
        packet(0x401, attribute(0x38005, u64(connection)))
        for _ in range(3):
            packet(0x403, attribute(0x38005, u64(connection)), attribute(0x38305, u64(1500)))
        packet(0x404, attribute(0x38005, u64(connection)))
        packet(0x102, attribute(0x10004, u32(pid)))
    return b"".join(records)


ATT_EVENT_RAW_DATA = 0xD03


def report_batch(pid, when):
    """One batch of the endpoint product's own events, as its report_event carries them:
    every packet is the value of an ATT_EVENT_RAW_DATA attribute. A scanner of the product
    starts, opens a file and exits."""
    scanner = "/Applications/Demo.app/Contents/MacOS/scand"
    packets = [
        execve(pid, when, scanner, [scanner, "--quick"], cwd="/"),
        file_op(pid, when, 0x20D, "/etc/hosts"),
        simple(pid, when, 0x102),
    ]
    return b"".join(attribute(ATT_EVENT_RAW_DATA, packet) for packet in packets)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--report-batch":
        # --report-batch <file> <pid>: the product's batch, stamped with the present time.
        now = When(datetime.datetime.now(datetime.timezone.utc))
        with open(sys.argv[2], "wb") as out:
            out.write(report_batch(int(sys.argv[3]), now))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--replay-corpus":
        # --replay-corpus <file> <processes> [--under-launchd] [--avoid-pid <pid>]: the
        # benchmark's mixed stream.
        options = sys.argv[4:]
        avoid = int(options[options.index("--avoid-pid") + 1]) if "--avoid-pid" in options else None
        with open(sys.argv[2], "wb") as out:
            out.write(replay_corpus(int(sys.argv[3]), "--under-launchd" in options, avoid))
        return
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, packet in PACKETS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(packet)


if __name__ == "__main__":
    main()
