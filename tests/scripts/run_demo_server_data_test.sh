#!/usr/bin/env bash
# The road from the agent's detection to the console's read on a build made already (the ci
# build): scripts/run.sh (the run that run_demo_test.sh made and kept in its folder), then
# scripts/run-server-data.sh without an argument, which replays the batches the server stand-in
# received. Every rule alarm of those batches, decoded with classes
# that protoc generates from pbEvents.proto, must be one alarm line of the replay with the rule,
# the process path and the command line the batch carries for the alarm's process.
#
#   run_demo_server_data_test.sh <build folder> <folder of a kept run_demo_test.sh run>
#
# Needs root, as the agent does (else it exits 77, which CTest counts as skipped).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "run_demo_server_data_test: skipped: the agent runs as root" >&2
  exit 77
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
run=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/norvs-demo-data-test.XXXXXX)
# The next demo_run.TERM empties the kept run's folder, so a failure keeps its own copy of the
# run, the replay's output and the check's classes beside the build (the last five failures).
failures_folder=$build/tests/demo_server_data_run.failed
# shellcheck source=keep_newest_folders.sh
source "$repo/tests/scripts/keep_newest_folders.sh"
finish() {
  local code=$?
  if [ "$code" -ne 0 ]; then
    local kept
    kept=$failures_folder/$(date -u +%Y%m%dT%H%M%SZ)-$$
    mkdir -p "$kept"
    cp -R "$run" "$kept/run" 2>/dev/null || true
    cp -R "$scratch/." "$kept/" 2>/dev/null || true
    echo "run_demo_server_data_test: kept for reading: $kept" >&2
    keep_newest_folders "$failures_folder" 5
  fi
  rm -rf "$scratch"
}
trap finish EXIT

# The run's own verdict was run_demo_test.sh's; its output and the stand-ins' folder stay.
if [ ! -s "$run/output" ] || [ ! -d "$run/work/server" ]; then
  echo "run_demo_server_data_test: no kept run of scripts/run.sh in $run" >&2
  exit 1
fi
grep -q "^received batches: $run/work/server/batches ([0-9]* event-log files so far" "$run/output" || {
  cat "$run/output"
  echo "run_demo_server_data_test: not so: scripts/run.sh says where the received batches are" >&2
  exit 1
}
status=0
NORVS_SERVER_DATA_BUILD=$build NORVS_SERVER_DATA_RUN=$run/work timeout -k 5 240 \
  bash "$repo/scripts/run-server-data.sh" >"$scratch/data.out" 2>&1 || status=$?

mkdir -p "$scratch/python"
protoc -I "$repo" --python_out="$scratch/python" "$repo/pbEvents/pbEvents.proto"
/usr/bin/python3 - "$scratch" "$status" "$run" <<'PYTHON'
import glob
import os
import re
import sys

scratch, status, run = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, os.path.join(scratch, "python"))
from pbEvents import pbEvents_pb2  # noqa: E402 (generated just now)

failures = []
output = open(os.path.join(scratch, "data.out")).read()
lines = output.splitlines()
batches = sorted(glob.glob(os.path.join(run, "work/server/batches/*.pbd")))
if status != 0:
    failures.append(f"run-server-data.sh exits 0 (it exited {status})")
if not batches:
    failures.append("the server stand-in kept the batches it received")
if not lines or not lines[0].startswith(f"event logs: the {len(batches)} batches the server "
                                        "stand-in received"):
    failures.append("without an argument the received batches are replayed, and it says so")


def path_text(log, path_id):
    first = log.minPathId if log.HasField("minPathId") else 64
    parts = []
    while path_id >= first:
        entry = log.pathEntries[path_id - first]
        parts.append(log.strings[entry.stringId - 1])
        path_id = entry.parentId
    return "".join(reversed(parts))


# The rule alarms of the batches: the rule and the alarm's process (the process of the last
# SetProcessIdRecord before it).
expected = {}
processes = {}
for batch in batches:
    log = pbEvents_pb2.EventLog()
    log.ParseFromString(open(batch, "rb").read())
    current = None
    for record in log.events:
        kind = record.WhichOneof("eventType")
        if kind == "process":
            processes[(record.process.pid, record.process.processUniqueIdentifier)] = (
                record.process, path_text(log, record.process.pathId),
                log.strings[record.process.cmdLineId - 1] if record.process.cmdLineId else "")
        elif kind == "processId":
            current = (record.processId.pid, record.processId.processUniqueIdentifier)
        elif kind == "ruleActivatedAlarmRecord":
            if current not in processes:
                failures.append(f"the batches define the process of every rule alarm ({current})")
                continue
            process, path, command = processes[current]
            expected[(record.ruleActivatedAlarmRecord.ruleId, process.pid)] = (path, command)
if not expected:
    failures.append("the batches hold a rule alarm")

pattern = re.compile(r'^alarm (\d+): rule (\d+) \(.*\), severity \d+, process (.*), '
                     r'command line "(.*)", user (.*), priority (-?\d+)$')
read = [pattern.match(line) for line in lines if line.startswith("alarm ")]
if any(match is None for match in read):
    failures.append("every alarm line has the read-back form")
read = [match for match in read if match]
if len(read) != len(expected):
    failures.append(f"one alarm line per alarm of the batches ({len(expected)}), not {len(read)}")
for (rule, pid), (path, command) in expected.items():
    # The server keeps a path's directories lower-cased.
    if not any(int(m.group(2)) == rule and m.group(3).lower().endswith(path.lower())
               and m.group(4) == command
               for m in read):
        failures.append(f"an alarm line of rule {rule} with the process {path!r} and the "
                        f"command line {command!r}")
if not re.search(r"^verdict: the database holds what the log holds: .* [1-9][0-9]* alarms rows",
                 output, re.M):
    failures.append("the verdict finds the alarms")

if failures:
    print(output)
    for failure in failures:
        print("run_demo_server_data_test: not so:", failure, file=sys.stderr)
    sys.exit(1)
PYTHON
