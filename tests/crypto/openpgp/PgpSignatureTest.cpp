// OpenPGP signature packets and their RSA and DSA checks: subpacket areas built from RFC 4880's
// length forms, signatures made by gpg and a version-3 one made by python and openssl, and
// every record of NIST's CAVP DSA SigVer file (FIPS 186-3) through the DSA check.

#include "crypto/openpgp/PgpSignature.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PgpTestSupport.h"
#include "crypto/core/Asn1TestSupport.h"

namespace {

using asn1_test::hexBytes;
using pgp_test::PgpMemoryStream;

// Releases a signature record at the end of a test.
struct OwnedPgpSignature {
    // Has to be spelled out, because declaring the copy constructor takes the implicit default
    // constructor away.
    OwnedPgpSignature() = default;
    // Two copies would both free the same number bytes, so copying is ruled out.
    OwnedPgpSignature(const OwnedPgpSignature&) = delete;
    OwnedPgpSignature& operator=(const OwnedPgpSignature&) = delete;
    ~OwnedPgpSignature() { FreePgpSignature(&signature); }
    PgpSignature signature;
};

// Puts the two-byte length, high byte first, in front of the area, as a signature packet stores
// it: the 10 bytes of kIssuerA become 00 0A and then the bytes.
std::string subpacketArea(const std::string& hex) {
    const std::string bytes = hexBytes(hex);
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size())} +
           bytes;
}

// The length 09 counts the type byte 10 (hex) and the 8 bytes of the key ID. The two issuers
// differ in their bytes so that a test can tell which area the answer came from.
const char kIssuerA[] = "09 10 A1 A2 A3 A4 A5 A6 A7 A8";
const char kIssuerB[] = "09 10 B1 B2 B3 B4 B5 B6 B7 B8";

TEST(FindIssuerKeyId, WalksTheSubpacketLengthForms) {
    struct AreaCase {
        std::string area;
        int code;
    };
    // 192 is the smallest length that needs the two-byte form: C0 00 is ((C0 - C0) << 8) + 00 +
    // 192.
    std::string filler192 = "C0 00 1C";  // length 192: the type byte and 191 bytes of data
    for (int i = 0; i < 191; ++i) {
        filler192 += " 00";
    }
    // Code 10 means a well-formed area without an issuer, 15 a malformed one. In the row with 0A
    // the length asks for 10 bytes and 9 follow. In the row that ends in 07, the first subpacket
    // takes 6 bytes and the last byte then announces 7 that are not there.
    const AreaCase cases[] = {
        {kIssuerA, 0},
        {std::string("05 02 00 00 00 01 ") + kIssuerA, 0},
        {filler192 + " " + kIssuerA, 0},
        {std::string("FF 00 00 00 05 02 00 00 00 01 ") + kIssuerA, 0},
        {"05 02 00 00 00 01", 10},              // the walk ends exactly at the end
        {"", 10},                               // empty
        {"0A 10 A1 A2 A3 A4 A5 A6 A7 A8", 15},  // stated length past the end
        {"05 10 A1 A2 A3 A4", 15},              // an issuer too short for its 8 bytes
        {"05 02 00 00 00 01 07", 15},           // one byte left over
        {"07", 15},
        {"00 10 A1 A2 A3 A4 A5 A6 A7 A8", 15},  // length 0 holds no type
        {"C0", 15},                             // two-byte length cut off
        {"FF 00 00 00", 15},                    // five-byte length cut off
    };
    for (const AreaCase& c : cases) {
        SCOPED_TRACE(c.area.substr(0, 60));
        const std::string area = subpacketArea(c.area);
        PgpSignature signature;
        // The empty row passes a null pointer instead of a zero length, and must give the same
        // answer as an area without an issuer.
        const unsigned char* bytes =
            c.area.empty() ? nullptr : reinterpret_cast<const unsigned char*>(area.data());
        ASSERT_EQ(FindIssuerKeyId(&signature, bytes), c.code);
        if (c.code == 0) {
            EXPECT_EQ(pgp_test::pgpHex(signature.issuerKeyId, 8), "A1A2A3A4A5A6A7A8");
        }
    }
}

// A version-4 body: version, type 0x00, RSA, SHA-256, the two areas, a digest prefix and s.
std::string v4SignatureBody(const std::string& hashed, const std::string& unhashed) {
    // There is no packet header in front, because ReadPgpSignature starts at the version byte. The
    // final number is 9 bits long and therefore takes two bytes.
    return hexBytes("04 00 01 08") + subpacketArea(hashed) + subpacketArea(unhashed) +
           hexBytes("AB CD  00 09 01 23");
}

TEST(ReadPgpSignature, LooksForTheIssuerInTheUnhashedAreaFirst) {
    struct SignatureCase {
        std::string body;
        int code;
        const char* issuer;
    };
    const std::string created = "05 02 00 00 00 01";
    // The hashed area is consulted when the unhashed one is well formed but names no issuer. A
    // malformed unhashed area ends the read with 15, even though the hashed area holds a good
    // issuer. The cut row keeps 30 of 34 bytes: 4 fixed bytes, two areas of 12 and the prefix, so
    // the bit count of s is already missing.
    const SignatureCase cases[] = {
        {v4SignatureBody(std::string(kIssuerA), kIssuerB), 0, "B1B2B3B4B5B6B7B8"},
        {v4SignatureBody(created + " " + kIssuerA, ""), 0, "A1A2A3A4A5A6A7A8"},
        {v4SignatureBody(kIssuerA, created), 0, "A1A2A3A4A5A6A7A8"},
        {v4SignatureBody(created, created), 10, nullptr},
        {v4SignatureBody(kIssuerA, "0A 10 B1"), 15, nullptr},
        {v4SignatureBody(kIssuerA, kIssuerB).substr(0, 30), 15, nullptr},  // cut in s
        {hexBytes("03 04 00 00 00 00 01"), 15, nullptr},  // version 3 hashes exactly 5 bytes
        {hexBytes("03 05 00 00 00 00 01 A1 A2"), 15, nullptr},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(pgp_test::pgpHex(reinterpret_cast<const unsigned char*>(c.body.data()),
                                      std::min<size_t>(c.body.size(), 24)));
        PgpMemoryStream stream(c.body);
        OwnedPgpSignature owned;
        ASSERT_EQ(ReadPgpSignature(&owned.signature, stream.get()), c.code);
        if (c.code == 0) {
            EXPECT_EQ(pgp_test::pgpHex(owned.signature.issuerKeyId, 8), c.issuer);
            EXPECT_EQ(pgp_test::pgpHex(owned.signature.digestPrefix, 2), "ABCD");
            EXPECT_EQ(owned.signature.numbers[0].bits, 9);
            // A successful read uses up the whole body; bytes left over would mean that a field
            // was measured wrongly.
            EXPECT_EQ(stream.position(), c.body.size());
        }
    }
}

// The packets of a signed file: the signature's body and the payload's digest by the hash the
// signature names.
struct SignedFileParts {
    // The body without its packet header. It stays empty until a packet with tag 2 is met, which
    // signedFileParts reports as a failure.
    std::string signatureBody;
};

SignedFileParts signedFileParts(const std::string& file) {
    const std::string bytes = pgp_test::pgpFixture(file);
    PgpMemoryStream stream(bytes);
    SignedFileParts parts;
    std::uint64_t remaining = 0;
    // Walks the packets until no bytes remain. A failing GetRemaining ends the loop as well.
    while (stream.get()->GetRemaining(&remaining) == 0 && remaining > 0) {
        PgpPacketHeader header;
        EXPECT_EQ(ReadPgpPacketHeader(&header, stream.get()), 0);
        // The header has just been read, so this is the offset of the body, in the stream and in
        // bytes alike.
        const std::uint64_t start = stream.position();
        if (header.tag == 2) {
            // Copies the body out, so the result does not depend on the stream or on bytes, which
            // both end with this function.
            parts.signatureBody = bytes.substr(start, header.bodyLength);
        }
        // Runs for the signature packet too: its body was copied from bytes, and the stream still
        // stands in front of it.
        EXPECT_EQ(SkipStreamBytes(stream.get(), header.bodyLength), 0);
    }
    EXPECT_FALSE(parts.signatureBody.empty()) << file;
    return parts;
}

// Reads the signature and hashes the payload with the hash it names.
CountedPtr<HashAlgorithm> readSignatureAndHashPayload(const std::string& body,
                                                      PgpSignature* signature) {
    PgpMemoryStream stream(body);
    EXPECT_EQ(ReadPgpSignature(signature, stream.get()), 0);
    CountedPtr<HashAlgorithm> hash;
    EXPECT_EQ(CreatePgpHash(signature->hashAlgorithm, &hash), 0);
    const std::string payload = pgp_test::pgpFixture("payload.bin");
    if (hash) {
        // The hash is left open on purpose of the check: CheckPgpSignature still has to add the
        // signature's own hashed fields before the digest is finished. Callers of VerifyPgpDsa
        // finish it themselves.
        hash->HashCore(reinterpret_cast<const unsigned char*>(payload.data()), 0, payload.size());
    }
    return hash;
}

TEST(CheckPgpSignature, AcceptsGpgsAndAVersion3SignatureAndRefusesAnAlteredPrefix) {
    const struct {
        const char* file;
        const char* key;
        int version;
    } cases[] = {
        {"rsa.gpg", "signer-rsa.pub.gpg", 4},
        {"rsa-sha1.gpg", "signer-rsa.pub.gpg", 4},
        {"dsa2048.gpg", "signer-dsa2048.pub.gpg", 4},
        {"dsa3072-sha512.gpg", "signer-dsa3072.pub.gpg", 4},
        {"v3.gpg", "v3-key.gpg", 3},
    };
    PgpKeyMaterial noKey;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto key = pgp_test::readFirstPgpKey(pgp_test::pgpFixture(c.key));
        const SignedFileParts parts = signedFileParts(c.file);
        {
            // Each of the three blocks reads the signature and hashes the payload anew, because a
            // check finishes the hash it is given and the later blocks alter their record or
            // message.
            OwnedPgpSignature owned;
            CountedPtr<HashAlgorithm> hash =
                readSignatureAndHashPayload(parts.signatureBody, &owned.signature);
            EXPECT_EQ(owned.signature.version, c.version);
            EXPECT_EQ(owned.signature.type, 0x00);
            EXPECT_EQ(pgp_test::pgpHex(owned.signature.issuerKeyId, 8),
                      pgp_test::pgpHex(key->key.material.keyId, 8));
            EXPECT_EQ(CheckPgpSignature(&owned.signature, hash.get(), &key->key.material), 0);
        }
        {
            // The prefix is compared before any key arithmetic: an empty key is not reached.
            OwnedPgpSignature owned;
            CountedPtr<HashAlgorithm> hash =
                readSignatureAndHashPayload(parts.signatureBody, &owned.signature);
            owned.signature.digestPrefix[0] ^= 0x01;
            // An altered prefix gives the same code 3 as a signature that does not match, so a
            // caller cannot tell the two apart by the code.
            EXPECT_EQ(CheckPgpSignature(&owned.signature, hash.get(), &noKey), 3);
        }
        {
            // One bit of the payload more: the prefix matches only by chance, the key never.
            OwnedPgpSignature owned;
            CountedPtr<HashAlgorithm> hash =
                readSignatureAndHashPayload(parts.signatureBody, &owned.signature);
            hash->HashCore(reinterpret_cast<const unsigned char*>("x"), 0, 1);
            EXPECT_EQ(CheckPgpSignature(&owned.signature, hash.get(), &key->key.material), 3);
        }
    }
}

// Version 3 does not hash the public-key algorithm, so the byte can be changed without
// touching the digest prefix.
TEST(CheckPgpSignature, RefusesAnAlgorithmItCannotCheck) {
    std::string body = signedFileParts("v3.gpg").signatureBody;
    // Offset 15 follows from the version 3 layout: version 1, hashed length 1, type 1, time 4 and
    // key ID 8 bytes come before the public-key algorithm.
    ASSERT_EQ(static_cast<unsigned char>(body[15]), 1);
    body[15] = 22;
    OwnedPgpSignature owned;
    CountedPtr<HashAlgorithm> hash = readSignatureAndHashPayload(body, &owned.signature);
    // The reader accepts an algorithm it does not know and leaves the numbers empty. The refusal,
    // code 6, comes from the check, once the unchanged prefix has matched.
    EXPECT_EQ(owned.signature.keyAlgorithm, 22);
    EXPECT_EQ(owned.signature.numbers[0].bytes, nullptr);
    auto key = pgp_test::readFirstPgpKey(pgp_test::pgpFixture("v3-key.gpg"));
    EXPECT_EQ(CheckPgpSignature(&owned.signature, hash.get(), &key->key.material), 6);
}

TEST(VerifyPgpDsa, RefusesROrSOutsideTheRange) {
    auto key = pgp_test::readFirstPgpKey(pgp_test::pgpFixture("signer-dsa2048.pub.gpg"));
    const PgpKeyMaterial& material = key->key.material;
    const SignedFileParts parts = signedFileParts("dsa2048.gpg");
    static const unsigned char kOne[] = {0x01};
    // q borrowed from the key: the signature record must not free it.
    const PgpMpi q{material.numbers[1].bits, material.numbers[1].bytes, false};
    // Both r and s must lie between 1 and q - 1. The values 0 and q, just outside either end, give
    // 1 before any comparison. r = 1 is within the range, so the calculation runs and ends in the
    // ordinary mismatch, 3.
    const struct {
        const char* name;
        int number;
        PgpMpi value;
        int code;
    } cases[] = {
        {"r = 0", 0, PgpMpi{0, nullptr, false}, 1},
        {"s = 0", 1, PgpMpi{0, nullptr, false}, 1},
        {"r = q", 0, q, 1},
        {"s = q", 1, q, 1},
        {"r = 1", 0, PgpMpi{1, kOne, false}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedPgpSignature owned;
        CountedPtr<HashAlgorithm> hash =
            readSignatureAndHashPayload(parts.signatureBody, &owned.signature);
        // VerifyPgpDsa takes a finished digest. The signature's hashed fields are left out of it,
        // which does not matter here because no row expects success.
        hash->TransformFinalBlock(nullptr, 0, 0);
        // Frees the number that was read before it is overwritten, or its bytes would leak. The
        // replacements are not owned, so the destructor of owned leaves them alone.
        FreeOwnedBytes(&owned.signature.numbers[c.number]);
        owned.signature.numbers[c.number] = c.value;
        EXPECT_EQ(VerifyPgpDsa(&owned.signature, &material, hash.get()), c.code);
    }
    // A key without y cannot be loaded.
    OwnedPgpSignature owned;
    CountedPtr<HashAlgorithm> hash =
        readSignatureAndHashPayload(parts.signatureBody, &owned.signature);
    hash->TransformFinalBlock(nullptr, 0, 0);
    // The copy shares its number bytes with the key and is therefore not passed to
    // FreePgpKeyMaterial. Emptying its y, the fourth number after p, q and g, leaves the key
    // itself as it was.
    PgpKeyMaterial withoutY = material;
    withoutY.numbers[3] = PgpMpi{};
    EXPECT_EQ(VerifyPgpDsa(&owned.signature, &withoutY, hash.get()), 8);
}

// --- NIST CAVP, FIPS 186-3 DSA SigVer ---

struct DsaCavpRecord {
    // The line of the record's Result, used to name the record when a check fails.
    int line = 0;
    std::string p, q, g, y, r, s, message;
    std::uint32_t hashId = 0;
    bool passes = false;
};

// Pads an odd number of digits with a zero in front and then strips leading zero bytes: "00ABC"
// becomes 00 0A BC and then 0A BC. borrowedMpi relies on the first byte not being zero. A value of
// zero becomes an empty string.
std::string dsaCavpHex(const std::string& value) {
    std::string bytes = hexBytes(value.size() % 2 != 0 ? "0" + value : value);
    const size_t first = bytes.find_first_not_of('\0');
    return first == std::string::npos ? std::string() : bytes.substr(first);
}

std::vector<DsaCavpRecord> dsaCavpRecords() {
    std::ifstream in(test_support::dataPath("crypto/cavp/FIPS_186_3_SigVer.rsp"), std::ios::binary);
    EXPECT_TRUE(in.good());
    static const std::map<std::string, std::uint32_t> kCavpDsaHashIds = {
        {"SHA-1", 3}, {"SHA-224", 4}, {"SHA-256", 5}, {"SHA-384", 6}, {"SHA-512", 7}};
    std::vector<DsaCavpRecord> records;
    // Lives across the whole loop, so values stated once for a group, such as the hash in a
    // heading, stay in force for the records that follow until a new line replaces them.
    DsaCavpRecord current;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The file is opened in binary mode, so a carriage return would otherwise stay at the end
        // of the value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("[mod = ", 0) == 0) {
            // The hash name stands after the last comma: a heading ending in ", SHA-256]" gives
            // "SHA-256]", and the next line drops the bracket. A name missing from the map makes
            // at() throw, so a group cannot run with the wrong hash.
            const std::string hash = line.substr(line.rfind(", ") + 2);
            current.hashId = kCavpDsaHashIds.at(hash.substr(0, hash.size() - 1));
            continue;
        }
        const size_t equals = line.find(" = ");
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 3);
        // Maps a name in the file to the member it fills, so the six numbers share one assignment.
        static const std::map<std::string, std::string DsaCavpRecord::*> kCavpDsaNumbers = {
            {"P", &DsaCavpRecord::p}, {"Q", &DsaCavpRecord::q}, {"G", &DsaCavpRecord::g},
            {"Y", &DsaCavpRecord::y}, {"R", &DsaCavpRecord::r}, {"S", &DsaCavpRecord::s}};
        if (const auto field = kCavpDsaNumbers.find(name); field != kCavpDsaNumbers.end()) {
            current.*(field->second) = dsaCavpHex(value);
        } else if (name == "Msg") {
            current.message = hexBytes(value);
        } else if (name == "Result") {
            current.line = number;
            // The first letter decides, so a reason written after a failing result is ignored.
            current.passes = value[0] == 'P';
            // Result closes a record, so a copy is stored here while current goes on to the next
            // one.
            records.push_back(current);
        }
    }
    return records;
}

// A number borrowed from bytes without leading zeros.
PgpMpi borrowedMpi(const std::string& bytes) {
    if (bytes.empty()) {
        return PgpMpi{};
    }
    int bits = static_cast<int>(8 * bytes.size());
    // Takes one bit off for each leading zero bit of the first byte: for 01 FF, 16 - 7 = 9. The
    // loop stops at the first set bit, so the first byte must not be zero; dsaCavpHex sees to
    // that.
    for (unsigned char top = static_cast<unsigned char>(bytes[0]); (top & 0x80) == 0; top <<= 1) {
        --bits;
    }
    return PgpMpi{static_cast<std::uint16_t>(bits),
                  reinterpret_cast<const unsigned char*>(bytes.data()), false};
}

// The digest is cut to q's bit length: SHA-256 and longer with a 160- or 224-bit q pass.
TEST(VerifyPgpDsa, GivesTheResultsOfNistsSigVerFile) {
    const std::vector<DsaCavpRecord> records = dsaCavpRecords();
    // Guards against a parser that silently drops records, which would let the loop below pass on
    // too few.
    ASSERT_EQ(records.size(), 300u);
    int passed = 0;
    for (const DsaCavpRecord& record : records) {
        SCOPED_TRACE("FIPS_186_3_SigVer.rsp line " + std::to_string(record.line));
        static const unsigned char kKeyId[8] = {};
        PgpKeyMaterial key;
        // These numbers borrow from the record, which stays in records until the end of the test.
        const PgpMpi p = borrowedMpi(record.p);
        const PgpMpi q = borrowedMpi(record.q);
        const PgpMpi g = borrowedMpi(record.g);
        const PgpMpi y = borrowedMpi(record.y);
        InitTrustedKey(&key, kPgpKeyDsa, kKeyId, nullptr, p.bits, p.bytes, q.bits, q.bytes, g.bits,
                       g.bytes, y.bits, y.bytes);
        // Needs no OwnedPgpSignature, as both numbers assigned below are borrowed.
        PgpSignature signature;
        signature.version = 4;
        signature.keyAlgorithm = 17;
        signature.numbers[0] = borrowedMpi(record.r);
        signature.numbers[1] = borrowedMpi(record.s);
        CountedPtr<HashAlgorithm> hash = createHashAlgorithm(record.hashId);
        ASSERT_TRUE(hash);
        // Hashes the bare message and finishes the digest. The file's signatures cover no OpenPGP
        // fields, which is why the test calls VerifyPgpDsa directly and not CheckPgpSignature.
        computeHash(hash.get(), reinterpret_cast<const unsigned char*>(record.message.data()), 0,
                    record.message.size());
        const int result = VerifyPgpDsa(&signature, &key, hash.get());
        if (record.passes) {
            EXPECT_EQ(result, 0);
            ++passed;
        } else {
            // A failing record may have r or s out of range, which gives 1, or fail the
            // comparison, which gives 3. Another code, such as 8 for a key that cannot be loaded,
            // would mean that the signature was never judged.
            EXPECT_TRUE(result == 3 || result == 1) << result;
        }
    }
    EXPECT_EQ(passed, 140);
}

}  // namespace
