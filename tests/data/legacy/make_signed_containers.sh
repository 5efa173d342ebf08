#!/usr/bin/env bash
# Makes the signed-container test fixtures: the contents of update files
# (make_update_files.py) as <folder>/src/*.nup, each signed by the test RSA signer of
# ../crypto/make_pgp_fixtures.sh as <folder>/pgp/signed/<name>.nup.gpg; the signer's tag-15
# certificate (<folder>/pgp/signer-rsa.cert), the certifier's key and gpg's listing of the
# keys lie beside them. The contents of module containers (make_module_containers.py) go to
# <folder>/modules/*.dat, signed the same way as <folder>/pgp/signed/<name>.dat.gpg.
#
# One of them, modules/clang-module.dat, holds real compiler output: container_test_module.c
# built by clang for the Windows x64 target and linked by lld-link without a C runtime
# (<folder>/clang/), lifted by make_clang_module.py. <folder>/pgp/signer-rsa-uncertified.cert
# is the same signer's certificate without the certifier's certification, as gpg exports the
# key before anyone certified it.
#
#   make_signed_containers.sh <folder>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out/src"
/usr/bin/python3 "$here/make_update_files.py" "$out/src"
/usr/bin/python3 "$here/make_module_containers.py" "$out/modules"

mkdir -p "$out/clang"
clang-14 -target x86_64-pc-windows-msvc -O2 -ffreestanding -fno-builtin -fno-stack-protector \
  -mno-stack-arg-probe -fno-asynchronous-unwind-tables -Wall -Werror \
  -c "$here/container_test_module.c" -o "$out/clang/container_test_module.obj"
lld-link-14 /nologo /dll /nodefaultlib /entry:moduleEntry \
  /out:"$out/clang/container_test_module.dll" "$out/clang/container_test_module.obj"
/usr/bin/python3 "$here/make_clang_module.py" "$out/clang/container_test_module.dll" \
  "$out/modules/clang-module.dat"

bash "$here/../crypto/make_pgp_fixtures.sh" "$out/pgp" "$out"/src/* "$out"/modules/*

GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
gpg --batch --quiet --no-tty --import "$here/../crypto/pgp/signer-rsa.asc" 2>/dev/null
gpg --batch --quiet --no-tty --export rsa-signer@test.invalid > "$GNUPGHOME/uncertified.pub.gpg"
/usr/bin/python3 "$here/../crypto/pgp_signer_packet.py" "$GNUPGHOME/uncertified.pub.gpg" \
  "$out/pgp/signer-rsa-uncertified.cert"
