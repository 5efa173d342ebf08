#!/usr/bin/env bash
# Makes the certificates of the X.509 certificate and extension tests with the openssl command,
# and writes what openssl itself says about them next to them.
#
#   make_fixtures.sh <folder>
#
# <kind>-ca.der        self-signed CAs (basic constraints CA, key usage keyCertSign and cRLSign,
#                      subject and authority key identifiers) for the kinds rsa (SHA-256),
#                      rsa-pss (RSASSA-PSS, SHA-256, 32 bytes of salt), p256 (SHA-256), p384
#                      (SHA-384), p521 (SHA-512), ed25519 and ed448 (`openssl genpkey` keys;
#                      the RSA ones are committed in keys/, see ../README.md)
# <kind>-leaf.der      a leaf of the same kind issued by that CA (`openssl x509 -req -extfile`),
#                      serial 0x1001, with the extensions of [leaf_ext] below (two CRL
#                      distribution points: one URI with reasons, then an LDAP URI and a DNS
#                      name)
# dsa.der              self-signed DSA with SHA-1 (1024-bit p, 160-bit q); dsa-q224.der the same
#                      with the 224-bit q of `openssl dsaparam -genkey 1024`; <name>.rs their
#                      signatures' r and s in hex (`openssl asn1parse -strparse`)
# ecdsa-sha1.der       self-signed by the P-256 CA's key with ecdsa-with-SHA1; ecdsa-sha224.der
#                      the same with ecdsa-with-SHA224
# rsa-leaf-crlf.pem    the RSA leaf as PEM with CR LF line ends
# v1.der               a version 1 certificate (no extensions) issued by the RSA CA
# ct-poison.der        a leaf of the RSA CA carrying the critical CT poison (ASN.1 NULL)
# twin-ca.der          self-signed "CN=Norvs Twin"; twin.der a certificate of another key with
#                      the same subject, issued by twin-ca: equal names, unequal key ids
# rsa-ca-renamed.der   the RSA CA's key under another subject (the same subject key identifier)
# rsa-ca-rekeyed.der   the RSA CA's subject with another key
# revoked-hi.der       a leaf of the RSA CA with serial 0x80A1 (a leading zero byte in DER)
# rsa-ca-empty.crl     the RSA CA's revocation list (`openssl ca -gencrl`, DER) before any
#                      revocation; rsa-ca.crl after revoking rsa-leaf and revoked-hi;
#                      rsa-ca.crl.serials the revoked serials as `openssl crl -text` prints them
# <name>.openssl       `openssl x509 -noout -serial -fingerprint -sha1` and `-fingerprint
#                      -sha256` of each certificate, and its dates in seconds since 1970
#                      ("notBefore=<n>", "notAfter=<n>", converted from `-dates` by `date`)
# names.txt            the names above, one a line
# roots.txt            the system's root certificates (/usr/share/ca-certificates/mozilla):
#                      "<file>\t<serial>\t<notBefore>\t<notAfter>" per line, from `openssl x509
#                      -noout -serial -dates`, dates as seconds since 1970
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
cd "$out"
days=3650

cat > x509.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:leaf.norvs.test
crlDistributionPoints = crldp_http, crldp_pair
authorityInfoAccess = caIssuers;URI:http://ca.norvs.test/ca.der, OCSP;URI:http://ocsp.norvs.test/
[crldp_http]
fullname = URI:http://crl.norvs.test/ca.crl
reasons = keyCompromise
[crldp_pair]
fullname = URI:ldap://crl.norvs.test/cn=ca, DNS:crl.norvs.test
[poison_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.3.6.1.4.1.11129.2.4.3 = critical, ASN1:NULL
[twin_ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

genkey() {
  case $1 in
    rsa | rsa-pss) cp "$here/keys/$2" "$2" ;;
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$2" ;;
    p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$2" ;;
    p521) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out "$2" ;;
    ed25519 | ed448) openssl genpkey -algorithm "$1" -out "$2" ;;
  esac 2>/dev/null
}
# The signing options of a kind: a digest, and the PSS padding for rsa-pss.
sigopts() {
  case $1 in
    rsa | p256) echo -sha256 ;;
    rsa-pss) echo -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 ;;
    p384) echo -sha384 ;;
    p521) echo -sha512 ;;
    ed25519 | ed448) ;;
  esac
}
# selfsigned <name> <key> <subject> <extensions section> <signing options...>
selfsigned() {
  local name=$1 key=$2 subject=$3 section=$4
  shift 4
  openssl req -x509 -new -config x509.cnf -extensions "$section" -key "$key" -subj "$subject" \
    -days $days "$@" -outform DER -out "$name.der"
}
# issue <name> <key> <subject> <CA name> <extensions section or empty> <signing options...>
# (serial 0x1001, or $serial when set)
issue() {
  local name=$1 key=$2 subject=$3 ca=$4 section=$5
  shift 5
  openssl req -new -config x509.cnf -key "$key" -subj "$subject" -out "$name.csr"
  local extensions=()
  [ -n "$section" ] && extensions=(-extfile x509.cnf -extensions "$section")
  openssl x509 -req -in "$name.csr" -CA "$ca.der" -CAform DER -CAkey "$ca.key" \
    -set_serial "${serial:-0x1001}" -days $days "${extensions[@]}" "$@" -outform DER -out "$name.der" 2>/dev/null
}

names=()
for kind in rsa rsa-pss p256 p384 p521 ed25519 ed448; do
  genkey $kind "$kind-ca.key"
  genkey $kind "$kind-leaf.key"
  # shellcheck disable=SC2046  # the options are words
  selfsigned "$kind-ca" "$kind-ca.key" "/O=Norvs Test/CN=Norvs $kind CA" ca_ext $(sigopts $kind)
  # shellcheck disable=SC2046
  issue "$kind-leaf" "$kind-leaf.key" "/O=Norvs Test/CN=leaf.norvs.test" "$kind-ca" leaf_ext \
    $(sigopts $kind)
  names+=("$kind-ca" "$kind-leaf")
done

openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
  -pkeyopt dsa_paramgen_q_bits:160 -out dsa.params 2>/dev/null
openssl genpkey -paramfile dsa.params -out dsa.key
selfsigned dsa dsa.key "/CN=Norvs DSA" ca_ext -sha1
openssl dsaparam -genkey -out dsa-q224.key 1024 2>/dev/null
selfsigned dsa-q224 dsa-q224.key "/CN=Norvs DSA q224" ca_ext -sha1
for name in dsa dsa-q224; do
  signature=$(openssl asn1parse -inform DER -in $name.der | tail -1 | cut -d: -f1 | tr -d ' ')
  openssl asn1parse -inform DER -in $name.der -strparse "$signature" |
    sed -n 's/.*INTEGER *://p' > $name.rs
done
selfsigned ecdsa-sha1 p256-ca.key "/CN=Norvs ECDSA SHA-1" ca_ext -sha1
selfsigned ecdsa-sha224 p256-ca.key "/CN=Norvs ECDSA SHA-224" ca_ext -sha224
openssl x509 -inform DER -in rsa-leaf.der | sed 's/$/\r/' > rsa-leaf-crlf.pem
genkey rsa v1.key
issue v1 v1.key "/CN=Norvs Version 1" rsa-ca "" -sha256
genkey rsa ct-poison.key
issue ct-poison ct-poison.key "/CN=Norvs Precertificate" rsa-ca poison_ext -sha256
genkey rsa twin-ca.key
selfsigned twin-ca twin-ca.key "/CN=Norvs Twin" ca_ext -sha256
genkey rsa twin.key
issue twin twin.key "/CN=Norvs Twin" twin-ca twin_ext -sha256
selfsigned rsa-ca-renamed rsa-ca.key "/CN=Norvs Renamed CA" ca_ext -sha256
genkey rsa rsa-ca-rekeyed.key
selfsigned rsa-ca-rekeyed rsa-ca-rekeyed.key "/O=Norvs Test/CN=Norvs rsa CA" ca_ext -sha256
names+=(dsa dsa-q224 ecdsa-sha1 ecdsa-sha224 v1 ct-poison twin-ca twin rsa-ca-renamed rsa-ca-rekeyed)

genkey rsa revoked-hi.key
serial=0x80A1 issue revoked-hi revoked-hi.key "/CN=Norvs Revoked" rsa-ca "" -sha256
mkdir -p crl-db
: > crl-db/index.txt
echo 01 > crl-db/crlnumber
cat > crl.cnf <<'CNF'
[ca]
default_ca = crl_ca
[crl_ca]
database = crl-db/index.txt
crlnumber = crl-db/crlnumber
default_md = sha256
default_crl_days = 30
certificate = rsa-ca.pem
private_key = rsa-ca.key
CNF
openssl x509 -inform DER -in rsa-ca.der -out rsa-ca.pem
openssl ca -config crl.cnf -gencrl -out rsa-ca-empty.crl.pem 2>/dev/null
for name in rsa-leaf revoked-hi; do
  openssl x509 -inform DER -in "$name.der" -out "$name.pem"
  openssl ca -config crl.cnf -revoke "$name.pem" 2>/dev/null
done
openssl ca -config crl.cnf -gencrl -out rsa-ca.crl.pem 2>/dev/null
for name in rsa-ca-empty rsa-ca; do
  openssl crl -in "$name.crl.pem" -outform DER -out "$name.crl"
done
openssl crl -inform DER -in rsa-ca.crl -noout -text | sed -n 's/^ *Serial Number: *//p' \
  > rsa-ca.crl.serials
rm -rf crl-db crl.cnf ./*.crl.pem rsa-ca.pem rsa-leaf.pem revoked-hi.pem

# The oracle's lines of the listed certificates (one openssl call each for the digests other
# than SHA-1: an openssl start is a tenth of a second), then all their dates through one `date`.
: > dates.txt
printf '%s\n' "${names[@]}" > names.txt
for name in "${names[@]}"; do
  openssl x509 -inform DER -in "$name.der" -noout -serial -dates -fingerprint -sha1 > "$name.text"
  openssl x509 -inform DER -in "$name.der" -noout -fingerprint -sha256 >> "$name.text"
  grep -v '^not' "$name.text" > "$name.openssl"
  sed -n 's/^not[A-Za-z]*=//p' "$name.text" >> dates.txt
done
date -u -f dates.txt +%s > seconds.txt
line=1
for name in "${names[@]}"; do
  sed -n "${line}s/^/notBefore=/p; $((line + 1))s/^/notAfter=/p" seconds.txt >> "$name.openssl"
  line=$((line + 2))
done
rm -f ./*.csr ./*.text dates.txt seconds.txt

roots=/usr/share/ca-certificates/mozilla
: > roots.txt
if [ -d "$roots" ]; then
  : > root-lines.txt
  for file in "$roots"/*.crt; do
    openssl x509 -in "$file" -noout -serial -dates | sed "s|^|$(basename "$file")\t|" \
      >> root-lines.txt
  done
  # Three lines per root: serial, notBefore, notAfter.
  sed -n 's/^[^\t]*\tnot[A-Za-z]*=//p' root-lines.txt | date -u -f - +%s > root-seconds.txt
  sed -n 's/\tserial=/\t/p' root-lines.txt | paste - <(paste - - < root-seconds.txt) > roots.txt
  rm -f root-lines.txt root-seconds.txt
fi
