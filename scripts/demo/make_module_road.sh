#!/usr/bin/env bash
# Lays out what the demo's update server stand-in serves and what the agent trusts for it, all
# below one folder of the run (nothing of it is committed):
#
#   make_module_road.sh <folder>
#
# <folder>/gnupg/                a throwaway GNUPGHOME: a certifying key and a signer key that
#                                it certified (RSA 2048, no passphrase)
# <folder>/certifier.pub.gpg     the certifying key as gpg exports it (Updater.TrustedKey)
# <folder>/signer-user-id        the signer's user ID (the update and module signer settings)
# <folder>/clang/                the tests' module (tests/data/legacy/container_test_module.c)
#                                built by clang for the Windows x64 target, lifted into the
#                                contents of a module container
# <folder>/server/norv_upd/zoa_agent/
#     update.ver                 the version file: one loader section (build 5), group
#                                "loader", the framework's first; a server list (HOSTS) of
#                                this same location, relative to the server's root
#     update.ver.signed          the signer's certificate, then update.ver signed by gpg
#     loader.nup                 the update file of the loader: its "[update_info]" header,
#                                the data marker and the signed container as payload, the
#                                whole signed again
# <folder>/tampered/norv_upd/zoa_agent/  the same at build 6, with one byte of loader.nup's
#                                signed payload flipped
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
python=/usr/bin/python3
mkdir -p "$out/clang"
out=$(cd "$out" && pwd)

clang-14 -target x86_64-pc-windows-msvc -O2 -ffreestanding -fno-builtin -fno-stack-protector \
  -mno-stack-arg-probe -fno-asynchronous-unwind-tables -Wall -Werror \
  -c "$repo/tests/data/legacy/container_test_module.c" -o "$out/clang/module.obj"
lld-link-14 /nologo /dll /nodefaultlib /entry:moduleEntry /out:"$out/clang/module.dll" \
  "$out/clang/module.obj"
"$python" "$repo/tests/data/legacy/make_clang_module.py" "$out/clang/module.dll" \
  "$out/clang/loader.dat"

export GNUPGHOME=$out/gnupg
rm -rf "$GNUPGHOME"
mkdir -m 700 "$GNUPGHOME"
trap 'gpgconf --kill all >/dev/null 2>&1 || true' EXIT
gpg() { command gpg --batch --quiet --yes --no-tty --trust-model always "$@"; }
certifier='Norvs Demo Certifier <certifier@demo.invalid>'
signer='Norvs Demo Signer <signer@demo.invalid>'
gpg --passphrase '' --quick-gen-key "$certifier" rsa2048 sign never
gpg --passphrase '' --quick-gen-key "$signer" rsa2048 sign never
signer_fpr=$(command gpg --batch --with-colons --fingerprint "$signer" 2>/dev/null |
  awk -F: '$1 == "fpr" { print $10; exit }')
gpg --default-key "$certifier" --quick-sign-key "$signer_fpr"
gpg --export "$certifier" >"$out/certifier.pub.gpg"
gpg --export "$signer" >"$out/signer.pub.gpg"
printf '%s' "$signer" >"$out/signer-user-id"
"$python" "$repo/tests/data/crypto/pgp_signer_packet.py" "$out/signer.pub.gpg" "$out/signer.cert"

# signed <input> <output>: the signer's certificate, then gpg's signed stream of the input.
signed() {
  gpg -u "$signer" -z0 --digest-algo SHA256 --sign -o "$out/signed.tmp" "$1"
  cat "$out/signer.cert" "$out/signed.tmp" >"$2"
  rm -f "$out/signed.tmp"
}

signed "$out/clang/loader.dat" "$out/clang/vx000_64.dat"

# serve <folder> <build>: the version file and the loader's update file of that build.
serve() {
  local folder=$1/norv_upd/zoa_agent build=$2
  mkdir -p "$folder"
  "$python" - "$out/clang/vx000_64.dat" "$out/loader.nup.plain" "$build" <<'PYTHON'
import sys
import zlib

payload = open(sys.argv[1], "rb").read()
head = ("[update_info]\r\nname=LOADER\r\ncategory=engine\r\ntype=loader64\r\nplatform=x64\r\n"
        "level=0\r\nbuild=%s\r\nbase=0\r\nfilename=vx000_64.dat\r\nfilesize=%d\r\ncrc=%d\r\n"
        % (sys.argv[3], len(payload), zlib.crc32(payload)))
open(sys.argv[2], "wb").write(head.encode() + b"[update_data]\r\n\x1a\x00" + payload)
PYTHON
  signed "$out/loader.nup.plain" "$folder/loader.nup"
  rm -f "$out/loader.nup.plain"
  printf '[LOADER]\r\ncategory=engine\r\ntype=loader64\r\nplatform=x64\r\ngroup=loader\r\nlevel=0\r\nbase=0\r\nbuild=%s\r\nfile=loader.nup\r\nsize=%s\r\n[HOSTS]\r\nGeneric=/norv_upd/zoa_agent/\r\n' \
    "$build" "$(stat -c %s "$folder/loader.nup")" >"$folder/update.ver"
  signed "$folder/update.ver" "$folder/update.ver.signed"
}
serve "$out/server" 5
serve "$out/tampered" 6
# One byte of the signed payload, past the certificate and gpg's packet headers.
"$python" - "$out/tampered/norv_upd/zoa_agent/loader.nup" <<'PYTHON'
import sys

data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01
open(sys.argv[1], "wb").write(bytes(data))
PYTHON
