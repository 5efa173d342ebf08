#!/usr/bin/env bash
# scripts/run.sh end to end on a build made already (the ci build), under a temporary root,
# bounded in time. Every fact is checked from what the stand-ins recorded and from the
# decoded event batches, never from the script's printed summary.
#
#   run_demo_test.sh <build folder> TERM|INT [full|short] [keep folder]
#
# full (the default) runs the whole module road, the tampered loader's round included; short
# leaves that round out (a minute of waiting) and checks the first update run only. With a keep
# folder the run's root, stand-ins' folder and output stay there for another test (the replay
# of the batches the server stand-in received) instead of in a temporary folder.
#
# Needs root, as the agent does (else it exits 77, which CTest counts as skipped), and the
# build's norvs_hva and wardhook targets.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "run_demo_test: skipped: the agent runs as root" >&2
  exit 77
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
signal=$2
road=${3:-full}
case $road in
  full) tampered_round=1 ;;
  short) tampered_round=0 ;;
  *) echo "run_demo_test: the road is full or short, not $road" >&2 && exit 2 ;;
esac
if [ -n "${4:-}" ]; then
  scratch=$4
  rm -rf "$scratch"
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d /tmp/norvs-demo-test.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
fi

if ! NORVS_DEMO_BUILD=$build NORVS_ROOT=$scratch/root NORVS_DEMO_WORK=$scratch/work \
  NORVS_DEMO_STOP_SIGNAL=$signal NORVS_DEMO_TAMPERED_ROUND=$tampered_round \
  timeout -k 5 150 bash "$repo/scripts/run.sh" >"$scratch/output" 2>&1; then
  cat "$scratch/output"
  echo "run_demo_test: the run failed" >&2
  exit 1
fi

/usr/bin/python3 - "$repo" "$scratch" "$road" <<'PYTHON'
import json
import os
import subprocess
import sys

repo, scratch, road_kind = sys.argv[1:4]
sys.path.insert(0, os.path.join(repo, "scripts/demo"))
import summarize

work = os.path.join(scratch, "work")
failures = []


def check(fact, condition):
    if not condition:
        failures.append(fact)


endpoint = summarize.endpoint_facts(os.path.join(work, "nconnd-record.jsonl"))
check("the agent logged in with its version", endpoint["login"] == "3.0.5767.0")
check("the agent enabled its integration", endpoint["enabled"])
check("the agent acknowledged the machine's uuid", endpoint["uuid_acknowledged"])
check("the agent acknowledged the product's event batch", endpoint["batch_acknowledged"])
check("the agent disabled its integration when it stopped", endpoint["last_status"] is False)
check("the endpoint stand-in recorded no error", not endpoint["errors"])

server = summarize.server_facts(os.path.join(work, "server/requests.jsonl"),
                                os.path.join(repo, "pbEvents"))
counts = server["counts"]
check("the server received an event batch", server["batches"] >= 1)
check("the batches hold the fed process", counts["Process"] >= 1)
check("the batches hold the fed open", counts["File"] >= 1)
check("the batches hold the fed connect", counts["TcpIp"] >= 1)
check("the server received telemetry", server["telemetry"] >= 1)
check("an alarm of the fed rule was uploaded",
      any(alarm["name"] == "Demo probe started" for alarm in server["rule_alarms"]))
import summarize_road

road = summarize_road.road_facts(
    os.path.join(work, "updates/requests.jsonl"),
    os.path.join(scratch, "root/Library/Application Support/Norv/norvs_hva/Modules"),
    os.path.join(scratch, "root/Library/Application Support/Norv/norvs_hva/Logs"),
    os.path.join(work, "road/clang"))
loader_fetches = [t for t in road["fetched"] if t == "/norv_upd/zoa_agent/loader.nup"]
check("the signed version file was fetched first",
      road["fetched"][:1] == ["/norv_upd/zoa_agent/update.ver.signed"])
check("the first update run succeeded", road["runs"][:1] == ["0"])
if road_kind == "full":
    check("the loader was fetched by both update runs", len(loader_fetches) == 2)
    version_fetches = [asked for target, asked in zip(road["fetched"], road["conditional"])
                       if target == "/norv_upd/zoa_agent/update.ver.signed"]
    check("the second run asked for the version file with the first one's validator",
          version_fetches == [False, True])
    check("the tampered run was refused", len(road["runs"]) >= 2 and road["runs"][1] != "0")
    # A byte of the signed payload was flipped: the digest check refuses it, by its address.
    check("the agent logged the tampered loader's address and the check that refused it",
          any(url.endswith("/norv_upd/zoa_agent/loader.nup") and
              reason.startswith("its digest check failed: ") for url, reason in road["refused"]))
check("the installed loader is the signed container served",
      list(road["installed"]) == ["vx000_64.dat"] and road["installed_is_served"])
check("the framework loaded the downloaded loader once", len(road["loaded"]) == 1)
event_log = os.path.join(scratch, "root/agent-stdout.pbd")
check("the event log was written", os.path.getsize(event_log) > 0)
# Nothing else may share standard output with the event log: protoc decodes it whole.
with open(event_log, "rb") as log_bytes:
    decoded = subprocess.run(["protoc", "-I", repo, "--decode=pbEvents.EventLog",
                              "pbEvents/pbEvents.proto"],
                             cwd=repo, stdin=log_bytes, capture_output=True)
check("the event log is one whole event-log message", decoded.returncode == 0)

if failures:
    print(json.dumps({"endpoint": endpoint, "server": server, "road": road}, indent=1))
    for failure in failures:
        print("run_demo_test: not so:", failure, file=sys.stderr)
    sys.exit(1)
PYTHON
# A kept run is read for its stand-ins' folder and output: the copy of the agent's bundle
# (300 MB in the ci build) goes.
if [ -n "${4:-}" ]; then
  rm -rf "$scratch/root/Applications"
fi
