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

build=${NORVS_DEMO_BUILD:-}
if [ -z "$build" ]; then
  bash scripts/install-deps.sh
  cmake --preset demo >/dev/null
  . scripts/demo/build_quietly.sh
  build_quietly run.sh build/demo/build-output.log --preset demo --target norvs_hva wardhook
  build=$repo/build/demo
  root=$repo/build/demo/root  # the demo preset's NORVS_DEFAULT_ROOT
else
  build=$(cd "$build" && pwd)
  root=${NORVS_ROOT:?NORVS_ROOT names the root folder of a run in a build made already}
fi
exe=$build/ETWMonitorCommon/norvs_hva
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
python=/usr/bin/python3
agent_pid="" nconnd_pid="" server_pid="" update_pid="" probe_pid="" scanner_pid="" run_dir=""

stop_children() {
  for pid in $probe_pid $scanner_pid $agent_pid $nconnd_pid $server_pid $update_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$run_dir" ]; then
    rm -rf "$run_dir"
  fi
}
trap stop_children EXIT

agent_log() {
  find "$root/Library/Application Support/Norv/norvs_hva/Logs" -type f -name '*.log' \
    2>/dev/null | sort | tail -n 1
}

fail() {
  echo "run.sh: $*" >&2
  local log
  log=$(agent_log)
  if [ -n "$log" ]; then
    echo "--- last 40 lines of $log" >&2
    tail -n 40 "$log" >&2
  fi
  echo "--- last 40 lines of the agent's standard error" >&2
  [ -f "$work/agent-stderr.log" ] && tail -n 40 "$work/agent-stderr.log" >&2
  echo "--- what the endpoint product stand-in recorded ($work/nconnd-record.jsonl)" >&2
  "$python" -c 'import json, sys
for line in open(sys.argv[1]):
    entry = json.loads(line)
    entry.pop("body_hex", None)
    print(json.dumps(entry))' "$work/nconnd-record.jsonl" 2>/dev/null | tail -n 40 >&2 || true
  echo "--- the server stand-in's requests ($work/server/requests.jsonl)" >&2
  "$python" -c 'import json, sys
for line in open(sys.argv[1]):
    entry = json.loads(line)
    print(entry["method"], entry["target"], len(entry["body"]), "bytes")' \
    "$work/server/requests.jsonl" 2>/dev/null | tail -n 40 >&2 || true
  echo "--- the update server stand-in's requests ($work/updates/requests.jsonl)" >&2
  "$python" -c 'import json, sys
for line in open(sys.argv[1]):
    entry = json.loads(line)
    print(entry["method"], entry["target"])' "$work/updates/requests.jsonl" 2>/dev/null |
    tail -n 40 >&2 || true
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed; fails as soon as the agent has
# ended, once it was started.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ -n "$agent_pid" ] && ! kill -0 "$agent_pid" 2>/dev/null; then
      wait "$agent_pid" && code=0 || code=$?
      fail "norvs_hva ended early with exit code $code"
    fi
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

first_line() { [ -s "$1" ] && head -n 1 "$1"; }

# --- the machine: the agent's bundle, the product, the code-signing anchor, the audit pipe
rm -rf "$work" "$root"
mkdir -p "$work" "$root"
run_dir=$(mktemp -d /tmp/nv.XXXXXX) # the sockets' paths stay below 104 bytes
team=$(sed -n 's/^NORVS_ENDPOINT_TEAM_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
bash scripts/demo/make_certificates.sh "$work/certs" "$team"

app=$root/Applications/norvs_hva.app
mkdir -p "$app/Contents/MacOS/Libraries" "$app/Contents/Resources/certs"
cp "$exe" "$app/Contents/MacOS/norvs_hva"
cp "$build/libwardhook/libwardhook.dylib" "$app/Contents/MacOS/Libraries/"
sed "s|@RUN_DIR@|$run_dir|" scripts/demo/agent.pkgid.in >"$app/Contents/Resources/pkgid"
cp "$work/certs/ca.der" "$app/Contents/Resources/certs/demo-ca.der"

product=$root/Applications/Demo.app
mkdir -p "$product/Contents/MacOS" "$product/Contents/Resources"
cp scripts/demo/nconnd "$product/Contents/MacOS/nconnd"
openssl cms -sign -binary -in "$product/Contents/MacOS/nconnd" -signer "$work/certs/signer.pem" \
  -inkey "$work/certs/signer.key" -outform DER -out "$product/Contents/MacOS/nconnd.cms"
sed "s|@RUN_DIR@|$run_dir|" scripts/demo/product.pkgid.in >"$product/Contents/Resources/pkgid"
chmod 600 "$app/Contents/Resources/pkgid" "$product/Contents/Resources/pkgid"

mkdir -p "$root/Library/Security/CodeSigningAnchors" "$root/Library/Application Support" \
  "$root/var/log" "$root/dev"
cp "$work/certs/ca.pem" "$root/Library/Security/CodeSigningAnchors/demo-ca.pem"
mkfifo -m 600 "$root/dev/auditpipe"

# --- the stand-ins
mkdir -p "$work/ipc-python" "$work/server"
protoc --python_out="$work/ipc-python" -I ipc ipc/*.proto
# The product reports events of its own scanner, a process that runs before the agent starts
# and so is in the process list the library reports when it starts. The agent holds back, in
# order, everything after an event of a process it has not yet seen created (for minutes), so
# the batch goes once the agent polls the product's block list, which it starts after the
# library.
sleep 300 &
scanner_pid=$!
"$python" tests/data/rawpackets/make_packets.py --report-batch "$work/batch.bin" "$scanner_pid"
printf '{"uuid": "6d656f77-0000-4000-8000-00000000d3e0", "batch_file": "%s", "seconds": 150,
 "batch_after": "get_last_blacklist_change_request"}\n' "$work/batch.bin" \
  >"$work/nconnd-plan.json"
"$python" tests/support/endpoint_peer.py --nconnd "$run_dir/nconnd.sock" "$work/nconnd-plan.json" \
  "$work/nconnd-record.jsonl" "$work/ipc-python" >"$work/nconnd.out" 2>&1 &
nconnd_pid=$!
wait_for 10 grep -qx ready "$work/nconnd.out" || fail "the endpoint product stand-in did not start"

cp scripts/demo/server-plan.json "$work/server/reply.json"
cp scripts/demo/rules.json "$work/server/rules.json"
"$python" tests/data/tls/loopback_https_server.py "$work/server" "$work/certs" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for 10 first_line "$work/server.out" >/dev/null || fail "the server stand-in did not start"
port=$(head -n 1 "$work/server.out")

# The module road: a loader container signed with a throwaway key, on an update server
# stand-in that serves it as the agent's default modules location.
bash scripts/demo/make_module_road.sh "$work/road" >"$work/road.log" 2>&1 ||
  fail "the module road could not be made (see $work/road.log)"
mkdir -p "$work/updates"
printf '{"folder": "%s"}\n' "$work/road/server" >"$work/updates/reply.json"
"$python" tests/data/tls/loopback_https_server.py "$work/updates" "$work/certs" \
  >"$work/updates.out" 2>"$work/updates.err" &
update_pid=$!
wait_for 10 first_line "$work/updates.out" >/dev/null || fail "the update server stand-in did not start"
update_port=$(head -n 1 "$work/updates.out")
sed -e "s|@PORT@|$port|g" -e "s|@UPDATE_PORT@|$update_port|g" -e "s|@ROAD@|$work/road|g" \
  -e "s|@SIGNER@|$(cat "$work/road/signer-user-id")|g" scripts/demo/hvconnector.ini.in \
  >"$app/Contents/Resources/hvconnector.ini"

echo "demo root: $root"
echo "server stand-in: https://127.0.0.1:$port"

# --- the agent
(cd "$root" && exec "$app/Contents/MacOS/norvs_hva") >"$root/agent-stdout.pbd" \
  2>"$work/agent-stderr.log" &
agent_pid=$!
echo "norvs_hva started (pid $agent_pid)"

summary() { "$python" scripts/demo/summarize.py "$@"; }
enabled() { summary --json endpoint "$work/nconnd-record.jsonl" | grep -q '"enabled": true'; }
wait_for 30 enabled || fail "the agent did not enable its endpoint integration"
modules_dir="$root/Library/Application Support/Norv/norvs_hva/Modules"
road() {
  "$python" scripts/demo/summarize_road.py "$@" "$work/updates/requests.jsonl" "$modules_dir" \
    "$(agent_log)" "$work/road/clang"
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
rules_loaded() {
  local log
  log=$(agent_log)
  [ -n "$log" ] && grep -Eq '[1-9][0-9]* rules \(.*exclusions loaded' "$log"
}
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
if [ -n "$log" ]; then
  grep "Events Statistics" "$log" | tail -n 5 || true
fi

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
  road
  echo "tampered loader refused: update run failed($refusal), the installed loader and the" \
    "loaded one unchanged"
else
  echo "tampered loader round left out (NORVS_DEMO_TAMPERED_ROUND=0)"
fi

# --- the end
kill -"$stop_signal" "$agent_pid"
deadline=$((SECONDS + 20))
while kill -0 "$agent_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  sleep 0.2
done
kill -0 "$agent_pid" 2>/dev/null && fail "norvs_hva did not stop within 20 s of SIG$stop_signal"
wait "$agent_pid" && code=0 || code=$?
agent_pid=""
stopped=$(summary stopped "$work/nconnd-record.jsonl") && status=0 || status=$?
echo "stopped with SIG$stop_signal: exit code $code; $stopped"
if [ "$code" -ne 0 ] || [ "$status" -ne 0 ]; then
  fail "the agent did not stop cleanly"
fi
