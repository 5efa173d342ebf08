#!/usr/bin/env bash
# Runs the demo agent of scripts/run.sh, with the same stand-ins and settings, under a steady
# feed of audit records for a given time, and prints every 30 s what it costs and how much of
# the feed reached the server: the agent's resident memory, open descriptors, threads and share
# of a core, the process lives fed into the audit pipe (and those the full pipe refused), the
# lives the server stand-in received and the size of the standard-output event log. Tooling for
# trying the agent under load, not a test: nothing is judged.
#
#   scripts/soak.sh [RATE [SECONDS]]
#
# RATE is audit records a second (default 5000: 625 short process lives of eight records each,
# scripts/demo/soak_feed.py); SECONDS is how long the feed lasts (default 600). Two more lines
# follow the feed's end, then the agent is stopped with SIGTERM and its exit told.
#
# The agent and the feeder run on the cores NORVS_SOAK_CPUS (default the machine's last), the
# stand-ins and the watcher on NORVS_SOAK_OTHER_CPUS (default the others). NORVS_SOAK_INTERVAL changes the 30 s;
# NORVS_SOAK_OUTPUT the agent's Agent.OutputFormat (the demo's "server;pbd"; "server" leaves
# the standard-output event log out).
# NORVS_DEMO_BUILD, NORVS_ROOT and NORVS_DEMO_WORK as for scripts/run.sh; the agent runs as
# root, as there. Soaks side by side need a build each (a demo build runs at its own root only,
# so one configured with another NORVS_DEFAULT_ROOT) and a NORVS_DEMO_WORK each.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
me=soak.sh
rate=${1:-5000}
seconds=${2:-600}
interval=${NORVS_SOAK_INTERVAL:-30}
# By default the agent and the feeder share the last core and the rest go to the others, so that
# the agent's share of a core reads as one core's.
last_cpu=$(( $(nproc) - 1 ))
cpus=${NORVS_SOAK_CPUS:-$last_cpu}
if [ "$last_cpu" -gt 0 ]; then
  other_cpus=${NORVS_SOAK_OTHER_CPUS:-0-$(( last_cpu - 1 ))}
else
  other_cpus=${NORVS_SOAK_OTHER_CPUS:-0}
fi
case "$rate$seconds$interval" in
  *[!0-9]*) echo "usage: $me [RECORDS_PER_SECOND [SECONDS]] (whole numbers)" >&2 && exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "$me: the agent runs as root: it reads the audit pipe and trusts only root-owned" \
    "files of the endpoint product." >&2
  exit 1
fi

# shellcheck source=demo/build.sh
source scripts/demo/build.sh
case $root in
  / | "") echo "$me: refusing to lay out the demo over $root" >&2 && exit 1 ;;
esac
export NORVS_ROOT=$root
work=${NORVS_DEMO_WORK:-$build/soak-run}
output_format=${NORVS_SOAK_OUTPUT:-}
agent_prefix=(taskset -c "$cpus")
standin_prefix=(taskset -c "$other_cpus")
# shellcheck source=demo/start.sh
source scripts/demo/start.sh

enabled() {
  "$python" scripts/demo/summarize.py --json endpoint "$work/nconnd-record.jsonl" |
    grep -q '"enabled": true'
}
wait_for 30 enabled || fail "the agent did not enable its endpoint integration"
echo "feeding $rate audit records a second for $seconds s (agent and feeder on cores $cpus)"
taskset -c "$cpus" "$python" scripts/demo/soak_feed.py "$root/dev/auditpipe" "$rate" "$seconds" \
  $$ 127.0.0.1 "$port" "$work/feed-status.json" &
helper_pids=$!
taskset -c "$other_cpus" "$python" scripts/demo/soak_watch.py "$agent_pid" \
  "$work/feed-status.json" "$work/server/batches" "$root/agent-stdout.pbd" "$interval" \
  $((seconds + 2 * interval))
wait "$helper_pids" || fail "the feeder failed"

stop_start=$SECONDS
stop_agent TERM
echo "stopped with SIGTERM in about $((SECONDS - stop_start)) s: exit code $code;" \
  "standard-output event log $(stat -c %s "$root/agent-stdout.pbd") bytes"
