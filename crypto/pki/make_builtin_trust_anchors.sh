#!/usr/bin/env bash
# Writes BuiltinTrustAnchors.inc: the placeholder trust anchors compiled into the library, ten
# self-signed RSA roots made by `openssl req -x509` whose private keys are thrown away. A
# deployment installs its own table (TrustAnchors.h); these only keep the flag semantics
# working where none is installed, and trust nothing that anyone could have signed.
#
#   make_builtin_trust_anchors.sh > BuiltinTrustAnchors.inc
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# root <C name> <subject>: the DER of a new root as a C array.
root() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -sha256 -days 7300 \
    -subj "$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -outform DER -out "$work/root.der" 2>/dev/null
  echo "constexpr unsigned char $1[] = {"
  od -An -v -tx1 "$work/root.der" | sed -e 's/ *$//' -e 's/ \([0-9a-f][0-9a-f]\)/0x\1, /g' \
    -e 's/, $/,/' -e 's/^/    /'
  echo "};"
}

echo "// Made by make_builtin_trust_anchors.sh: placeholder roots without private keys."
root kBuiltinMakerRootA "/CN=Norvs Placeholder Maker Root A/O=Norvs"
root kBuiltinMakerRootB "/CN=Norvs Placeholder Maker Root B/O=Norvs"
for i in 1 2 3 4 5 6 7 8; do
  root "kBuiltinPublicRoot$i" "/CN=Norvs Placeholder Public Code-Signing Root $i"
done
