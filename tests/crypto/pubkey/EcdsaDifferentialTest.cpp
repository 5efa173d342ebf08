// ECDSA verification beside OpenSSL's on seeded random cases: keys, nonces and digests drawn
// from a fixed seed, signed with OpenSSL's own curve arithmetic, then verified as they are and
// with one bit flipped in the digest, r, s or the public point; both verifiers must agree on
// every case. Digests stay within the lengths where both read the same integer (this
// verifier cuts to L bytes, OpenSSL to the order's bit length; they differ only on P-521
// above 64 bytes).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/Ecdsa.h"

namespace {

template <typename T, void (*Free)(T*)>
struct DifferentialFree {
    void operator()(T* p) const { Free(p); }
};
using DifferentialBn = std::unique_ptr<BIGNUM, DifferentialFree<BIGNUM, BN_free>>;
using DifferentialBnCtx = std::unique_ptr<BN_CTX, DifferentialFree<BN_CTX, BN_CTX_free>>;
using DifferentialGroup = std::unique_ptr<EC_GROUP, DifferentialFree<EC_GROUP, EC_GROUP_free>>;
using DifferentialPoint = std::unique_ptr<EC_POINT, DifferentialFree<EC_POINT, EC_POINT_free>>;
using DifferentialSig = std::unique_ptr<ECDSA_SIG, DifferentialFree<ECDSA_SIG, ECDSA_SIG_free>>;
using DifferentialPkey = std::unique_ptr<EVP_PKEY, DifferentialFree<EVP_PKEY, EVP_PKEY_free>>;
using DifferentialPkeyCtx =
    std::unique_ptr<EVP_PKEY_CTX, DifferentialFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DifferentialParamBld =
    std::unique_ptr<OSSL_PARAM_BLD, DifferentialFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using DifferentialParams =
    std::unique_ptr<OSSL_PARAM, DifferentialFree<OSSL_PARAM, OSSL_PARAM_free>>;

using Bytes = std::vector<unsigned char>;

struct DifferentialCurve {
    const char* name;
    int nid;
    int32_t curveId;
    size_t length;  // L
    std::vector<size_t> digestLengths;
    int cases;  // fewer on the larger curves, whose signing and checked builds cost more
};

// One signed case: the uncompressed point, the digest and the DER signature.
struct DifferentialCase {
    Bytes point;
    Bytes digest;
    Bytes signature;
};

Bytes randomBytes(std::mt19937_64& random, size_t count) {
    Bytes out(count);
    for (unsigned char& byte : out) {
        byte = static_cast<unsigned char>(random());
    }
    return out;
}

// A scalar in [1, n) from the seeded generator.
DifferentialBn randomScalar(std::mt19937_64& random, const BIGNUM* n, size_t length) {
    for (;;) {
        const Bytes bytes = randomBytes(random, length);
        DifferentialBn value(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
        if (value && !BN_is_zero(value.get()) && BN_cmp(value.get(), n) < 0) {
            return value;
        }
    }
}

// r = x(k·G) mod n, s = k^-1·(e + r·d) mod n, with e the digest's first L bytes.
class DifferentialSigner {
public:
    explicit DifferentialSigner(const DifferentialCurve& curve)
        : curve_(curve), group_(EC_GROUP_new_by_curve_name(curve.nid)), context_(BN_CTX_new()) {}

    bool ready() const { return group_ && context_; }

    bool sign(std::mt19937_64& random, DifferentialCase& out) {
        const BIGNUM* n = EC_GROUP_get0_order(group_.get());
        DifferentialBn d = randomScalar(random, n, curve_.length);
        DifferentialPoint q(EC_POINT_new(group_.get()));
        out.point.assign(2 * curve_.length + 1, 0);
        if (!q ||
            EC_POINT_mul(group_.get(), q.get(), d.get(), nullptr, nullptr, context_.get()) != 1 ||
            EC_POINT_point2oct(group_.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                               out.point.data(), out.point.size(),
                               context_.get()) != out.point.size()) {
            return false;
        }
        const size_t digestLength = curve_.digestLengths[random() % curve_.digestLengths.size()];
        out.digest = randomBytes(random, digestLength);
        const size_t used = digestLength < curve_.length ? digestLength : curve_.length;
        DifferentialBn e(BN_bin2bn(out.digest.data(), static_cast<int>(used), nullptr));
        DifferentialBn r(BN_new());
        DifferentialBn s(BN_new());
        DifferentialBn x(BN_new());
        DifferentialPoint kg(EC_POINT_new(group_.get()));
        for (;;) {
            DifferentialBn k = randomScalar(random, n, curve_.length);
            if (EC_POINT_mul(group_.get(), kg.get(), k.get(), nullptr, nullptr, context_.get()) !=
                    1 ||
                EC_POINT_get_affine_coordinates(group_.get(), kg.get(), x.get(), nullptr,
                                                context_.get()) != 1 ||
                BN_nnmod(r.get(), x.get(), n, context_.get()) != 1) {
                return false;
            }
            // s = k^-1·(e + r·d)
            DifferentialBn t(BN_new());
            if (BN_mod_mul(t.get(), r.get(), d.get(), n, context_.get()) != 1 ||
                BN_mod_add(t.get(), t.get(), e.get(), n, context_.get()) != 1 ||
                BN_mod_inverse(k.get(), k.get(), n, context_.get()) == nullptr ||
                BN_mod_mul(s.get(), k.get(), t.get(), n, context_.get()) != 1) {
                return false;
            }
            if (!BN_is_zero(r.get()) && !BN_is_zero(s.get())) {
                break;
            }
        }
        DifferentialSig signature(ECDSA_SIG_new());
        if (!signature || ECDSA_SIG_set0(signature.get(), r.release(), s.release()) != 1) {
            return false;
        }
        unsigned char* der = nullptr;
        const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
        if (derLength <= 0) {
            return false;
        }
        out.signature.assign(der, der + derLength);
        OPENSSL_free(der);
        return true;
    }

private:
    const DifferentialCurve& curve_;
    DifferentialGroup group_;
    DifferentialBnCtx context_;
};

// OpenSSL's verdict; a point it refuses to load verifies nothing.
bool opensslVerifies(const DifferentialCurve& curve, const DifferentialCase& in) {
    DifferentialParamBld builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, in.point.data(),
                                         in.point.size()) != 1) {
        return false;
    }
    DifferentialParams params(OSSL_PARAM_BLD_to_param(builder.get()));
    DifferentialPkeyCtx fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
        EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return false;
    }
    DifferentialPkey key(raw);
    DifferentialPkeyCtx verify(EVP_PKEY_CTX_new(key.get(), nullptr));
    return verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
           EVP_PKEY_verify(verify.get(), in.signature.data(), in.signature.size(), in.digest.data(),
                           in.digest.size()) == 1;
}

// Ours; a point that does not import verifies nothing.
bool oursVerifies(const DifferentialCurve& curve, const DifferentialCase& in) {
    CountedPtr<ECCDSA> key = RefCountObj<ECCDSA>::create(curve.curveId);
    ByteArray point;
    ByteArray digest;
    ByteArray signature;
    if (!key || !point.assignBytes(static_cast<int64_t>(in.point.size()), in.point.data()) ||
        !digest.assignBytes(static_cast<int64_t>(in.digest.size()), in.digest.data()) ||
        !signature.assignBytes(static_cast<int64_t>(in.signature.size()), in.signature.data()) ||
        !key->ImportPublicKey(point)) {
        return false;
    }
    return key->VerifyDer(digest, signature) == kEcdsaValid;
}

// The byte range of r's or s's content inside the DER signature (short lengths only, as
// i2d_ECDSA_SIG writes for these curves up to P-384, long form for P-521's SEQUENCE).
void integerContent(const Bytes& der, int which, size_t& first, size_t& count) {
    size_t at = 1;
    at += (der[at] & 0x80) != 0 ? 1 + (der[at] & 0x7F) : 1;
    for (int i = 0;; ++i) {
        const size_t length = der[at + 1];
        if (i == which) {
            first = at + 2;
            count = length;
            return;
        }
        at += 2 + length;
    }
}

// One bit flipped in the digest's used bytes (the first L), r, s, or a coordinate of the point.
DifferentialCase flipped(std::mt19937_64& random, const DifferentialCase& in, size_t length) {
    DifferentialCase out = in;
    const auto flip = [&random](Bytes& bytes, size_t first, size_t count) {
        const size_t bit = random() % (8 * count);
        bytes[first + bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    };
    switch (random() % 4) {
        case 0:
            flip(out.digest, 0, out.digest.size() < length ? out.digest.size() : length);
            break;
        case 1:
        case 2: {
            size_t first = 0;
            size_t count = 0;
            integerContent(out.signature, static_cast<int>(random() % 2), first, count);
            flip(out.signature, first, count);
            break;
        }
        default:
            flip(out.point, 1, out.point.size() - 1);
            break;
    }
    return out;
}

const DifferentialCurve kDifferentialCurves[] = {
    {"P-256", NID_X9_62_prime256v1, kCurveP256, 32, {20, 28, 32, 48, 64}, 1000},
    {"P-384", NID_secp384r1, kCurveP384, 48, {20, 32, 48, 64}, 400},
    {"P-521", NID_secp521r1, kCurveP521, 66, {20, 32, 48, 64}, 300},
};

class EcdsaDifferential : public ::testing::TestWithParam<DifferentialCurve> {};

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaDifferential, ::testing::ValuesIn(kDifferentialCurves),
                         [](const ::testing::TestParamInfo<DifferentialCurve>& info) {
                             std::string name = info.param.name;
                             name.erase(name.find('-'), 1);
                             return name;
                         });

TEST_P(EcdsaDifferential, AgreesWithOpensslOnValidAndFlippedSignatures) {
    const DifferentialCurve& curve = GetParam();
    std::mt19937_64 random(0x5eed0000u + static_cast<uint64_t>(curve.curveId));
    DifferentialSigner signer(curve);
    ASSERT_TRUE(signer.ready());
    int flippedValid = 0;
    for (int i = 0; i < curve.cases; ++i) {
        DifferentialCase valid;
        ASSERT_TRUE(signer.sign(random, valid)) << i;
        ASSERT_TRUE(opensslVerifies(curve, valid)) << i;
        EXPECT_TRUE(oursVerifies(curve, valid)) << "case " << i;
        const DifferentialCase bad = flipped(random, valid, curve.length);
        const bool reference = opensslVerifies(curve, bad);
        EXPECT_EQ(oursVerifies(curve, bad), reference) << "flipped case " << i;
        flippedValid += reference ? 1 : 0;
    }
    // A flip that still verifies would mean the cases test nothing.
    EXPECT_EQ(flippedValid, 0);
}

}  // namespace
