#!/usr/bin/env bash
# Builds real Mach-O files for the Mach-O reader's tests and benchmark with Debian's
# clang-14 and lld-14, and universal files with llvm-lipo-14.
#
#   make_fixtures.sh <folder>              the test set (below)
#   make_fixtures.sh --many <n> <folder>   bin/app linking n libraries in a chain
#
# Nothing is run: the files are only read. A stub libSystem that exports dyld_stub_binder
# stands in for the system's, so that the linker accepts the libraries and executables.
# Install names and run paths are absolute paths inside <folder>, except where a test
# needs an "@" prefix, so the files are only good where they were made.
#
# The test set:
#   sys/libSystem.B.dylib   the stub, named by its absolute path
#   lib/liba.dylib          @rpath/liba.dylib; re-exports lib/libr.dylib
#   lib/libr.dylib          @loader_path/libr.dylib
#   lib/libb.dylib          @rpath/libb.dylib; loads @loader_path/libc.dylib
#   lib/libc.dylib          @loader_path/libc.dylib; loads @rpath/libb.dylib (a cycle)
#   lib/libw.dylib          @executable_path/../lib/libw.dylib
#   bin/app                 liba, libb, libSystem; weak libw and a deleted weak library;
#                           run paths <folder>/nowhere then <folder>/lib
#   bin/app-upward          bin/app with its libb command made an upward one
#   bin/app-missing         loads a library deleted after linking
#   bin/app-plain           loads nothing
#   bin/app-universal       bin/app's x86_64 slice and an arm64 one loading arm/libSystem.B.dylib
#   lib/libfat.dylib        liba as x86_64 (cpusubtype 3) and x86_64h (cpusubtype 8)
#   lib/libxa.dylib         liba as x86_64 and arm64
#
# movable/ names nothing outside itself (every name starts with @loader_path, @executable_path
# or @rpath, and each image carries its own dyld_stub_binder), so a test may copy it anywhere:
#   libchain.dylib          weak @loader_path/./libchain.dylib (itself)
#   libtree.dylib           weak @loader_path/./libtree.dylib and @loader_path//libtree.dylib
#   libupdown.dylib         @loader_path/sub/../libupdown.dylib (itself; sub/ is a folder)
#   libcycle1.dylib         @loader_path/libcycle2.dylib
#   libcycle2.dylib         @loader_path/./libcycle1.dylib (a cycle)
#   Two.framework           Versions/A/Two, with the links Versions/Current -> A and
#                           Two -> Versions/Current/Two
#   libvia.dylib            @loader_path/Two.framework/Two
#   libbeside.dylib         @rpath/libbeside.dylib
#   app-chain, app-tree, app-updown, app-cycle
#                           each loads its library: libchain, libtree, libupdown, libcycle1
#   app-two                 @executable_path/Two.framework/Versions/A/Two, then libvia
#   app-rpath               run path @loader_path/.; loads @rpath/libbeside.dylib
set -euo pipefail

many=0
if [ "${1:-}" = "--many" ]; then
  many=$2
  shift 2
fi
out=${1:?usage: make_fixtures.sh [--many <n>] <folder>}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$out"
mkdir -p obj sys lib bin gone arm many

cc() { clang-14 -target "$1-apple-macos11" -c -x c - -o "$2"; }
# link <arch> <output> <ld64 options...>
link() {
  local arch=$1 output=$2
  shift 2
  ld64.lld-14 -arch "$arch" -platform_version macos 11.0 11.0 -o "$output" "$@"
}
dylib() {
  local output=$1 name=$2
  shift 2
  link x86_64 "$output" -dylib -install_name "$name" obj/lib.o "$@"
}

echo 'void stub(void) __asm__("dyld_stub_binder"); void stub(void) {}' | cc x86_64 obj/sys.o
echo 'void stub(void) __asm__("dyld_stub_binder"); void stub(void) {}' | cc arm64 obj/sys-arm.o
echo 'int lib_function(void) { return 1; }' | cc x86_64 obj/lib.o
echo 'int main(void) { return 0; }' | cc x86_64 obj/main.o
echo 'int main(void) { return 0; }' | cc arm64 obj/main-arm.o

system=$out/sys/libSystem.B.dylib
link x86_64 "$system" -dylib -install_name "$system" obj/sys.o

if [ "$many" -gt 0 ]; then
  previous=()
  libraries=()
  for ((i = 0; i < many; i++)); do
    dylib "many/libm$i.dylib" "@rpath/libm$i.dylib" -rpath "$out/many" "${previous[@]}" "$system"
    previous=("many/libm$i.dylib")
    libraries+=("many/libm$i.dylib")
  done
  link x86_64 bin/app -rpath "$out/many" obj/main.o "${libraries[@]}" "$system"
  exit 0
fi

dylib lib/libr.dylib @loader_path/libr.dylib "$system"
dylib lib/liba.dylib @rpath/liba.dylib -reexport_library lib/libr.dylib "$system"
# The cycle: libc is linked against a first libb, then libb against libc.
dylib lib/libb.dylib @rpath/libb.dylib "$system"
dylib lib/libc.dylib @loader_path/libc.dylib -rpath "$out/lib" lib/libb.dylib "$system"
dylib lib/libb.dylib @rpath/libb.dylib lib/libc.dylib "$system"
dylib lib/libw.dylib @executable_path/../lib/libw.dylib "$system"
dylib gone/libgone.dylib "$out/gone/libgone.dylib" "$system"
dylib gone/libhard.dylib "$out/gone/libhard.dylib" "$system"

link x86_64 bin/app -rpath "$out/nowhere" -rpath "$out/lib" obj/main.o lib/liba.dylib \
  lib/libb.dylib "$system" -weak_library lib/libw.dylib -weak_library gone/libgone.dylib
link x86_64 bin/app-missing obj/main.o gone/libhard.dylib "$system"
link x86_64 bin/app-plain obj/main.o
rm gone/libgone.dylib gone/libhard.dylib

# lld cannot write upward commands; turn bin/app's LC_LOAD_DYLIB (0xC) of libb into one.
python3 - bin/app bin/app-upward <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
ncmds = struct.unpack_from('<I', data, 16)[0]
at = 32
for _ in range(ncmds):
    cmd, size = struct.unpack_from('<II', data, at)
    if cmd == 0xC and data[at + 24:at + size].split(b'\0')[0] == b'@rpath/libb.dylib':
        struct.pack_into('<I', data, at, 0x80000023)
    at += size
open(sys.argv[2], 'wb').write(data)
EOF

link arm64 arm/libSystem.B.dylib -dylib -install_name "$out/arm/libSystem.B.dylib" obj/sys-arm.o
link arm64 arm/app obj/main-arm.o arm/libSystem.B.dylib
llvm-lipo-14 -create bin/app arm/app -output bin/app-universal

# An x86_64h twin of liba: the same image with cpusubtype 8 (CPU_SUBTYPE_X86_64_H).
cp lib/liba.dylib obj/liba-h.dylib
printf '\x08' | dd of=obj/liba-h.dylib bs=1 seek=8 conv=notrunc status=none
llvm-lipo-14 -create lib/liba.dylib obj/liba-h.dylib -output lib/libfat.dylib
link arm64 arm/liba.dylib -dylib -install_name @rpath/liba.dylib obj/sys-arm.o
llvm-lipo-14 -create lib/liba.dylib arm/liba.dylib -output lib/libxa.dylib

# The movable set. A stub's install name is the name that linking against it writes.
echo 'void stub(void) __asm__("dyld_stub_binder"); void stub(void) {}
int lib_function(void) { return 1; }' | cc x86_64 obj/movable-lib.o
echo 'void stub(void) __asm__("dyld_stub_binder"); void stub(void) {}
int main(void) { return 0; }' | cc x86_64 obj/movable-main.o
mkdir -p movable/sub movable/Two.framework/Versions/A
movable_dylib() {
  local output=$1 name=$2
  shift 2
  link x86_64 "$output" -dylib -install_name "$name" obj/movable-lib.o "$@"
}
stub() { movable_dylib "obj/stub$1.dylib" "$2"; }
stub 1 @loader_path/./libchain.dylib
stub 2 @loader_path/./libtree.dylib
stub 3 @loader_path//libtree.dylib
stub 4 @loader_path/sub/../libupdown.dylib
stub 5 @loader_path/libcycle2.dylib
stub 6 @loader_path/./libcycle1.dylib
stub 7 @loader_path/Two.framework/Two
m=movable
movable_dylib $m/libchain.dylib @loader_path/libchain.dylib -weak_library obj/stub1.dylib
movable_dylib $m/libtree.dylib @loader_path/libtree.dylib -weak_library obj/stub2.dylib \
  -weak_library obj/stub3.dylib
movable_dylib $m/libupdown.dylib @loader_path/libupdown.dylib obj/stub4.dylib
movable_dylib $m/libcycle1.dylib @loader_path/libcycle1.dylib obj/stub5.dylib
movable_dylib $m/libcycle2.dylib @loader_path/libcycle2.dylib obj/stub6.dylib
movable_dylib $m/Two.framework/Versions/A/Two @executable_path/Two.framework/Versions/A/Two
ln -s A $m/Two.framework/Versions/Current
ln -s Versions/Current/Two $m/Two.framework/Two
movable_dylib $m/libvia.dylib @loader_path/libvia.dylib obj/stub7.dylib
movable_dylib $m/libbeside.dylib @rpath/libbeside.dylib
for name in chain tree updown cycle1; do
  link x86_64 "$m/app-${name%1}" obj/movable-main.o "$m/lib$name.dylib"
done
link x86_64 $m/app-two obj/movable-main.o $m/Two.framework/Versions/A/Two $m/libvia.dylib
link x86_64 $m/app-rpath -rpath @loader_path/. obj/movable-main.o $m/libbeside.dylib
