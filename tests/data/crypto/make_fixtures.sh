#!/usr/bin/env bash
# Makes the fixtures of the multi-precision and RSA tests: the python table of big-number
# cases, RSA keys, digests and signatures made by the openssl command.
#
#   make_fixtures.sh <folder>
#
# mpint-table.txt      make_mpint_table.py's cases
# message.txt          the signed message; digest-<hash>.bin its digest by `openssl dgst -binary`
# <key>.pem            rsa384 (small_rsa_key.py, below what genpkey makes); rsa1024, rsa2048,
#                      rsa2048-e3 (e = 3), rsa2048-e65 (e = 2^64 + 1, 65 bits), rsa4096 and
#                      rsa16384 copied from this folder (committed keys made by genpkey, see
#                      README.md)
# <key>.pub.der        the public key as SubjectPublicKeyInfo DER
# sig/<case>.sig       one signature per case of cases.txt
# cases.txt            "<case> <key> <hash> <hash id> <scheme> <salt> <expected>" per line:
#                      scheme pkcs1 (`openssl dgst -sign`), nonull (a DigestInfo without the NULL
#                      parameter, built with `openssl asn1parse -genconf`), bare (the digest
#                      alone), both signed raw by `openssl pkeyutl -sign` with PKCS#1 padding, or
#                      pss (`openssl dgst` with the PSS padding and salt length); expected 1 or 0
# rsa2048-e1-block.bin the encoded block of sig/rsa2048-pkcs1-sha256.sig (`pkeyutl
#                      -verifyrecover` without padding): the signature a key with e = 1 accepts
# ed448/               the Edwards verifiers' keys and signatures (ed448/make_fixtures.sh)
# x509/                certificates of every key kind with openssl's view of them, and the
#                      system roots' serials and dates (x509/make_fixtures.sh)
# chain/               certificate chains with openssl verify's verdicts, and signed data
#                      (chain/make_fixtures.sh)
# ctl/                 certificate trust lists, their roots and TLS peers (ctl/make_fixtures.sh)
# pkits/verify.txt     openssl verify's verdicts on the NIST PKITS paths (pkits/make_verdicts.sh)
# ec-<curve>.pem       EC keys by `openssl ecparam -genkey` for P-256, P-384 and P-521, with
#                      ec-<curve>.pub.der (SubjectPublicKeyInfo, uncompressed point) and
#                      ec-<curve>.params.der (the curve's parameters, `-param_enc explicit`)
# sig/ec-<curve>-<hash>.sig  `openssl dgst -<hash> -sign` of message.txt: SHA-256, SHA-384
#                      and SHA-512 on every curve, SHA-1 on P-384
# names/<case>.der     self-signed certificates (DER) whose subjects the name tests render;
#                      <case>.subject `openssl x509 -subject` in the form that agrees with ours
#                      (RDNs in order, ", ", quotes around special values); names/cases.txt
#                      lists the cases
set -euo pipefail
# `openssl x509` loads the system's whole trust bundle at every start, 25 of its 33 ms here,
# and none of our calls looks at it: every verification names its own -CAfile. The scripts
# below inherit this.
export SSL_CERT_FILE=/dev/null

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out/sig"
cd "$out"

/usr/bin/python3 "$here/make_mpint_table.py" mpint-table.txt

/usr/bin/python3 "$here/small_rsa_key.py" 384 384 > rsa384.cnf
openssl asn1parse -genconf rsa384.cnf -out rsa384.der -noout
openssl pkey -inform DER -in rsa384.der -out rsa384.pem
for key in rsa1024 rsa2048 rsa2048-e3 rsa2048-e65 rsa4096 rsa16384; do
  cp "$here/$key.pem" .
done
for key in rsa384 rsa1024 rsa2048 rsa2048-e3 rsa2048-e65 rsa4096 rsa16384; do
  openssl pkey -in "$key.pem" -pubout -outform DER -out "$key.pub.der"
done

printf 'The quick brown fox signs a test message.\n' > message.txt
declare -A hash_id=([md5]=2 [sha1]=3 [sha224]=4 [sha256]=5 [sha384]=6 [sha512]=7
                    [sha512-256]=8 [sha3-256]=10)
declare -A digest_oid=([sha1]=1.3.14.3.2.26 [sha256]=2.16.840.1.101.3.4.2.1
                       [sha512-256]=2.16.840.1.101.3.4.2.6)
for hash in "${!hash_id[@]}"; do
  openssl dgst "-$hash" -binary -out "digest-$hash.bin" message.txt
done

: > cases.txt
# sign <key> <scheme> <hash> <salt> <expected>
sign() {
  local key=$1 scheme=$2 hash=$3 salt=$4 expected=$5
  local name="$key-$scheme-$hash"
  [ "$scheme" = pss ] && name="$name-$salt"
  case $scheme in
    pkcs1)
      openssl dgst "-$hash" -sign "$key.pem" -out "sig/$name.sig" message.txt ;;
    pss)
      openssl dgst "-$hash" -sign "$key.pem" -sigopt rsa_padding_mode:pss \
        -sigopt "rsa_pss_saltlen:$salt" -out "sig/$name.sig" message.txt ;;
    nonull)
      printf 'asn1=SEQUENCE:info\n[info]\nalgorithm=SEQUENCE:algorithm\ndigest=FORMAT:HEX,OCTETSTRING:%s\n[algorithm]\noid=OID:%s\n' \
        "$(od -An -v -tx1 "digest-$hash.bin" | tr -d " \n")" "${digest_oid[$hash]}" > "sig/$name.cnf"
      openssl asn1parse -genconf "sig/$name.cnf" -out "sig/$name.der" -noout
      openssl pkeyutl -sign -inkey "$key.pem" -pkeyopt rsa_padding_mode:pkcs1 \
        -in "sig/$name.der" -out "sig/$name.sig" ;;
    bare)
      openssl pkeyutl -sign -inkey "$key.pem" -pkeyopt rsa_padding_mode:pkcs1 \
        -in "digest-$hash.bin" -out "sig/$name.sig" ;;
  esac
  echo "$name $key $hash ${hash_id[$hash]} $scheme $salt $expected" >> cases.txt
}

for key in rsa1024 rsa2048 rsa2048-e3 rsa4096; do
  for hash in md5 sha1 sha224 sha256 sha384 sha512 sha3-256; do
    sign $key pkcs1 $hash 0 1
  done
  # SHA-512/256 is accepted only as a bare digest.
  sign $key pkcs1 sha512-256 0 0
  sign $key nonull sha512-256 0 0
  sign $key bare sha512-256 0 1
  sign $key nonull sha1 0 1
  sign $key nonull sha256 0 1
  sign $key bare sha256 0 1
  for salt in 0 20 32; do
    sign $key pss sha256 $salt 1
  done
  sign $key pss sha1 20 1
  sign $key pss sha384 32 1
  sign $key pss sha512 32 1
  # PSS over SHA-224 and SHA-3 is refused.
  sign $key pss sha224 20 0
  sign $key pss sha3-256 32 0
done
# 384 bits hold a DigestInfo of MD5 or SHA-1, and a bare SHA-256 digest.
sign rsa384 pkcs1 md5 0 1
sign rsa384 pkcs1 sha1 0 1
sign rsa384 bare sha256 0 1
sign rsa384 pss sha1 0 1
sign rsa384 pss sha1 20 1
for key in rsa2048-e65 rsa16384; do
  sign $key pkcs1 sha256 0 1
  sign $key pss sha256 32 1
done

openssl pkeyutl -verifyrecover -inkey rsa2048.pem -pkeyopt rsa_padding_mode:none \
  -in sig/rsa2048-pkcs1-sha256.sig -out rsa2048-e1-block.bin

# Ed448 and Ed25519 keys and signatures of the Edwards verifier tests (ed448/make_fixtures.sh).
bash "$here/ed448/make_fixtures.sh" ed448
# Certificates of the X.509 certificate and extension tests.
bash "$here/x509/make_fixtures.sh" x509
# Chains and signed data of the chain-building and PKCS#7 tests.
bash "$here/chain/make_fixtures.sh" chain
# Trust lists and TLS peers of the trust-list and peer verification tests.
bash "$here/ctl/make_fixtures.sh" ctl
# openssl's verdicts on the PKITS paths of the chain tests.
bash "$here/pkits/make_verdicts.sh" pkits
declare -A ec_curve=([P-256]=prime256v1 [P-384]=secp384r1 [P-521]=secp521r1)
for curve in P-256 P-384 P-521; do
  openssl ecparam -name "${ec_curve[$curve]}" -genkey -noout -out "ec-$curve.pem"
  openssl ec -in "ec-$curve.pem" -pubout -outform DER -out "ec-$curve.pub.der" 2>/dev/null
  openssl ecparam -name "${ec_curve[$curve]}" -param_enc explicit -outform DER \
    -out "ec-$curve.params.der"
  for hash in sha256 sha384 sha512; do
    openssl dgst "-$hash" -sign "ec-$curve.pem" -out "sig/ec-$curve-$hash.sig" message.txt
  done
done
openssl dgst -sha1 -sign ec-P-384.pem -out sig/ec-P-384-sha1.sig message.txt

# name <case> <subject> [string mask]: a certificate for the subject and openssl's text of it.
mkdir -p names
: > names/cases.txt
name() {
  local config=names/$1.cnf
  printf '[req]\ndistinguished_name=dn\nstring_mask=%s\n[dn]\n' "${3:-utf8only}" > "$config"
  openssl req -x509 -new -key ec-P-256.pem -config "$config" -utf8 -subj "$2" -days 1 \
    -outform DER -out "names/$1.der"
  openssl x509 -inform DER -in "names/$1.der" -noout -subject \
    -nameopt sep_comma_plus_space,utf8,esc_2253,use_quote > "names/$1.subject"
  echo "$1" >> names/cases.txt
}
name order "/C=AA/O=Norvs, Test/CN=host one"
name specials '/CN=a\+b/OU= lead/L=trail /O=semi;colon/OU=<angle>'
name components "/DC=com/DC=example/UID=u1/CN=Grüße, ünï"
name bmp "/CN=Grüße/O=Ünï Org" MASK:0x800
name printable "/C=AA/CN=plain text/OU=Unit 7" nombstr
