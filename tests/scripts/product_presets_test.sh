#!/usr/bin/env bash
# The product presets (release, demo) configure builds whose stand-ins cannot be steered: no
# compile command of theirs defines NORVS_TEST_CONTROL, which is what lets the environment
# (NORVS_ROOT, NORVS_OS_RELEASE) or a test move the agent's file-system root or system
# release. The ci preset, configured the same way, does define it, so the check itself is
# seen to look at the right thing. Only configures; builds nothing.
#
#   product_presets_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/norvs-presets-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

control_defined() {
  local preset=$1
  cmake -S "$repo" -B "$scratch/$preset" --preset "$preset" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER_LAUNCHER= >"$scratch/$preset.log" 2>&1 || {
    cat "$scratch/$preset.log"
    echo "product_presets_test: configuring $preset failed" >&2
    exit 1
  }
  grep -q -- '-DNORVS_TEST_CONTROL' "$scratch/$preset/compile_commands.json"
}

failed=0
for preset in release demo; do
  if control_defined "$preset"; then
    echo "product_presets_test: the $preset preset compiles the stand-ins' test controls" >&2
    failed=1
  fi
  if grep -q -- 'NORVS_BUILD_TESTS:BOOL=ON' "$scratch/$preset/CMakeCache.txt"; then
    echo "product_presets_test: the $preset preset builds the tests" >&2
    failed=1
  fi
done
if ! control_defined ci; then
  echo "product_presets_test: the ci preset does not define NORVS_TEST_CONTROL: the check" \
    "above looks at the wrong thing" >&2
  failed=1
fi
exit $failed
