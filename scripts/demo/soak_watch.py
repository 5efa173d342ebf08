#!/usr/bin/python3
"""Watches a demo agent under the feed of soak_feed.py and counts, life by life, what of the feed
the server stand-in received.

    soak_watch.py cores [AGENT_CPUS [OTHER_CPUS]]
    soak_watch.py watch AGENT_PID FEED_STATUS BATCHES PROTO_DIR STDOUT_LOG AGENT_LOGS...
                  [--interval S] [--settle S] [--drain S] [--list N] [--drained FILE]
                  [--stopped FILE] [--missing FILE]

cores prints the cores of the agent and the feeder, then those of the stand-ins, as taskset
lists, chosen among the cores this process may run on (its own affinity, which taskset set):
by default the last of them, and the others (the same one when it is the only one). A core
asked for outside that set is refused.

watch prints a line every interval (30 s): seconds since the start, the agent's resident
memory, open descriptors and threads (from /proc), its share of one core over the interval;
then the lives fed so far (and those the full pipe refused), of them the lives delivered, those
in flight (fed within the settle time, 10 s, and not delivered yet), those missing (fed before
it and not delivered) and those duplicated; the events the agent's log says were lost so far;
the size of its standard-output event log. Under a line, the first lives missing since the
last line, each with the records of it that came and the losses the agent logged about then.

Every life's command line carries its number; the records of a life are told by its pid, set
to the life whose process record last named that pid. A life is delivered when every record a
life gives (LIFE_RECORDS) stands in the event batches the server stand-in kept (BATCHES/<n>.pbd,
decoded with the protobuf module from PROTO_DIR/pbEvents.proto), and duplicated when one of
them stands there more often. The fed count of a line is the feeder's status at or before the
moment the batches were read, so that no life counts as delivered before it counts as fed.

Once the feed has ended, it waits for the agent's last batches: until every life fed is
delivered, at most the drain time (60 s); then prints the count, creates the drained file, and
waits (at most 60 s) for the stopped file, which the caller creates once it has stopped the
agent. Then it reads what came meanwhile and ends with the first missing lives, every missing
life written to the missing file, the agent's lines about lost events, and the line "fed N
lives, delivered D, missing M, duplicated X"; the exit status is 1 when M or X is not 0, 3
when the watch itself failed.
"""
import argparse
import bisect
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak_feed import FIRST_PID, NUMBER_BASE, PID_COUNT  # noqa: E402

# The records the agent delivers for one life of the feed (fork, exec, four opens for reading,
# a connect, an exit), by the name of their member of pbEvents.Event, and how many of each:
# the process and its start, the opens of the two sensitive files among the four (the agent
# reports a read-only open of a sensitive file only), the connection and the end.
LIFE_RECORDS = {
    "process": 1,
    "startProcessRecord": 1,
    "fileIoReadWrite": 2,
    "tcpV4": 1,
    "terminateProcess": 1,
}
# Records that stand again in every batch a life's records reach: each batch begins the
# records of a process with its process record, so that the batch reads alone. One more of
# them is no second delivery.
REPEATED_RECORDS = {"process"}
# The records that only set the context of the records after them.
CONTEXT_RECORDS = {"timestamp", "processId"}
LIFE_TEXT = re.compile(r"life-(\d{10})")


# --- the cores

def parse_cpu_list(text):
    """The cores of a taskset list such as "8-10,12"; ValueError for anything else."""
    cpus = set()
    for part in text.split(","):
        low, dash, high = part.strip().partition("-")
        if not low.isdigit() or (dash and not high.isdigit()):
            raise ValueError("not a list of cores: %r" % text)
        first, last = int(low), int(high) if dash else int(low)
        if last < first:
            raise ValueError("not a list of cores: %r" % text)
        cpus.update(range(first, last + 1))
    return cpus


def cpu_list(cpus):
    """The taskset list of a set of cores, runs of neighbours joined: {8, 9, 10, 12} "8-10,12"."""
    parts = []
    for cpu in sorted(cpus):
        if parts and parts[-1][1] == cpu - 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in parts)


def choose_cores(allowed, agent_text="", other_text=""):
    """(agent cores, stand-in cores) as taskset lists, among the allowed cores."""
    allowed = set(allowed)
    chosen = []
    for name, text in (("NORVS_SOAK_CPUS", agent_text), ("NORVS_SOAK_OTHER_CPUS", other_text)):
        if not text:
            chosen.append(None)
            continue
        cpus = parse_cpu_list(text)
        if not cpus <= allowed:
            raise ValueError("%s=%s names cores outside those this soak may use (%s)" % (
                name, text, cpu_list(allowed)))
        chosen.append(cpus)
    agent, other = chosen
    if agent is None:
        agent = {max(allowed)}
    if other is None:
        other = (allowed - agent) or agent
    return cpu_list(agent), cpu_list(other)


# --- the lives

class Ledger:
    """What came of every life: the count of each of its records, whether all of them came
    (delivered) and whether one came more often than a life gives it (duplicated; a record
    that stands again in every batch aside). Lives are
    numbered from 0 in the order they were fed; arrays of a byte a life keep half a million
    lives in a few megabytes and let a count over them run at the speed of bytes.count."""

    def __init__(self, first_pid=FIRST_PID, pid_count=PID_COUNT, number_base=NUMBER_BASE,
                 expected=None, repeated=REPEATED_RECORDS):
        expected = dict(expected or LIFE_RECORDS)
        self.first_pid, self.pid_count, self.number_base = first_pid, pid_count, number_base
        self.kinds = list(expected)
        self.need = [expected[kind] for kind in self.kinds]
        # A count above which a record comes once too often.
        self.bound = [255 if kind in repeated else expected[kind] for kind in self.kinds]
        self.index = {kind: i for i, kind in enumerate(self.kinds)}
        self.counts = [bytearray() for _ in self.kinds]
        self.done = bytearray()
        self.duplicated = bytearray()
        self.current = {}   # pid -> the life whose process record named it last
        self.extra = {}     # life -> {kind: count} of records a life does not give
        self.others = 0     # records of processes that are not the feed's

    def _room(self, life):
        if life < len(self.done):
            return
        more = max(life + 1, 2 * len(self.done), 1024) - len(self.done)
        for array in self.counts + [self.done, self.duplicated]:
            array.extend(bytes(more))

    def life_of(self, pid, number=None):
        """The life a record of pid belongs to; number is the one its command line names, for
        a process record. A pid no process record named yet is its first life's."""
        if number is not None:
            life = number - self.number_base
            if life >= 0:
                self.current[pid] = life
                return life
        life = self.current.get(pid)
        if life is None and self.first_pid <= pid < self.first_pid + self.pid_count:
            life = pid - self.first_pid
        return life

    def add(self, kind, pid, number=None):
        life = None if pid is None else self.life_of(pid, number)
        if life is None:
            self.others += 1
            return
        self._room(life)
        i = self.index.get(kind)
        if i is None:
            kinds = self.extra.setdefault(life, {})
            kinds[kind] = kinds.get(kind, 0) + 1
            return
        counts = self.counts[i]
        if counts[life] < 255:
            counts[life] += 1
        if counts[life] > self.bound[i]:
            self.duplicated[life] = 1
        if not self.done[life] and all(
                c[life] >= n for c, n in zip(self.counts, self.need)):
            self.done[life] = 1
        # An ended life's pid is let go, or the map would hold every pid of the feed; a record
        # of it that comes later comes after its process record again, or is its first life's.
        if kind == "terminateProcess" and self.current.get(pid) == life:
            del self.current[pid]

    def tally(self, fed, settled):
        """The counts of a moment at which `fed` lives had been fed, `settled` of them long
        enough ago that they ought to have come."""
        self._room(fed)
        delivered = self.done.count(1, 0, fed)
        missing = settled - self.done.count(1, 0, settled)
        return {"fed": fed, "delivered": delivered, "missing": missing,
                "in_flight": fed - delivered - missing,
                "duplicated": self.duplicated.count(1, 0, fed)}

    def missing(self, settled, start=0):
        """The lives below `settled` not delivered, from `start` on, in order."""
        self._room(settled)
        at = self.done.find(0, start, settled)
        while at >= 0:
            yield at
            at = self.done.find(0, at + 1, settled)

    def records(self, life):
        """What came of a life: "kind came/gives" for each record a life gives, then any other."""
        self._room(life)
        parts = ["%s %d/%d" % (kind, self.counts[i][life], self.need[i])
                 for i, kind in enumerate(self.kinds)]
        parts += ["%s %d" % item for item in sorted(self.extra.get(life, {}).items())]
        return ", ".join(parts)

    def name(self, life):
        return "life-%010d (pid %d)" % (self.number_base + life,
                                        self.first_pid + life % self.pid_count)


def batch_records(log):
    """(record kind, pid, number its command line names or None) of every record of one
    decoded EventLog, the context records left out. A record's pid is that of the last
    process-id record before it; a process record's own pid wins."""
    strings = log.strings
    pid = None
    out = []
    for event in log.events:
        kind = event.WhichOneof("eventType")
        if kind == "processId":
            pid = event.processId.pid if event.processId.HasField("pid") else None
            continue
        if kind in CONTEXT_RECORDS or kind is None:
            continue
        number = None
        owner = pid
        if kind == "process":
            record = event.process
            if record.HasField("pid"):
                owner = record.pid
            text = strings[record.cmdLineId - 1] if 0 < record.cmdLineId <= len(strings) else ""
            found = LIFE_TEXT.search(text)
            if found:
                number = int(found.group(1))
        out.append((kind, owner, number))
    return out


def event_log_class(proto_dir):
    """pbEvents.EventLog, compiled by protoc from PROTO_DIR/pbEvents.proto for this run."""
    with tempfile.TemporaryDirectory(prefix="norvs-soak-proto.") as out:
        subprocess.run(["protoc", "--python_out=" + out, "-I", proto_dir,
                        os.path.join(proto_dir, "pbEvents.proto")], check=True)
        sys.path.insert(0, out)
        import pbEvents_pb2  # noqa: E402
        sys.path.remove(out)
    return pbEvents_pb2.EventLog


class Batches:
    """The batch files of a folder, each read once, in the order the server kept them."""

    def __init__(self, folder, event_log):
        self.folder, self.event_log = folder, event_log
        self.seen = set()
        self.count = 0

    def read_new(self, ledger):
        try:
            names = sorted(n for n in os.listdir(self.folder) if n.endswith(".pbd"))
        except FileNotFoundError:
            return
        for name in names:
            if name in self.seen:
                continue
            self.seen.add(name)
            log = self.event_log()
            with open(os.path.join(self.folder, name), "rb") as f:
                log.ParseFromString(f.read())
            for kind, pid, number in batch_records(log):
                ledger.add(kind, pid, number)
            self.count += 1


# --- the feed and the agent's log

class Lines:
    """The whole lines appended to a file since the last call."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, b""

    def read_new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        return [line.decode("utf-8", "replace") for line in lines]


class Feed:
    """The feeder's status lines: how many lives it had fed at each second."""

    def __init__(self, path):
        self.lines = Lines(path)
        self.times, self.walls, self.fed = [], [], []
        self.refused = 0
        self.done = False

    def read_new(self):
        for line in self.lines.read_new():
            status = json.loads(line)
            self.times.append(status["t"])
            self.walls.append(status["wall"])
            self.fed.append(status["fed_lives"])
            self.refused = status["refused_lives"]
            self.done = self.done or bool(status.get("done"))

    def fed_at(self, moment):
        """Lives fed by the last status at or before the monotonic moment."""
        at = bisect.bisect_right(self.times, moment)
        return self.fed[at - 1] if at else 0

    def fed_total(self):
        return self.fed[-1] if self.fed else 0

    def fed_by(self, life):
        """The wall-clock time of the first status that counts the life fed."""
        at = bisect.bisect_right(self.fed, life)
        return self.walls[at] if at < len(self.walls) else None


# Lines of the agent (its log files, its standard error) that tell of events, records or
# batches lost on the way, and the number in them that counts events. The batch statistic's
# "Lost Events:, N" restates the count of "N events were lost" batch by batch: left out.
LOSS_WORDS = re.compile(r"\b(lost|dropp(ed|ing)|discard(ed|ing))\b", re.IGNORECASE)
LOST_WHAT = re.compile(r"\b(events?|records?|batch(es)?)\b", re.IGNORECASE)
LOSS_COUNTS = [
    re.compile(r"(\d+) events were lost"),
    re.compile(r"(\d+) events were discarded"),
    re.compile(r"Discarded (\d+) events"),
    re.compile(r"(\d+) records? (?:were |was )?dropped"),
]
RESTATED = re.compile(r"Lost Events:, ")
LOG_TIME = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ")


def loss_of(line):
    """(events the line counts lost, or None when it names no count) for a line that tells of
    lost events; None for any other line."""
    if not LOSS_WORDS.search(line) or not LOST_WHAT.search(line) or RESTATED.search(line):
        return None
    for pattern in LOSS_COUNTS:
        found = pattern.search(line)
        if found:
            count = int(found.group(1))
            return None if count == 0 else (count,)
    return (None,)


class Losses:
    """The agent's lines about lost events, from its log folder and other files, as they grow."""

    def __init__(self, places):
        self.places = places
        self.files = {}
        self.lines = []     # (wall-clock time or None, count or None, the line)
        self.events = 0

    def read_new(self):
        for place in self.places:
            paths = [place]
            if os.path.isdir(place):
                paths = sorted(os.path.join(place, n) for n in os.listdir(place))
            for path in paths:
                reader = self.files.setdefault(path, Lines(path))
                for line in reader.read_new():
                    loss = loss_of(line)
                    if loss is None:
                        continue
                    when = None
                    found = LOG_TIME.match(line)
                    if found:
                        when = time.mktime(time.strptime(found.group(1), "%Y-%m-%d %H:%M:%S"))
                    self.lines.append((when, loss[0], line))
                    self.events += loss[0] or 0

    def around(self, when, settle):
        """Events the agent logged lost from a second before `when` to the settle time after."""
        if when is None:
            return 0
        return sum(count or 0 for at, count, _ in self.lines
                   if at is not None and when - 2 <= at <= when + settle + 1)


# --- the watch

def proc(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    if "VmRSS" not in status:   # ended, not yet reaped
        raise ProcessLookupError(pid)
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    ticks = int(stat[11]) + int(stat[12])  # utime, stime
    return {
        "rss_mb": int(status["VmRSS"].split()[0]) / 1024,
        "threads": int(status["Threads"]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "cpu_s": ticks / os.sysconf("SC_CLK_TCK"),
    }


def count_line(counts):
    return "fed %d lives, delivered %d, missing %d, duplicated %d" % (
        counts["fed"], counts["delivered"], counts["missing"], counts["duplicated"])


class Watch:
    def __init__(self, args):
        self.args = args
        self.ledger = Ledger()
        self.feed = Feed(args.feed_status)
        self.batches = Batches(args.batches, event_log_class(args.proto_dir))
        self.losses = Losses(args.agent_logs)
        self.listed = 0     # missing lives below this one were listed under a line already

    def read(self):
        """The state of one moment: the feed first, so that every life delivered by then and
        counted fed was fed by then."""
        moment = time.monotonic()
        self.feed.read_new()
        self.batches.read_new(self.ledger)
        self.losses.read_new()
        return moment

    def describe(self, life):
        when = self.feed.fed_by(life)
        fed = time.strftime("%H:%M:%S", time.localtime(when)) if when else "?"
        return "%s, fed by %s: came %s; %d events logged lost about then" % (
            self.ledger.name(life), fed, self.ledger.records(life),
            self.losses.around(when, self.args.settle))

    def list_new_missing(self, settled, limit):
        shown = 0
        for life in self.ledger.missing(settled, self.listed):
            if shown == limit:
                break
            print("    missing " + self.describe(life), flush=True)
            self.listed = life + 1
            shown += 1

    def run(self):
        args = self.args
        header = "%6s %8s %5s %7s %6s %8s %7s %9s %7s %7s %5s %7s %10s" % (
            "t(s)", "RSS(MB)", "fds", "threads", "CPU%", "fed", "refused", "delivered",
            "flight", "missing", "dup", "lost", "stdout(MB)")
        print(header, flush=True)
        start = self.read()
        last, last_time = proc(args.agent_pid), start
        next_line = start + args.interval
        drain_start = None
        while True:
            time.sleep(1.0)
            try:
                agent = proc(args.agent_pid)
            except (FileNotFoundError, ProcessLookupError):
                print("the agent has ended", flush=True)
                return self.finish()
            moment = self.read()
            if moment >= next_line:
                counts = self.ledger.tally(self.feed.fed_at(moment),
                                           self.feed.fed_at(moment - args.settle))
                self.print_line(moment - start, agent, last, moment - last_time, counts)
                self.list_new_missing(self.feed.fed_at(moment - args.settle), 3)
                last, last_time = agent, moment
                next_line += args.interval
            if self.feed.done:
                drain_start = drain_start or moment
                fed = self.feed.fed_total()
                counts = self.ledger.tally(fed, fed)
                if counts["delivered"] == fed or moment - drain_start >= args.drain:
                    print("%d s after the feed ended: %s" % (
                        round(moment - drain_start), count_line(counts)), flush=True)
                    break
        if args.drained:
            open(args.drained, "w").close()
        if args.stopped:
            deadline = time.monotonic() + 60
            while not os.path.exists(args.stopped) and time.monotonic() < deadline:
                time.sleep(0.2)
        return self.finish()

    def print_line(self, elapsed, agent, last, seconds, counts):
        try:
            log_mb = os.path.getsize(self.args.stdout_log) / (1 << 20)
        except FileNotFoundError:
            log_mb = 0.0
        cpu = 100.0 * (agent["cpu_s"] - last["cpu_s"]) / seconds if seconds > 0 else 0.0
        print("%6.0f %8.1f %5d %7d %6.1f %8d %7d %9d %7d %7d %5d %7d %10.1f" % (
            elapsed, agent["rss_mb"], agent["fds"], agent["threads"], cpu, counts["fed"],
            self.feed.refused, counts["delivered"], counts["in_flight"], counts["missing"],
            counts["duplicated"], self.losses.events, log_mb), flush=True)

    def finish(self):
        self.read()
        fed = self.feed.fed_total()
        counts = self.ledger.tally(fed, fed)
        missing = list(self.ledger.missing(fed))
        if self.args.missing:
            with open(self.args.missing, "w") as out:
                for life in missing:
                    out.write(self.describe(life) + "\n")
        if missing:
            shown = min(len(missing), self.args.list)
            print("missing lives, the first %d of %d%s:" % (
                shown, len(missing),
                " (all in %s)" % self.args.missing if self.args.missing else ""))
            for life in missing[:shown]:
                print("    " + self.describe(life))
        duplicated = [life for life in range(fed) if self.ledger.duplicated[life]]
        for life in duplicated[:self.args.list]:
            print("    duplicated %s: came %s" % (self.ledger.name(life),
                                                   self.ledger.records(life)))
        lines = self.losses.lines
        print("the agent logged %d line(s) about lost events, %d events counted in them%s" % (
            len(lines), self.losses.events, ":" if lines else ""))
        for _, _, line in lines[:self.args.list]:
            print("    " + line)
        print("%d batches; %d records of other processes" % (self.batches.count,
                                                             self.ledger.others))
        print(count_line(counts), flush=True)
        return 0 if counts["missing"] == 0 and counts["duplicated"] == 0 else 1


def main(argv):
    if argv[:1] == ["cores"]:
        try:
            agent, other = choose_cores(os.sched_getaffinity(0), *argv[1:3])
        except ValueError as error:
            print("soak_watch.py: %s" % error, file=sys.stderr)
            return 2
        print(agent, other)
        return 0
    parser = argparse.ArgumentParser(prog="soak_watch.py watch")
    parser.add_argument("agent_pid", type=int)
    parser.add_argument("feed_status")
    parser.add_argument("batches")
    parser.add_argument("proto_dir")
    parser.add_argument("stdout_log")
    parser.add_argument("agent_logs", nargs="+")
    parser.add_argument("--interval", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--drain", type=float, default=60.0)
    parser.add_argument("--list", type=int, default=10)
    parser.add_argument("--drained")
    parser.add_argument("--stopped")
    parser.add_argument("--missing")
    if argv[:1] != ["watch"]:
        parser.print_usage(sys.stderr)
        return 2
    return Watch(parser.parse_args(argv[1:])).run()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception:  # noqa: BLE001 - told apart from a count with missing lives
        traceback.print_exc()
        sys.exit(3)
