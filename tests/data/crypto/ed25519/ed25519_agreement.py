#!/usr/bin/env python3
"""Ed25519 keys and signatures made by python3-cryptography, the outside reference for the
signing of crypto/Ed25519.h. Reads lines "SEED MESSAGE" (hexadecimal, "-" for the empty
message) and prints "PUBLIC SIGNATURE" for each."""

import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

for line in sys.stdin:
    if not line.strip():
        continue
    seed, message = line.split()
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    data = b"" if message == "-" else bytes.fromhex(message)
    print(public.hex(), key.sign(data).hex())
