#!/usr/bin/env python3
"""The arithmetic of edwards25519 on Python's integers, written from RFC 8032 (sections 5.1
and 5.1.3 to 5.1.5), as the oracle of the tests of crypto/pubkey/Edwards25519.h.

Reads one request a line from standard input and prints one answer a line. Numbers and
encodings are lower-case hexadecimal of little-endian bytes; field inputs are 32 bytes whose
bit 255 is dropped (not reduced), as the code under test expands them.

    mul A B      A * B mod p                      sqn A N    A^(2^N) mod p
    inv A        A^(p - 2) mod p                  pow250 A   A^((2^250 - 1) / 31) mod p
    contract A   A mod p
    reduce X     X mod L (X of any length up to 64 bytes; absent for none)
    decode E     the encoding of -P for the point P that E encodes, or "none"; y is the low
                 255 bits of E, not required below p, and x = 0 with the sign bit set is x = 0
    dsm E A B    the encoding of [A](-P) + [B]G, P as for decode, G the base point
"""

import sys

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_MINUS_1 = pow(2, (P - 1) // 4, P)


def field(text):
    return int.from_bytes(bytes.fromhex(text), "little") & (2**255 - 1)


def out(value, length=32):
    return value.to_bytes(length, "little").hex()


def recover_x(y, sign):
    """x with the given low bit, or None; x = 0 is returned whatever the sign."""
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = pow(u * pow(v, P - 2, P), (P + 3) // 8, P)
    if (v * x * x - u) % P != 0:
        x = x * SQRT_MINUS_1 % P
    if (v * x * x - u) % P != 0:
        return None
    if x != 0 and x & 1 != sign:
        x = P - x
    return x


# Extended coordinates (X, Y, Z, T), x = X/Z, y = Y/Z, xy = T/Z; the formulas of RFC 8032,
# section 5.1.4, for a = -1.
def add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % P
    b = (p[1] + p[0]) * (q[1] + q[0]) % P
    c = 2 * D * p[3] * q[3] % P
    d = 2 * p[2] * q[2] % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


NEUTRAL = (0, 1, 1, 0)


def multiply(scalar, point):
    result = NEUTRAL
    while scalar > 0:
        if scalar & 1:
            result = add(result, point)
        point = add(point, point)
        scalar >>= 1
    return result


def encode(point):
    z = pow(point[2], P - 2, P)
    x, y = point[0] * z % P, point[1] * z % P
    return out(y | ((x & 1) << 255))


def decode_negated(text):
    raw = int.from_bytes(bytes.fromhex(text), "little")
    y = (raw & (2**255 - 1)) % P
    x = recover_x(y, raw >> 255)
    if x is None:
        return None
    x = (P - x) % P
    return (x, y, 1, x * y % P)


BASE_Y = 4 * pow(5, P - 2, P) % P
BASE_X = recover_x(BASE_Y, 0)
BASE = (BASE_X, BASE_Y, 1, BASE_X * BASE_Y % P)


def answer(words):
    op, args = words[0], words[1:]
    if op == "mul":
        return out(field(args[0]) * field(args[1]) % P)
    if op == "sqn":
        return out(pow(field(args[0]), 2 ** int(args[1]), P))
    if op == "inv":
        return out(pow(field(args[0]), P - 2, P))
    if op == "pow250":
        return out(pow(field(args[0]), (2**250 - 1) // 31, P))
    if op == "contract":
        return out(field(args[0]) % P)
    if op == "reduce":
        return out(int.from_bytes(bytes.fromhex(args[0] if args else ""), "little") % L)
    if op == "decode":
        point = decode_negated(args[0])
        return "none" if point is None else encode(point)
    if op == "dsm":
        point = decode_negated(args[0])
        a = int.from_bytes(bytes.fromhex(args[1]), "little")
        b = int.from_bytes(bytes.fromhex(args[2]), "little")
        return encode(add(multiply(a, point), multiply(b, BASE)))
    raise ValueError("unknown request " + op)


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()))
