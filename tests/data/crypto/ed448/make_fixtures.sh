#!/usr/bin/env bash
# Makes the fixtures of the Ed448 and Ed25519 verifier tests with the openssl command.
#
#   make_fixtures.sh <folder>
#
# key<n>.pem, key<n>.pub  Ed448 keys by `openssl genpkey -algorithm ed448`, and the raw
#                         57-byte public key (the tail of its SubjectPublicKeyInfo)
# message-<n>.bin         messages of 1, 3, 57, 114, 300 and 2000 random bytes
# key<n>-message-<m>.sig  `openssl pkeyutl -sign -rawin` of each message under each key
# cases.txt               "<key>.pub message-<m>.bin <signature>" per line
# digested.txt            a message; digest-sha512.bin its SHA-512 (`openssl dgst -binary`)
# digest-ed448.sig        the digest signed as a message by key1
# ed25519.pem, .pub       an Ed25519 key and its raw 32-byte public key
# digest-ed25519.sig      the digest signed as a message by it
set -euo pipefail

out=$1
mkdir -p "$out"
cd "$out"

rawkey() {
  openssl pkey -in "$1.pem" -pubout -outform DER | tail -c "$2" > "$1.pub"
}

: > cases.txt
for n in 1 2 3; do
  openssl genpkey -algorithm ed448 -out "key$n.pem"
  rawkey "key$n" 57
done
for size in 1 3 57 114 300 2000; do
  openssl rand -out "message-$size.bin" "$size"
  for n in 1 2 3; do
    openssl pkeyutl -sign -rawin -inkey "key$n.pem" -in "message-$size.bin" \
      -out "key$n-message-$size.sig"
    echo "key$n.pub message-$size.bin key$n-message-$size.sig" >> cases.txt
  done
done

printf 'A certificate body signed through a finished hash object.\n' > digested.txt
openssl dgst -sha512 -binary -out digest-sha512.bin digested.txt
openssl pkeyutl -sign -rawin -inkey key1.pem -in digest-sha512.bin -out digest-ed448.sig
openssl genpkey -algorithm ed25519 -out ed25519.pem
rawkey ed25519 32
openssl pkeyutl -sign -rawin -inkey ed25519.pem -in digest-sha512.bin -out digest-ed25519.sig
