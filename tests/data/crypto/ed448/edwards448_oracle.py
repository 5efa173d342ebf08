#!/usr/bin/env python3
"""The arithmetic of edwards448 on Python's integers, written from RFC 8032 (sections 5.2.1
to 5.2.4) and the 4-isogeny onto the internal curve -x^2 + y^2 = 1 + (d - 1) x^2 y^2,

    (x, y) -> (2xy / (y^2 - x^2), (x^2 + y^2) / (2 - x^2 - y^2)),

as the oracle of the tests of crypto/pubkey/Edwards448.h.

Reads one request a line from standard input and prints one answer a line. Numbers and
encodings are lower-case hexadecimal of little-endian bytes; field inputs are 56 bytes, taken
as they are (not reduced).

    mul A B        A * B mod p                   word A W     A * W mod p (W a signed decimal)
    reduce A       A mod p                       isqrt A      A^((p - 3) / 4) mod p, then 1 when
                                                              that squared times A is 1, else 0
    long X         X mod L (X of any length)     sub A B      (A - B) mod L
    mont A B       A * B / 2^448 mod L
    decode E       "x y" of the internal image of the point that E (57 bytes) encodes, or
                   "none"; RFC 8032's decoding, and x = 0 is refused whatever the sign
    dsm E A B      "x y" of the internal image of [A]B + [B']P, P as for decode, B the base
                   point, A and B' scalars
"""

import sys

P = 2**448 - 2**224 - 1
L = 2**446 - 13818066809895115352007386748515426880336692474882178609894547503885
D = -39081 % P


def number(text):
    return int.from_bytes(bytes.fromhex(text), "little")


def out(value, length=56):
    return value.to_bytes(length, "little").hex()


def inverse(x):
    return pow(x, P - 2, P)


def sqrt(a):
    root = pow(a, (P + 1) // 4, P)
    return root if root * root % P == a % P else None


def recover_x(y, sign):
    """RFC 8032, section 5.2.3, steps 2 and 3, except that x = 0 is refused."""
    if y >= P:
        return None
    x = sqrt((y * y - 1) * inverse(D * y * y - 1) % P)
    if x is None or x == 0:
        return None
    return x if x & 1 == sign else P - x


def decode(text):
    raw = number(text)
    if (raw >> 448) & 0x7F:
        return None
    y = raw & (2**448 - 1)
    x = recover_x(y, raw >> 455)
    return None if x is None else (x, y, 1)


# Projective (X : Y : Z), the formulas of RFC 8032, section 5.2.4 (also for doubling).
def add(p, q):
    a = p[2] * q[2] % P
    b = a * a % P
    c = p[0] * q[0] % P
    d = p[1] * q[1] % P
    e = D * c * d % P
    f, g = (b - e) % P, (b + e) % P
    h = (p[0] + p[1]) * (q[0] + q[1]) % P
    return (a * f * (h - c - d) % P, a * g * (d - c) % P, f * g % P)


def multiply(scalar, point):
    result = (0, 1, 1)
    while scalar > 0:
        if scalar & 1:
            result = add(result, point)
        point = add(point, point)
        scalar >>= 1
    return result


def internal(point):
    """The image on the internal curve, affine, as text."""
    z = inverse(point[2])
    x, y = point[0] * z % P, point[1] * z % P
    x2, y2 = x * x % P, y * y % P
    return "%s %s" % (out(2 * x * y * inverse(y2 - x2) % P),
                      out((x2 + y2) * inverse(2 - x2 - y2) % P))


def base_point():
    """B from curve448's base point u = 5: the 4-isogeny of RFC 7748 (section 4.2) carries it
    to [4]B or -[4]B, and a quarter of that modulo L with x even is B."""
    u = 5
    v = sqrt(u**3 + 156326 * u * u + u)
    for w in (v, P - v):
        x = 4 * w * (u * u - 1) * inverse(u**4 - 2 * u * u + 4 * w * w + 1) % P
        y = -(u**5 - 2 * u**3 - 4 * u * w * w + u) * inverse(
            u**5 - 2 * u * u * w * w - 2 * u**3 - 2 * w * w + u) % P
        point = multiply(pow(4, -1, L), (x, y, 1))
        z = inverse(point[2])
        if point[0] * z % P % 2 == 0:
            return (point[0] * z % P, point[1] * z % P, 1)
    raise ValueError("no base point")


BASE = base_point()


def answer(words):
    op, args = words[0], words[1:]
    if op == "mul":
        return out(number(args[0]) * number(args[1]) % P)
    if op == "word":
        return out(number(args[0]) * int(args[1]) % P)
    if op == "reduce":
        return out(number(args[0]) % P)
    if op == "isqrt":
        x = number(args[0]) % P
        root = pow(x, (P - 3) // 4, P)
        return "%s %d" % (out(root), 1 if root * root * x % P == 1 else 0)
    if op == "long":
        return out(number(args[0] if args else "") % L, 57)
    if op == "sub":
        return out((number(args[0]) - number(args[1])) % L, 57)
    if op == "mont":
        return out(number(args[0]) * number(args[1]) * pow(2**448, -1, L) % L, 57)
    if op == "decode":
        point = decode(args[0])
        return "none" if point is None else internal(point)
    if op == "dsm":
        point = decode(args[0])
        if point is None:
            return "none"
        return internal(add(multiply(number(args[1]), BASE), multiply(number(args[2]), point)))
    raise ValueError("unknown request " + op)


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()))
