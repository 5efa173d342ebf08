#!/usr/bin/env bash
# Builds the agent with the demo preset and runs it as root beside stand-ins: an endpoint
# product (tests/support/endpoint_peer.py in its nconnd role), a management server and an
# update server on 127.0.0.1 (tests/data/tls/loopback_https_server.py). Audit records of a
# process this script really starts go into the audit pipe; the update server offers a module
# loader signed with a throwaway key (scripts/demo/make_module_road.sh), then a tampered newer
# one; what the stand-ins received is summed up from their own records. Exits 0 when the whole
# road worked, 1 otherwise, within two minutes.
#
# With arguments, the agent is built and run with them instead (it answers its options and
# ends), as root or not.
#
# NORVS_DEMO_BUILD names a build folder made already (the ci build, in the tests): nothing is
# installed or built, and the machine's root is NORVS_ROOT, which such a build reads.
# NORVS_DEMO_WORK moves the stand-ins' folder (default <build>/demo-run), and
# NORVS_DEMO_STOP_SIGNAL (TERM or INT, default TERM) is the signal that stops the agent.
# NORVS_DEMO_TAMPERED_ROUND=0 leaves out the tampered loader's round (about a minute of waiting
# for the agent's scheduled update run), for a test that checks that road elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [ $# -eq 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the agent runs as root: it reads the audit pipe and trusts only root-owned" \
    "files of the endpoint product." >&2
  if command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
    echo "run.sh: running again through sudo" >&2
    exec sudo --preserve-env=NORVS_DEMO_BUILD,NORVS_ROOT,NORVS_DEMO_WORK,NORVS_DEMO_STOP_SIGNAL,NORVS_DEMO_TAMPERED_ROUND \
      bash "$repo/scripts/run.sh"
  fi
  echo "run.sh: sudo cannot be used here; run it as root" >&2
  exit 1
fi

# shellcheck source=demo/build.sh
source scripts/demo/build.sh
if [ $# -gt 0 ]; then
  exec "$exe" "$@"
fi
case $root in
  / | "") echo "run.sh: refusing to lay out the demo over $root" >&2 && exit 1 ;;
esac
export NORVS_ROOT=$root

work=${NORVS_DEMO_WORK:-$build/demo-run}
stop_signal=${NORVS_DEMO_STOP_SIGNAL:-TERM}
case $stop_signal in
  TERM | INT) ;;
  *) echo "run.sh: the agent stops on TERM or INT, not $stop_signal" >&2 && exit 1 ;;
esac
tampered_round=${NORVS_DEMO_TAMPERED_ROUND:-1}
case $tampered_round in
  0 | 1) ;;
  *) echo "run.sh: NORVS_DEMO_TAMPERED_ROUND is 0 or 1, not $tampered_round" >&2 && exit 1 ;;
esac
me=run.sh
# shellcheck source=demo/start.sh
source scripts/demo/start.sh

summary() { "$python" scripts/demo/summarize.py "$@"; }
enabled() { summary --json endpoint "$work/nconnd-record.jsonl" | grep -q '"enabled": true'; }
wait_for 30 enabled || fail "the agent did not enable its endpoint integration"
modules_dir="$root/Library/Application Support/Norv/norvs_hva/Modules"
road() {
  "$python" scripts/demo/summarize_road.py "$@" "$work/updates/requests.jsonl" "$modules_dir" \
    "$agent_logs" "$work/road/clang"
}
# The framework found no loader at start, so the updater fetched it from the stand-in.
road >/dev/null || fail "the agent did not download, install and load the signed module loader"
road
# The next scheduled run is offered a newer loader whose update file has one byte flipped.
if [ "$tampered_round" = 1 ]; then
  printf '{"folder": "%s"}\n' "$work/road/tampered" >"$work/updates/reply.json"
fi

summary endpoint "$work/nconnd-record.jsonl" || fail "the endpoint product saw too little"
# The rule that raises the alarm comes with the first answer to the agent's status; a process
# that starts before the rules host has loaded it is not matched. Only the agent's log (its
# debug lines, on in the demo settings) tells when the host has.
rules_served() { grep -q '"target": "/CONTROL/RULES_DIFF/' "$work/server/requests.jsonl"; }
rules_loaded() { grep -Eqs '[1-9][0-9]* rules \(.*exclusions loaded' "$agent_logs"/*.log; }
wait_for 30 rules_served || fail "the agent did not fetch its rules"
wait_for 15 rules_loaded || fail "the agent did not load the rules it fetched"

# A process really started, and the records of its life: fork, exec, open, connect, exit.
# The agent's command line holds a process's arguments, not its path: the name the rule looks
# for is one of them.
cp /bin/sh "$work/norvs-demo-probe"
probe_args=(-c 'exec sleep 30' norvs-demo-probe)
"$work/norvs-demo-probe" "${probe_args[@]}" &
probe_pid=$!
"$python" tests/data/bsm/make_records.py --process-run "$work/records.bsm" $$ "$probe_pid" \
  127.0.0.1 "$port" /etc/hosts "$work/norvs-demo-probe" "${probe_args[@]}"
# Written without waiting: a FIFO nobody reads would hold a writer for ever.
"$python" -c 'import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
data = open(sys.argv[2], "rb").read()
assert os.write(fd, data) == len(data)' "$root/dev/auditpipe" "$work/records.bsm" ||
  fail "nobody reads the audit pipe"
kill "$probe_pid" 2>/dev/null || true
wait "$probe_pid" 2>/dev/null || true
probe_pid=""
echo "fed 5 audit records (fork, exec, open, connect, exit)"

uploaded() {
  summary --json server "$work/server/requests.jsonl" pbEvents |
    "$python" -c 'import json, sys
facts = json.load(sys.stdin)
sys.exit(0 if facts["batches"] and facts["telemetry"] and facts["counts"]["Alarms"] else 1)'
}
wait_for 45 uploaded || true # counted as they stand: the summary tells what is missing
summary server "$work/server/requests.jsonl" pbEvents || fail "the server received no event batch"
batches=$(find "$work/server/batches" -maxdepth 1 -name '*.pbd' 2>/dev/null | wc -l)
echo "received batches: $work/server/batches ($batches event-log files so far, for scripts/run-server-data.sh)"

log=$(agent_log)
echo "event log: $root/agent-stdout.pbd"
echo "agent log: ${log:-(none)}"
grep -hs "Events Statistics" "$agent_logs"/*.log | tail -n 5 || true

if [ "$tampered_round" = 1 ]; then
  refused() { [ "$(road --json | "$python" -c 'import json, sys
print(len(json.load(sys.stdin)["runs"]))')" -ge 2 ]; }
  wait_for 90 refused || fail "the agent's scheduled module update did not run"
  road >/dev/null || fail "the tampered loader changed what was installed or loaded"
  refusal=$(road --json | "$python" -c 'import json, sys
facts = json.load(sys.stdin)
ok = facts["runs"][-1] != "0" and len(facts["loaded"]) == 1
print(facts["runs"][-1] if ok else "")')
  [ -n "$refusal" ] || fail "the agent did not refuse the tampered loader"
  # The agent's log names the refused file and the check that refused it.
  reason=$(road --json | "$python" -c 'import json, sys
refused = [r for r in json.load(sys.stdin)["refused"] if r[0].endswith("/loader.nup")]
print(refused[-1][1] if refused else "")')
  [ -n "$reason" ] || fail "the agent's log does not say why it refused the tampered loader"
  road
  echo "tampered loader refused: update run failed($refusal), the installed loader and the" \
    "loaded one unchanged; the agent logged: $reason"
else
  echo "tampered loader round left out (NORVS_DEMO_TAMPERED_ROUND=0)"
fi

# --- the end
stop_agent "$stop_signal"
stopped=$(summary stopped "$work/nconnd-record.jsonl") && status=0 || status=$?
echo "stopped with SIG$stop_signal: exit code $code; $stopped"
if [ "$code" -ne 0 ] || [ "$status" -ne 0 ]; then
  fail "the agent did not stop cleanly"
fi
