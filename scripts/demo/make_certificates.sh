#!/usr/bin/env bash
# Makes the demo's certificates with the openssl command, at run time: nothing here holds a
# private key, and the keys made stay in the build folder.
#
#   make_certificates.sh <folder> <team identifier>
#
# ca.pem, ca.der     the demo CA: the code-signing anchor and the agent's server trust
# signer.pem/.key    code signer under the CA, subject OU = the team identifier
# server.pem/.key    TLS server under the CA, SAN IP 127.0.0.1
set -euo pipefail

out=$1
team=$2
mkdir -p "$out"
cd "$out"
days=30

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout ca.key -out ca.pem -days $days \
  -subj "/C=AA/O=Norvs Demo/CN=Norvs Demo CA" 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der

# issue <name> <subject> <extensions>
issue() {
  local name=$1 subject=$2 extensions=$3
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "$subject" 2>/dev/null
  printf '%s\n' "$extensions" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days \
    -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
issue signer "/C=AA/O=Norvs Demo/OU=$team/CN=Norvs Demo Code Signer" \
  "keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning"
issue server "/CN=127.0.0.1" "subjectAltName = IP:127.0.0.1"
rm -f ./*.srl
chmod 600 ./*.key
