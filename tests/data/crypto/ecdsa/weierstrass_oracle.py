#!/usr/bin/env python3
"""Field and point arithmetic of a short Weierstrass curve y^2 = x^3 + ax + b over GF(p) on
Python's integers, in affine coordinates, as the oracle of the tests of
crypto/pubkey/ModularArithmetic.h and crypto/pubkey/WeierstrassCurve.h. Written from the
textbook group law (SEC 1, section 2.2.1); it knows no curve: the requests carry p, a and b.

Reads one request a line from standard input and prints one answer a line. Numbers are
lower-case hexadecimal without leading zeros ("0" for zero); a point is "x y", or "inf" for
the point at infinity.

    mul M X Y           X * Y mod M
    add M X Y           X + Y mod M
    sub M X Y           X - Y mod M
    smul P A K X Y      K * (X, Y) on the curve with p = P and a = A (K any size)
    oncurve P A B X Y   1 when Y^2 = X^3 + A X + B mod P, else 0
"""

import sys


def number(text):
    return int(text, 16)


def point_text(point):
    return "inf" if point is None else "%x %x" % point


def add_points(p, a, first, second):
    if first is None:
        return second
    if second is None:
        return first
    (x1, y1), (x2, y2) = first, second
    if x1 == x2 and (y1 + y2) % p == 0:
        return None
    if first == second:
        slope = (3 * x1 * x1 + a) * pow(2 * y1, -1, p) % p
    else:
        slope = (y2 - y1) * pow(x2 - x1, -1, p) % p
    x3 = (slope * slope - x1 - x2) % p
    return (x3, (slope * (x1 - x3) - y1) % p)


def multiply(p, a, k, point):
    result = None
    while k > 0:
        if k & 1:
            result = add_points(p, a, result, point)
        point = add_points(p, a, point, point)
        k >>= 1
    return result


def answer(words):
    op, args = words[0], [number(w) for w in words[1:]]
    if op == "mul":
        m, x, y = args
        return "%x" % (x * y % m)
    if op == "add":
        m, x, y = args
        return "%x" % ((x + y) % m)
    if op == "sub":
        m, x, y = args
        return "%x" % ((x - y) % m)
    if op == "smul":
        p, a, k, x, y = args
        return point_text(multiply(p, a, k, (x, y)))
    if op == "oncurve":
        p, a, b, x, y = args
        return "1" if (y * y - (x * x * x + a * x + b)) % p == 0 else "0"
    raise ValueError("unknown request " + op)


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()))
