# The demo's machine and stand-ins, shared by scripts/run.sh and scripts/soak.sh, which source
# this file once they have set: repo (the source folder, also the working folder), me (the
# script's name, for messages), build (the build folder), exe (its norvs_hva), root (the
# machine's root, laid out afresh) and work (the stand-ins' folder, made afresh). Optional:
# agent_prefix and standin_prefix, commands (an array each, such as taskset -c 14) that the
# agent and the stand-ins are started under; helper_pids, more children of the script that
# the EXIT trap ends (set later, as they start); output_format, the agent's Agent.OutputFormat
# in place of the demo's "server;pbd".
#
# Lays out the machine under $root (the agent's bundle, the endpoint product, the code-signing
# anchor, the audit pipe as a FIFO at $root/dev/auditpipe), starts the stand-ins (the endpoint
# product, the management server and the update server on 127.0.0.1, whose ports are in $port
# and $update_port) and then the agent, whose pid is in $agent_pid, its standard output going
# to $root/agent-stdout.pbd. An EXIT trap ends every child and removes the sockets' folder.
# Defines agent_logs (the agent's log folder), fail, wait_for, first_line, agent_log (the newest
# log) and stop_agent for the script after it.
python=/usr/bin/python3
agent_prefix=("${agent_prefix[@]}")
standin_prefix=("${standin_prefix[@]}")
agent_pid="" nconnd_pid="" server_pid="" update_pid="" probe_pid="" scanner_pid="" run_dir=""
helper_pids=${helper_pids:-}

stop_children() {
  for pid in $probe_pid $scanner_pid $helper_pids $agent_pid $nconnd_pid $server_pid $update_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$run_dir" ]; then
    rm -rf "$run_dir"
  fi
}
trap stop_children EXIT

# The agent starts a log file each day; a run past midnight goes on in the next day's.
agent_logs="$root/Library/Application Support/Norv/norvs_hva/Logs"
agent_log() {
  find "$agent_logs" -type f -name '*.log' 2>/dev/null | sort | tail -n 1
}

fail() {
  echo "$me: $*" >&2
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

# Stops the agent with signal $1 (TERM or INT) and waits up to 20 s for it; fails when it does
# not end. Sets code to its exit code.
stop_agent() {
  kill -"$1" "$agent_pid"
  local deadline=$((SECONDS + 20))
  while kill -0 "$agent_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    sleep 0.2
  done
  kill -0 "$agent_pid" 2>/dev/null && fail "norvs_hva did not stop within 20 s of SIG$1"
  wait "$agent_pid" && code=0 || code=$?
  agent_pid=""
}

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
"${standin_prefix[@]}" "$python" tests/support/endpoint_peer.py --nconnd "$run_dir/nconnd.sock" "$work/nconnd-plan.json" \
  "$work/nconnd-record.jsonl" "$work/ipc-python" >"$work/nconnd.out" 2>&1 &
nconnd_pid=$!
wait_for 10 grep -qx ready "$work/nconnd.out" || fail "the endpoint product stand-in did not start"

cp scripts/demo/server-plan.json "$work/server/reply.json"
cp scripts/demo/rules.json "$work/server/rules.json"
"${standin_prefix[@]}" "$python" tests/data/tls/loopback_https_server.py "$work/server" "$work/certs" \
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
"${standin_prefix[@]}" "$python" tests/data/tls/loopback_https_server.py "$work/updates" "$work/certs" \
  >"$work/updates.out" 2>"$work/updates.err" &
update_pid=$!
wait_for 10 first_line "$work/updates.out" >/dev/null || fail "the update server stand-in did not start"
update_port=$(head -n 1 "$work/updates.out")
sed -e "s|@PORT@|$port|g" -e "s|@UPDATE_PORT@|$update_port|g" -e "s|@ROAD@|$work/road|g" \
  -e "s|@SIGNER@|$(cat "$work/road/signer-user-id")|g" scripts/demo/hvconnector.ini.in \
  >"$app/Contents/Resources/hvconnector.ini"
if [ -n "${output_format:-}" ]; then
  sed -i "s|^OutputFormat=.*|OutputFormat=$output_format|" "$app/Contents/Resources/hvconnector.ini"
fi

echo "demo root: $root"
echo "server stand-in: https://127.0.0.1:$port"

# --- the agent
(cd "$root" && exec "${agent_prefix[@]}" "$app/Contents/MacOS/norvs_hva") >"$root/agent-stdout.pbd" \
  2>"$work/agent-stderr.log" &
agent_pid=$!
echo "norvs_hva started (pid $agent_pid)"
