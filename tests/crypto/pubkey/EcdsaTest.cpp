// ECDSA keys and verification: openssl's keys and signatures on the three curves, and one
// table of what each malformed key, signature or digest is answered with, the verifier's
// deliberate leniencies (tags, leading zeros, the digest cut) included.

#include "crypto/pubkey/Ecdsa.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EcdsaTestSupport.h"
#include "RsaTestSupport.h"
#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/MpIntTestSupport.h"

namespace {

using asn1_test::bytesOf;
using asn1_test::derElement;
using ecdsa_test::derInteger;
using mpint_test::cryptoFixture;

// Any name other than P-256 and P-384 yields the P-521 id, so a misspelled curve is not reported
// here.
int32_t ecdsaCurveId(const std::string& curve) {
    return curve == "P-256" ? kCurveP256 : curve == "P-384" ? kCurveP384 : kCurveP521;
}

// What one verification is made of; the table's cases change it.
struct EcdsaInputs {
    int32_t curveId = 0;
    // The form byte, then X and Y of L bytes each: X starts at offset 1 and Y at 1 + L, which the
    // table's edits rely on.
    std::string point;
    std::string digest;
    std::string r;  // unsigned big-endian, L bytes
    std::string s;
    std::string signature;  // DER; rebuilt from r and s unless a case sets it
    size_t length = 0;      // L
};

// openssl's key of the curve and its signature over the digest of message.txt.
EcdsaInputs opensslInputs(const std::string& curve, const std::string& hash) {
    // The key file is named by curve alone, so the signatures of one curve share one key whatever
    // their hash.
    EcdsaInputs in;
    in.curveId = ecdsaCurveId(curve);
    in.point = ecdsa_test::pointOfSpki(cryptoFixture("ec-" + curve + ".pub.der"));
    in.digest = cryptoFixture("digest-" + hash + ".bin");
    in.signature = cryptoFixture("sig/ec-" + curve + "-" + hash + ".sig");
    // The form byte is taken off and the rest halved: a 65-byte P-256 point gives 32, a 133-byte
    // P-521 point gives 66.
    in.length = (in.point.size() - 1) / 2;
    CountedPtr<ASN1> root = ASN1::decode(bytesOf(in.signature), true);
    // EXPECT only records the failure and carries on, so the test is repeated below before the
    // children are touched. If it fails, r and s stay empty.
    EXPECT_TRUE(root && root->childCount() == 2);
    if (root && root->childCount() == 2) {
        const std::string r = rsa_test::contentOf(root->child(0));
        const std::string s = rsa_test::contentOf(root->child(1));
        // A DER INTEGER has no fixed width: a 32-byte r with its top bit set is stored as 33 bytes
        // with a 00 in front, and a small one takes fewer than 32. Stripping the zeros and padding
        // again gives exactly L bytes in both cases, so cases can replace r and s by values of the
        // same width.
        in.r = ecdsa_test::leftPadded(rsa_test::withoutLeadingZeroBytes(r), in.length);
        in.s = ecdsa_test::leftPadded(rsa_test::withoutLeadingZeroBytes(s), in.length);
    }
    return in;
}

// The member pointer picks the number, p or n in this table, which goes through hex to big-endian
// bytes padded to `length`. That is the layout of a coordinate, r or s, so the result can take the
// place of one.
std::string curveNumber(int32_t curveId, const MpInt CurveParameters::*member, size_t length) {
    CurveParameters params;
    EXPECT_TRUE(LoadCurveParameters(curveId, &params));
    return ecdsa_test::leftPadded(ecdsa_test::bytesOfHex(ecdsa_test::hexOf(&(params.*member))),
                                  length);
}

struct EcdsaCodeCase {
    const char* name;
    const char* curve;
    const char* hash;
    // Edits the openssl inputs in place; a case that leaves them alone expects openssl's own
    // signature to be judged as it stands.
    std::function<void(EcdsaInputs&)> change;
    // What ImportPublicKey must return, and IsReady after it.
    bool imports;
    // The code of VerifyDer, which is also called when the import failed; those rows expect
    // kEcdsaInvalid.
    int32_t expected;
};

// The table is a function's static so that it is built on first use, however early the suite's
// instantiation asks for it. Rows change either r and s, and the test then encodes them anew, or
// the signature itself, which is kept as set. The digest rows turn on L: on P-256 index 32 is the
// 33rd byte, just past the 32 that count, so changing it still verifies, while on P-521 index 63
// lies within L = 66 and changing it does not.
const std::vector<EcdsaCodeCase>& ecdsaCodeCases() {
    static const std::vector<EcdsaCodeCase> cases = {
        {"openssl's signature", "P-256", "sha256", [](EcdsaInputs&) {}, true, kEcdsaValid},
        {"curve id 4", "P-256", "sha256", [](EcdsaInputs& in) { in.curveId = 4; }, false,
         kEcdsaInvalid},
        // Keys: only the uncompressed form of exactly 2L + 1 bytes, coordinates in [1, p).
        {"compressed key 02", "P-256", "sha256",
         [](EcdsaInputs& in) { in.point = "\x02" + in.point.substr(1, in.length); }, false,
         kEcdsaInvalid},
        {"compressed key 03", "P-256", "sha256",
         [](EcdsaInputs& in) { in.point = "\x03" + in.point.substr(1, in.length); }, false,
         kEcdsaInvalid},
        {"key of 2L bytes", "P-256", "sha256", [](EcdsaInputs& in) { in.point.pop_back(); }, false,
         kEcdsaInvalid},
        {"key of 2L + 2 bytes", "P-256", "sha256", [](EcdsaInputs& in) { in.point += '\0'; }, false,
         kEcdsaInvalid},
        {"hybrid key 06", "P-256", "sha256", [](EcdsaInputs& in) { in.point[0] = '\x06'; }, false,
         kEcdsaInvalid},
        {"empty key", "P-256", "sha256", [](EcdsaInputs& in) { in.point.clear(); }, false,
         kEcdsaInvalid},
        {"x equal to p", "P-256", "sha256",
         [](EcdsaInputs& in) {
             // Overwrites X only and leaves the form byte and Y alone; p is the smallest value
             // above the allowed range.
             in.point.replace(1, in.length,
                              curveNumber(in.curveId, &CurveParameters::p, in.length));
         },
         false, kEcdsaInvalid},
        {"y equal to 0", "P-256", "sha256",
         [](EcdsaInputs& in) { in.point.replace(1 + in.length, in.length, in.length, '\0'); },
         false, kEcdsaInvalid},
        // Not on the curve, but taken: the key is not checked against the equation.
        {"y off the curve", "P-256", "sha256", [](EcdsaInputs& in) { in.point.back() ^= 1; }, true,
         kEcdsaInvalid},
        // Signatures: r and s in [1, n), two elements of any tag, leading zeros allowed.
        {"r = 0", "P-256", "sha256", [](EcdsaInputs& in) { in.r.assign(in.length, '\0'); }, true,
         kEcdsaMalformed},
        {"s = 0", "P-256", "sha256", [](EcdsaInputs& in) { in.s.assign(in.length, '\0'); }, true,
         kEcdsaMalformed},
        {"r = n", "P-256", "sha256",
         [](EcdsaInputs& in) { in.r = curveNumber(in.curveId, &CurveParameters::n, in.length); },
         true, kEcdsaMalformed},
        {"s = n", "P-521", "sha512",
         [](EcdsaInputs& in) { in.s = curveNumber(in.curveId, &CurveParameters::n, in.length); },
         true, kEcdsaMalformed},
        {"r longer than the curve's limbs", "P-256", "sha256",
         [](EcdsaInputs& in) { in.r = std::string(9, '\x01') + in.r; }, true, kEcdsaMalformed},
        {"r with a leading 00", "P-256", "sha256",
         [](EcdsaInputs& in) {
             // The INTEGER's content becomes 34 bytes for a 32-byte r. The signature is set
             // directly so that this padding reaches the verifier as written.
             in.signature =
                 derElement(0x30, derElement(0x02, std::string(2, '\0') + in.r) + derInteger(in.s));
         },
         true, kEcdsaValid},
        {"empty r", "P-256", "sha256",
         [](EcdsaInputs& in) {
             // No content at all is answered differently from a zero value: this gives
             // kEcdsaLoadFailed, while r = 0 gives kEcdsaMalformed.
             in.signature = derElement(0x30, derElement(0x02, "") + derInteger(in.s));
         },
         true, kEcdsaLoadFailed},
        {"three INTEGERs", "P-256", "sha256",
         [](EcdsaInputs& in) {
             // The first two elements are still the good r and s, so the refusal comes from the
             // count alone.
             in.signature =
                 derElement(0x30, derInteger(in.r) + derInteger(in.s) + derInteger("\x01"));
         },
         true, kEcdsaMalformed},
        {"one child", "P-256", "sha256",
         [](EcdsaInputs& in) { in.signature = derElement(0x30, derInteger(in.r)); }, true,
         kEcdsaMalformed},
        {"a SET of two INTEGERs", "P-256", "sha256",
         [](EcdsaInputs& in) {
             in.signature = derElement(0x31, derInteger(in.r) + derInteger(in.s));
         },
         true, kEcdsaValid},
        {"OCTET STRINGs for INTEGERs", "P-384", "sha384",
         [](EcdsaInputs& in) {
             // The contents are the bare 48-byte values, with no 00 in front even when the top bit
             // is set, so they verify only if read as unsigned.
             in.signature = derElement(0x30, derElement(0x04, in.r) + derElement(0x04, in.s));
         },
         true, kEcdsaValid},
        {"bytes after the signature", "P-256", "sha256",
         [](EcdsaInputs& in) { in.signature += std::string("\x00\x01", 2); }, true, kEcdsaValid},
        {"empty signature", "P-256", "sha256", [](EcdsaInputs& in) { in.signature.clear(); }, true,
         kEcdsaMalformed},
        {"r and s exchanged", "P-256", "sha256", [](EcdsaInputs& in) { std::swap(in.r, in.s); },
         true, kEcdsaInvalid},
        // Digests: the first L bytes, or all of a shorter one.
        {"empty digest", "P-256", "sha256", [](EcdsaInputs& in) { in.digest.clear(); }, true,
         kEcdsaLoadFailed},
        {"another digest", "P-256", "sha256", [](EcdsaInputs& in) { in.digest[5] ^= 0x40; }, true,
         kEcdsaInvalid},
        {"SHA-512 on P-256", "P-256", "sha512", [](EcdsaInputs&) {}, true, kEcdsaValid},
        {"SHA-512 on P-256 cut to 32 bytes", "P-256", "sha512",
         [](EcdsaInputs& in) { in.digest.resize(32); }, true, kEcdsaValid},
        {"SHA-512 on P-256 with a changed 33rd byte", "P-256", "sha512",
         [](EcdsaInputs& in) { in.digest[32] ^= 0xFF; }, true, kEcdsaValid},
        {"20 bytes on P-384", "P-384", "sha1", [](EcdsaInputs&) {}, true, kEcdsaValid},
        {"SHA-512 on P-521, used whole", "P-521", "sha512",
         [](EcdsaInputs& in) { in.digest[63] ^= 0x01; }, true, kEcdsaInvalid},
    };
    return cases;
}

class EcdsaCodes : public ::testing::TestWithParam<EcdsaCodeCase> {};

INSTANTIATE_TEST_SUITE_P(Table, EcdsaCodes, ::testing::ValuesIn(ecdsaCodeCases()),
                         [](const auto& info) {
                             // googletest wants parameter names without spaces or punctuation, and
                             // unique ones. "r = 0" becomes "r___0", so two rows that differ only
                             // in punctuation would clash.
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char.
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                             }
                             return name;
                         });

TEST_P(EcdsaCodes, AnswersItsCode) {
    const EcdsaCodeCase& c = GetParam();
    EcdsaInputs in = opensslInputs(c.curve, c.hash);
    // Copies from before the change, to tell afterwards which of the inputs the case has touched.
    const std::string original = in.signature;
    const std::string r = in.r;
    const std::string s = in.s;
    c.change(in);
    // Encodes r and s anew only if the case changed one of them and left the signature alone.
    // Without the first condition a hand-made signature could be overwritten; without the second,
    // openssl's own bytes would be replaced in cases about keys or digests.
    if (in.signature == original && (in.r != r || in.s != s)) {
        in.signature = ecdsa_test::derSignature(in.r, in.s);
    }
    // Creation succeeds even for curve id 4; the unknown curve shows only when the import is
    // refused.
    CountedPtr<ECCDSA> key = RefCountObj<ECCDSA>::create(in.curveId);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ImportPublicKey(bytesOf(in.point)), c.imports);
    EXPECT_EQ(key->IsReady(), c.imports);
    EXPECT_EQ(key->VerifyDer(bytesOf(in.digest), bytesOf(in.signature)), c.expected);

    // The deformatter has only yes or no to give, so the malformed, load-failed and invalid codes
    // must all come out as false.
    ECCSignatureDeformatter deformatter{key};
    EXPECT_EQ(deformatter.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)),
              c.expected == kEcdsaValid);
}

// A failed import leaves the key unusable even after a good import.
TEST(EcdsaKey, FailedImportIsFinal) {
    const EcdsaInputs in = opensslInputs("P-384", "sha384");
    CountedPtr<ECCDSA> key = RefCountObj<ECCDSA>::create(kCurveP384);
    ASSERT_TRUE(key->ImportPublicKey(bytesOf(in.point)));
    EXPECT_EQ(key->VerifyDer(bytesOf(in.digest), bytesOf(in.signature)), kEcdsaValid);
    // One byte short: 96 bytes where P-384 needs 2 * 48 + 1 = 97.
    EXPECT_FALSE(key->ImportPublicKey(bytesOf(in.point.substr(0, in.point.size() - 1))));
    EXPECT_FALSE(key->ImportPublicKey(bytesOf(in.point)));
    // The point of the first, good import is not kept as a fallback: the same digest and signature
    // verified above.
    EXPECT_EQ(key->VerifyDer(bytesOf(in.digest), bytesOf(in.signature)), kEcdsaInvalid);
}

TEST(EcdsaKey, SizesAndFamily) {
    ECCDSA key(kCurveP521);
    EXPECT_EQ(key.GetAlgorithmType(), kAlgorithmTypeEcdsa);
    EXPECT_EQ(key.GetKeySize(), 0);
    for (int32_t size : {256, 384, 521}) {
        EXPECT_TRUE(key.IsValidKeySize(size)) << size;
    }
    // 528 is 66 * 8, the P-521 length rounded up to whole bytes; sizes are matched in bits, so
    // only 521 is taken.
    for (int32_t size : {0, 255, 512, 528}) {
        EXPECT_FALSE(key.IsValidKeySize(size)) << size;
    }
    EXPECT_TRUE(key.SetKeySize(256));
    EXPECT_EQ(key.GetKeySize(), 256);
    // Setting the key size does not switch the curve: after 256 the parameters are still those of
    // P-521, whose 521 bits fill 66 bytes.
    EXPECT_EQ(key.GetCurveParameters().byteLength, 66);
}

// Every openssl signature verifies on its own key, and on no other curve's.
TEST(EcdsaOpenssl, EverySignatureVerifiesOnItsKeyOnly) {
    const std::vector<std::pair<std::string, std::string>> signatures = {
        {"P-256", "sha256"}, {"P-256", "sha384"}, {"P-256", "sha512"}, {"P-384", "sha1"},
        {"P-384", "sha256"}, {"P-384", "sha384"}, {"P-384", "sha512"}, {"P-521", "sha256"},
        {"P-521", "sha384"}, {"P-521", "sha512"}};
    for (const auto& [curve, hash] : signatures) {
        SCOPED_TRACE(curve + " " + hash);
        const EcdsaInputs in = opensslInputs(curve, hash);
        for (const std::string keyCurve : {"P-256", "P-384", "P-521"}) {
            // Only the curve id and the point are used from here, so the hash named does not
            // matter.
            const EcdsaInputs other = opensslInputs(keyCurve, "sha256");
            CountedPtr<ECCDSA> key = ecdsa_test::ecdsaKey(other.curveId, other.point);
            const int32_t code = key->VerifyDer(bytesOf(in.digest), bytesOf(in.signature));
            if (keyCurve == curve) {
                EXPECT_EQ(code, kEcdsaValid);
            } else {
                // The exact code is left open, since r or s may be out of range for a smaller
                // curve or in range and simply not match.
                EXPECT_NE(code, kEcdsaValid);
            }
        }
    }
}

TEST(EcdsaDeformatter, KeysAndHashObjects) {
    const EcdsaInputs in = opensslInputs("P-256", "sha256");
    ECCSignatureDeformatter empty;
    EXPECT_FALSE(empty.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)));

    // An RSA key is not taken; an ECDSA key is.
    empty.SetKey(CountedPtr<AsymmetricAlgorithm>(CreateRsaKey()));
    // Still false because the deformatter holds no key, the RSA one having been passed over.
    EXPECT_FALSE(empty.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)));
    CountedPtr<ECCDSA> key = ecdsa_test::ecdsaKey(in.curveId, in.point);
    empty.SetKey(CountedPtr<AsymmetricAlgorithm>(key));
    EXPECT_TRUE(empty.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)));
    empty.SetKey(CountedPtr<AsymmetricAlgorithm>(CreateRsaKey()));
    // The refused RSA key does not clear the ECDSA key set before it, so verification goes on with
    // that one.
    EXPECT_TRUE(empty.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)));

    // The hash id plays no part; a finished hash object gives the digest.
    ECCSignatureDeformatter deformatter{key};
    deformatter.SetHashAlgorithm(7);
    EXPECT_TRUE(deformatter.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)));
    CountedPtr<HashAlgorithm> hash = createHashAlgorithm(5);
    const std::string message = cryptoFixture("message.txt");
    // The message must be hashed to the end before the object is handed over, as the verifier
    // takes the finished digest from it.
    computeHash(hash.get(), reinterpret_cast<const unsigned char*>(message.data()), 0,
                message.size());
    EXPECT_TRUE(deformatter.VerifySignature(hash.get(), bytesOf(in.signature)));
    // The cast selects the hash object overload; a null object is answered with false.
    EXPECT_FALSE(
        deformatter.VerifySignature(static_cast<HashAlgorithm*>(nullptr), bytesOf(in.signature)));

    // A key that never became ready is held, and verifies nothing.
    ECCSignatureDeformatter unready{RefCountObj<ECCDSA>::create(4)};
    EXPECT_FALSE(unready.VerifySignature(bytesOf(in.digest), bytesOf(in.signature)));
}

}  // namespace
