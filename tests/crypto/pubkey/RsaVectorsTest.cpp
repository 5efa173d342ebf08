// RSA verification against the outside vectors in tests/data/crypto: every record of NIST's
// CAVP SigVer files for PKCS#1 v1.5 and PSS, and every test of Wycheproof's PKCS#1 v1.5 and
// PSS files for 2048-bit keys with SHA-256. Where this verifier deviates from a vector on
// purpose, the case is in an override table with its reason.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "RsaTestSupport.h"
#include "VectorTestSupport.h"
#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pubkey/RsaSignature.h"
#include "support/TestPaths.h"

namespace {

using rsa_test::rsaBytes;

// One verification of a digest of `message`; PSS when `salt` is not negative.
bool verifyVector(const CountedPtr<RSAImpl>& key, uint32_t hashId, int32_t salt,
                  const std::string& message, const std::string& signature) {
    RSAPKCS1SignatureDeformatter deformatter{CountedPtr<AsymmetricAlgorithm>(key)};
    deformatter.SetHashAlgorithm(hashId);
    if (salt >= 0) {
        CountedPtr<RsaPssParams> params = RefCountObj<RsaPssParams>::create();
        params->maskGenHashId = hashId;
        params->saltLength = salt;
        deformatter.SetPssParameters(params);
    }
    return deformatter.VerifySignature(rsa_test::digestOf(hashId, message), rsaBytes(signature));
}

struct CavpRecord {
    int line = 0;
    std::string modulus;
    std::string exponent;
    uint32_t hashId = 0;
    std::string message;
    std::string signature;
    int32_t salt = -1;
    bool passes = false;
};

uint32_t cavpHashId(const std::string& name) {
    static const std::map<std::string, uint32_t> kCavpHashIds = {
        {"SHA1", 3}, {"SHA224", 4}, {"SHA256", 5}, {"SHA384", 6}, {"SHA512", 7}};
    const auto found = kCavpHashIds.find(name);
    return found != kCavpHashIds.end() ? found->second : 0;
}

// "name = value" lines; a record ends at its Result line. Keys carry over between records.
std::vector<CavpRecord> cavpRecords(const std::string& file, bool pss) {
    std::vector<CavpRecord> records;
    std::istringstream in(vector_test::vectorFile(file));
    CavpRecord current;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t equals = line.find(" = ");
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 3);
        if (name == "n") {
            current.modulus = vector_test::cavpHexBytes(value);
        } else if (name == "e") {
            current.exponent = vector_test::cavpHexBytes(value);
        } else if (name == "SHAAlg") {
            current.hashId = cavpHashId(value);
        } else if (name == "Msg") {
            current.message = vector_test::cavpHexBytes(value);
        } else if (name == "S") {
            current.signature = vector_test::cavpHexBytes(value);
        } else if (name == "SaltVal") {
            // "00" stands for an empty salt.
            current.salt = value == "00" ? 0 : static_cast<int32_t>(value.size() / 2);
        } else if (name == "Result") {
            current.line = number;
            current.passes = value[0] == 'P';
            if (!pss) {
                current.salt = -1;
            }
            records.push_back(current);
        }
    }
    return records;
}

// Runs every record; `refused` names hash ids that this verifier refuses whatever the record
// says.
void checkCavpFile(const std::string& file, bool pss, std::vector<uint32_t> refused,
                   size_t expectedRecords) {
    const std::vector<CavpRecord> records = cavpRecords(file, pss);
    ASSERT_EQ(records.size(), expectedRecords);
    size_t overridden = 0;
    for (const CavpRecord& r : records) {
        SCOPED_TRACE(file + " line " + std::to_string(r.line));
        ASSERT_NE(r.hashId, 0u);
        CountedPtr<RSAImpl> key = rsa_test::rsaKeyOf(r.modulus, r.exponent);
        ASSERT_TRUE(key);
        bool expected = r.passes;
        if (std::find(refused.begin(), refused.end(), r.hashId) != refused.end()) {
            overridden += expected ? 1 : 0;
            expected = false;
        }
        EXPECT_EQ(verifyVector(key, r.hashId, r.salt, r.message, r.signature), expected);
        const ByteArray digest = rsa_test::digestOf(r.hashId, r.message);
        if (!pss) {
            EXPECT_EQ(VerifyRsaSignature(key.get(), digest, r.hashId, rsaBytes(r.signature)),
                      expected);
        } else {
            // Called directly, PSS must refuse what the deformatter refuses.
            const CountedPtr<HashAlgorithm> hash = createHashAlgorithm(r.hashId);
            ASSERT_TRUE(hash);
            EXPECT_EQ(PssVerify(key.get(), hash.get(), digest, rsaBytes(r.signature), r.salt),
                      expected);
        }
    }
    if (!refused.empty()) {
        EXPECT_GT(overridden, 0u);
    }
}

TEST(CavpRsaVectors, Pkcs1v15EveryRecord) {
    checkCavpFile("cavp/SigVer15_186-3.rsp", false, {}, 270);
}

// PSS over SHA-224 is refused here (only SHA-1 and SHA-2 of 256 bits and more are verified).
TEST(CavpRsaVectors, PssEveryRecordWithSha224Refused) {
    checkCavpFile("cavp/SigVerPSS_186-3.rsp", true, {4}, 270);
}

// Wycheproof's verdict against this verifier's, where they differ on purpose.
void checkWycheproofFile(const std::string& file, bool pss,
                         const std::vector<vector_test::WycheproofOverride>& overrides,
                         size_t expectedTests) {
    vector_test::checkWycheproofFile(
        file, overrides, expectedTests,
        [pss](const JsonObject& g) -> vector_test::WycheproofVerifier {
            const JsonObject* publicKey = g.get("publicKey")->asObject();
            CountedPtr<RSAImpl> key = rsa_test::rsaKeyOf(
                asn1_test::hexBytes(publicKey->get("modulus")->asString()),
                asn1_test::hexBytes(publicKey->get("publicExponent")->asString()));
            EXPECT_TRUE(key);
            EXPECT_EQ(g.get("sha")->asString(), "SHA-256");
            int32_t salt = -1;
            if (pss) {
                EXPECT_EQ(g.get("mgfSha")->asString(), "SHA-256");
                salt = g.get("sLen")->asInt();
            }
            if (!key) {
                return {};
            }
            return [key, salt](const JsonObject& t) {
                return verifyVector(key, 5, salt, asn1_test::hexBytes(t.get("msg")->asString()),
                                    asn1_test::hexBytes(t.get("sig")->asString()));
            };
        });
}

TEST(WycheproofRsaVectors, Pkcs1v15EveryTest) {
    const std::vector<vector_test::WycheproofOverride> overrides = {
        {8, true, "a DigestInfo without the NULL parameter is one of the accepted encodings"},
        {238, true,
         "the block 00 01 FF..FF 00 <digest> is the bare-digest encoding, which is accepted"},
        {244, true, "a signature value of s + n is reduced modulo n rather than refused"},
    };
    checkWycheproofFile("wycheproof/rsa_signature_2048_sha256_test.json", false, overrides, 259);
}

TEST(WycheproofRsaVectors, PssEveryTest) {
    const std::vector<vector_test::WycheproofOverride> overrides = {};
    checkWycheproofFile("wycheproof/rsa_pss_2048_sha256_mgf1_32_test.json", true, overrides, 108);
}

}  // namespace
