#!/usr/bin/env python3
"""Prints an `openssl asn1parse -genconf` description of an RSAPrivateKey of the given size,
for key sizes below what `openssl genpkey` makes (it refuses fewer than 512 bits).

    small_rsa_key.py <modulus bits> <seed>

The primes come from a seeded generator and a Miller-Rabin test: a throwaway test key.
"""
import random
import sys

bits, seed = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
e = 65537


def probably_prime(n):
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(40):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime(size):
    while True:
        # The top two bits set, so that the product has exactly 2 × size bits.
        candidate = rng.getrandbits(size) | (3 << (size - 2)) | 1
        if (candidate - 1) % e != 0 and probably_prime(candidate):
            return candidate


p, q = prime(bits // 2), prime(bits - bits // 2)
n = p * q
d = pow(e, -1, (p - 1) * (q - 1))
print(f"""asn1=SEQUENCE:key
[key]
version=INTEGER:0
n=INTEGER:{n:#x}
e=INTEGER:{e:#x}
d=INTEGER:{d:#x}
p=INTEGER:{p:#x}
q=INTEGER:{q:#x}
dp=INTEGER:{d % (p - 1):#x}
dq=INTEGER:{d % (q - 1):#x}
qi=INTEGER:{pow(q, -1, p):#x}""")
