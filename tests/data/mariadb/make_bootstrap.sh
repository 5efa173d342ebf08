#!/usr/bin/env bash
# Makes the data folder of a fresh MariaDB once per build, into $1/data. Every test process
# that starts a throwaway server (tests/support/MariaDbServer.h) copies it: mariadb-install-db
# takes seconds, the copy hundredths. The redo log is kept at 4 MB (the server is started with
# the same size) so the copy stays small.
#
# Without the MariaDB server packages, or when the install fails, $1/missing says why and the
# build goes on: the tests that need a server fail with that reason.
set -euo pipefail

out=$1
rm -rf "$out"
mkdir -p "$out"

for tool in /usr/bin/mariadb-install-db /usr/sbin/mariadbd; do
  if [ ! -x "$tool" ]; then
    echo "$tool is missing: install mariadb-server and mariadb-client (scripts/install-deps.sh)" \
      > "$out/missing"
    exit 0
  fi
done

# The bootstrap's temporary tables go to a folder of their own: in the shared /tmp two
# installs at once (two build folders side by side) collide on their names.
scratch=$(mktemp -d "$out/tmp.XXXXXX")
if ! timeout 120 /usr/bin/mariadb-install-db --no-defaults --datadir="$out/data" \
    --tmpdir="$scratch" --user=root --auth-root-authentication-method=normal --skip-test-db \
    --innodb-log-file-size=4M > "$out/install.log" 2>&1; then
  { echo "mariadb-install-db failed:"; cat "$out/install.log"; } > "$out/missing"
  rm -rf "$out/data"
fi
rm -rf "$scratch"
