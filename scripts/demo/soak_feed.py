#!/usr/bin/python3
"""Feeds the audit pipe of a demo run with short process lives at a steady rate.

    soak_feed.py PIPE RATE SECONDS PARENT HOST PORT STATUS

RATE is in audit records a second. Each life is eight records, written in one piece: PARENT
forks a child, which executes /usr/bin/true, opens four files for reading, connects to HOST at
PORT and exits. Children get pids from 100000 up, above any real pid of the machine, and each
life names its number among the arguments, as real lives differ in their command lines.

The pipe is written without waiting: a record the full pipe refuses is dropped there, as the
audit device drops what its queue cannot hold, and is counted. Every second the counts go to
STATUS as one JSON line: the lives and records fed and refused so far, and the pid range used.
The records are made by tests/data/bsm/make_records.py, the encoder the tests' fixtures use.
"""
import errno
import fcntl
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../tests/data/bsm"))
from make_records import (arg, exec_args, inet4, path, record, ret,  # noqa: E402
                          subject)

RECORDS_PER_LIFE = 8
FIRST_PID = 100_000
PID_COUNT = 800_000
OPENED = ["/etc/hosts", "/etc/passwd", "/etc/services", "/etc/protocols"]
PROGRAM = "/usr/bin/true"
# A write of at most this many bytes goes into a pipe whole or not at all.
PIPE_BUF = 4096
F_SETPIPE_SZ = 1031


def life(number, parent, host, port, when):
    child = FIRST_PID + number % PID_COUNT
    stamp = {"seconds": int(when), "ms": int(when * 1000) % 1000}
    argv = [PROGRAM, "--soak", "life-%d" % number]
    records = [
        record(2, subject(parent), ret(child), **stamp),
        record(23, exec_args(*argv), path(PROGRAM), path(PROGRAM), subject(child), ret(0),
               **stamp),
    ]
    for opened in OPENED:
        records.append(record(72, arg(2, 0, "flags"), path(opened), path(opened),
                              subject(child), ret(3), **stamp))
    records.append(record(32, arg(1, 4, "fd"), inet4(host, port), subject(child), ret(0),
                          **stamp))
    records.append(record(1, arg(1, 0, "exit status"), subject(child), ret(0), **stamp))
    return b"".join(records)


def main():
    pipe, rate, seconds, parent, host, port, status = sys.argv[1:8]
    rate, seconds, parent, port = float(rate), float(seconds), int(parent), int(port)
    fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    try:
        # A megabyte of pipe, as the agent raises its device's queue to the most it allows.
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    lives_per_second = rate / RECORDS_PER_LIFE
    fed = refused = 0
    start = time.monotonic()
    next_status = start
    while True:
        now = time.monotonic()
        elapsed = now - start
        if elapsed >= seconds:
            break
        due = int(elapsed * lives_per_second) - fed - refused
        wall = time.time()
        chunk = b""
        lives_in_chunk = 0
        while due > 0:
            one = life(fed + refused, parent, host, port, wall)
            if chunk and len(chunk) + len(one) > PIPE_BUF:
                if write(fd, chunk):
                    fed += lives_in_chunk
                else:
                    refused += lives_in_chunk
                chunk, lives_in_chunk = b"", 0
            chunk += one
            lives_in_chunk += 1
            due -= 1
        if chunk:
            if write(fd, chunk):
                fed += lives_in_chunk
            else:
                refused += lives_in_chunk
        if now >= next_status:
            report(status, fed, refused)
            next_status += 1.0
        time.sleep(0.01)
    report(status, fed, refused)


def write(fd, chunk):
    try:
        return os.write(fd, chunk) == len(chunk)
    except OSError as error:
        if error.errno == errno.EAGAIN:
            return False
        raise


def report(status, fed, refused):
    line = json.dumps({"fed_lives": fed, "fed_records": fed * RECORDS_PER_LIFE,
                       "refused_lives": refused, "first_pid": FIRST_PID,
                       "pid_count": PID_COUNT})
    with open(status + ".part", "w") as f:
        f.write(line + "\n")
    os.replace(status + ".part", status)


if __name__ == "__main__":
    main()
