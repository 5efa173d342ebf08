#!/usr/bin/env bash
# Replays stored event logs into a throwaway MariaDB with the project's schema, through the
# server's event writer as the events of one computer, and shows what the data layer stored:
# each table with rows ("<table>: <n> rows" and up to three of them), the empty tables on one
# line, the stored alarms as the console's reads return them (one line each), and a verdict
# that scripts/server_data_check.py draws from the decoded logs and the stored rows. Exits 0
# only when they agree.
#
#   scripts/run-server-data.sh [LOG.pbd | FOLDER]
#
# Without an argument: the event batches the server stand-in received in the last run of
# scripts/run.sh (build/demo/demo-run/server/batches, all of them in the order received) when
# there are any, else the agent's local event log of that run (build/demo/root/agent-stdout.pbd),
# else tests/data/pbEvents/sample.pbd; the first line says which. A FOLDER argument names a
# folder of received batches (its *.pbd files, in name order). The rules the stand-in served
# beside them (rules.json in the batches' parent folder) are stored first, so that the
# writer keeps their alarms. The database server runs as the user who runs this, on a unix
# socket in a new temporary folder, without networking; it is stopped and the folder removed
# when the script ends, Ctrl-C included. Root and other users alike.
#
# Installs and builds what it needs (the replay program, norvs_server_data_replay, with the
# demo preset). NORVS_SERVER_DATA_BUILD names a build folder made already (the ci build, in
# the tests): nothing is installed or built. NORVS_SERVER_DATA_RUN names the run folder of
# scripts/run.sh to take the received batches and rules from (default build/demo/demo-run).
#
# Test doors, for the tests only: NORVS_SERVER_DATA_TEST_DELETE_EVENT=1 deletes the events row
# with the lowest id before the tables are shown and checked; NORVS_SERVER_DATA_TEST_DROP_TABLE
# names a table that is dropped before the replay; NORVS_SERVER_DATA_TEST_TWICE=1 replays the
# logs a second time into the same database.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
me=run-server-data.sh
python=/usr/bin/python3

if [ $# -gt 1 ]; then
  echo "usage: $me [LOG.pbd | FOLDER]" >&2
  exit 2
fi
demo_run=${NORVS_SERVER_DATA_RUN:-build/demo/demo-run}
demo_log=build/demo/root/agent-stdout.pbd
received=$demo_run/server/batches
batches_in() { find "$1" -maxdepth 1 -type f -name '*.pbd' | LC_ALL=C sort; }
if [ $# -eq 1 ]; then
  source_folder=$1
  if [ -d "$1" ]; then
    echo "event logs: the batches in $1"
  else
    echo "event log: $1"
  fi
elif [ -d "$received" ] && [ -n "$(batches_in "$received")" ]; then
  source_folder=$received
  echo "event logs: the $(batches_in "$received" | wc -l) batches the server stand-in received in the last run of scripts/run.sh ($received)"
elif [ -s "$demo_log" ]; then
  source_folder=$demo_log
  echo "event log: $demo_log (the agent's local log of the last run of scripts/run.sh; the stand-in kept no batches)"
else
  source_folder=tests/data/pbEvents/sample.pbd
  echo "event log: $source_folder (the sample: scripts/run.sh has left neither $received nor $demo_log)"
fi
# Named before any server starts.
if [ ! -e "$source_folder" ]; then
  echo "$me: $source_folder does not exist" >&2
  exit 1
fi
logs=()
if [ -d "$source_folder" ]; then
  while IFS= read -r file; do
    logs+=("$(realpath "$file")")
  done < <(batches_in "$source_folder")
  if [ ${#logs[@]} -eq 0 ]; then
    echo "$me: $source_folder holds no event batches (*.pbd)" >&2
    exit 1
  fi
  rules_file=$(dirname "$(realpath "$source_folder")")/rules.json
elif [ ! -f "$source_folder" ] || [ ! -r "$source_folder" ]; then
  echo "$me: $source_folder is not a readable file" >&2
  exit 1
else
  logs=("$(realpath "$source_folder")")
  rules_file=""
  # The agent's local log of a run goes with the rules the run's stand-in served.
  if [ "$(realpath "$source_folder")" = "$(realpath -m "$demo_log")" ]; then
    rules_file=$(realpath -m "$demo_run/server/rules.json")
  fi
fi
for file in "${logs[@]}"; do
  if [ ! -r "$file" ]; then
    echo "$me: $file is not readable" >&2
    exit 1
  fi
done
rules=()
if [ -n "$rules_file" ] && [ -f "$rules_file" ]; then
  rules=(--rules "$rules_file")
  echo "rules: as the server stand-in served them ($rules_file)"
fi
log=$source_folder

build=${NORVS_SERVER_DATA_BUILD:-}
if [ -z "$build" ]; then
  bash scripts/install-deps.sh
  cmake --preset demo >/dev/null
  . scripts/demo/build_quietly.sh
  build_quietly "$me" build/demo/build-output.log --preset demo --target norvs_server_data_replay
  build=$repo/build/demo
fi
build=$(cd "$build" && pwd)
replay=$build/server/norvs_server_data_replay

missing=()
for tool in /usr/bin/mariadb-install-db:mariadb-server /usr/sbin/mariadbd:mariadb-server \
  /usr/bin/mariadb:mariadb-client /usr/bin/protoc:protobuf-compiler "$python":python3; do
  [ -x "${tool%%:*}" ] || missing+=("${tool##*:} (${tool%%:*})")
done
if [ -x "$python" ] && ! "$python" -c 'import google.protobuf' 2>/dev/null; then
  missing+=("python3-protobuf")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "$me: missing: ${missing[*]}; scripts/install-deps.sh installs them" >&2
  exit 1
fi
if [ ! -x "$replay" ]; then
  echo "$me: $replay is not built" >&2
  exit 1
fi

# --- the throwaway server
work=$(mktemp -d /tmp/norvs-server-data.XXXXXX) # a socket's path stays below 108 bytes
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 10))
    while kill -0 "$server_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

socket=$work/mysqld.sock
database=norvs
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(--user=root)
fi
mkdir -p "$work/tmp"
schema_files=$(LC_ALL=C ls server/sql/schema/mysql/*.sql)
# A build with the tests (the ci build) holds a server's data folder with the schema already
# loaded into the database norvs (tests/data/mariadb/make_schema_template.sh): a copy saves the
# install and the load, when it was made from the schema files as they are now and this user
# may read it. Otherwise the server starts fresh and the schema goes in here.
template=$build/tests/mariadb-schema
schema_from=""
if [ -d "$template/data" ] && [ -f "$template/schema.sql" ] &&
  cmp -s "$template/schema.sql" <(for file in $schema_files; do
    printf -- '-- %s\n' "$(basename "$file")"
    cat "$file"
  done) && cp -R "$template/data" "$work/data" 2>/dev/null; then
  schema_from=$template
else
  rm -rf "$work/data"
  if ! timeout --foreground 120 /usr/bin/mariadb-install-db --no-defaults --datadir="$work/data" \
    --tmpdir="$work/tmp" "${as_user[@]}" --auth-root-authentication-method=normal --skip-test-db \
    --innodb-log-file-size=4M >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "$me: mariadb-install-db failed" >&2
    exit 1
  fi
fi
/usr/sbin/mariadbd --no-defaults "${as_user[@]}" --datadir="$work/data" --socket="$socket" \
  --pid-file="$work/mariadbd.pid" --log-error="$work/error.log" --tmpdir="$work/tmp" \
  --skip-networking --skip-log-bin --innodb-buffer-pool-size=16M --innodb-log-file-size=4M \
  --log-bin-trust-function-creators=1 >"$work/server.out" 2>&1 &
server_pid=$!

sql() {
  /usr/bin/mariadb --no-defaults --socket="$socket" --user=root --batch --skip-column-names \
    --raw --default-character-set=utf8mb4 "$@"
}
# It answers within a second on an idle machine; on one busy with a parallel test run it may
# take much longer, and a server still starting is waited for rather than given up.
started=$SECONDS
told=""
until sql -e 'SELECT 1' >/dev/null 2>&1; do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    server_pid=""
    cat "$work/error.log" >&2 2>/dev/null || true
    echo "$me: mariadbd ended at start" >&2
    exit 1
  fi
  if [ $((SECONDS - started)) -ge 120 ]; then
    tail -n 20 "$work/error.log" >&2 2>/dev/null || true
    echo "$me: mariadbd did not answer within 120 s" >&2
    exit 1
  fi
  if [ -z "$told" ] && [ $((SECONDS - started)) -ge 10 ]; then
    echo "$me: mariadbd has not answered for 10 s; waiting up to 120 s" >&2
    told=1
  fi
  sleep 0.2
done
echo "database: MariaDB $(sql -e 'SELECT VERSION()') on $socket (as $(id -un))"

if [ -n "$schema_from" ]; then
  echo "schema: $(echo "$schema_files" | wc -l) files of server/sql/schema/mysql (loaded by the build, $schema_from)"
else
  sql -e "CREATE DATABASE $database CHARACTER SET utf8mb4"
  for schema in $schema_files; do
    if ! sql "$database" <"$schema" 2>"$work/schema.err"; then
      cat "$work/schema.err" >&2
      echo "$me: the schema file $schema failed" >&2
      exit 1
    fi
  done
  echo "schema: $(echo "$schema_files" | wc -l) files of server/sql/schema/mysql"
fi

if [ -n "${NORVS_SERVER_DATA_TEST_DROP_TABLE:-}" ]; then
  case $NORVS_SERVER_DATA_TEST_DROP_TABLE in
    *[!a-z_]*) echo "$me: not a table name: $NORVS_SERVER_DATA_TEST_DROP_TABLE" >&2 && exit 2 ;;
  esac
  sql "$database" -e "DROP TABLE $NORVS_SERVER_DATA_TEST_DROP_TABLE"
  echo "test: dropped the table $NORVS_SERVER_DATA_TEST_DROP_TABLE"
fi

# --- the replay
replay_status=0
"$replay" "$socket" "$database" "$work/replay" "$repo/server/sql" "${rules[@]}" "${logs[@]}" \
  >"$work/replay.out" || replay_status=$?
if [ $replay_status -ne 3 ]; then
  cat "$work/replay.out"
fi
if [ $replay_status -eq 0 ] && [ "${NORVS_SERVER_DATA_TEST_TWICE:-}" = 1 ]; then
  echo "test: the same logs a second time"
  "$replay" "$socket" "$database" "$work/replay" "$repo/server/sql" "${rules[@]}" "${logs[@]}" \
    >"$work/replay.out" || replay_status=$?
  cat "$work/replay.out"
fi

if [ "${NORVS_SERVER_DATA_TEST_DELETE_EVENT:-}" = 1 ]; then
  sql "$database" -e 'DELETE FROM events ORDER BY eventId LIMIT 1'
  echo "test: deleted the events row with the lowest id"
fi

# --- what is stored
tables=$(sql -e "SELECT table_name FROM information_schema.tables
  WHERE table_schema = '$database' AND table_type = 'BASE TABLE' ORDER BY table_name")
count_query=""
for table in $tables; do
  count_query+="${count_query:+ UNION ALL }SELECT '$table', COUNT(*) FROM \`$table\`"
done
empty=()
while IFS=$'\t' read -r table rows; do
  if [ "$rows" -eq 0 ]; then
    empty+=("$table")
    continue
  fi
  [ "$rows" -eq 1 ] && noun=row || noun=rows
  echo "$table: $rows $noun"
  /usr/bin/mariadb --no-defaults --socket="$socket" --user=root --batch --binary-as-hex \
    --default-character-set=utf8mb4 "$database" -e "SELECT * FROM \`$table\` LIMIT 3" |
    cut -c 1-200 | sed 's/^/  /'
done < <(sql "$database" -e "$count_query")
echo "empty (${#empty[@]} tables): ${empty[*]}"

case $replay_status in
  0) ;;
  3)
    if [ -d "$log" ]; then
      echo "$me: a batch in $log is not a complete event log ($(head -n 1 "$work/replay.out")); nothing was written" >&2
    else
      echo "$me: $log is not a complete event log ($(head -n 1 "$work/replay.out")); nothing was written" >&2
    fi
    exit 1
    ;;
  *)
    echo "$me: the replay failed (exit code $replay_status); its log: see above" >&2
    exit 1
    ;;
esac

# --- the verdict, from the decoded log and the stored rows
"$python" scripts/server_data_check.py "$socket" "$database" "$repo/pbEvents" "$work/check" \
  "$work/replay/alarms.jsonl" "${logs[@]}"
