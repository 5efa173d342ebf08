#pragma once
// Fixed-base scalar multiplication on edwards25519 for the secret scalars of key derivation and
// signing (crypto/Ed25519.h), in constant time over a table of multiples of the base point B.
//
// The scalar is recoded into 64 signed radix-16 digits; each digit picks its multiple of B by a
// masked scan over all eight entries of its group and negates it by masks, so neither a branch
// nor a memory address depends on a secret digit (a table index would leak the digit through
// the cache). The table is computed once, on first use, from public data; afterwards it is only
// read, by any number of threads.

#include <cstdint>

#include "crypto/pubkey/Edwards25519.h"

// The affine point (x, y) as y - x, y + x and w, each 32 bytes little-endian and fully reduced.
struct Ed25519BaseMultiple {
    std::uint8_t yMinusX[32];
    std::uint8_t yPlusX[32];
    std::uint8_t w[32];
};

// Entry j - 1 of group i is j * 256^i * B (i = 0 to 31, j = 1 to 8): 24,576 bytes. Group 0 keeps
// w = 2xy, so that its entries can also start a sum; groups 1 to 31 keep w = 2d xy, the form the
// mixed addition takes.
struct Ed25519BaseMultiplesTable {
    Ed25519BaseMultiple group[32][8];
};

// The table, computed on the first call (a thread-safe static) and constant afterwards.
const Ed25519BaseMultiplesTable& Ed25519BaseMultiples();

// point = scalar * B in extended coordinates, for a scalar below 2^255 (any reduced one), in
// constant time: the same instructions and memory accesses for every scalar.
void Ed25519ScalarMultiplyBase(Point25519& point, const Ed25519BaseMultiplesTable& table,
                               const Scalar25519& scalar);
