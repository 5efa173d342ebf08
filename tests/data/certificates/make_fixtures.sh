#!/usr/bin/env bash
# Makes the certificates, keys and PKCS#12 bundles of the certificate tests with the openssl
# command, and writes what openssl itself says about them next to them, as the tests' oracle.
#
#   make_fixtures.sh <folder>
#
# ca.pem/ca.der         a CA; other-ca.der an unrelated one
# leaf.pem              issued by the CA with `openssl ca`; SAN DNS a.example, IP 10.0.0.1, IP ::1
# star.pem              SAN DNS "*"; cn-star.pem SAN DNS x.example and CN "*"
# domain-star.pem       SAN DNS *.example.com, CN www.example.com
# no-san.pem            no subject-alternative-name extension
# two-cn.pem            subject C=AA, CN=first, O=Org, CN=second
# long.pem              a one-line subject longer than 255 characters
# leaf.p12              key, leaf and CA, password "secret"; leaf-nopass.p12 with an empty one;
#                       leaf-legacy.p12 the same as leaf.p12 in the older RC2/3DES form;
#                       star.p12 the star certificate, password "secret"
# <name>.fingerprint    `openssl x509 -fingerprint -sha1`; <name>.subject `-subject -nameopt compat`
# leaf.verify           `openssl verify -CAfile ca.pem leaf.pem` ("OK" or the failure)
# tls-<kind>.pem/.key   TLS servers issued by the CA with `openssl ca`: good (SAN localhost and
#                       127.0.0.1), expired (valid 2020 only), wronghost (SAN wrong.example);
#                       tls-selfsigned.pem a self-signed server for localhost
# tls-roots/            a roots folder holding only the CA
# pss.pem/pss.der       self-signed with RSASSA-PSS: SHA-384, MGF1 over SHA-384, 32 bytes of salt
# cms.der               the leaf's signature over a short text with the text attached, DER
# cms-stream.der        the same signed with -stream: BER with indefinite lengths
# asn1/<name>.der       every certificate above in DER, and the two CMS files; beside each,
#                       <name>.asn1parse, `openssl asn1parse -i -inform DER` of it
set -euo pipefail

out=$1
mkdir -p "$out"
cd "$out"

days=3650
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/C=AA/O=Norvs Test/CN=Norvs Test CA" 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days $days \
  -subj "/CN=Other CA" 2>/dev/null
openssl x509 -in other-ca.pem -outform DER -out other-ca.der

# Issues <name>.pem from the CA: subject $2, extensions $3 (none when empty).
issue() {
  local name=$1 subject=$2 extensions=$3
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "$subject" 2>/dev/null
  if [ -n "$extensions" ]; then
    printf '%s\n' "$extensions" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  else
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days \
      -out "$name.pem" 2>/dev/null
  fi
}

# The leaf goes through `openssl ca`, as a CA operator would issue it.
mkdir -p ca-db
: > ca-db/index.txt
echo 1000 > ca-db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
default_md = sha256
default_days = $days
policy = any_policy
copy_extensions = none
x509_extensions = leaf_ext
[any_policy]
commonName = supplied
[leaf_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:a.example, IP:10.0.0.1, IP:::1
[tls_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[tls_wrong_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
CNF
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr \
  -subj "/CN=leaf.example" 2>/dev/null
openssl ca -batch -config ca.cnf -in leaf.csr -out leaf.pem -notext 2>/dev/null

issue star "/CN=star" "subjectAltName = DNS:*"
issue cn-star "/CN=*" "subjectAltName = DNS:x.example"
issue domain-star "/CN=www.example.com" "subjectAltName = DNS:*.example.com"
issue no-san "/CN=no-san" ""
issue two-cn "/C=AA/CN=first/O=Org/CN=second" ""
issue long "/O=$(printf 'o%.0s' $(seq 1 60))/OU=$(printf 'u%.0s' $(seq 1 60))/L=$(printf 'l%.0s' $(seq 1 100))/CN=$(printf 'c%.0s' $(seq 1 60))" ""

openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -passout pass:secret \
  -out leaf.p12
openssl pkcs12 -export -inkey leaf.key -in leaf.pem -passout pass: -out leaf-nopass.p12
openssl pkcs12 -export -legacy -inkey leaf.key -in leaf.pem -certfile ca.pem \
  -passout pass:secret -out leaf-legacy.p12
openssl pkcs12 -export -inkey star.key -in star.pem -passout pass:secret -out star.p12
openssl pkcs12 -export -inkey domain-star.key -in domain-star.pem -passout pass:secret \
  -out domain-star.p12
openssl x509 -in leaf.pem -outform DER -out leaf.der

# TLS servers for the loopback handshakes; the dates of the expired one are set by `openssl ca`.
tls_server() {
  local name=$1 extensions=$2
  shift 2
  openssl req -new -newkey rsa:2048 -nodes -keyout "tls-$name.key" -out "tls-$name.csr" \
    -subj "/CN=tls-$name" 2>/dev/null
  openssl ca -batch -config ca.cnf -extensions "$extensions" -in "tls-$name.csr" \
    -out "tls-$name.pem" -notext "$@" 2>/dev/null
}
tls_server good tls_ext
tls_server expired tls_ext -startdate 20200101000000Z -enddate 20210101000000Z
tls_server wronghost tls_wrong_ext
openssl req -x509 -newkey rsa:2048 -nodes -keyout tls-selfsigned.key -out tls-selfsigned.pem \
  -days $days -subj "/CN=localhost" -addext "subjectAltName = DNS:localhost, IP:127.0.0.1" 2>/dev/null
mkdir -p tls-roots
cp ca.pem tls-roots/ca.pem

for name in leaf two-cn long; do
  openssl x509 -in "$name.pem" -noout -fingerprint -sha1 > "$name.fingerprint"
  openssl x509 -in "$name.pem" -noout -subject -nameopt compat > "$name.subject"
done
openssl verify -CAfile ca.pem leaf.pem > leaf.verify 2>&1 || true

openssl req -x509 -newkey rsa:2048 -nodes -keyout pss.key -out pss.pem -days $days \
  -subj "/CN=pss" -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 2>/dev/null
openssl x509 -in pss.pem -outform DER -out pss.der

printf 'signed content\n' > cms-content.txt
openssl cms -sign -binary -nodetach -in cms-content.txt -signer leaf.pem -inkey leaf.key \
  -certfile ca.pem -outform DER -out cms.der
openssl cms -sign -binary -nodetach -stream -in cms-content.txt -signer leaf.pem -inkey leaf.key \
  -certfile ca.pem -outform DER -out cms-stream.der

mkdir -p asn1
for pem in *.pem; do
  openssl x509 -in "$pem" -outform DER -out "asn1/${pem%.pem}.der"
done
cp cms.der cms-stream.der asn1/
for der in asn1/*.der; do
  openssl asn1parse -i -inform DER -in "$der" > "${der%.der}.asn1parse"
done
