#!/usr/bin/env python3
"""The soak's counting (scripts/demo/soak_watch.py, scripts/demo/soak_feed.py) on small cases:
the cores taken from the process's own affinity; lives matched to the records of event batches
that protoc encoded from text, as the server stand-in keeps them; a moment's fed, delivered,
in-flight, missing and duplicated lives; the agent's lines about lost events; and the feeder,
whose lives refused by a full pipe take no number.

    soak_watch_test.py
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
DEMO = os.path.join(SOURCE, "scripts", "demo")
sys.path.insert(0, DEMO)
import soak_watch  # noqa: E402
from soak_watch import Ledger  # noqa: E402

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def raises(what, call, text):
    try:
        call()
    except ValueError as error:
        if text not in str(error):
            failures.append("%s: error %r does not say %r" % (what, str(error), text))
        return
    failures.append("%s: no error" % what)


def test_cores():
    for text, cpus in [("3", {3}), ("8-10,12", {8, 9, 10, 12}), ("0-1, 4", {0, 1, 4})]:
        check("parse %r" % text, soak_watch.parse_cpu_list(text), cpus)
    for text in ["", "3-", "a", "5-2", "1,,2"]:
        raises("parse %r" % text, lambda: soak_watch.parse_cpu_list(text), "not a list")
    check("list", soak_watch.cpu_list({12, 8, 9, 10, 14}), "8-10,12,14")
    # (allowed, asked for the agent, asked for the stand-ins, chosen)
    for allowed, agent, other, chosen in [
        ({11, 12, 13, 14}, "", "", ("14", "11-13")),
        ({3}, "", "", ("3", "3")),
        ({0, 2, 5, 6, 7}, "", "", ("7", "0,2,5-6")),
        ({11, 12, 13, 14}, "12", "", ("12", "11,13-14")),
        ({11, 12, 13, 14}, "13-14", "11", ("13-14", "11")),
    ]:
        check("cores of %r" % sorted(allowed), soak_watch.choose_cores(allowed, agent, other),
              chosen)
    raises("agent outside", lambda: soak_watch.choose_cores({11, 12}, "3"),
           "NORVS_SOAK_CPUS=3 names cores outside those this soak may use (11-12)")
    raises("stand-ins outside", lambda: soak_watch.choose_cores({11, 12}, "", "0-11"),
           "NORVS_SOAK_OTHER_CPUS=0-11")
    # The command under taskset: the cores it was given, whatever the machine has.
    allowed = sorted(os.sched_getaffinity(0))
    given = allowed[-2:]
    done = subprocess.run(["taskset", "-c", soak_watch.cpu_list(given), sys.executable,
                           os.path.join(DEMO, "soak_watch.py"), "cores"],
                          capture_output=True, text=True, timeout=30)
    want = "%d %d" % (given[-1], given[0]) if len(given) == 2 else "%d %d" % (given[0], given[0])
    check("cores under taskset -c %s" % soak_watch.cpu_list(given), done.stdout.strip(), want)


def encode(text):
    """An EventLog's wire bytes, by protoc from its text form."""
    proto = os.path.join(SOURCE, "pbEvents")
    done = subprocess.run(["protoc", "--encode=pbEvents.EventLog", "-I", proto,
                           os.path.join(proto, "pbEvents.proto")],
                          input=text.encode(), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode())
    return done.stdout


def life_text(lives, duplicate_opens=()):
    """The text of a batch with the whole records of the lives (pid, number) in it; a life in
    duplicate_opens has one open twice."""
    strings, events = [], []
    for pid, number in lives:
        strings.append('strings: "--soak life-%010d"' % (soak_watch.NUMBER_BASE + number))
        events.append("events { process { pid: %d cmdLineId: %d } }" % (pid, len(strings)))
        events.append("events { processId { pid: %d } }" % pid)
        events.append("events { startProcessRecord { opcode: 40 } }")
        opens = 3 if number in duplicate_opens else 2
        events += ["events { fileIoReadWrite { opcode: 1 pathId: 284 } }"] * opens
        events.append('events { tcpV4 { opcode: 12 address: "\\177\\000\\000\\001" port: 443 } }')
        events.append("events { terminateProcess { opcode: 2 } }")
    return "\n".join(strings + events)


def add_batch(ledger, event_log, text):
    log = event_log()
    log.ParseFromString(encode(text))
    for kind, pid, number in soak_watch.batch_records(log):
        ledger.add(kind, pid, number)


def test_lives(event_log):
    first = soak_watch.FIRST_PID
    ledger = Ledger()
    # Lives 0 and 2 whole, 2 with an open twice; 1 without its opens; 3 not at all; 4 whole,
    # but fed after the moment's status; 5 fed within the settle time, not delivered yet.
    add_batch(ledger, event_log, life_text([(first, 0), (first + 2, 2)], duplicate_opens={2}))
    text = life_text([(first + 1, 1)])
    add_batch(ledger, event_log, "\n".join(line for line in text.split("\n")
                                           if "fileIoReadWrite" not in line))
    add_batch(ledger, event_log, life_text([(first + 4, 4)]))
    check("tally", ledger.tally(fed=4, settled=4),
          {"fed": 4, "delivered": 2, "missing": 2, "in_flight": 0, "duplicated": 1})
    check("tally with one in flight", ledger.tally(fed=6, settled=4),
          {"fed": 6, "delivered": 3, "missing": 2, "in_flight": 1, "duplicated": 1})
    check("missing", list(ledger.missing(4)), [1, 3])
    check("missing from 2", list(ledger.missing(4, 2)), [3])
    check("records of 1", ledger.records(1),
          "process 1/1, startProcessRecord 1/1, fileIoReadWrite 0/2, tcpV4 1/1, "
          "terminateProcess 1/1")
    check("records of 2", ledger.records(2).split(", ")[2], "fileIoReadWrite 3/2")
    check("name", ledger.name(3), "life-1000000003 (pid %d)" % (first + 3))
    # Life 1's opens in a later batch, after the process record of another life and with
    # only the process-id record to tell whose they are; a record of a process the feed did
    # not make counts for no life.
    add_batch(ledger, event_log, "\n".join([
        "events { processId { pid: 1 } }",
        "events { fileIoReadWrite { opcode: 1 pathId: 284 } }",
        "events { processId { pid: %d } }" % (first + 1),
        "events { fileIoReadWrite { opcode: 1 pathId: 284 } }",
        "events { fileIoReadWrite { opcode: 1 pathId: 285 } }",
    ]))
    check("late records", ledger.tally(fed=4, settled=4)["delivered"], 3)
    check("others", ledger.others, 1)
    # Life 4's process record again, as a batch begins with it when the life's records go
    # on there, is no second delivery; a batch that comes twice duplicates every life in it.
    add_batch(ledger, event_log, "\n".join([
        'strings: "--soak life-1000000004"',
        "events { process { pid: %d cmdLineId: 1 } }" % (first + 4),
    ]))
    check("process record again", ledger.tally(fed=6, settled=4)["duplicated"], 1)
    add_batch(ledger, event_log, life_text([(first, 0)]))
    check("batch twice", ledger.tally(fed=4, settled=4)["duplicated"], 2)

    # A pid used again: the process record's command line tells the lives apart.
    ledger = Ledger(pid_count=2)
    add_batch(ledger, event_log, life_text([(first, 0), (first + 1, 1), (first, 2)]))
    check("pid used again", ledger.tally(fed=3, settled=3),
          {"fed": 3, "delivered": 3, "missing": 0, "in_flight": 0, "duplicated": 0})
    check("pid used again, name", ledger.name(2), "life-1000000002 (pid %d)" % first)


def test_feed_status():
    with tempfile.TemporaryDirectory(prefix="norvs-soak-test.") as folder:
        path = os.path.join(folder, "status.jsonl")
        feed = soak_watch.Feed(path)
        feed.read_new()
        check("no status yet", feed.fed_at(100.0), 0)
        with open(path, "w") as out:
            out.write(json.dumps({"t": 1.0, "wall": 1001.0, "fed_lives": 10,
                                  "refused_lives": 0}) + "\n")
            out.write(json.dumps({"t": 2.0, "wall": 1002.0, "fed_lives": 20,
                                  "refused_lives": 3}) + "\n")
            out.write('{"t": 3.0, "wall"')   # a line being written
        feed.read_new()
        check("fed at", [feed.fed_at(t) for t in (0.5, 1.0, 1.5, 2.5)], [0, 10, 10, 20])
        check("fed by", [feed.fed_by(life) for life in (0, 9, 10, 19, 20)],
              [1001.0, 1001.0, 1002.0, 1002.0, None])
        check("refused, done", (feed.refused, feed.done), (3, False))
        with open(path, "a") as out:
            out.write(': 1003.0, "fed_lives": 25, "refused_lives": 3, "done": true}\n')
        feed.read_new()
        check("the rest of the line", (feed.fed_total(), feed.done), (25, True))


def test_losses():
    # (line, what loss_of makes of it)
    for line, loss in [
        ("2026-12-31 13:07:38 7f Info: 37 events were lost. Data may be unreliable.", (37,)),
        ("2026-12-31 13:07:38 7f Info: 4 events were discarded while waiting for the snapshot",
         (4,)),
        ("2026-12-31 13:07:38 7f Debug: Discarded 0 events (0|0|0)", None),
        ("2026-12-31 13:07:38 7f Debug: Discarded 2 events (0|0|0)", (2,)),
        ("2026-12-31 13:07:38 7f Info: Events:, 12, Lost Events:, 37, Batch Size (bytes):, 9",
         None),
        ("2026-12-31 13:07:38 7f Error: The offline folder takes no batches: 3 batches held in "
         "memory dropped, oldest first (900 bytes)", (None,)),
        ("2026-12-31 13:07:38 7f Error: Failed during flush of the queue, some events may have "
         "been lost", (None,)),
        ("2026-12-31 13:07:38 7f Info: connection to the server lost, retrying", None),
        ("2026-12-31 13:07:38 7f Info: 12 events sent", None),
    ]:
        check("loss of %r" % line[20:60], soak_watch.loss_of(line), loss)
    with tempfile.TemporaryDirectory(prefix="norvs-soak-test.") as folder:
        logs = os.path.join(folder, "Logs")
        os.mkdir(logs)
        stamp = "2026-12-31 13:07:38"
        when = time.mktime(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))
        with open(os.path.join(logs, "a.log"), "w") as out:
            out.write(stamp + " 7f Info: 37 events were lost. Data may be unreliable.\n")
            out.write(stamp + " 7f Info: 12 events sent\n")
        losses = soak_watch.Losses([logs, os.path.join(folder, "stderr.log")])
        losses.read_new()
        with open(os.path.join(logs, "a.log"), "a") as out:
            out.write(stamp + " 7f Info: 5 events were lost. Data may be unreliable.\n")
        losses.read_new()
        check("events lost", losses.events, 42)
        check("around", [losses.around(when + d, 10) for d in (-12, 0, 1.5)], [0, 42, 42])
        check("around much later", losses.around(when + 5, 0), 0)


def test_feeder_numbers():
    """The feeder against a FIFO that is not read for a while: what went in are the lives 0 up
    to the count fed, none missing, though the full pipe refused some."""
    with tempfile.TemporaryDirectory(prefix="norvs-soak-test.") as folder:
        pipe = os.path.join(folder, "auditpipe")
        status = os.path.join(folder, "status.jsonl")
        os.mkfifo(pipe)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        feeder = subprocess.Popen([sys.executable, os.path.join(DEMO, "soak_feed.py"), pipe,
                                   "80000", "1.5", "1", "127.0.0.1", "443", status])
        time.sleep(0.8)
        data = bytearray()
        while True:
            try:
                chunk = os.read(reader, 1 << 16)
            except BlockingIOError:
                if feeder.poll() is not None:
                    break
                time.sleep(0.005)
                continue
            if not chunk and feeder.poll() is not None:
                break
            data += chunk
        os.close(reader)
        check("feeder exit", feeder.wait(), 0)
        with open(status) as f:
            last = json.loads(f.read().splitlines()[-1])
        numbers = [int(n) - soak_watch.NUMBER_BASE for n in re.findall(rb"life-(\d{10})", data)]
        out_of_place = [(at, n) for at, n in enumerate(numbers) if at != n][:3]
        check("lives in the pipe: count, the first out of place", (len(numbers), out_of_place),
              (last["fed_lives"], []))
        check("some refused", last["refused_lives"] > 0 and last.get("done"), True)


def main():
    event_log = soak_watch.event_log_class(os.path.join(SOURCE, "pbEvents"))
    for test in (test_cores, lambda: test_lives(event_log), test_feed_status, test_losses,
                 test_feeder_numbers):
        test()
    for failure in failures:
        print("FAILED " + failure)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
