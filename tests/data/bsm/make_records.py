#!/usr/bin/env python3
"""Writes the BSM audit record fixtures of the tests with nothing but struct and socket,
as a writer independent of the C++ code, following the public BSM token layout: every
number big-endian, each token a one-byte id followed by its fields.

  header32   0x14: u32 record length, u8 version, u16 event type, u16 modifier,
                   u32 seconds, u32 milliseconds
  trailer    0x13: u16 magic 0xb105, u32 record length
  path       0x23: u16 length with the NUL, the text, NUL
  subject32  0x24: u32 audit uid, euid, egid, ruid, rgid, pid, session, terminal port,
                   terminal address
  return32   0x27: u8 status (error number), u32 return value
  arg32      0x2d: u8 argument number, u32 value, u16 text length with the NUL, text, NUL
  exec args  0x3c: u32 count, that many NUL-terminated texts
  exec env   0x3d: u32 count, that many NUL-terminated texts
  attribute32 0x3e: u32 file mode, u32 owner uid, u32 owner gid, u32 file system id,
                   u64 node id, u32 device
  attribute64 0x73: the same with a u64 device
  process32 extended 0x7b: u32 audit uid, euid, egid, ruid, rgid, pid, session,
                   terminal port, u32 address type (4 or 16), the address
  socket inet32  0x80: u16 family, u16 port, 4 address bytes
  socket inet128 0x81: u16 family, u16 port, 16 address bytes

A ".bsm" file holds one or more whole records back to back, as the audit pipe hands them
out. Run from anywhere: python3 make_records.py [output folder, default: beside this script].
python3 make_records.py --process-run FILE PARENT CHILD HOST PORT OPENED PROGRAM [ARG...]
writes the records of one process's life, stamped with the present time (see process_run).
python3 make_records.py --process-lives FILE COUNT PARENT FIRST_CHILD HOST PORT writes COUNT
short lives of PARENT's children FIRST_CHILD, FIRST_CHILD + 1, ... (see process_life).
python3 make_records.py --file-records FILE OPERATION... writes one record per operation,
stamped with the present time (see file_records).
python3 make_records.py --connections FILE PID COUNT CHILD writes COUNT connects of PID and
then its fork of CHILD, stamped with the present time (see connections_then_fork).
"""
import os
import socket
import struct
import sys
import time

VERSION = 11
SECONDS = 1_700_000_000
MILLISECONDS = 250


def header32(event, length, seconds=SECONDS, ms=MILLISECONDS):
    return struct.pack(">BIBHHII", 0x14, length, VERSION, event, 0, seconds, ms)


def trailer(length):
    return struct.pack(">BHI", 0x13, 0xB105, length)


def record(event, *tokens, seconds=SECONDS, ms=MILLISECONDS):
    body = b"".join(tokens)
    length = 18 + len(body) + 7
    return header32(event, length, seconds, ms) + body + trailer(length)


def path(text):
    raw = text.encode() + b"\0"
    return struct.pack(">BH", 0x23, len(raw)) + raw


def subject(pid, ruid=0, rgid=0, auid=501, euid=501, egid=20, sid=100):
    return struct.pack(">B9I", 0x24, auid, euid, egid, ruid, rgid, pid, sid, 0, 0)


def ret(value, status=0):
    return struct.pack(">BBi", 0x27, status, value)


def arg(number, value, text):
    raw = text.encode() + b"\0"
    return struct.pack(">BBIH", 0x2D, number, value, len(raw)) + raw


def exec_args(*texts):
    return struct.pack(">BI", 0x3C, len(texts)) + b"".join(t.encode() + b"\0" for t in texts)


def exec_env(*texts):
    return struct.pack(">BI", 0x3D, len(texts)) + b"".join(t.encode() + b"\0" for t in texts)


def attr32(mode, uid, gid, fsid, node, device):
    return struct.pack(">BIIIIQI", 0x3E, mode, uid, gid, fsid, node, device)


def attr64(mode, uid, gid, fsid, node, device):
    return struct.pack(">BIIIIQQ", 0x73, mode, uid, gid, fsid, node, device)


def process_ex(pid):
    return struct.pack(">B9I", 0x7B, 501, 501, 20, 501, 20, pid, 100, 0, 4) + bytes(4)


def inet4(host, port):
    return struct.pack(">BHH", 0x80, 2, port) + socket.inet_pton(socket.AF_INET, host)


def inet6(host, port):
    return struct.pack(">BHH", 0x81, 26, port) + socket.inet_pton(socket.AF_INET6, host)


PID = 4242
RELATIVE = "notes/../notes.txt"
ABSOLUTE = "/srv/data/notes.txt"

# Every open-like event number the translation knows, and the ones it leaves out.
FILE_EVENTS = [
    4, 6, 43, 44, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83,
    270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 286,
    43170, 43171, 43172, 43173, 43174, 43175, 43176, 43177, 43178, 43179, 43180, 43181,
]

FIXTURES = {
    # Parser cases, one record each, in this order:
    # 0: two paths, two subjects (pids 1, then 2, ruid 501, rgid 20), return -2 with
    #    status 150, argument 3, a process token of pid 99
    # 1: a header whose second token is a path token claiming more bytes than the record has
    # 2: two exec-arguments tokens
    # 3: an exec-arguments token with count 0
    # 4: an exec-arguments token with 130 texts, "a0" to "a129"
    "parser.bsm": [
        record(80, path("/first"), path("/second"), subject(1), subject(2, 501, 20),
               ret(-2, 150), arg(1, 3, "fd"), process_ex(99)),
        record(80, struct.pack(">BH", 0x23, 300) + b"/short\0", subject(7)),
        record(23, exec_args("a", "b"), exec_args("c")),
        record(23, exec_args()),
        record(23, exec_args(*["a%d" % i for i in range(130)])),
    ],
    # A connect to port 80 over IPv4 (fd 5, succeeded) and over IPv6 (fd 6, failed while in
    # progress: status 150).
    "connect_v4.bsm": [record(32, arg(1, 5, "fd"), inet4("93.184.216.34", 80), subject(PID),
                              ret(0))],
    "connect_v6.bsm": [record(32, arg(1, 6, "fd"), inet6("2001:db8::1", 80), subject(PID),
                              ret(-1, 150))],
    # Refused (status 61), and one without an address token.
    "connect_refused.bsm": [record(32, arg(1, 7, "fd"), inet4("10.0.0.1", 22), subject(PID),
                                   ret(-1, 61))],
    "connect_no_address.bsm": [record(32, arg(1, 8, "fd"), subject(PID), ret(0))],
    # Every file event number with a relative and an absolute path, succeeded and failed.
    "file_calls.bsm": [record(e, arg(2, 0x202, "flags"), path(RELATIVE), path(ABSOLUTE),
                              subject(PID), ret(3)) for e in FILE_EVENTS],
    "file_calls_failed.bsm": [record(e, arg(2, 0x202, "flags"), path(RELATIVE), path(ABSOLUTE),
                                     subject(PID), ret(-1, 2)) for e in FILE_EVENTS],
    # An open for reading and writing with the relative path only.
    "open_rw_relative.bsm": [record(80, path(RELATIVE), subject(PID), ret(3))],
    # An execve with three, two and one path.
    "execve.bsm": [
        record(23, exec_args("/bin/sh", "run.sh", "--now"), path("run.sh"),
               path("/home/u/run.sh"), path("/bin/sh"), subject(PID), ret(0)),
        record(23, exec_args("/bin/ls", "-l"), path("/bin/ls"), path("/bin/ls"),
               subject(PID), ret(0)),
        record(23, exec_args("/bin/ls"), path("/bin/ls"), subject(PID), ret(0)),
    ],
    # An execve with 129 and with 1,000 arguments, "arg0" to "arg128" and "arg999".
    "execve_many_args.bsm": [
        record(23, exec_args(*["arg%d" % i for i in range(count)]), path("/bin/echo"),
               path("/bin/echo"), subject(PID), ret(0))
        for count in (129, 1000)
    ],
    # An execve as the kernel writes it with the environment asked for: arguments, the
    # environment, each path followed by the attributes of its file (a 32-bit and a
    # 64-bit token), then the subject and the return.
    "execve_env_attr.bsm": [
        record(23, exec_args("/bin/sh", "run.sh", "--now"),
               exec_env("PATH=/usr/bin:/bin", "HOME=/Users/u", "TERM=xterm"),
               path("run.sh"), attr32(0o100755, 501, 20, 16777220, 0x1_0000_2A2A, 0),
               path("/home/u/run.sh"),
               attr64(0o100644, 0, 0, 16777221, 0xFFFF_FFFF_0000_0001, 0x0100_0000_0000_0007),
               path("/bin/sh"), subject(PID), ret(0)),
    ],
    # A fork of pid 100 giving 1234, and a failed vfork (return -1, EAGAIN).
    "fork.bsm": [record(2, subject(100), ret(1234))],
    "vfork_failed.bsm": [record(25, subject(100), ret(-1, 35))],
    # Signals 9 and 2 delivered to pid 900, and 9 refused.
    "kill.bsm": [
        record(15, arg(2, 9, "signal"), process_ex(900), subject(PID), ret(0)),
        record(15, arg(2, 2, "signal"), process_ex(900), subject(PID), ret(0)),
        record(15, arg(2, 9, "signal"), process_ex(900), subject(PID), ret(-1, 1)),
    ],
    # posix_spawn through xpcproxy, with the child pid 777 as argument.
    "spawn_xpcproxy.bsm": [record(43190, arg(1, 777, "child PID"), exec_args("xpcproxy", "x"),
                                  path("/usr/lib/x"), subject(1), ret(0))],
    # Starts with no argument texts: an execve without the exec-arguments token, then
    # posix_spawns with an empty token (child pid 778, then no child pid), without the token
    # (child pid 779), and naming /dev/null with an empty token for the children 4242 (a
    # known process) and 780 (an unknown one), both spawned by pid 100.
    "exec_no_args.bsm": [record(23, path("/bin/true"), path("/bin/true"), subject(PID),
                                ret(0))],
    "spawn_no_args.bsm": [
        record(43190, arg(1, 778, "child PID"), exec_args(), path("x"), path("/usr/bin/x"),
               subject(PID), ret(0)),
        record(43190, exec_args(), path("x"), path("/usr/bin/x"), subject(PID), ret(0)),
        record(43190, arg(1, 779, "child PID"), path("x"), path("/usr/bin/x"), subject(PID),
               ret(0)),
        record(43190, arg(1, PID, "child PID"), exec_args(), path("/dev/null"), subject(100),
               ret(0)),
        record(43190, arg(1, 780, "child PID"), exec_args(), path("/dev/null"), subject(100),
               ret(0)),
    ],
    # posix_spawns by pid 100 naming /dev/null with the arguments "sh -c true", for the
    # children 4242 (a known process) and 780 (an unknown one).
    "spawn_dev_null.bsm": [
        record(43190, arg(1, child, "child PID"), exec_args("sh", "-c", "true"),
               path("/dev/null"), subject(100), ret(0))
        for child in (PID, 780)
    ],
    # A successful chdir and a failed one of the same process.
    "chdir.bsm": [
        record(8, path("/var/tmp"), subject(PID), ret(0)),
        record(8, path("/nonexistent"), subject(PID), ret(-1, 2)),
    ],
    "close.bsm": [record(112, arg(1, 9, "fd"), subject(PID), ret(0))],
    "exit.bsm": [record(1, arg(1, 0, "exit status"), subject(PID), ret(0))],
    "rename.bsm": [record(42, path("a"), path("/srv/a"), path("b"), path("/srv/b"),
                          subject(PID), ret(0))],
}


def process_run(parent, child, host, port, opened, argv, when):
    """PARENT forks CHILD, which executes argv[0] with argv, opens OPENED for reading,
    connects over IPv4 to HOST at PORT and exits with status 0."""
    stamp = {"seconds": int(when), "ms": int(when * 1000) % 1000}
    program = argv[0]
    return [
        record(2, subject(parent), ret(child), **stamp),
        record(23, exec_args(*argv), path(program), path(program), subject(child), ret(0),
               **stamp),
        record(72, arg(2, 0, "flags"), path(opened), path(opened), subject(child), ret(3),
               **stamp),
        record(32, arg(1, 4, "fd"), inet4(host, port), subject(child), ret(0), **stamp),
        record(1, arg(1, 0, "exit status"), subject(child), ret(0), **stamp),
    ]


LIFE_RECORDS = 8
LIFE_OPENED = ["/etc/hosts", "/etc/passwd", "/etc/services", "/etc/protocols"]
LIFE_PROGRAM = "/usr/bin/true"


def process_life(number, parent, child, host, port, when):
    """One short process life of LIFE_RECORDS records: PARENT forks CHILD, which executes
    LIFE_PROGRAM with arguments naming the life's number, opens the LIFE_OPENED files for
    reading, connects over IPv4 to HOST at PORT and exits."""
    stamp = {"seconds": int(when), "ms": int(when * 1000) % 1000}
    argv = [LIFE_PROGRAM, "--soak", "life-%d" % number]
    records = [
        record(2, subject(parent), ret(child), **stamp),
        record(23, exec_args(*argv), path(LIFE_PROGRAM), path(LIFE_PROGRAM), subject(child),
               ret(0), **stamp),
    ]
    for opened in LIFE_OPENED:
        records.append(record(72, arg(2, 0, "flags"), path(opened), path(opened),
                              subject(child), ret(3), **stamp))
    records.append(record(32, arg(1, 4, "fd"), inet4(host, port), subject(child), ret(0),
                          **stamp))
    records.append(record(1, arg(1, 0, "exit status"), subject(child), ret(0), **stamp))
    return b"".join(records)


# What each operation of file_records takes after its name: the pid, then its paths.
FILE_OPERATION_PATHS = {"exec": 1, "write": 1, "unlink": 1, "rename": 2}


def file_operation(operation, pid, paths, stamp):
    """One record: "exec" PID PATH, an execve of PATH with PATH as its one argument; "write"
    PID PATH, an open of PATH for writing only (AUE_OPEN_W); "unlink" PID PATH; "rename" PID
    SOURCE DESTINATION. Every path token comes twice, as the caller gave it and as the kernel
    resolved it, both the absolute path given here."""
    both = [token for p in paths for token in (path(p), path(p))]
    if operation == "exec":
        return record(23, exec_args(paths[0]), *both, subject(pid), ret(0), **stamp)
    if operation == "write":
        return record(76, arg(2, 0x1, "flags"), *both, subject(pid), ret(3), **stamp)
    if operation == "unlink":
        return record(6, *both, subject(pid), ret(0), **stamp)
    return record(42, *both, subject(pid), ret(0), **stamp)


def file_records(words, when):
    """The records of the operations in WORDS, each its name, its pid and its paths."""
    stamp = {"seconds": int(when), "ms": int(when * 1000) % 1000}
    records = []
    while words:
        operation, pid = words[0], int(words[1])
        count = FILE_OPERATION_PATHS[operation]
        records.append(file_operation(operation, pid, words[2:2 + count], stamp))
        words = words[2 + count:]
    return b"".join(records)


def connections_then_fork(pid, count, child, when):
    """PID connects over IPv4 to 10.0.0.1 at port 443 on the descriptors 3, 4, ...,
    3 + COUNT - 1, each connect succeeding, then forks CHILD."""
    stamp = {"seconds": int(when), "ms": int(when * 1000) % 1000}
    records = [record(32, arg(1, 3 + n, "fd"), inet4("10.0.0.1", 443), subject(pid), ret(0),
                      **stamp) for n in range(count)]
    records.append(record(2, subject(pid), ret(child), **stamp))
    return b"".join(records)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--connections":
        out, pid, count, child = sys.argv[2:6]
        with open(out, "wb") as f:
            f.write(connections_then_fork(int(pid), int(count), int(child), time.time()))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--file-records":
        with open(sys.argv[2], "wb") as f:
            f.write(file_records(sys.argv[3:], time.time()))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--process-lives":
        out, count, parent, first_child, host, port = sys.argv[2:8]
        when = time.time()
        with open(out, "wb") as f:
            for number in range(int(count)):
                f.write(process_life(number, int(parent), int(first_child) + number, host,
                                     int(port), when))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--process-run":
        out, parent, child, host, port, opened = sys.argv[2:8]
        records = process_run(int(parent), int(child), host, int(port), opened, sys.argv[8:],
                              time.time())
        with open(out, "wb") as f:
            f.write(b"".join(records))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, records in FIXTURES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"".join(records))


if __name__ == "__main__":
    main()
