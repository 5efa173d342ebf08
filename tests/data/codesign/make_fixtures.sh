#!/usr/bin/env bash
# Makes the code-signing fixtures with the openssl command: a signing anchor, signers under it
# and detached CMS signatures over one small executable.
#
#   make_fixtures.sh <folder> <team identifier>
#
# anchors/anchor.pem     the root every accepted signature must chain to
# maker.pem/.key         leaf under the anchor, subject OU = the team identifier
# other-team.pem/.key    leaf under the anchor, subject OU = OTHERTEAM9
# stranger.pem/.key      self-signed, subject OU = the team identifier, not under the anchor
# daemon                 a small executable file
# daemon.<signer>.cms    `openssl cms -sign -binary -outform DER` over daemon's bytes, detached,
#                        for signer maker, other-team and stranger
set -euo pipefail

out=$1
team=$2
mkdir -p "$out/anchors"
cd "$out"

days=3650
openssl req -x509 -newkey rsa:2048 -nodes -keyout anchor.key -out anchors/anchor.pem -days $days \
  -subj "/C=AA/O=Norvs Test/CN=Norvs Test Code Signing Anchor" 2>/dev/null

# Issues <name>.pem from the anchor with subject OU $2.
serial=1
issue() {
  local name=$1 unit=$2
  serial=$((serial + 1))
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "/C=AA/O=Norvs Test/OU=$unit/CN=Norvs Test Signer $name" 2>/dev/null
  printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA anchors/anchor.pem -CAkey anchor.key -set_serial $serial \
    -days $days -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
issue maker "$team"
issue other-team OTHERTEAM9
openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -days $days \
  -subj "/C=AA/O=Norvs Test/OU=$team/CN=Norvs Test Signer stranger" 2>/dev/null

printf '#!/bin/sh\necho endpoint daemon stand-in\n' >daemon
chmod 755 daemon
for signer in maker other-team stranger; do
  openssl cms -sign -binary -in daemon -signer "$signer.pem" -inkey "$signer.key" \
    -outform DER -out "daemon.$signer.cms"
done
