#!/usr/bin/env bash
# Makes the certificate trust lists, their roots and the TLS peers of the trust-list and peer
# verification tests with the openssl command.
#
#   make_fixtures.sh <folder>
#
# maker-a, maker-b     two self-signed test roots (`openssl req -x509`), the tests' stand-ins
#                      for the maker's roots; other-root one that nobody trusts
# ctl-signer           the trust lists' signer, issued by maker-a; rogue-signer the same
#                      subject under other-root
# tls-inter            an intermediate CA under maker-b
# tls/<name>.pem/.key  TLS peers as the loopback HTTPS server loads them (leaf first, then its
#                      issuers as the server sends them):
#   server             SAN DNS update.norvs.test, serverAuth; subject CN update.norvs.test,
#                      O Norvs Test, C DE
#   server-expired     the same, valid only in 2001 (`openssl ca -startdate -enddate`)
#   server-client      the same SAN, clientAuth only
#   server-untrusted   the same SAN and usage under other-root, which the server sends too
#   server-subject     as server, but O Someone Else
#   server-alone       server's certificate without its issuer (only a trust list supplies it)
# <name>.der           each certificate above as DER (ctl-signer, tls-inter, maker-*, ...)
# cn-name.der, cn-wildcard.der  leaves of tls-inter without SAN, CN update.norvs.test and
#                      *.wild.norvs.test
# other-name.der       a leaf of tls-inter whose SAN holds DNS update.norvs.test and an otherName
# zero-cn.der          a leaf of tls-inter without SAN whose CN is "update.norvs.test\0.evil.test"
#                      (the NUL put into the TBS and the TBS signed again; openssl verify
#                      accepts it)
# list-<case>.der      CertificateTrustList DER by `openssl asn1parse -genconf`:
#   full               every optional element (a nextUpdate long past), identifiers of
#                      ctl-signer and tls-inter (SHA-1)
#   minimal            usage, thisUpdate (GeneralizedTime), algorithm, the same identifiers
#   no-subjects        ends at subjectAlgorithm
#   short-id           an identifier of 19 bytes
#   ext-not-last       [0] extensions followed by another element
#   unknown-alg        a subjectAlgorithm no digest table knows
#   sha256             SHA-256 identifiers of ctl-signer and tls-inter
# <case>.stl           trust-list files: `openssl cms -sign -binary -nodetach -outform DER
#                      -econtent_type 1.3.6.1.4.1.311.10.1` by ctl-signer:
#   trust              list-full carrying ctl-signer and tls-inter
#   trust-sha256       list-sha256 carrying the same
#   extra-cert         list-full carrying maker-b as well
#   short-id, ext-not-last  those lists carrying ctl-signer and tls-inter
#   bare               trust with the OCTET STRING around the list retagged SEQUENCE (the
#                      signed bytes, and so the signature, stay the same)
#   rogue              list-full signed by rogue-signer, carrying it and tls-inter
# thumbprints.txt      "<name>=<SHA-1 thumbprint, lower-case hex>" of every .der and tls leaf
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out/tls"
cd "$out"
days=3650

cat > ctl.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[signer_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://127.0.0.1/crl/maker-a.crl
[server_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:update.norvs.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
subjectAltName = DNS:update.norvs.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[plain_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[other_name_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:update.norvs.test, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:someone@norvs.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca]
default_ca = expired_ca
[expired_ca]
database = ca.index
new_certs_dir = .
serial = ca.serial
default_md = sha256
policy = any_policy
copy_extensions = none
unique_subject = no
[any_policy]
commonName = supplied
organizationName = optional
countryName = optional
CNF

# Every key is RSA-2048, committed (keys/, see ../README.md).
rsakey() { cp "$here/keys/$1.key" "$1.key"; }
der() { openssl x509 -in "$1.pem" -outform DER -out "$1.der"; }
# root <name> <subject>
root() {
  rsakey "$1"
  openssl req -x509 -new -config ctl.cnf -extensions ca_ext -key "$1.key" -subj "$2" \
    -days $days -sha256 -out "$1.pem"
  der "$1"
}
# issue <name> <subject> <CA name> <section>
issue() {
  rsakey "$1"
  openssl req -new -config ctl.cnf -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$RANDOM$RANDOM" \
    -days $days -sha256 -extfile ctl.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
  der "$1"
  rm -f "$1.csr"
}

root maker-a "/CN=Norvs Test Maker Root A"
root maker-b "/CN=Norvs Test Maker Root B"
root other-root "/CN=Norvs Test Other Root"
issue ctl-signer "/CN=Norvs Test Trust List Signer" maker-a signer_ext
issue rogue-signer "/CN=Norvs Test Trust List Signer" other-root signer_ext
issue tls-inter "/CN=Norvs Test TLS Intermediate" maker-b ca_ext

issue server "/CN=update.norvs.test/O=Norvs Test/C=DE" tls-inter server_ext
issue server-client "/CN=update.norvs.test" tls-inter client_ext
issue server-untrusted "/CN=update.norvs.test" other-root server_ext
issue server-subject "/CN=update.norvs.test/O=Someone Else/C=DE" tls-inter server_ext

# server's subject and extensions, valid only in 2001.
touch ca.index
echo 3001 > ca.serial
rsakey server-expired
openssl req -new -config ctl.cnf -key server-expired.key -subj "/CN=update.norvs.test/O=Norvs Test/C=DE" \
  -out server-expired.csr
openssl ca -batch -config ctl.cnf -cert tls-inter.pem -keyfile tls-inter.key -extfile ctl.cnf \
  -extensions server_ext -startdate 20010101000000Z -enddate 20011231000000Z \
  -in server-expired.csr -out server-expired.pem 2>/dev/null
der server-expired

for name in server server-expired server-client server-subject; do
  openssl x509 -in "$name.pem" > "tls/$name.pem"
  cat tls-inter.pem >> "tls/$name.pem"
  cp "$name.key" "tls/$name.key"
done
openssl x509 -in server-untrusted.pem > tls/server-untrusted.pem
cat other-root.pem >> tls/server-untrusted.pem
cp server-untrusted.key tls/server-untrusted.key
openssl x509 -in server.pem > tls/server-alone.pem
cp server.key tls/server-alone.key

# A leaf whose common name holds a zero byte: made with a placeholder of the same length,
# then the placeholder byte set to 0 in the TBS and the TBS signed again (an RSA-2048
# signature keeps its length, so no length octet changes).
issue cn-name "/CN=update.norvs.test" tls-inter plain_ext
issue cn-wildcard "/CN=*.wild.norvs.test" tls-inter plain_ext
issue other-name "/CN=update.norvs.test" tls-inter other_name_ext
issue zero-cn "/CN=update.norvs.testX.evil.test" tls-inter plain_ext
/usr/bin/python3 - zero-cn.der tls-inter.key <<'PY'
import subprocess, sys
path, key = sys.argv[1], sys.argv[2]
d = bytearray(open(path, "rb").read())
def header(at):
    n = d[at + 1]
    return (2, n) if n < 0x80 else (2 + (n & 0x7F), int.from_bytes(d[at + 2:at + 2 + (n & 0x7F)], "big"))
h, _ = header(0)
tbs_at = h
th, tl = header(tbs_at)
tbs_end = tbs_at + th + tl
at = d.find(b"update.norvs.testX.evil.test", tbs_at, tbs_end)
assert at > 0
d[at + len("update.norvs.test")] = 0
signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=bytes(d[tbs_at:tbs_end]),
                           capture_output=True, check=True).stdout
assert len(signature) == 256 and d[-257] == 0
d[-256:] = signature
open(path, "wb").write(d)
PY
openssl x509 -inform DER -in zero-cn.der -out zero-cn.pem
openssl verify -CAfile maker-b.pem -untrusted tls-inter.pem zero-cn.pem > /dev/null

thumb() { openssl x509 -in "$1.pem" -noout -fingerprint "-$2" | cut -d= -f2 | tr -d : | tr A-F a-f; }
: > thumbprints.txt
for name in maker-a maker-b other-root ctl-signer rogue-signer tls-inter server server-expired \
  server-client server-untrusted server-subject cn-name cn-wildcard zero-cn; do
  echo "$name=$(thumb "$name" sha1)" >> thumbprints.txt
done

# list <case>: the CertificateTrustList of list-<case>.cnf by asn1parse -genconf.
list() {
  openssl asn1parse -genconf "list-$1.cnf" -out "list-$1.der" > /dev/null
}
signer_sha1=$(thumb ctl-signer sha1)
inter_sha1=$(thumb tls-inter sha1)
signer_sha256=$(thumb ctl-signer sha256)
inter_sha256=$(thumb tls-inter sha256)
common_sections() {
  cat <<CNF
[usage]
purpose = OID:1.3.6.1.5.5.7.3.1
[sha1]
oid = OID:1.3.14.3.2.26
parameters = NULL
[subjects]
one = SEQUENCE:subject1
two = SEQUENCE:subject2
[subject1]
id = FORMAT:HEX,OCTETSTRING:$signer_sha1
attributes = SET:empty
[subject2]
id = FORMAT:HEX,OCTETSTRING:$inter_sha1
[empty]
[extensions]
ext = SEQUENCE:extension
[extension]
oid = OID:1.3.6.1.4.1.311.10.11.11
value = FORMAT:HEX,OCTETSTRING:0500
CNF
}
{ cat <<CNF
asn1 = SEQUENCE:ctl
[ctl]
version = INTEGER:1
usage = SEQUENCE:usage
identifier = FORMAT:HEX,OCTETSTRING:0a0b0c
sequence = INTEGER:7
thisUpdate = UTCTIME:240101000000Z
nextUpdate = GENTIME:20240201000000Z
algorithm = SEQUENCE:sha1
subjects = SEQUENCE:subjects
extensions = EXPLICIT:0,SEQUENCE:extensions
CNF
  common_sections; } > list-full.cnf
{ cat <<CNF
asn1 = SEQUENCE:ctl
[ctl]
usage = SEQUENCE:usage
thisUpdate = GENTIME:20240101000000Z
algorithm = SEQUENCE:sha1
subjects = SEQUENCE:subjects
CNF
  common_sections; } > list-minimal.cnf
{ cat <<CNF
asn1 = SEQUENCE:ctl
[ctl]
usage = SEQUENCE:usage
thisUpdate = UTCTIME:240101000000Z
algorithm = SEQUENCE:sha1
CNF
  common_sections; } > list-no-subjects.cnf
sed -e "s/^id = FORMAT:HEX,OCTETSTRING:$inter_sha1/id = FORMAT:HEX,OCTETSTRING:${inter_sha1:2}/" \
  list-full.cnf > list-short-id.cnf
{ cat <<CNF
asn1 = SEQUENCE:ctl
[ctl]
usage = SEQUENCE:usage
thisUpdate = UTCTIME:240101000000Z
algorithm = SEQUENCE:sha1
subjects = SEQUENCE:subjects
extensions = EXPLICIT:0,SEQUENCE:extensions
after = INTEGER:1
CNF
  common_sections; } > list-ext-not-last.cnf
sed -e 's/^oid = OID:1.3.14.3.2.26/oid = OID:1.3.6.1.4.1.311.12.1.3/' list-minimal.cnf \
  > list-unknown-alg.cnf
sed -e 's/^oid = OID:1.3.14.3.2.26/oid = OID:2.16.840.1.101.3.4.2.1/' \
  -e "s/OCTETSTRING:$signer_sha1/OCTETSTRING:$signer_sha256/" \
  -e "s/OCTETSTRING:$inter_sha1/OCTETSTRING:$inter_sha256/" list-minimal.cnf > list-sha256.cnf
for name in full minimal no-subjects short-id ext-not-last unknown-alg sha256; do
  list "$name"
done

# sign <case> <list case> <signer> <carried certificate files...>
sign() {
  local name=$1 list=$2 signer=$3
  shift 3
  cat "$@" > "$name.carried.pem"
  openssl cms -sign -binary -nodetach -outform DER -in "list-$list.der" -signer "$signer.pem" \
    -inkey "$signer.key" -certfile "$name.carried.pem" -md sha256 \
    -econtent_type 1.3.6.1.4.1.311.10.1 -out "$name.stl"
  rm -f "$name.carried.pem"
}
sign trust full ctl-signer tls-inter.pem
sign trust-sha256 sha256 ctl-signer tls-inter.pem
sign extra-cert full ctl-signer tls-inter.pem maker-b.pem
sign short-id short-id ctl-signer tls-inter.pem
sign ext-not-last ext-not-last ctl-signer tls-inter.pem
sign rogue full rogue-signer tls-inter.pem
# openssl itself accepts the trust list's signature and chain.
openssl cms -verify -inform DER -in trust.stl -CAfile maker-a.pem -purpose any -out /dev/null \
  2>/dev/null

# bare: the eContent's OCTET STRING tag (after the content type OID and [0]) made SEQUENCE.
cp trust.stl bare.stl
/usr/bin/python3 - bare.stl <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
oid = bytes.fromhex("06092b0601040182370a01")
i = d.find(oid)
assert i > 0
i += len(oid)
assert d[i] == 0xA0
n = d[i + 1]
i += 2 if n < 0x80 else 2 + (n & 0x7F)
assert d[i] == 0x04
d[i] = 0x30
open(sys.argv[1], "wb").write(d)
PY
rm -f ./*.csr ca.index* ca.serial* 3001.pem
