#!/usr/bin/env python3
"""Writes the multi-precision integer test table, computed with python's own integers.

    make_mpint_table.py <output file>

One case per line: an operation, its operands, "->" and the expected results. A number is
"<limb count>:<big-endian hex>" (an empty number is "0:"); "fail" means the operation must
fail. The operands are random (from a fixed seed) and edge values: carries out of the top
limb, limb-count mismatches, long divisions whose quotient estimate needs the add-back step
(checked with a model of Knuth's Algorithm D on 64-bit digits below), modular exponentiation
on both of its paths, inverses, shifts and truncation.

  add X Y -> Z carry        sub X Y -> Z borrow      (X Y -> -1 when the counts differ)
  mul X Y -> Z              sqr X -> Z               mullow X Y -> Z
  divmod X D qcount -> Q R  modmul X Y M -> Z        cmp X Y -> c
  modexp B E M -> Z path    (path 1: Montgomery multiplication, 0: division)
  montmul A B M -> Z        (A·B·R^-1 mod M, R = 2^(64n))
  modinv A M -> Z           shr X k outcount -> Z    trunc X k outcount -> Z
  negate X -> Z
"""
import math
import random
import sys

B = 1 << 64
H = 1 << 63
rng = random.Random(0x5EED_2024)
lines = []


def num(value, count):
    assert 0 <= value < 1 << (64 * count) or count == 0
    return f"{count}:{value:x}" if count > 0 else "0:"


def rand(count, bits=None):
    """A random value of `count` limbs; a skewed mix of full, short and patterned values."""
    if count == 0:
        return 0
    kind = rng.randrange(8)
    top = 64 * count
    if kind == 0:
        return (1 << top) - 1  # all ones: carries everywhere
    if kind == 1:
        return rng.getrandbits(rng.randrange(1, top + 1))  # leading zero limbs
    if kind == 2:
        return (1 << rng.randrange(top))  # one bit
    return rng.getrandbits(top) if bits is None else rng.getrandbits(bits)


def emit(*fields):
    lines.append(" ".join(str(f) for f in fields))


def add_cases():
    for _ in range(60):
        n = rng.choice([1, 2, 3, 4, 5, 8, 17])
        x, y = rand(n), rand(n)
        emit("add", num(x, n), num(y, n), "->", num((x + y) % (1 << 64 * n), n), (x + y) >> 64 * n)
        emit("sub", num(x, n), num(y, n), "->", num((x - y) % (1 << 64 * n), n), 1 if x < y else 0)
    # The carry that runs through every limb and out of the top one.
    for n in (1, 4):
        full = (1 << 64 * n) - 1
        emit("add", num(full, n), num(1, n), "->", num(0, n), 1)
        emit("sub", num(0, n), num(1, n), "->", num(full, n), 1)
    emit("add", num(5, 2), num(5, 3), "->", -1)
    emit("sub", num(5, 3), num(5, 2), "->", -1)


def mul_cases():
    for _ in range(60):
        n, m = rng.choice([1, 2, 3, 4, 7, 16]), rng.choice([1, 2, 3, 5, 16])
        x, y = rand(n), rand(m)
        emit("mul", num(x, n), num(y, m), "->", num(x * y, n + m))
    for n in (1, 2, 3, 4, 5, 9, 32):
        for _ in range(4):
            x = rand(n)
            emit("sqr", num(x, n), "->", num(x * x, 2 * n))
        full = (1 << 64 * n) - 1
        emit("sqr", num(full, n), "->", num(full * full, 2 * n))
    for _ in range(20):
        n = rng.choice([1, 2, 3, 6])
        x, y = rand(n), rand(n)
        emit("mullow", num(x, n), num(y, n), "->", num(x * y % (1 << 64 * n), n))
    emit("mullow", num(3, 2), num(3, 3), "->", "fail")


def knuth_add_backs(u, v):
    """How often Algorithm D on 64-bit digits adds back while dividing u by v (v > 1 limb)."""
    n = (v.bit_length() + 63) // 64
    m = (u.bit_length() + 63) // 64
    if n < 2 or u < v:
        return 0
    s = 64 - (v.bit_length() - 64 * (n - 1))
    vn = [(v << s) >> (64 * i) & (B - 1) for i in range(n)]
    un = [(u << s) >> (64 * i) & (B - 1) for i in range(m + 1)]
    add_backs = 0
    for j in range(m - n, -1, -1):
        numerator = un[j + n] * B + un[j + n - 1]
        q_hat, r_hat = divmod(numerator, vn[n - 1])
        while q_hat >= B or q_hat * vn[n - 2] > B * r_hat + un[j + n - 2]:
            q_hat -= 1
            r_hat += vn[n - 1]
            if r_hat >= B:
                break
        part = sum(un[j + i] << (64 * i) for i in range(n + 1)) - q_hat * (v << s)
        if part < 0:
            add_backs += 1
            part += v << s
        for i in range(n + 1):
            un[j + i] = part >> (64 * i) & (B - 1)
    return add_backs


def limbs_value(digits):
    return sum(d << (64 * i) for i, d in enumerate(digits))


def divmod_case(x, xn, d, dn, qn):
    if d == 0 or (qn is not None and x // d >= 1 << (64 * qn)):
        emit("divmod", num(x, xn), num(d, dn), qn, "->", "fail")
    else:
        emit("divmod", num(x, xn), num(d, dn), qn, "->", num(x // d, qn), num(x % d, dn))


def division_cases():
    for _ in range(80):
        dn = rng.choice([1, 2, 3, 4, 8, 16])
        xn = dn + rng.choice([0, 1, 2, 5, dn])
        d = rand(dn) or 1
        x = rand(xn)
        divmod_case(x, xn, d, dn, xn)
    # The two crafted divisions whose quotient estimate is one too large after the
    # second-digit test, with random low limbs, kept only where the model adds back.
    patterns = [([0, 0, H, H - 1], [1, 0, H]), ([3, 0, H, 0], [1, 0, H >> 2])]
    found = 0
    for u_digits, v_digits in patterns:
        for low_limbs in range(4):
            for _ in range(12):
                low = [rng.getrandbits(64) for _ in range(low_limbs)]
                u = limbs_value(low + u_digits)
                v = limbs_value([0] * low_limbs + v_digits) + rng.getrandbits(16)
                if knuth_add_backs(u, v) == 0:
                    continue
                found += 1
                xn, dn = len(low) + 4, low_limbs + 3
                divmod_case(u, xn, v, dn, xn)
    assert found >= 20, f"only {found} add-back divisions"
    # Numerator below the divisor, division by zero, a quotient too wide for its limbs, and
    # no quotient limbs at all for a quotient of zero.
    divmod_case(5, 2, 7, 2, 2)
    divmod_case(5, 2, 0, 2, 2)
    divmod_case((1 << 128) - 1, 2, 3, 1, 1)
    divmod_case(1 << 64, 2, 1 << 64, 2, 0)
    divmod_case(7, 1, 9, 1, 0)
    for _ in range(30):
        n = rng.choice([1, 2, 3, 4, 8])
        m = rand(n) or 3
        x, y = rand(n), rand(n)
        emit("modmul", num(x, n), num(y, n), num(m, n), "->", num(x * y % m, n))
    emit("modmul", num(2, 2), num(3, 2), num(5, 3), "->", "fail")
    emit("modmul", num(2, 2), num(3, 2), num(0, 2), "->", "fail")


def uses_montgomery(e, m):
    if m % 2 == 0 or e == 0:
        return 0
    top = (e.bit_length() - 1) // 64
    return 1 if top >= 2 or e % B >= 258 else 0


def modexp_case(b, e, m, n):
    if m == 0:
        emit("modexp", num(b, n), num(e, n), num(m, n), "->", "fail")
        return
    emit("modexp", num(b, n), num(e, n), num(m, n), "->", num(pow(b, e, m), n),
         uses_montgomery(e, m))


def exponent_cases():
    small_exponents = [0, 1, 2, 3, 17, 257, 258, 65537, B + 1, B * B + 1, B * B, (B - 1) * B + 1]
    for n in (1, 2, 3, 4, 8, 16):
        for e in small_exponents:
            if e >= 1 << (64 * n):
                continue
            for odd in (True, False):
                m = rand(n) | (1 << (64 * n - rng.randrange(1, 3)))
                m = m | 1 if odd else m & ~1
                b = rand(n)
                modexp_case(b, e, m, n)
        # Full exponents on the Montgomery path; on the division path only while short.
        for _ in range(3):
            m = rand(n) | 1 | (1 << (64 * n - 1))
            modexp_case(rand(n), rng.getrandbits(64 * n), m, n)
        if n <= 4:
            m = (rand(n) | (1 << (64 * n - 1))) & ~1
            modexp_case(rand(n), rng.getrandbits(64 * n), m, n)
    # A base not below the modulus is reduced; a modulus with zero top limbs.
    modexp_case((1 << 256) - 1, 65537, (1 << 190) + 15, 4)
    modexp_case(12345, 65537, (1 << 100) + 1, 4)
    # Modulus 1 (every result 0, also for exponent 0) and modulus 0 (refused).
    for e in (0, 3, 65537):
        modexp_case(5, e, 1, 2)
    modexp_case(5, 3, 0, 2)
    # A 32-limb (2048-bit) modulus with the RSA exponents.
    m = rng.getrandbits(2048) | 1 | (1 << 2047)
    for e in (3, 65537):
        modexp_case(rng.getrandbits(2048), e, m, 32)
    emit("modexp", num(2, 2), num(3, 3), num(7, 2), "->", "fail")
    emit("modexp", num(2, 2), num(3, 2), num(7, 1), "->", "fail")


def montgomery_cases():
    for n in (1, 2, 3, 3, 3, 4, 5, 8, 16):
        m = rand(n) | 1
        if m == 1:
            m = 3
        r = 1 << (64 * n)
        r_inverse = pow(r, -1, m)
        for _ in range(4):
            a, b = rng.randrange(m), rng.randrange(m)
            emit("montmul", num(a, n), num(b, n), num(m, n), "->", num(a * b * r_inverse % m, n))
        a = rng.randrange(m)
        emit("montmul", num(a, n), num(a, n), num(m, n), "->", num(a * a * r_inverse % m, n))
    # Moduli of a multiple of eight limbs, which are reduced eight rows at a time: carries
    # through every limb (all ones, the largest operands), a modulus whose top limbs are zero,
    # and one with only its top and bottom bits set.
    for n in (8, 16, 24):
        r = 1 << (64 * n)
        for m in (r - 1, (r >> 1) + 1, 3, rand(n) | 1):
            if m == 1:
                continue
            r_inverse = pow(r, -1, m)
            for a, b in ((m - 1, m - 1), (m - 1, 1), (rng.randrange(m), rng.randrange(m))):
                emit("montmul", num(a, n), num(b, n), num(m, n), "->",
                     num(a * b * r_inverse % m, n))


def inverse_cases():
    emit("modinv", num(3, 1), num(7, 1), "->", num(5, 1))
    for _ in range(40):
        n = rng.choice([1, 2, 3, 4, 8])
        m = rand(n) | 1
        if m < 3:
            m = 3
        a = rng.randrange(1, m)
        while math.gcd(a, m) != 1:
            a = rng.randrange(1, m)
        emit("modinv", num(a, n), num(m, n), "->", num(pow(a, -1, m), n))
    # Moduli that use the top bit of their top limb, a number above the modulus, modulus 1.
    for n in (1, 2, 4):
        m = (1 << (64 * n)) - 59 if n == 1 else (1 << (64 * n)) - 1
        a = rng.randrange(2, m)
        while math.gcd(a, m) != 1:
            a += 1
        emit("modinv", num(a, n), num(m, n), "->", num(pow(a, -1, m), n))
    emit("modinv", num(10, 1), num(7, 1), "->", num(pow(10, -1, 7), 1))
    emit("modinv", num(1, 1), num(1, 1), "->", num(0, 1))
    emit("modinv", num(3, 1), num(7, 2), "->", "fail")
    emit("modinv", num(3, 1), num(0, 1), "->", "fail")


def shift_cases():
    for _ in range(40):
        n = rng.choice([1, 2, 3, 5])
        x = rand(n)
        k = rng.choice([0, 1, 63, 64, 65, 127, 128, rng.randrange(64 * n + 70)])
        out = rng.choice([0, n, max(1, n - 1), n + 2])
        value = x >> k
        out_count = out if out > 0 else n
        if value >= 1 << (64 * out_count):
            emit("shr", num(x, n), k, out, "->", "fail")
        else:
            emit("shr", num(x, n), k, out, "->", num(value, out_count))
    for _ in range(20):
        n = rng.choice([1, 2, 4])
        x = rand(n)
        k = rng.randrange(64 * n + 1)
        needed = (k + 63) // 64
        out = rng.choice([n, needed, needed + 1])
        if out < needed:
            emit("trunc", num(x, n), k, out, "->", "fail")
        elif out == 0:
            emit("trunc", num(x, n), k, out, "->", "0:")
        else:
            emit("trunc", num(x, n), k, out, "->", num(x % (1 << k), out))
    emit("trunc", num(5, 1), 65, 2, "->", "fail")


def compare_cases():
    for _ in range(30):
        n, m = rng.choice([1, 2, 3]), rng.choice([1, 2, 3])
        x, y = rand(n), rand(m)
        if rng.randrange(4) == 0:
            y = x if x < 1 << (64 * m) else y
        emit("cmp", num(x, n), num(y, m), "->", (x > y) - (x < y))
    emit("cmp", "0:", num(0, 1), "->", -1)
    emit("cmp", num(0, 1), "0:", "->", -1)
    for n in (1, 3):
        for x in (0, 1, rand(n)):
            emit("negate", num(x, n), "->", num(-x % (1 << (64 * n)), n))


add_cases()
mul_cases()
division_cases()
exponent_cases()
montgomery_cases()
inverse_cases()
shift_cases()
compare_cases()
with open(sys.argv[1], "w") as out:
    out.write("\n".join(lines) + "\n")
