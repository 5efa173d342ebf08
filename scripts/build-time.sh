#!/usr/bin/env bash
# Measures what a cold build plus every test costs: a fresh clone in a temporary folder
# (with this work tree's uncommitted changes laid over it), ccache off, the ci preset,
# JOBS compile jobs pinned to JOBS cores, then the tests run as the README runs them.
# Prints the build and test seconds and the slowest objects of .ninja_log.
#
#   scripts/build-time.sh [JOBS [CMAKE-ARGS...]]
#
# JOBS defaults to 2, the size of the budget machine; CMAKE-ARGS go to the configure step
# (-DNORVS_UNITY_BATCH=16, say). NORVS_CPUS picks the cores (default: the first JOBS).
# NORVS_REV measures that commit as it is instead of the work tree (two runs side by side
# on their own cores compare two states under the same load). NORVS_KEEP_LOGS=DIR keeps the
# build's .ninja_log and the test log there (the clone itself is removed). NORVS_DEMO=1
# measures the run commands' build instead (the demo preset's agent, library and replay
# program, as scripts/run.sh and scripts/run-server-data.sh build them; no tests).
#
# A measuring script, not a test: it fails only when the build or a test fails.
set -euo pipefail
# The first N lines of a list, reading it whole: a `head` that stops reading would kill the
# writer with SIGPIPE, and under pipefail the script with it.
first() { awk -v n="$1" 'NR <= n'; }
jobs="${1:-2}"
shift || true
src="$(cd "$(dirname "$0")/.." && pwd)"
ncpu="$(nproc --all)"
if [ "$jobs" -gt "$ncpu" ]; then jobs="$ncpu"; fi
cpus="${NORVS_CPUS:-0-$((jobs - 1))}"

bash "$src/scripts/install-deps.sh"

work="$(mktemp -d /tmp/norvs-build-time.XXXXXX)"
keep_logs() {
  if [ -n "${NORVS_KEEP_LOGS:-}" ]; then
    mkdir -p "$NORVS_KEEP_LOGS"
    cp -f "$work/tree/build/ci/.ninja_log" "$NORVS_KEEP_LOGS/ninja_log" 2>/dev/null ||
      cp -f "$work/tree/build/demo/.ninja_log" "$NORVS_KEEP_LOGS/ninja_log" 2>/dev/null || true
    cp -f "$work/build.log" "$work/test.log" "$NORVS_KEEP_LOGS/" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap keep_logs EXIT
git clone -q --no-local "$src" "$work/tree"
if [ -n "${NORVS_REV:-}" ]; then
  git -C "$work/tree" checkout -q "$NORVS_REV"
else
  # Uncommitted and untracked (not ignored) files of the work tree, so a change can be
  # measured before it is committed; deletions are carried over too.
  (cd "$src" && git ls-files -z -d) | (cd "$work/tree" && xargs -0 -r rm -f --)
  (cd "$src" && git ls-files -z -m -o --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$work/tree"
fi

cd "$work/tree"
export CCACHE_DISABLE=1
if [ -n "${NORVS_DEMO:-}" ]; then
  cmake --preset demo "$@" >/dev/null
  start=$(date +%s)
  taskset -c "$cpus" cmake --build --preset demo --target norvs_hva wardhook norvs_server_data_replay \
    -- -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
  built=$(date +%s)
  echo "jobs:        $jobs (cores $cpus)"
  echo "demo build:  $((built - start)) s"
  awk -F'\t' 'NR > 1 { t += ($2 - $1) } END { printf "steps:       %d CPU-s in %d steps\n", t / 1000, NR - 1 }' build/demo/.ninja_log
  echo "slowest steps (s):"
  awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' build/demo/.ninja_log | sort -rn | first 10
  exit 0
fi
cmake --preset ci "$@" >/dev/null

start=$(date +%s)
taskset -c "$cpus" cmake --build --preset ci -- -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }
built=$(date +%s)
# nproc inside honours the affinity, so ctest runs JOBS processes as scripts/test.sh would.
(cd build/ci && taskset -c "$cpus" ctest --output-on-failure --no-tests=error -j "$(taskset -c "$cpus" nproc)") \
  >"$work/test.log" 2>&1 || { tail -80 "$work/test.log"; exit 1; }
tested=$(date +%s)

build_s=$((built - start))
test_s=$((tested - built))
echo "jobs:        $jobs (cores $cpus)"
echo "build:       ${build_s} s"
echo "tests:       ${test_s} s   ($(grep -Eo '[0-9]+ tests? passed|tests passed.*' "$work/test.log" | first 1 || true))"
echo "total:       $((build_s + test_s)) s"
# .ninja_log: start ms, end ms, mtime, output, hash. Compile CPU time is the sum of steps.
awk -F'\t' 'NR > 1 { t += ($2 - $1) } END { printf "steps:       %d CPU-s in %d steps\n", t / 1000, NR - 1 }' build/ci/.ninja_log
echo "slowest steps (s):"
awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' build/ci/.ninja_log | sort -rn | first 15
echo "slowest tests (s):"
grep -Eo 'Test +#[0-9]+: [^ ]+ \.+ +Passed +[0-9.]+ sec' "$work/test.log" |
  awk '{ printf "%8.1f  %s\n", $(NF-1), $3 }' | sort -rn | first 10
