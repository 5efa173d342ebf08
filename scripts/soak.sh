#!/usr/bin/env bash
# Runs the demo agent of scripts/run.sh, with the same stand-ins and settings, under a steady
# feed of audit records for a given time, and counts life by life what of the feed reached the
# server: every 30 s a line of what the agent costs (resident memory, open descriptors,
# threads, share of a core) and of the lives fed into the audit pipe (and those the full pipe
# refused), how many of them the server stand-in received, how many are in flight, missing
# and duplicated, the events the agent's log says it lost, and the size of the standard-output
# event log (scripts/demo/soak_watch.py). Once the feed has ended it waits for the agent's last
# batches, stops the agent with SIGTERM, tells its exit, lists the missing lives with what came
# of each and ends with the line "fed N lives, delivered D, missing M, duplicated X"; the exit
# status is 1 when M or X is not 0.
#
#   scripts/soak.sh [RATE [SECONDS]]
#
# RATE is audit records a second (default 5000: 625 short process lives of eight records each,
# scripts/demo/soak_feed.py); SECONDS is how long the feed lasts (default 600).
#
# The cores are taken among those the script may run on (taskset -c 8-11 scripts/soak.sh): the
# agent and the feeder on NORVS_SOAK_CPUS (default the last of them), the stand-ins and the
# watcher on NORVS_SOAK_OTHER_CPUS (default the others). NORVS_SOAK_INTERVAL changes the 30 s,
# NORVS_SOAK_SETTLE the 10 s after which a life not yet delivered counts as missing in the
# lines, NORVS_SOAK_DRAIN the 60 s the end waits at most for the last batches;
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
# A life's records wait up to 2 s in the library, the serializer makes a batch every 2 s (the
# demo's SerializeTimeout) that goes within 0.1 s: at 5,000 records a second the lives in flight
# at a line were at most 1.2 s of the feed (734 lives), so 10 s passed and not delivered is late.
settle=${NORVS_SOAK_SETTLE:-10}
drain=${NORVS_SOAK_DRAIN:-60}
case "$rate$seconds$interval$settle$drain" in
  *[!0-9]*) echo "usage: $me [RECORDS_PER_SECOND [SECONDS]] (whole numbers)" >&2 && exit 2 ;;
esac
# By default the agent and the feeder share the last core and the rest go to the others, so that
# the agent's share of a core reads as one core's. The cores are those of the script's own
# affinity: under taskset the machine's count says nothing of which cores were given.
read -r cpus other_cpus < <(/usr/bin/python3 scripts/demo/soak_watch.py cores \
  "${NORVS_SOAK_CPUS:-}" "${NORVS_SOAK_OTHER_CPUS:-}" || echo "")
[ -n "$other_cpus" ] || exit 2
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
echo "feeding $rate audit records a second for $seconds s (agent and feeder on cores $cpus," \
  "stand-ins and watcher on $other_cpus)"
taskset -c "$cpus" "$python" scripts/demo/soak_feed.py "$root/dev/auditpipe" "$rate" "$seconds" \
  $$ 127.0.0.1 "$port" "$work/feed-status.jsonl" &
feed_pid=$!
taskset -c "$other_cpus" "$python" scripts/demo/soak_watch.py watch "$agent_pid" \
  "$work/feed-status.jsonl" "$work/server/batches" pbEvents "$root/agent-stdout.pbd" \
  "$agent_logs" "$work/agent-stderr.log" \
  --interval "$interval" --settle "$settle" --drain "$drain" --drained "$work/watch-drained" \
  --stopped "$work/agent-stopped" --missing "$work/missing-lives.txt" &
watch_pid=$!
helper_pids="$feed_pid $watch_pid"
wait "$feed_pid" || fail "the feeder failed"
# The watcher tells when the agent's last batches have come (or it stopped waiting for them).
while [ ! -e "$work/watch-drained" ] && kill -0 "$watch_pid" 2>/dev/null; do
  sleep 0.2
done

if kill -0 "$agent_pid" 2>/dev/null; then
  stop_start=$SECONDS
  stop_agent TERM
  echo "stopped with SIGTERM in about $((SECONDS - stop_start)) s: exit code $code;" \
    "standard-output event log $(stat -c %s "$root/agent-stdout.pbd") bytes"
else
  wait "$agent_pid" && code=0 || code=$?
  agent_pid=""
  echo "the agent ended before it was stopped: exit code $code"
fi
touch "$work/agent-stopped"
wait "$watch_pid" && counted=0 || counted=$?
helper_pids=$feed_pid
[ "$counted" -le 1 ] || fail "the watcher failed (exit code $counted)"
exit "$counted"
