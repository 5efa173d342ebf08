#!/usr/bin/env bash
# keep_newest_folders below a path with a space and a newline: the five newest failure folders
# stay, the older go, and a folder whose path is a piece of the real one is left alone.
#
#   keep_newest_folders_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=keep_newest_folders.sh
source "$here/keep_newest_folders.sh"
scratch=$(mktemp -d /tmp/norvs-keep-newest-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# "$scratch/build" is what a name split at the space would give: it must survive.
mkdir -p "$scratch/build" "$scratch/build dir
two/failed"
touch "$scratch/build/keep-me"
failed="$scratch/build dir
two/failed"
for stamp in 20270101T000001Z-1 20270101T000002Z-2 "20270101T000003Z-3 x" 20270101T000004Z-4 \
  20270101T000005Z-5 20270101T000006Z-6 20270101T000007Z-7; do
  mkdir "$failed/$stamp"
done
touch "$failed/20270101T000000Z-plain-file"

keep_newest_folders "$failed" 5

left=$(cd "$failed" && LC_ALL=C ls -1)
expected=$(printf '%s\n' 20270101T000000Z-plain-file "20270101T000003Z-3 x" 20270101T000004Z-4 \
  20270101T000005Z-5 20270101T000006Z-6 20270101T000007Z-7)
status=0
if [ "$left" != "$expected" ]; then
  printf 'keep_newest_folders_test: left\n%s\nexpected\n%s\n' "$left" "$expected" >&2
  status=1
fi
if [ ! -e "$scratch/build/keep-me" ]; then
  echo "keep_newest_folders_test: a folder outside the pruned one was removed" >&2
  status=1
fi
# Fewer folders than the count: nothing goes.
keep_newest_folders "$failed" 9
[ "$(cd "$failed" && LC_ALL=C ls -1)" = "$expected" ] || {
  echo "keep_newest_folders_test: a folder went although fewer than the count were there" >&2
  status=1
}
exit "$status"
