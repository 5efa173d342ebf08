#!/usr/bin/env bash
# Makes the fixtures of the OpenPGP and signed-stream tests with gpg, in a throw-away
# GNUPGHOME that holds the committed test keys of pgp/ (make_pgp_keys.sh made them once).
#
#   make_pgp_fixtures.sh <folder> [<file>...]
#
# Each further <file> is signed by the RSA signer as <folder>/signed/<name>.gpg (gpg --sign -z0
# --digest-algo SHA256), for other fixtures and benchmarks that need signed streams of their
# own.
#
# fingerprints.txt      gpg --with-colons --fingerprint of every key
# <key>.pub.gpg         gpg --export of certifier, signer-rsa, signer-dsa2048, signer-dsa3072;
#                       each signer carries a certification by the certifier
#                       (gpg --quick-sign-key)
# <signer>.cert         the signer's export wrapped as the tag-15 signer certificate
#                       (pgp_signer_packet.py); signer-rsa-v2.cert with version byte 2,
#                       signer-rsa-marker.cert with a marker packet among the nested ones
# payload.bin           the signed payload (10,001 bytes: more than two 4,096-byte pieces)
# <case>.gpg            gpg --sign -z0 of payload.bin:
#                       rsa (gpg's choice: SHA-512), rsa-sha1 and rsa-sha224 (--digest-algo),
#                       dsa2048 (gpg's choice: SHA-256 with a 224-bit q), dsa2048-sha512,
#                       dsa3072 (SHA-256 with a 256-bit q), dsa3072-sha512;
#                       rsa-stdin (payload from stdin: partial body lengths),
#                       rsa-zlib (compressed, --compress-algo zlib)
# v3.gpg, v3-key.gpg    a version-3 RSA signature over SHA-256 signed raw by openssl, and its
#                       key's public-key packet (pgp_forge.py v3, key ../rsa4096.pem)
# replay.gpg            the RSA signer's self-certification replayed as a payload signature
#                       (pgp_forge.py replay)
# <file>.packets        gpg --list-packets of every .gpg file above: gpg's own reading, which
#                       also checks that each file parses
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
shift
extra=()
for file in "$@"; do
  extra+=("$(realpath "$file")")
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
gpg() { command gpg --batch --quiet --yes --no-tty --trust-model always --no-auto-check-trustdb "$@"; }

gpg --import "$here"/pgp/*.asc 2>/dev/null
declare -A uid=(
  [certifier]='certifier@test.invalid'
  [signer-rsa]='rsa-signer@test.invalid'
  [signer-dsa2048]='dsa2048-signer@test.invalid'
  [signer-dsa3072]='dsa3072-signer@test.invalid'
)
fingerprint() {
  command gpg --batch --with-colons --fingerprint "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}
for signer in signer-rsa signer-dsa2048 signer-dsa3072; do
  gpg --default-key "${uid[certifier]}" --quick-sign-key "$(fingerprint "${uid[$signer]}")" \
    >/dev/null
done
command gpg --batch --with-colons --fingerprint > "$out/fingerprints.txt" 2>/dev/null

cd "$out"
for key in certifier signer-rsa signer-dsa2048 signer-dsa3072; do
  gpg --export "${uid[$key]}" > "$key.pub.gpg"
done
for signer in signer-rsa signer-dsa2048 signer-dsa3072; do
  /usr/bin/python3 "$here/pgp_signer_packet.py" "$signer.pub.gpg" "$signer.cert"
done
/usr/bin/python3 "$here/pgp_signer_packet.py" signer-rsa.pub.gpg signer-rsa-v2.cert --version 2
/usr/bin/python3 "$here/pgp_signer_packet.py" signer-rsa.pub.gpg signer-rsa-marker.cert --marker

/usr/bin/python3 -c '
import sys
data = bytes((i * 7 + i // 251) & 0xFF for i in range(10001))
open(sys.argv[1], "wb").write(data)' payload.bin

# sign <case> <signer> [gpg options...]
sign() {
  local name=$1 signer=$2
  shift 2
  gpg -u "${uid[$signer]}" "$@" --sign -o "$name.gpg" payload.bin
}
sign rsa signer-rsa -z0
sign rsa-sha1 signer-rsa -z0 --digest-algo SHA1
sign rsa-sha224 signer-rsa -z0 --digest-algo SHA224
sign dsa2048 signer-dsa2048 -z0
sign dsa2048-sha512 signer-dsa2048 -z0 --digest-algo SHA512
sign dsa3072 signer-dsa3072 -z0
sign dsa3072-sha512 signer-dsa3072 -z0 --digest-algo SHA512
sign rsa-zlib signer-rsa --compress-algo zlib
gpg -u "${uid[signer-rsa]}" -z0 --sign < payload.bin > rsa-stdin.gpg

/usr/bin/python3 "$here/pgp_forge.py" v3 "$here/rsa4096.pem" payload.bin v3.gpg v3-key.gpg
/usr/bin/python3 "$here/pgp_forge.py" replay signer-rsa.pub.gpg signer-rsa.cert replay.gpg

for file in *.gpg; do
  if [ "$file" = replay.gpg ]; then
    # gpg reads what follows the signer certificate: the tag-15 packet is ours alone.
    tail -c +"$(($(stat -c %s signer-rsa.cert) + 1))" "$file" > "$GNUPGHOME/listed.gpg"
  else
    cp "$file" "$GNUPGHOME/listed.gpg"
  fi
  command gpg --batch --list-packets "$GNUPGHOME/listed.gpg" > "$file.packets"
done

if [ ${#extra[@]} -gt 0 ]; then
  mkdir -p signed
  for file in "${extra[@]}"; do
    gpg -u "${uid[signer-rsa]}" -z0 --digest-algo SHA256 --sign -o "signed/$(basename "$file").gpg" \
      "$file"
  done
fi
