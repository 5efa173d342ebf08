#!/usr/bin/python3
"""RSA "keys" that are numbers made up here, for certificates that must fail every check.

    made_up_keys.py spki <list>
        for each line "<name> <modulus bits> <exponent in hexadecimal> ..." of <list>, writes
        <name>.spki.der (a SubjectPublicKeyInfo for `openssl x509 -force_pubkey`) and
        <name>.modulus (the modulus in hexadecimal)
    made_up_keys.py copies <template.der> <modulus file> <count> <bundle>
        writes <bundle>: the template and <count> - 1 copies of it, DER back to back, each copy
        with another modulus of the template's length in place of the template's

A modulus is odd with its top bit set, from a generator seeded with the name (and the copy's
number), so every build makes the same numbers. A copy keeps every other byte, so its own
signature no longer verifies.
"""
import random
import sys


def der(tag, body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + body


def integer(value):
    return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def modulus(seed, bits):
    return random.Random(seed).getrandbits(bits) | (1 << (bits - 1)) | 1


def spki(listing):
    rsa_encryption = bytes.fromhex("06092a864886f70d0101010500")
    for line in open(listing):
        name, bits, exponent = line.split()[:3]
        n = modulus(name, int(bits))
        numbers = der(0x30, integer(n) + integer(int(exponent, 16)))
        with open(name + ".spki.der", "wb") as out:
            out.write(der(0x30, der(0x30, rsa_encryption) + der(0x03, b"\0" + numbers)))
        with open(name + ".modulus", "w") as out:
            out.write("%x\n" % n)


def copies(template, modulus_file, count, bundle):
    certificate = open(template, "rb").read()
    n = int(open(modulus_file).read(), 16)
    bits = n.bit_length()
    old = n.to_bytes((bits + 7) // 8, "big")
    at = certificate.find(old)
    assert at > 0 and certificate.find(old, at + 1) < 0
    with open(bundle, "wb") as out:
        out.write(certificate)
        for i in range(2, count + 1):
            new = modulus("%s-%d" % (template, i), bits).to_bytes(len(old), "big")
            out.write(certificate[:at] + new + certificate[at + len(old):])


if sys.argv[1] == "spki":
    spki(sys.argv[2])
else:
    copies(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
