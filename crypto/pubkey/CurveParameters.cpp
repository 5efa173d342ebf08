/*
 * Holds the domain parameters of the three curves as hex text and turns them into `MpInt` numbers
 * on request. A lookup by id picks the row, one loader decodes a single parameter through a stack
 * buffer, and the two public functions build on these and stop at the first step that fails. The
 * destructors release whatever such loads left in a point or a curve, complete or not.
 */
#include "crypto/pubkey/CurveParameters.h"

#include <cstddef>
#include <cstring>

namespace {

// The published parameters as big-endian hex of L bytes each, in the order p, a, b, n, Gx, Gy.
struct NistCurveRow {
    int32_t id;
    int32_t byteLength;
    // Counted in 64-bit limbs: P-256 fills 256 / 64 = 4 and gets 5, while P-521 gets 9 x 64 = 576
    // bits.
    int32_t limbCount;
    const char* hex[6];
};

// These must keep step with the order of the strings in each row; with two swapped, loading would
// still succeed but give a different curve.
constexpr int kCurveRowP = 0;
constexpr int kCurveRowA = 1;
constexpr int kCurveRowB = 2;
constexpr int kCurveRowN = 3;
constexpr int kCurveRowGx = 4;
constexpr int kCurveRowGy = 5;
// The P-521 length: 65 bytes hold only 520 bits, one too few, so its numbers take 66.
constexpr size_t kLargestCurveBytes = 66;

// Short values keep their leading zeros, because the loader insists on exactly 2L digits: 64, 96
// or 132. In each row a equals p - 3, which is why the two strings differ only in the last digit.
constexpr NistCurveRow kNistCurveRows[] = {
    {kCurveP256,
     32,
     5,
     {
         "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
         "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
         "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
         "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
         "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
     }},
    {kCurveP384,
     48,
     7,
     {
         "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
         "ffffffff",
         "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
         "fffffffc",
         "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8ed"
         "d3ec2aef",
         "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196a"
         "ccc52973",
         "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e38"
         "72760ab7",
         "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c"
         "90ea0e5f",
     }},
    {kCurveP521,
     66,
     9,
     {
         "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "ffffffffffffffffffffffffffffffffffffffffffff",
         "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "fffffffffffffffffffffffffffffffffffffffffffc",
         "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652"
         "c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
         "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc"
         "0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
         "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1d"
         "c127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
         "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550"
         "b9013fad0761353c7086a272c24088be94769fd16650",
     }},
};

const NistCurveRow* nistCurveRow(int32_t curveId) {
    for (const NistCurveRow& row : kNistCurveRows) {
        if (row.id == curveId) {
            return &row;
        }
    }
    return nullptr;
}

// Expects 0-9 or lowercase a-f and does not test for anything else, so the table must keep to
// these: 'c' gives 'c' - 'a' + 10 = 12.
int curveHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c - 'a' + 10;
}

// One parameter of the row into a number of the curve's limb count.
bool loadCurveNumber(const NistCurveRow& row, int index, MpInt* out) {
    unsigned char bytes[kLargestCurveBytes];
    const char* hex = row.hex[index];
    const auto length = static_cast<size_t>(row.byteLength);
    // Both tests must precede the loop, which reads 2 x length digits and writes length bytes into
    // the fixed buffer.
    if (std::strlen(hex) != 2 * length || length > sizeof bytes) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        // The high digit comes first: "5a" gives 5 x 16 + 10 = 90, which is 0x5a.
        bytes[i] = static_cast<unsigned char>(curveHexDigit(hex[2 * i]) * 16 +
                                              curveHexDigit(hex[2 * i + 1]));
    }
    return mpSetLimbCount(out, static_cast<uint32_t>(row.limbCount)) &&
           mpLoadBigEndian(out, bytes, length);
}

// Serves the two values that are 1 on all three curves, the base point's z and the cofactor, at
// the width of the loaded numbers.
bool setSmallNumber(MpInt* out, uint32_t count, uint32_t value) {
    return mpSetLimbCount(out, count) && mpSetSmall(out, value);
}

}  // namespace

// Also runs for points that were never loaded, such as a key's Q before its import, so `mpFree`
// has to accept a default `MpInt`.
JacobianPoint::~JacobianPoint() {
    mpFree(&x);
    mpFree(&y);
    mpFree(&z);
}

// The base point is absent here because its own destructor runs after this body and frees its
// three numbers.
CurveParameters::~CurveParameters() {
    mpFree(&a);
    mpFree(&b);
    mpFree(&p);
    mpFree(&n);
    mpFree(&h);
}

bool LoadCurveParameters(int32_t curveId, CurveParameters* params) noexcept {
    const NistCurveRow* row = nistCurveRow(curveId);
    if (row == nullptr || params == nullptr) {
        return false;
    }
    // An unknown id leaves both fields at 0, which `ECCDSA::ImportPoint` reads as no curve. After
    // a load that fails later they are already set, so only the result tells whether the numbers
    // are usable.
    params->byteLength = row->byteLength;
    params->limbCount = row->limbCount;
    const auto count = static_cast<uint32_t>(row->limbCount);
    return loadCurveNumber(*row, kCurveRowA, &params->a) &&
           loadCurveNumber(*row, kCurveRowB, &params->b) &&
           loadCurveNumber(*row, kCurveRowP, &params->p) &&
           loadCurveNumber(*row, kCurveRowGx, &params->g.x) &&
           loadCurveNumber(*row, kCurveRowGy, &params->g.y) &&
           setSmallNumber(&params->g.z, count, 1) &&
           loadCurveNumber(*row, kCurveRowN, &params->n) && setSmallNumber(&params->h, count, 1);
}

bool LoadCurvePrime(int32_t curveId, MpInt* p) noexcept {
    const NistCurveRow* row = nistCurveRow(curveId);
    return row != nullptr && p != nullptr && loadCurveNumber(*row, kCurveRowP, p);
}
