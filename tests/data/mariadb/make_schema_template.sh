#!/usr/bin/env bash
# Makes, once per build, the data folder of a MariaDB whose database `norvs` holds the project's
# schema (server/sql/schema/mysql/*.sql, in name order, one client session each, as
# MariaDbServer::applySchema runs them), into $3/data:
#
#   make_schema_template.sh <bootstrap folder> <schema folder> <out folder>
#
# Loading the schema costs a server two seconds; copying the finished folder costs hundredths,
# so every suite over the project's schema starts from a copy. $3/schema.sql holds the schema
# files it was made from, each after a line with its name: a user of the folder compares it with
# the files of the tree and applies them itself when they differ (a schema edited since the
# build).
#
# When the bootstrap folder is missing or the schema fails, $3/missing says why and the build
# goes on: the suites then load the schema themselves and fail with the client's message.
set -euo pipefail
export LC_ALL=C # the schema files in byte order of their names, as the tests sort them

bootstrap=$1
schema=$2
out=$3
database=norvs
rm -rf "$out"
mkdir -p "$out"

if [ -e "$bootstrap/missing" ]; then
  cp "$bootstrap/missing" "$out/missing"
  exit 0
fi

# The server's socket, pid file and temporary tables go to a short path of their own: a socket's
# path stays below 108 bytes, and two builds side by side must not meet.
work=$(mktemp -d /tmp/norvs-schema-template.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

give_up() {
  { echo "$1"; cat "$work/error.log" 2>/dev/null || true; } > "$out/missing"
  rm -rf "$out/data"
  exit 0
}

cp -a "$bootstrap/data" "$out/data"
socket=$work/mysqld.sock
# The settings of the tests' own server (tests/support/MariaDbServer.h), and no buffer pool
# dump: a copy would load it at every start.
/usr/sbin/mariadbd --no-defaults --user=root --datadir="$out/data" --socket="$socket" \
  --pid-file="$work/mariadbd.pid" --log-error="$work/error.log" --tmpdir="$work" \
  --skip-networking --skip-log-bin --innodb-buffer-pool-size=16M --innodb-log-file-size=4M \
  --log-bin-trust-function-creators=1 --innodb-buffer-pool-dump-at-shutdown=0 \
  --innodb-autoextend-increment=1 \
  > "$work/server.out" 2>&1 &
server_pid=$!

sql() {
  timeout 60 /usr/bin/mariadb --no-defaults --socket="$socket" --user=root --batch \
    --skip-column-names --raw --default-character-set=utf8mb4 "$@"
}
deadline=$((SECONDS + 30))
until sql -e 'SELECT 1' > /dev/null 2>&1; do
  kill -0 "$server_pid" 2> /dev/null || give_up "mariadbd ended at start:"
  [ $SECONDS -lt $deadline ] || give_up "mariadbd did not answer within 30 s:"
  sleep 0.1
done

sql -e "CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4;"
: > "$work/schema.sql"
for file in "$schema"/*.sql; do
  if ! sql "$database" < "$file" > /dev/null 2> "$work/client.err"; then
    give_up "the schema file $file failed: $(cat "$work/client.err")"
  fi
  printf -- '-- %s\n' "$(basename "$file")" >> "$work/schema.sql"
  cat "$file" >> "$work/schema.sql"
done

# A slow shutdown purges the undo records of the load and leaves nothing for a copy's start to
# recover.
sql -e 'SET GLOBAL innodb_fast_shutdown = 0; SHUTDOWN;' || give_up "the shutdown failed:"
deadline=$((SECONDS + 60))
while kill -0 "$server_pid" 2> /dev/null; do
  [ $SECONDS -lt $deadline ] || give_up "mariadbd did not stop within 60 s:"
  sleep 0.1
done
wait "$server_pid" || give_up "mariadbd stopped with an error:"
server_pid=""
mv "$work/schema.sql" "$out/schema.sql"
