#!/usr/bin/env bash
# Compiles the product (every library, the agent, the event-collection library and the tools
# of the data layer) with clang and libc++, as macOS builds it, with the project's warnings as
# errors. Compile only: the objects are made (the inline assembly included) but nothing is
# linked, since the third-party libraries here are built for libstdc++. Unity units as in
# every build, as many jobs as the machine has cores.
#
#   scripts/clang-check.sh
#
# Prints one line when every unit compiled; otherwise the compiler's diagnostics, and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset clang >/dev/null
build=build/clang
# The compile steps of every target; no archive or link step.
mapfile -t objects < <(ninja -C "$build" -t targets all |
  sed -n 's/^\(.*\.o\): C\(XX\)\?_COMPILER__.*/\1/p')
start=$(date +%s)
log=$build/clang-check.log
if ! ninja -C "$build" -j "$(nproc)" "${objects[@]}" >"$log" 2>&1; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | head -n 400 >&2
  echo "clang-check: the product does not compile with $(clang++-16 --version | head -n 1)" \
    "and libc++ (whole log: $log)" >&2
  exit 1
fi
compiled=$(grep -c '^\[[0-9]*/[0-9]*\] Building' "$log" || true)
echo "clang-check: the product's ${#objects[@]} units compile with clang 16 and libc++, no" \
  "warning ($compiled compiled now, in $(($(date +%s) - start)) s)"
