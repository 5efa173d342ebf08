#!/usr/bin/python3
"""Watches a demo agent under the feed of soak_feed.py and prints one line every interval.

    soak_watch.py AGENT_PID FEED_STATUS BATCHES STDOUT_LOG INTERVAL SECONDS

Each line: seconds since the start, the agent's resident memory, open descriptors and threads
(from /proc), the share of one core it used over the interval, the lives fed so far (and those
the full pipe refused), the lives delivered to the server stand-in so far and their share of
the fed ones, and the size of the agent's standard-output event log. A life counts as
delivered when its end (a terminateProcess record of its pid) stands in an event batch that
the server stand-in kept (BATCHES/<n>.pbd); the batches are read with a small walker over the
protobuf wire format, new files only. Ends after SECONDS, or when the agent has ended.
"""
import json
import os
import sys
import time

EVENTS = 3          # EventLog.events
PROCESS_ID = 2      # Event.processId
TERMINATE = 6       # Event.terminateProcess
PID = 1             # SetProcessIdRecord.pid


def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def fields(data):
    """(field number, wire type, value) of one message; LEN values as memoryviews."""
    at, end = 0, len(data)
    while at < end:
        key, at = varint(data, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, at = varint(data, at)
        elif kind == 1:
            value, at = data[at:at + 8], at + 8
        elif kind == 2:
            length, at = varint(data, at)
            value, at = data[at:at + length], at + length
        elif kind == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError("wire type %d" % kind)
        yield number, kind, value


def ended_lives(batch, first_pid, pid_count):
    count = 0
    pid = None
    for number, kind, event in fields(memoryview(batch)):
        if number != EVENTS or kind != 2:
            continue
        for field, _, value in fields(event):
            if field == PROCESS_ID:
                pid = next((v for f, _, v in fields(value) if f == PID), None)
            elif field == TERMINATE and pid is not None and first_pid <= pid < first_pid + pid_count:
                count += 1
    return count


def proc(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    ticks = int(stat[11]) + int(stat[12])  # utime, stime
    return {
        "rss_mb": int(status["VmRSS"].split()[0]) / 1024,
        "threads": int(status["Threads"]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "cpu_s": ticks / os.sysconf("SC_CLK_TCK"),
    }


def main():
    agent, feed_status, batches, stdout_log = sys.argv[1:5]
    agent = int(agent)
    interval, seconds = float(sys.argv[5]), float(sys.argv[6])
    seen = set()
    delivered = 0
    start = time.monotonic()
    last = proc(agent)
    last_time = start
    print("%6s %8s %5s %7s %6s %9s %8s %9s %7s %10s" % (
        "t(s)", "RSS(MB)", "fds", "threads", "CPU%", "fed", "refused", "delivered", "deliv%",
        "stdout(MB)"), flush=True)
    while True:
        deadline = start + (int((time.monotonic() - start) / interval) + 1) * interval
        while time.monotonic() < deadline:
            time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        try:
            now_proc = proc(agent)
        except (FileNotFoundError, ProcessLookupError):
            print("the agent has ended", flush=True)
            return
        now = time.monotonic()
        try:
            with open(feed_status) as f:
                feed = json.load(f)
        except (FileNotFoundError, ValueError):
            feed = {"fed_lives": 0, "refused_lives": 0, "first_pid": 0, "pid_count": 0}
        try:
            names = sorted(n for n in os.listdir(batches) if n.endswith(".pbd"))
        except FileNotFoundError:
            names = []
        for name in names:
            if name in seen:
                continue
            seen.add(name)
            with open(os.path.join(batches, name), "rb") as f:
                delivered += ended_lives(f.read(), feed["first_pid"], feed["pid_count"])
        try:
            log_mb = os.path.getsize(stdout_log) / (1 << 20)
        except FileNotFoundError:
            log_mb = 0.0
        cpu = 100.0 * (now_proc["cpu_s"] - last["cpu_s"]) / (now - last_time)
        fed = feed["fed_lives"]
        print("%6.0f %8.1f %5d %7d %6.1f %9d %8d %9d %7.1f %10.1f" % (
            now - start, now_proc["rss_mb"], now_proc["fds"], now_proc["threads"], cpu, fed,
            feed["refused_lives"], delivered, 100.0 * delivered / fed if fed else 0.0, log_mb),
            flush=True)
        last, last_time = now_proc, now
        if now - start >= seconds - 0.5:
            return


if __name__ == "__main__":
    main()
