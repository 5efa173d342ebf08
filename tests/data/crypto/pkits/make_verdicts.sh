#!/usr/bin/env bash
# Records openssl verify's verdict on each PKITS path of cases.txt, at 2020-01-01 00:00:00 UTC
# with the PKITS trust anchor trusted and the path's intermediates untrusted.
#
#   make_verdicts.sh <folder>     writes <folder>/verify.txt: "<section>=<exit code>" (0 is OK)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
cd "$out"
pem() { openssl x509 -inform DER -in "$here/certs/$1.crt" -outform PEM; }

pem TrustAnchorRootCertificate > anchor.pem
: > verify.txt
grep -v '^#' "$here/cases.txt" | while read -r section _ leaf intermediates; do
  [ -n "$section" ] || continue
  pem "$leaf" > leaf.pem
  : > untrusted.pem
  for name in $intermediates; do pem "$name" >> untrusted.pem; done
  code=0
  openssl verify -x509_strict -attime 1577836800 -CAfile anchor.pem -untrusted untrusted.pem \
    leaf.pem > /dev/null 2>&1 || code=$?
  echo "$section=$code" >> verify.txt
done
rm -f leaf.pem untrusted.pem
