#!/usr/bin/env bash
# Makes the OpenPGP keys of the signed-stream tests once; their armoured secret keys are
# committed beside this script, because gpg takes tens of seconds to find DSA-3072 primes and
# the build would pay that every time. Run it again only to replace the keys.
#
#   make_pgp_keys.sh [<folder>]      (default: this script's folder)
#
# certifier.asc         rsa2048, certifies the signers (the trust anchor of the tests)
# signer-rsa.asc        rsa2048 signer
# signer-dsa2048.asc    dsa2048 signer (a 224-bit q)
# signer-dsa3072.asc    dsa3072 signer (a 256-bit q)
# Every key has an empty passphrase and never expires.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT

note='Public test key of the norvs_hva tests, never used anywhere else; it protects nothing.'
make_key() {
  local name=$1 uid=$2 algo=$3 usage=$4
  gpg --batch --quiet --passphrase '' --quick-gen-key "$uid" "$algo" "$usage" never
  gpg --batch --armor --comment "$note" --export-secret-keys "$uid" > "$out/$name.asc"
}
make_key certifier 'Test Certifier <certifier@test.invalid>' rsa2048 cert
make_key signer-rsa 'Test RSA Signer <rsa-signer@test.invalid>' rsa2048 sign
make_key signer-dsa2048 'Test DSA Signer <dsa2048-signer@test.invalid>' dsa2048 sign
make_key signer-dsa3072 'Test DSA Signer <dsa3072-signer@test.invalid>' dsa3072 sign
