#!/usr/bin/env bash
# Makes the certificate chains and PKCS#7 signed data of the chain-building and signed-data
# tests with the openssl command, and records what `openssl verify` says about the chains.
#
#   make_fixtures.sh <folder>
#
# root, inter, leaf    root -> intermediate -> leaf (serverAuth); leaf carries a caIssuers
#                      address of inter.der on 127.0.0.1
# leaf-client          a leaf of inter with clientAuth only; leaf-noeku one without the extension
# selfsigned           a self-signed certificate nobody trusts
# inter-expired        inter's subject and key, expired (`openssl ca -startdate -enddate`)
# inter-nobc, leaf-nobc  an intermediate without basic constraints and its leaf
# root-nobc, leaf-rootnobc  a self-signed root without basic constraints and its leaf
# inter-v1, leaf-v1    a version 1 intermediate and its leaf
# deep-1..13, leaf-deep  13 intermediates in a row under root, and their leaf
# wide-1..51           51 intermediates with inter's subject and key (51 parents of leaf)
# mid-1..10, fan-1..11, leaf-fan  10 x 11 paths from leaf-fan to root (110 candidates); mid and
#                      fan on RSA-2048 keys, whose 131 checks fit a build's bound on them
# decoy-2048-1..40, decoy-16384-1..16, decoy-huge  root's key identifier on numbers that are
#                      no one's key (see below)
# verify.txt           "<leaf>=<openssl verify exit code>" with root trusted, the leaf's
#                      intermediates untrusted, -x509_strict
# cms-*.der, smime-*.der, spc.der, ctl.der, catalog.der  signed data (see below)
# cms-decoys.der       signed by leaf-fan, carrying fan-1..5, mid-1..4 and decoy-16384-1..16
# leaf.sha1, leaf-fan.sha1  their SHA-1 fingerprints (`x509 -fingerprint`), lower-case hex
# inter-decoys-*.der, mid-decoys-16384.der, signer-copies-*.der  bundles of certificates on
#                      made-up keys carrying inter's or mid's key identifier, or naming signer
#                      (see below); inter-by-mid  inter's subject and key issued by mid
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
cd "$out"
days=3650

cat > chain.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[nobc_ext]
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[root_nobc_ext]
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:http://127.0.0.1/inter.der
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[plain_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[v1_leaf_ext]
basicConstraints = CA:FALSE
[ts_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = critical, timeStamping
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
[tsa]
default_tsa = tsa_section
[tsa_section]
serial = tsa.serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
# The RSA keys are committed (keys/, see ../README.md); the EC ones made here.
rsakey() { cp "$here/keys/$1.key" "$1.key"; }
# selfsigned <name> <subject> <section>
selfsigned() {
  openssl req -x509 -new -config chain.cnf -extensions "$3" -key "$1.key" -subj "$2" -days $days \
    -sha256 -out "$1.pem"
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
# issue <name> <key name> <subject> <CA name> <section or empty> [serial]
issue() {
  local extensions=()
  [ -n "$5" ] && extensions=(-extfile chain.cnf -extensions "$5")
  openssl req -new -config chain.cnf -key "$2.key" -subj "$3" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -set_serial "${6:-0x$RANDOM$RANDOM}" \
    -days $days -sha256 "${extensions[@]}" -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
  rm -f "$1.csr"
}

rsakey root && selfsigned root "/CN=Norvs Chain Root" ca_ext
key inter && issue inter inter "/CN=Norvs Chain Inter" root ca_ext 0x2001
for name in leaf leaf-client leaf-noeku leaf-nobc leaf-rootnobc leaf-v1 leaf-deep leaf-fan signer; do
  key "$name"
done
issue leaf leaf "/CN=leaf.norvs.test" inter server_ext
issue leaf-client leaf-client "/CN=client.norvs.test" inter client_ext
issue leaf-noeku leaf-noeku "/CN=plain.norvs.test" inter plain_ext
key selfsigned && selfsigned selfsigned "/CN=Norvs Nobody" ca_ext

# inter's subject and key, valid only in 2001.
touch ca.index
echo 3001 > ca.serial
openssl req -new -config chain.cnf -key inter.key -subj "/CN=Norvs Chain Inter" -out expired.csr
openssl ca -batch -config chain.cnf -cert root.pem -keyfile root.key -extfile chain.cnf \
  -extensions ca_ext -startdate 20010101000000Z -enddate 20011231000000Z -in expired.csr \
  -out inter-expired.pem 2>/dev/null
openssl x509 -in inter-expired.pem -outform DER -out inter-expired.der

key inter-nobc && issue inter-nobc inter-nobc "/CN=Norvs No Constraints" root nobc_ext
issue leaf-nobc leaf-nobc "/CN=nobc.norvs.test" inter-nobc plain_ext
key root-nobc && selfsigned root-nobc "/CN=Norvs Root Without Constraints" root_nobc_ext
issue leaf-rootnobc leaf-rootnobc "/CN=rootnobc.norvs.test" root-nobc plain_ext
key inter-v1 && issue inter-v1 inter-v1 "/CN=Norvs Version One" root ""
issue leaf-v1 leaf-v1 "/CN=v1.norvs.test" inter-v1 v1_leaf_ext

previous=root
for i in $(seq 1 13); do
  key "deep-$i" && issue "deep-$i" "deep-$i" "/CN=Norvs Deep $i" "$previous" ca_ext
  previous=deep-$i
done
issue leaf-deep leaf-deep "/CN=deep.norvs.test" deep-13 plain_ext

for i in $(seq 1 51); do
  issue "wide-$i" inter "/CN=Norvs Chain Inter" root ca_ext "$((0x5000 + i))"
done
rsakey mid
for i in $(seq 1 10); do
  issue "mid-$i" mid "/CN=Norvs Fan Mid" root ca_ext "$((0x6000 + i))"
done
cp mid-1.pem mid.pem
rsakey fan
for i in $(seq 1 11); do
  issue "fan-$i" fan "/CN=Norvs Fan" mid ca_ext "$((0x7000 + i))"
done
cp fan-1.pem fan.pem
issue leaf-fan leaf-fan "/CN=fan.norvs.test" fan plain_ext

# openssl's verdict on each chain (0 is OK).
: > verify.txt
check() {
  local name=$1
  shift
  local untrusted=()
  [ $# -gt 0 ] && { cat "$@" > "$name.untrusted.pem"; untrusted=(-untrusted "$name.untrusted.pem"); }
  local code=0
  openssl verify -x509_strict -CAfile root.pem "${untrusted[@]}" "$name.pem" > /dev/null 2>&1 || code=$?
  echo "$name=$code" >> verify.txt
}
check leaf inter.pem
check leaf-noeku inter.pem
check selfsigned
check leaf-nobc inter-nobc.pem
check leaf-v1 inter-v1.pem
check leaf-fan fan-1.pem mid-1.pem

# Signed data, all by "signer" (a leaf of inter) unless named otherwise:
# cms-attr.der         `openssl cms -sign -binary -nodetach -outform DER` of content.txt, SHA-256
# cms-noattr.der       the same with -noattr; cms-detached.der without -nodetach
# cms-ctl.der          with -econtent_type 1.3.6.1.4.1.311.10.1
# cms-keyid.der        the signer named by key identifier (-keyid)
# smime-noattr.der     `openssl smime -sign -noattr`
# smime-attr.der       `openssl smime -sign` with its default signed attributes
# smime-nocerts.der    `openssl smime -sign -nocerts`: the signer's certificate left out
# signer-e65           signer's issuer and serial number on an RSA key whose public exponent
#                      is 2^65 + 1 (longer than the 64 bits the verifier accepts)
# cms-e65.der          signed by signer-e65 (`cms -sign -nodetach`)
# signer-ed25519       signer's issuer and serial number on an Ed25519 key, with
#                      signer-ed25519.seed, its raw 32-byte private key (openssl 3.0's cms
#                      refuses Ed25519 signers: the tests sign with it themselves)
# cms-tsa-type.der     content of the time-stamp token type (-econtent_type
#                      1.2.840.113549.1.9.16.1.4), signed by leaf-client (clientAuth only)
# spc.der              content of type 1.3.6.1.4.1.311.2.1.4 held as [0]{SEQUENCE} (see below)
# catalog.der          a signed catalog: [0]{CTL} with one SHA-1 and one SHA-256 member
# tsa-token.der        an `openssl ts -reply -token_out` token of tsa (timeStamping, critical)
issue signer signer "/CN=signer.norvs.test" inter plain_ext
printf 'Norvs signed content\n' > content.txt
sign() {
  local name=$1
  shift
  openssl cms -sign -binary -outform DER -in content.txt -signer signer.pem -inkey signer.key \
    -certfile inter.pem -md sha256 "$@" -out "$name.der"
}
sign cms-attr -nodetach
sign cms-noattr -nodetach -noattr
sign cms-detached
sign cms-ctl -nodetach -econtent_type 1.3.6.1.4.1.311.10.1
sign cms-keyid -nodetach -keyid
openssl smime -sign -noattr -binary -nodetach -outform DER -in content.txt -signer signer.pem \
  -inkey signer.key -certfile inter.pem -md sha256 -out smime-noattr.der
openssl smime -sign -binary -nodetach -outform DER -in content.txt -signer signer.pem \
  -inkey signer.key -certfile inter.pem -md sha256 -out smime-attr.der
openssl smime -sign -binary -nodetach -nocerts -outform DER -in content.txt -signer signer.pem \
  -inkey signer.key -md sha256 -out smime-nocerts.der
openssl cms -sign -binary -nodetach -outform DER -in content.txt -signer leaf-client.pem \
  -inkey leaf-client.key -certfile inter.pem -md sha256 \
  -econtent_type 1.2.840.113549.1.9.16.1.4 -out cms-tsa-type.der

# A certificate that names the signer (same issuer and serial number) on a key the verifier
# refuses: openssl makes and signs with it, the verifier must answer 58 for it.
rsakey signer-e65
signer_serial=$(openssl x509 -in signer.pem -noout -serial | cut -d= -f2)
issue signer-e65 signer-e65 "/CN=signer.norvs.test" inter plain_ext "0x$signer_serial"
openssl cms -sign -binary -outform DER -in content.txt -signer signer-e65.pem \
  -inkey signer-e65.key -certfile inter.pem -md sha256 -nodetach -out cms-e65.der
openssl genpkey -algorithm ED25519 -out signer-ed25519.key
issue signer-ed25519 signer-ed25519 "/CN=signer.norvs.test" inter plain_ext "0x$signer_serial"
openssl pkey -in signer-ed25519.key -outform DER | tail -c 32 > signer-ed25519.seed
# openssl itself accepts the signature, so a 58 comes from the exponent alone.
openssl cms -verify -inform DER -in cms-e65.der -CAfile root.pem -purpose any -out /dev/null \
  2>/dev/null

# Content other than data is signed over the inner element's contents (without its tag and
# length). openssl always wraps content in an OCTET STRING, so it signs those contents and
# the OCTET STRING's tag is then turned into SEQUENCE: the signed bytes stay the same.
# element <genconf file> <out>: the DER of an asn1parse -genconf description
element() { openssl asn1parse -genconf "$1" -out "$2" > /dev/null; }
contents() { /usr/bin/python3 -c '
import sys
d = open(sys.argv[1], "rb").read()
n = d[1]
start = 2 if n < 0x80 else 2 + (n & 0x7F)
sys.stdout.buffer.write(d[start:])' "$1"; }
retag() { /usr/bin/python3 -c '
import sys
d = bytearray(open(sys.argv[1], "rb").read())
oid = bytes.fromhex(sys.argv[2])
body = open(sys.argv[3], "rb").read()
at = d.find(oid)
assert at > 0
# eContentType OID, then [0] with its length, then the OCTET STRING of the contents.
i = at + len(oid)
assert d[i] == 0xA0
n = d[i + 1]
i += 2 if n < 0x80 else 2 + (n & 0x7F)
assert d[i] == 0x04
d[i] = 0x30
assert d.find(body, i) > 0
open(sys.argv[1], "wb").write(d)' "$@"; }

cat > spc.cnf <<'CNF'
asn1 = SEQUENCE:spc
[spc]
type = OID:1.3.6.1.4.1.311.2.1.15
digest = FORMAT:HEX,OCTETSTRING:00112233445566778899AABBCCDDEEFF
CNF
element spc.cnf spc-inner.der
contents spc-inner.der > spc-contents.bin
openssl cms -sign -binary -nodetach -outform DER -in spc-contents.bin -signer signer.pem \
  -inkey signer.key -certfile inter.pem -md sha256 -econtent_type 1.3.6.1.4.1.311.2.1.4 \
  -out spc.der
retag spc.der 060a2b060104018237020104 spc-contents.bin

# A catalog CTL: usage (catalog list), identifier, thisUpdate, subject algorithm (catalog list
# member, version 2) and two members whose identifiers are a SHA-1 and a SHA-256 digest.
sha1=$(openssl dgst -sha1 -r content.txt | cut -c1-40)
sha256=$(openssl dgst -sha256 -r content.txt | cut -c1-64)
echo "$sha1" > catalog.sha1
echo "$sha256" > catalog.sha256
cat > catalog.cnf <<CNF
asn1 = SEQUENCE:ctl
[ctl]
usage = SEQUENCE:usage
identifier = FORMAT:HEX,OCTETSTRING:0102
thisUpdate = UTCTIME:240101000000Z
algorithm = SEQUENCE:algorithm
members = SEQUENCE:members
[usage]
list = OID:1.3.6.1.4.1.311.12.1.1
[algorithm]
oid = OID:1.3.6.1.4.1.311.12.1.3
parameters = NULL
[members]
one = SEQUENCE:member1
two = SEQUENCE:member2
[member1]
id = FORMAT:HEX,OCTETSTRING:$sha1
attributes = SET:empty
[member2]
id = FORMAT:HEX,OCTETSTRING:$sha256
attributes = SET:empty
[empty]
CNF
element catalog.cnf ctl-inner.der
contents ctl-inner.der > ctl-contents.bin
openssl cms -sign -binary -nodetach -outform DER -in ctl-contents.bin -signer signer.pem \
  -inkey signer.key -certfile inter.pem -md sha256 -econtent_type 1.3.6.1.4.1.311.10.1 \
  -out catalog.der
retag catalog.der 06092b0601040182370a01 ctl-contents.bin

# A time-stamp token.
key tsa && issue tsa tsa "/CN=tsa.norvs.test" inter ts_ext
echo 01 > tsa.serial
openssl ts -query -data content.txt -sha256 -cert -out ts.req 2>/dev/null
openssl ts -reply -config chain.cnf -queryfile ts.req -signer tsa.pem -inkey tsa.key \
  -chain inter.pem -token_out -out tsa-token.der 2>/dev/null

# Certificates carrying root's subject key identifier on an RSA "key" that is a number made up
# here (an odd modulus from a seeded generator, so the same on every build), put in with
# `x509 -force_pubkey`: every certificate naming root's key identifier is checked against each,
# and every check fails after all its arithmetic.
# decoy-2048-1..40     2048-bit moduli, e = 65537
# decoy-16384-1..16    16384-bit moduli, e = 2^64 - 1 (the longest exponent signed data's signer
#                      check accepts)
# decoy-huge           a 16384-bit modulus with the 16383-bit exponent 2^16383 - 1, which a
#                      certificate's own verifier takes as it is
root_ski=$(openssl x509 -in root.pem -noout -ext subjectKeyIdentifier | tail -n 1 | tr -d ' :')
cat > decoy.cnf <<CNF
[decoy_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = $root_ski
CNF
key decoy-signer
{
  for i in $(seq 1 40); do echo "decoy-2048-$i 2048 10001"; done
  for i in $(seq 1 16); do echo "decoy-16384-$i 16384 FFFFFFFFFFFFFFFF"; done
  echo "decoy-huge 16384 7$(printf 'F%.0s' $(seq 1 4095))"
} > decoys.txt
/usr/bin/python3 "$here/made_up_keys.py" spki decoys.txt
serial=$((0x8000))
while read -r name _; do
  serial=$((serial + 1))
  openssl x509 -new -subj "/CN=Norvs Decoy $serial" -force_pubkey "$name.spki.der" \
    -key decoy-signer.key -set_serial "$serial" -days $days -extfile decoy.cnf \
    -extensions decoy_ext -outform DER -out "$name.der"
  rm -f "$name.spki.der" "$name.modulus"
done < decoys.txt
for name in $(seq -f 'decoy-16384-%g' 1 16); do
  openssl x509 -inform DER -in "$name.der" -out "$name.pem"
done
for name in leaf leaf-fan; do
  openssl x509 -in "$name.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\n' |
    tr 'A-F' 'a-f' > "$name.sha1"
done
cat fan-{1..5}.pem mid-{1..4}.pem decoy-16384-{1..16}.pem > decoys.certs.pem
openssl cms -sign -binary -nodetach -outform DER -in content.txt -signer leaf-fan.pem \
  -inkey leaf-fan.key -certfile decoys.certs.pem -md sha256 -out cms-decoys.der

# Bundles of certificates on made-up moduli: an openssl-made template each, and copies of it
# with other moduli of the same length (made_up_keys.py), DER back to back. Only the key
# differs between copies, so a copy's own signature does not verify; no test needs it to.
# inter-decoys-2048.der     440 carrying inter's subject key identifier, 2048 bits, e = 65537
# inter-decoys-16384.der    16 of them on 16384 bits, e = 2^64 - 1
# mid-decoys-16384.der      2 carrying mid's subject key identifier, 16384 bits, e = 2^64 - 1
# signer-copies-16384.der   256 with signer's issuer and serial number (issued by inter), 16384
#                           bits, e = 2^64 - 1
# signer-copies-2048.der    250 of them on 2048 bits, e = 65537
# inter-by-mid              inter's subject and key issued by mid: a second path from leaf
issue inter-by-mid inter "/CN=Norvs Chain Inter" mid ca_ext 0x2002
for ca in inter mid; do
  ski=$(openssl x509 -in "$ca.pem" -noout -ext subjectKeyIdentifier | tail -n 1 | tr -d ' :')
  printf '[decoy_ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = %s\n' \
    "$ski" > "$ca-decoy.cnf"
done
cat > bundles.txt <<'LIST'
inter-decoys-2048 2048 10001 440
inter-decoys-16384 16384 FFFFFFFFFFFFFFFF 16
mid-decoys-16384 16384 FFFFFFFFFFFFFFFF 2
signer-copies-16384 16384 FFFFFFFFFFFFFFFF 256
signer-copies-2048 2048 10001 250
LIST
/usr/bin/python3 "$here/made_up_keys.py" spki bundles.txt
for name in inter-decoys-2048 inter-decoys-16384 mid-decoys-16384; do
  openssl x509 -new -subj "/CN=Norvs Decoy $name" -force_pubkey "$name.spki.der" \
    -key decoy-signer.key -set_serial "0x$RANDOM$RANDOM" -days $days -extfile "${name%%-*}-decoy.cnf" \
    -extensions decoy_ext -outform DER -out "$name.template.der"
done
openssl req -new -config chain.cnf -key signer.key -subj "/CN=signer.norvs.test" -out copy.csr
for name in signer-copies-16384 signer-copies-2048; do
  openssl x509 -req -in copy.csr -CA inter.pem -CAkey inter.key -force_pubkey "$name.spki.der" \
    -set_serial "0x$signer_serial" -days $days -sha256 -extfile chain.cnf -extensions plain_ext \
    -outform DER -out "$name.template.der" 2>/dev/null
done
while read -r name _ _ count; do
  /usr/bin/python3 "$here/made_up_keys.py" copies "$name.template.der" "$name.modulus" $count \
    "$name.der"
  rm -f "$name.spki.der" "$name.modulus" "$name.template.der"
done < bundles.txt
rm -f copy.csr
