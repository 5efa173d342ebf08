#!/usr/bin/python3
"""Writes hash_vectors.txt: expected checksums and digests of deterministic inputs, computed
by python3's hashlib, zlib and binascii and, for MD2 (which hashlib no longer offers), by
pycryptodome (Debian package python3-pycryptodome; the module is named Cryptodome there).

Each line: <algorithm> <input length> <output length> <hex value>. The input of length n is
the byte stream of `pattern(n)` below; the test builds the same stream. Run from anywhere:
    /usr/bin/python3 tests/data/hash/make_hash_vectors.py
"""
import binascii
import hashlib
import os
import zlib

from Cryptodome.Hash import MD2


def pattern(n):
    """A linear congruential stream seeded by the length, so no two inputs share a prefix
    and no block repeats (a repeating pattern could hide a block hashed twice)."""
    x = ((n + 1) * 2654435761) & 0xFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


# Around every block size (16, 64, 128) and SHA-3 rate (72, 104, 136, 144, 168), where the
# padding moves into a second block, plus a few larger sizes and 1 MiB.
LENGTHS = [0, 1, 3, 15, 16, 17, 55, 56, 57, 63, 64, 65, 71, 72, 73, 103, 104, 105, 111, 112,
           113, 127, 128, 129, 135, 136, 137, 143, 144, 145, 167, 168, 169, 200, 255, 256,
           1000, 16387, 1 << 20]


def fixed(name):
    return lambda data: hashlib.new(name, data).digest()


ALGORITHMS = {
    "crc16": lambda d: binascii.crc_hqx(d, 0).to_bytes(2, "big"),
    "crc32": lambda d: zlib.crc32(d).to_bytes(4, "big"),
    "crc32_split": lambda d: (zlib.crc32(d[: len(d) // 2]).to_bytes(4, "big")
                              + zlib.crc32(d[len(d) // 2:]).to_bytes(4, "big")),
    "md2": lambda d: MD2.new(d).digest(),
    "md5": fixed("md5"),
    "sha1": fixed("sha1"),
    "sha224": fixed("sha224"),
    "sha256": fixed("sha256"),
    "sha384": fixed("sha384"),
    "sha512": fixed("sha512"),
    "sha512_256": fixed("sha512_256"),
    "sha3_224": fixed("sha3_224"),
    "sha3_256": fixed("sha3_256"),
    "sha3_384": fixed("sha3_384"),
    "sha3_512": fixed("sha3_512"),
}

# SHAKE output lengths: short, one byte past a rate, and several permutations' worth.
SHAKE_OUTPUTS = {"shake128": (hashlib.shake_128, [32, 169, 1000]),
                 "shake256": (hashlib.shake_256, [64, 137, 1000])}


def main():
    lines = []
    for n in LENGTHS:
        data = pattern(n)
        for name, fn in ALGORITHMS.items():
            value = fn(data)
            lines.append(f"{name} {n} {len(value)} {value.hex()}")
        for name, (fn, sizes) in SHAKE_OUTPUTS.items():
            # Long outputs only for a few inputs; the squeeze does not depend on the input.
            for size in sizes if n in (0, 137, 1000) else sizes[:1]:
                lines.append(f"{name} {n} {size} {fn(data).hexdigest(size)}")
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hash_vectors.txt")
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
