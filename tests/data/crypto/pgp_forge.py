#!/usr/bin/env python3
"""Builds OpenPGP signed streams that gpg does not make, from RFC 4880 and not from the reader
under test. Every packet gets a new-format header.

    pgp_forge.py v3 <rsa key.pem> <payload> <stream out> <key packet out>
        A one-pass signed message whose signature is version 3 (RFC 4880 5.2.2): one-pass
        packet, literal data holding the payload, and a version-3 RSA signature over SHA-256,
        signed raw (`openssl pkeyutl -sign`, PKCS#1 v1.5 over the DigestInfo). The key's
        version-4 public-key packet (creation time 1500000000) goes to <key packet out>.

    pgp_forge.py certifier <secret key export> <payload> <stream out>
        A one-pass signed message (one-pass packet, literal data holding the payload, a
        version-4 binary-document signature over SHA-256) signed by a key that may only
        certify, which gpg signs no data with: the numbers come from the key's unprotected
        secret-key packet as `gpg --export-secret-keys` writes it (RFC 4880 5.5.3), and the
        signature is computed here (PKCS#1 v1.5 over the DigestInfo, 5.2.2 and 5.2.4).

    pgp_forge.py replay <signer export> <signer certificate packet> <stream out>
        The signer's own self-certification (type 0x13, public in every certificate) replayed
        as the signature of a payload: the certificate, a one-pass packet naming the signer,
        literal data holding exactly what the self-certification hashed (0x99, the key's
        length and body, 0xB4, the user ID's length and bytes), and the self-certification.
"""
import hashlib
import re
import subprocess
import sys
import tempfile

from pgp_signer_packet import new_format_packet as packet

SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def packets(data):
    """(tag, body) of each packet, old or new header format, without partial lengths."""
    at = 0
    while at < len(data):
        first = data[at]
        if first & 0x40:
            tag = first & 0x3F
            b = data[at + 1]
            if b < 192:
                length, at = b, at + 2
            elif b < 224:
                length, at = ((b - 192) << 8) + data[at + 2] + 192, at + 3
            else:
                length, at = int.from_bytes(data[at + 2:at + 6], "big"), at + 6
        else:
            tag = (first >> 2) & 0x0F
            size = {0: 1, 1: 2, 2: 4}[first & 3]
            length = int.from_bytes(data[at + 1:at + 1 + size], "big")
            at += 1 + size
        yield tag, data[at:at + length]
        at += length


def mpi(value):
    return value.bit_length().to_bytes(2, "big") + value.to_bytes((value.bit_length() + 7) // 8, "big")


def key_id(key_body):
    return hashlib.sha1(b"\x99" + len(key_body).to_bytes(2, "big") + key_body).digest()[12:]


def one_pass(sig_type, hash_algo, key_algo, keyid):
    return packet(4, bytes([3, sig_type, hash_algo, key_algo]) + keyid + b"\x01")


def literal(payload, name=b"payload.bin"):
    return packet(11, b"b" + bytes([len(name)]) + name + (1600000000).to_bytes(4, "big") + payload)


def rsa_numbers(pem):
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-text"], check=True,
                          capture_output=True, text=True).stdout
    modulus = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"], check=True,
                             capture_output=True, text=True).stdout
    n = int(modulus.strip().split("=", 1)[1], 16)
    e = int(re.search(r"publicExponent: (\d+)", text).group(1))
    return n, e


def make_v3(pem, payload_path, stream_out, key_out):
    n, e = rsa_numbers(pem)
    key_body = bytes([4]) + (1500000000).to_bytes(4, "big") + b"\x01" + mpi(n) + mpi(e)
    keyid = key_id(key_body)
    with open(payload_path, "rb") as f:
        payload = f.read()
    hashed = b"\x00" + (1600000001).to_bytes(4, "big")
    digest = hashlib.sha256(payload + hashed).digest()
    with tempfile.NamedTemporaryFile() as info, tempfile.NamedTemporaryFile() as sig:
        info.write(SHA256_DIGEST_INFO + digest)
        info.flush()
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", pem, "-pkeyopt",
                        "rsa_padding_mode:pkcs1", "-in", info.name, "-out", sig.name], check=True)
        s = int.from_bytes(sig.read(), "big")
    signature = bytes([3, 5]) + hashed + keyid + bytes([1, 8]) + digest[:2] + mpi(s)
    with open(stream_out, "wb") as f:
        f.write(one_pass(0x00, 8, 1, keyid) + literal(payload) + packet(2, signature))
    with open(key_out, "wb") as f:
        f.write(packet(6, key_body))


def read_mpis(data, at, count):
    """`count` MPIs from data[at:]: their values and the offset after them."""
    values = []
    for _ in range(count):
        bits = int.from_bytes(data[at:at + 2], "big")
        size = (bits + 7) // 8
        values.append(int.from_bytes(data[at + 2:at + 2 + size], "big"))
        at += 2 + size
    return values, at


def make_certifier_signed(secret_path, payload_path, stream_out):
    with open(secret_path, "rb") as f:
        body = next(body for tag, body in packets(f.read()) if tag == 5)
    if body[0] != 4 or body[5] != 1:
        raise SystemExit("not a version-4 RSA secret key: " + secret_path)
    (n, e), at = read_mpis(body, 6, 2)
    if body[at] != 0:
        raise SystemExit("the secret key is protected: " + secret_path)
    (d,), _ = read_mpis(body, at + 1, 1)
    keyid = key_id(body[:at])
    with open(payload_path, "rb") as f:
        payload = f.read()
    # Made a second after the key: a signature older than its key does not check.
    created = int.from_bytes(body[1:5], "big") + 1
    hashed = b"\x05\x02" + created.to_bytes(4, "big") + b"\x09\x10" + keyid
    head = bytes([4, 0x00, 1, 8]) + len(hashed).to_bytes(2, "big") + hashed
    digest = hashlib.sha256(payload + head + b"\x04\xff" + len(head).to_bytes(4, "big")).digest()
    size = (n.bit_length() + 7) // 8
    info = SHA256_DIGEST_INFO + digest
    encoded = b"\x00\x01" + b"\xff" * (size - len(info) - 3) + b"\x00" + info
    s = pow(int.from_bytes(encoded, "big"), d, n)
    assert pow(s, e, n) == int.from_bytes(encoded, "big")
    signature = head + b"\x00\x00" + digest[:2] + mpi(s)
    with open(stream_out, "wb") as f:
        f.write(one_pass(0x00, 8, 1, keyid) + literal(payload) + packet(2, signature))


def make_replay(export_path, certificate_path, stream_out):
    with open(export_path, "rb") as f:
        found = list(packets(f.read()))
    key_body = next(body for tag, body in found if tag == 6)
    user_id = next(body for tag, body in found if tag == 13)
    keyid = key_id(key_body)
    self_sig = None
    for tag, body in found:
        # Version 4, type 0x13; gpg puts the issuer in the unhashed area.
        if tag == 2 and body[0] == 4 and body[1] == 0x13 and keyid in body:
            self_sig = body
            break
    if self_sig is None:
        raise SystemExit("no self-certification in " + export_path)
    hashed = (b"\x99" + len(key_body).to_bytes(2, "big") + key_body + b"\xb4" +
              len(user_id).to_bytes(4, "big") + user_id)
    with open(certificate_path, "rb") as f:
        certificate = f.read()
    with open(stream_out, "wb") as f:
        f.write(certificate + one_pass(0x00, self_sig[3], self_sig[2], keyid) + literal(hashed) +
                packet(2, self_sig))


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "v3":
        make_v3(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "certifier":
        make_certifier_signed(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "replay":
        make_replay(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
