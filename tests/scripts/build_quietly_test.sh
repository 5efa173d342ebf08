#!/usr/bin/env bash
# The run commands' quiet build (scripts/demo/build_quietly.sh) over a stand-in for cmake that
# prints what a ninja build prints: a build that succeeds shows one summary line and none of the
# compiler's messages, on a terminal or not; one that fails shows the messages and stops its
# caller with a failure.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/norvs-build-quietly.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cat >"$scratch/bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
echo "[1/3] Building CXX object a.cpp.o"
echo "a.cpp:4:2: warning: unused variable 'x' [-Wunused-variable]"
echo "[2/3] Building CXX object b.cpp.o"
if [ -n "${FAIL_BUILD:-}" ]; then
  echo "FAILED: c.cpp.o"
  echo "c.cpp:7:1: error: expected ';'"
  echo "ninja: build stopped: subcommand failed."
  exit 1
fi
echo "[3/3] Linking CXX executable norvs_hva"
STANDIN
chmod +x "$scratch/bin/cmake"
failures=0
expect() {
  if ! eval "$2"; then
    echo "build_quietly_test: not so: $1" >&2
    failures=$((failures + 1))
  fi
}
cat >"$scratch/caller.sh" <<CALLER
PATH="$scratch/bin:\$PATH"
. "$repo/scripts/demo/build_quietly.sh"
build_quietly run.sh "$scratch/build.log" --preset demo
echo "after the build"
CALLER
quiet() { bash "$scratch/caller.sh"; }

quiet >"$scratch/out" 2>"$scratch/err"
# The seconds are whatever the machine took (a loaded one takes one or two).
expect "a build that succeeds prints one summary line" \
  '[ "$(sed "s/built in [0-9]* s/built in N s/" "$scratch/out")" = "$(printf "%s\n%s" "run.sh: built in N s, 3 steps, 1 lines of compiler warnings (see $scratch/build.log)" "after the build")" ]'
expect "a build that succeeds prints nothing on standard error" '[ ! -s "$scratch/err" ]'
expect "the log keeps the compiler's messages" 'grep -q "unused variable" "$scratch/build.log"'

# On a terminal the progress line is rewritten in place and cleared before the summary.
script -qec "bash $scratch/caller.sh" /dev/null >"$scratch/tty" 2>&1 || true
expect "on a terminal the progress shows the steps" 'grep -q "building, step 2/3" "$scratch/tty"'
expect "on a terminal no compiler message shows" '! grep -q "unused variable" "$scratch/tty"'

status=0
FAIL_BUILD=1 quiet >"$scratch/out" 2>"$scratch/err" || status=$?
expect "a build that fails stops its caller with 1" '[ "$status" -eq 1 ]'
expect "a build that fails shows the compiler's error" 'grep -q "c.cpp:7:1: error" "$scratch/err"'
expect "a build that fails shows its warnings too" 'grep -q "unused variable" "$scratch/err"'
expect "a build that fails names its log" 'grep -q "the build failed after" "$scratch/err"'
expect "a build that fails hides ninja's progress lines" '! grep -q "^\[1/3\]" "$scratch/err"'
expect "nothing runs after a failed build" '! grep -q "after the build" "$scratch/out"'

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "build_quietly_test: the quiet build shows a summary, and the messages only on failure"
