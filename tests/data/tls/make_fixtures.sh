#!/usr/bin/env bash
# Makes the server certificates of the TLS tests with the openssl command.
#
#   make_fixtures.sh <folder>
#
# ca/ca.der, ca.pem     the trusted CA (SHA-256); other-ca.pem an untrusted one
# <name>.pem/.key       server certificates issued by the CA:
#   san-dns             SAN DNS localhost, server.test; CN cn.test
#   wildcard            SAN DNS *.wild.test; CN wild.test
#   ip-san              SAN IP 127.0.0.1; CN ip.test
#   cn-only             no SAN; CN localhost
#   cn-ip               no SAN; CN 127.0.0.1
#   cn-and-san          SAN DNS other.test; CN localhost
#   wrong-host          SAN DNS elsewhere.test; CN elsewhere.test
#   untrusted           SAN DNS localhost, issued by other-ca
#   sha1-leaf           SAN DNS localhost, issued by sha1-int, an intermediate CA that the CA
#                       signed with SHA-1; sha1-leaf.pem holds the leaf and the intermediate
set -euo pipefail

out=$1
mkdir -p "$out/ca"
cd "$out"
days=3650

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=Norvs TLS Test CA" 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca/ca.der
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout other-ca.key -out other-ca.pem \
  -days $days -subj "/CN=Untrusted CA" 2>/dev/null

# issue <name> <subject> <extensions or empty> <issuer> <digest>
issue() {
  local name=$1 subject=$2 extensions=$3 issuer=$4 digest=$5
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "$subject" 2>/dev/null
  printf '%s\n' "$extensions" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
    -days $days "-$digest" -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}

issue san-dns "/CN=cn.test" "subjectAltName = DNS:localhost, DNS:server.test" ca sha256
issue wildcard "/CN=wild.test" "subjectAltName = DNS:*.wild.test" ca sha256
issue ip-san "/CN=ip.test" "subjectAltName = IP:127.0.0.1" ca sha256
issue cn-only "/CN=localhost" "basicConstraints = CA:FALSE" ca sha256
issue cn-ip "/CN=127.0.0.1" "basicConstraints = CA:FALSE" ca sha256
issue cn-and-san "/CN=localhost" "subjectAltName = DNS:other.test" ca sha256
issue wrong-host "/CN=elsewhere.test" "subjectAltName = DNS:elsewhere.test" ca sha256
issue untrusted "/CN=localhost" "subjectAltName = DNS:localhost" other-ca sha256
issue sha1-int "/CN=Norvs SHA-1 Intermediate" \
  "basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign" ca sha1
issue sha1-leaf "/CN=sha1-leaf.test" "subjectAltName = DNS:localhost" sha1-int sha256
cat sha1-int.pem >> sha1-leaf.pem
rm -f ./*.csr ./*.ext ./*.srl
