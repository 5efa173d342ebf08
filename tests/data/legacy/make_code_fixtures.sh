#!/usr/bin/env bash
# Builds the machine code that the code-region and library-loading tests run, with Debian's
# gcc and binutils:
#
#   region.bin           the bare instructions of norvs_region_combine(a, b) = a * 7 + b
#                        (System V convention, 64-bit integers), as `objcopy -O binary -j .text`
#                        cuts them from the object file; it refers to nothing outside itself
#   libnorvsprobe.so     a shared library exporting norvs_probe_answer() = 42
#
#   make_code_fixtures.sh <folder>
set -euo pipefail

out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/region.c" <<'CODE'
long norvs_region_combine(long a, long b) { return a * 7 + b; }
CODE
gcc -O1 -fno-pic -fno-asynchronous-unwind-tables -fcf-protection=none -c "$work/region.c" \
    -o "$work/region.o"
# Code that is copied anywhere must not need the linker.
if [ -n "$(readelf --relocs "$work/region.o" | grep -E '^ *[0-9a-f]{12} ' || true)" ]; then
    echo "region.o has relocations" >&2
    exit 1
fi
objcopy -O binary -j .text "$work/region.o" "$out/region.bin"

cat > "$work/probe.c" <<'CODE'
int norvs_probe_answer(void) { return 42; }
CODE
gcc -O1 -shared -fPIC "$work/probe.c" -o "$out/libnorvsprobe.so"
