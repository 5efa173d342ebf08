// ECDSA verification against the outside vectors in tests/data/crypto: every record of the
// P-256, P-384 and P-521 sections of NIST's CAVP SigVer file, and every test of Wycheproof's
// files for the three curves with their hashes. Where this verifier accepts what Wycheproof
// refuses (it does not examine the signature's tags, and reads BER and leading zeros), the
// case is in an override table with its reason.

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EcdsaTestSupport.h"
#include "RsaTestSupport.h"
#include "VectorTestSupport.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pubkey/Ecdsa.h"

namespace {

using asn1_test::bytesOf;

struct EcdsaCavpRecord {
    int line = 0;
    int32_t curveId = 0;
    uint32_t hashId = 0;
    std::string message;
    std::string qx;
    std::string qy;
    std::string r;
    std::string s;
    bool passes = false;
};

// "[P-256,SHA-384]" to the curve id and the hash id; 0 for the curves not verified here.
void ecdsaCavpSection(const std::string& header, int32_t& curveId, uint32_t& hashId) {
    static const std::map<std::string, int32_t> kCavpCurves = {
        {"P-256", kCurveP256}, {"P-384", kCurveP384}, {"P-521", kCurveP521}};
    static const std::map<std::string, uint32_t> kCavpHashes = {
        {"SHA-224", 4}, {"SHA-256", 5}, {"SHA-384", 6}, {"SHA-512", 7}};
    const size_t comma = header.find(',');
    const auto curve = kCavpCurves.find(header.substr(1, comma - 1));
    const auto hash = kCavpHashes.find(header.substr(comma + 1, header.size() - comma - 2));
    curveId = curve != kCavpCurves.end() ? curve->second : 0;
    hashId = hash != kCavpHashes.end() ? hash->second : 0;
}

std::vector<EcdsaCavpRecord> ecdsaCavpRecords() {
    std::vector<EcdsaCavpRecord> records;
    std::istringstream in(vector_test::vectorFile("cavp/SigVer.rsp"));
    EcdsaCavpRecord current;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '[') {
            ecdsaCavpSection(line, current.curveId, current.hashId);
            continue;
        }
        const size_t equals = line.find(" = ");
        if (equals == std::string::npos || current.curveId == 0) {
            continue;
        }
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 3);
        const std::string bytes = name == "Result" ? "" : vector_test::cavpHexBytes(value);
        if (name == "Msg") {
            current.message = bytes;
        } else if (name == "Qx") {
            current.qx = bytes;
        } else if (name == "Qy") {
            current.qy = bytes;
        } else if (name == "R") {
            current.r = bytes;
        } else if (name == "S") {
            current.s = bytes;
        } else if (name == "Result") {
            current.line = number;
            current.passes = value[0] == 'P';
            records.push_back(current);
        }
    }
    return records;
}

TEST(CavpEcdsaVectors, EveryRecordOfTheThreeCurves) {
    const std::vector<EcdsaCavpRecord> records = ecdsaCavpRecords();
    ASSERT_EQ(records.size(), 180u);
    size_t passing = 0;
    for (const EcdsaCavpRecord& r : records) {
        SCOPED_TRACE("cavp/SigVer.rsp line " + std::to_string(r.line));
        ASSERT_NE(r.hashId, 0u);
        CurveParameters params;
        ASSERT_TRUE(LoadCurveParameters(r.curveId, &params));
        const auto length = static_cast<size_t>(params.byteLength);
        const std::string point =
            "\x04" + ecdsa_test::leftPadded(r.qx, length) + ecdsa_test::leftPadded(r.qy, length);
        CountedPtr<ECCDSA> key = ecdsa_test::ecdsaKey(r.curveId, point);
        ECCSignatureDeformatter deformatter{key};
        deformatter.SetHashAlgorithm(r.hashId);
        EXPECT_EQ(deformatter.VerifySignature(rsa_test::digestOf(r.hashId, r.message),
                                              bytesOf(ecdsa_test::derSignature(r.r, r.s))),
                  r.passes);
        passing += r.passes ? 1 : 0;
    }
    EXPECT_GT(passing, 0u);
    EXPECT_LT(passing, records.size());
}

// A key's second verification makes its tables of Q (FixedWidthCurve.h) and the later ones
// use them: each record keeps its verdict on all three.
TEST(CavpEcdsaVectors, EveryRecordOnTheKeysOwnTables) {
    for (const EcdsaCavpRecord& r : ecdsaCavpRecords()) {
        SCOPED_TRACE("cavp/SigVer.rsp line " + std::to_string(r.line));
        CurveParameters params;
        ASSERT_TRUE(LoadCurveParameters(r.curveId, &params));
        const auto length = static_cast<size_t>(params.byteLength);
        CountedPtr<ECCDSA> key =
            ecdsa_test::ecdsaKey(r.curveId, "\x04" + ecdsa_test::leftPadded(r.qx, length) +
                                                ecdsa_test::leftPadded(r.qy, length));
        ECCSignatureDeformatter deformatter{key};
        const ByteArray digest = rsa_test::digestOf(r.hashId, r.message);
        const ByteArray signature = bytesOf(ecdsa_test::derSignature(r.r, r.s));
        for (int round = 1; round <= 3; ++round) {
            EXPECT_EQ(deformatter.VerifySignature(digest, signature), r.passes) << round;
        }
    }
}

// Threads that share one fresh key: one of them makes its tables of Q while the others verify
// without them, and every verdict stays the record's.
TEST(CavpEcdsaVectors, OneKeySharedByThreadsAsItsTablesAreMade) {
    EcdsaCavpRecord record;
    for (const EcdsaCavpRecord& r : ecdsaCavpRecords()) {
        if (r.curveId == kCurveP256 && r.passes) {
            record = r;
            break;
        }
    }
    ASSERT_TRUE(record.passes && !record.message.empty());
    CountedPtr<ECCDSA> key =
        ecdsa_test::ecdsaKey(kCurveP256, "\x04" + ecdsa_test::leftPadded(record.qx, 32) +
                                             ecdsa_test::leftPadded(record.qy, 32));
    const ByteArray digest = rsa_test::digestOf(record.hashId, record.message);
    const ByteArray signature = bytesOf(ecdsa_test::derSignature(record.r, record.s));
    std::string flipped = record.message;
    flipped[0] = static_cast<char>(flipped[0] ^ 1);
    const ByteArray other = rsa_test::digestOf(record.hashId, flipped);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                ECCSignatureDeformatter deformatter{key};
                wrong += deformatter.VerifySignature(digest, signature) ? 0 : 1;
                wrong += deformatter.VerifySignature(other, signature) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

void checkEcdsaWycheproofFile(const std::string& file, int32_t curveId, uint32_t hashId,
                              const std::vector<vector_test::WycheproofOverride>& overrides,
                              size_t expectedTests, vector_test::WycheproofRange range = {}) {
    vector_test::checkWycheproofFile(
        "wycheproof/" + file, overrides, expectedTests,
        [curveId, hashId](const JsonObject& g) -> vector_test::WycheproofVerifier {
            const std::string point = asn1_test::hexBytes(
                g.get("publicKey")->asObject()->get("uncompressed")->asString());
            CountedPtr<ECCDSA> key = ecdsa_test::ecdsaKey(curveId, point);
            return [key, hashId](const JsonObject& t) {
                ECCSignatureDeformatter deformatter{key};
                return deformatter.VerifySignature(
                    rsa_test::digestOf(hashId, asn1_test::hexBytes(t.get("msg")->asString())),
                    bytesOf(asn1_test::hexBytes(t.get("sig")->asString())));
            };
        },
        range);
}

// Why this verifier accepts what Wycheproof refuses; each is a leniency of the signature's
// reading that the verifier keeps on purpose.
constexpr const char* kEcdsaBerLengths =
    "BER lengths (long form, leading zeros, indefinite) are read";
constexpr const char* kEcdsaTagsIgnored =
    "tags are not examined: any constructed element with two children gives r and s";
constexpr const char* kEcdsaTrailingBytes = "bytes after the outermost element are ignored";
constexpr const char* kEcdsaEndOfContents =
    "an end-of-contents pair inside a content ends its list of children";
constexpr const char* kEcdsaLeadingZeros = "r and s may carry leading zero bytes";
constexpr const char* kEcdsaUnsigned =
    "INTEGER contents are read unsigned: an s without its sign byte reads as s";

std::vector<vector_test::WycheproofOverride> ecdsaLeniencies(
    const std::vector<std::pair<const char*, std::vector<int>>>& groups) {
    std::vector<vector_test::WycheproofOverride> overrides;
    for (const auto& [reason, tcIds] : groups) {
        for (int tcId : tcIds) {
            overrides.push_back({tcId, true, reason});
        }
    }
    return overrides;
}

// P-256 and P-384 number their cases alike.
std::vector<vector_test::WycheproofOverride> ecdsaP256P384Leniencies() {
    return ecdsaLeniencies({
        {kEcdsaUnsigned, {6}},
        {kEcdsaBerLengths, {8, 9, 48, 67, 68, 114, 115}},
        {kEcdsaEndOfContents, {23, 47}},
        {kEcdsaTrailingBytes, {25, 52}},
        {kEcdsaTagsIgnored, {38, 39, 40, 41, 42, 96, 97, 98, 139, 140, 141}},
        {kEcdsaLeadingZeros, {84, 128}},
    });
}

TEST(WycheproofEcdsaP256Vectors, Sha256EveryTest) {
    checkEcdsaWycheproofFile("ecdsa_secp256r1_sha256_test.json", kCurveP256, 5,
                             ecdsaP256P384Leniencies(), 484);
}

// The P-384 and P-521 files run as two suites each, to stay near ten seconds in the sanitized
// build: the cases from about tcId 250 on are full verifications, those before mostly
// signatures refused as they are read.
TEST(WycheproofEcdsaP384Vectors, Sha384TestsUpTo350) {
    checkEcdsaWycheproofFile("ecdsa_secp384r1_sha384_test.json", kCurveP384, 6,
                             ecdsaP256P384Leniencies(), 350, {1, 350});
}

TEST(WycheproofEcdsaP384VectorsFrom351, Sha384TestsFrom351) {
    checkEcdsaWycheproofFile("ecdsa_secp384r1_sha384_test.json", kCurveP384, 6,
                             ecdsaP256P384Leniencies(), 154, {351});
}

std::vector<vector_test::WycheproofOverride> ecdsaP521Leniencies() {
    return ecdsaLeniencies({
        {kEcdsaBerLengths, {7, 46, 65, 66, 112, 113}},
        {kEcdsaEndOfContents, {21, 45}},
        {kEcdsaTrailingBytes, {23, 50}},
        {kEcdsaTagsIgnored, {36, 37, 38, 39, 40, 94, 95, 96, 137, 138, 139}},
        {kEcdsaLeadingZeros, {82, 126}},
    });
}

// A P-521 signature is longer than 127 bytes, so its SEQUENCE length is in long form anyway.
TEST(WycheproofEcdsaP521Vectors, Sha512TestsUpTo370) {
    checkEcdsaWycheproofFile("ecdsa_secp521r1_sha512_test.json", kCurveP521, 7,
                             ecdsaP521Leniencies(), 370, {1, 370});
}

TEST(WycheproofEcdsaP521VectorsFrom371, Sha512TestsFrom371) {
    checkEcdsaWycheproofFile("ecdsa_secp521r1_sha512_test.json", kCurveP521, 7,
                             ecdsaP521Leniencies(), 172, {371});
}

}  // namespace
