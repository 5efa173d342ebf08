#!/usr/bin/python3
"""Feeds the audit pipe of a demo run with short process lives at a steady rate.

    soak_feed.py PIPE RATE SECONDS PARENT HOST PORT STATUS

RATE is in audit records a second. Each life is eight records (process_life of
tests/data/bsm/make_records.py, the encoder the tests' fixtures use), written in one piece:
PARENT forks a child, which executes /usr/bin/true, opens four files for reading, connects to
HOST at PORT and exits. Children get pids from 100000 up, above any real pid of the machine,
and each life names its number among the arguments ("life-" and ten digits, NUMBER_BASE plus
the number), as real lives differ in their command lines: the text by which soak_watch.py
tells the lives apart in what the server received.

The pipe is written without waiting: a write the full pipe refuses is dropped there, as the
audit device drops what its queue cannot hold, and counted. Only lives that went into the pipe
take a number, so the lives fed by any moment are numbers 0 up to the count fed then. Every
second one JSON line is appended to STATUS: the time (monotonic and wall clock), the lives and
records fed and refused so far, the pid range and the number base; the last line, written once
the feed has ended, also has "done": true.
"""
import errno
import fcntl
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../tests/data/bsm"))
from make_records import LIFE_RECORDS, process_life  # noqa: E402

FIRST_PID = 100_000
PID_COUNT = 800_000
# A write of at most this many bytes goes into a pipe whole or not at all.
PIPE_BUF = 4096
F_SETPIPE_SZ = 1031
# Life numbers of ten digits, so that every life's records have the same length.
NUMBER_BASE = 1_000_000_000
SENTINEL_PID = 0x7FFFFFF0


class Lives:
    """The records of the lives, made by patching one life's bytes: the child's pid, the life's
    number and the time, at the places a life made with sentinels shows. A life made whole
    took 25 us, which a feed of hundreds of thousands of records a second cannot afford."""

    def __init__(self, parent, host, port):
        when = 1_700_000_000.0
        self.template = process_life(NUMBER_BASE, parent, SENTINEL_PID, host, port, when)
        sentinel = struct.pack(">I", SENTINEL_PID)
        self.pid_at = [i for i in range(len(self.template) - 3)
                       if self.template[i:i + 4] == sentinel]
        text = str(NUMBER_BASE).encode()
        self.number_at = self.template.index(b"life-" + text) + 5
        # Each record begins with its header: token, length, version, event, modifier, then
        # the seconds and milliseconds.
        self.time_at = []
        at = 0
        while at < len(self.template):
            self.time_at.append(at + 10)
            at += struct.unpack_from(">I", self.template, at + 1)[0]

    def make(self, first, count, when):
        seconds, ms = int(when), int(when * 1000) % 1000
        out = bytearray(self.template * count)
        size = len(self.template)
        for k in range(count):
            base = k * size
            number = first + k
            child = FIRST_PID + number % PID_COUNT
            for at in self.pid_at:
                struct.pack_into(">I", out, base + at, child)
            out[base + self.number_at:base + self.number_at + 10] = b"%010d" % (
                NUMBER_BASE + number % (9 * NUMBER_BASE))
            for at in self.time_at:
                struct.pack_into(">II", out, base + at, seconds, ms)
        return out


def main():
    pipe, rate, seconds, parent, host, port, status = sys.argv[1:8]
    rate, seconds, parent, port = float(rate), float(seconds), int(parent), int(port)
    fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    try:
        # A megabyte of pipe, as the agent raises its device's queue to the most it allows.
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    lives_per_second = rate / LIFE_RECORDS
    lives = Lives(parent, host, port)
    per_write = max(1, PIPE_BUF // len(lives.template))
    fed = refused = 0
    start = time.monotonic()
    next_status = start
    with open(status, "a") as out:
        while True:
            now = time.monotonic()
            elapsed = now - start
            if elapsed >= seconds:
                break
            due = int(elapsed * lives_per_second) - fed - refused
            # A refused piece is offered again as it was made: its lives keep their numbers
            # until they go in.
            piece, piece_count = None, 0
            while due > 0:
                count = min(due, per_write)
                if piece is None or piece_count != count:
                    piece, piece_count = lives.make(fed, count, time.time()), count
                if write(fd, piece):
                    fed += count
                    piece = None
                else:
                    refused += count
                due -= count
            if now >= next_status:
                report(out, fed, refused, False)
                next_status += 1.0
            time.sleep(0.01)
        report(out, fed, refused, True)


def write(fd, chunk):
    try:
        return os.write(fd, chunk) == len(chunk)
    except OSError as error:
        if error.errno == errno.EAGAIN:
            return False
        raise


def report(out, fed, refused, done):
    line = {"t": time.monotonic(), "wall": time.time(), "fed_lives": fed,
            "fed_records": fed * LIFE_RECORDS, "refused_lives": refused, "first_pid": FIRST_PID,
            "pid_count": PID_COUNT, "number_base": NUMBER_BASE}
    if done:
        line["done"] = True
    # One write of a whole line: a reader takes only lines that end.
    out.write(json.dumps(line) + "\n")
    out.flush()


if __name__ == "__main__":
    main()
