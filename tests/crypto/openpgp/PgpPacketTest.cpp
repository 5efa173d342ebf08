// OpenPGP packet headers, numbers and public keys, against RFC 4880's length forms and against
// gpg's own fingerprints and key IDs of the keys it exported.

#include "crypto/openpgp/PgpPacket.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PgpTestSupport.h"
#include "crypto/core/Asn1TestSupport.h"

namespace {

using asn1_test::hexBytes;
using pgp_test::PgpMemoryStream;

// One header and what reading it must give. The fields after code are compared when code is 0; in
// the refused rows their zeros are not looked at.
struct HeaderCase {
    const char* bytes;
    int code;
    int tag;
    std::uint32_t bodyLength;
    int headerLength;
    int newFormat;
};

TEST(PgpPacketHeader, ReadsOldAndNewLengthForms) {
    // In the new format a first length byte from C0 to DF starts a two-byte length: C0 05 is ((C0
    // - C0) << 8) + 05 + 192 = 197, and DF FF is (31 << 8) + 255 + 192 = 8383, the largest of that
    // form. In the old format the low two bits of the first byte choose the length field: 89 is
    // tag 2 with two length bytes, so 01 02 gives 258.
    const HeaderCase cases[] = {
        {"C6 05", 0, 6, 5, 2, 1},       {"C6 BF", 0, 6, 191, 2, 1},
        {"C6 C0 05", 0, 6, 197, 3, 1},  {"C6 C0 00", 0, 6, 192, 3, 1},
        {"C6 DF FF", 0, 6, 8383, 3, 1}, {"CF FF 00 01 00 00", 0, 15, 65536, 6, 1},
        {"CB E0", 13, 0, 0, 0, 0},                                 // partial body length
        {"CB FE", 13, 0, 0, 0, 0},      {"88 07", 0, 2, 7, 2, 0},  // old format, one length byte
        {"89 01 02", 0, 2, 258, 3, 0},  {"8A 00 01 00 00", 0, 2, 65536, 5, 0},
        {"8B", 13, 0, 0, 0, 0},  // old format, indeterminate length
        {"A3 01", 13, 0, 0, 0, 0},      {"7F 05", 14, 0, 0, 0, 0},  // top bit clear
        {"00", 14, 0, 0, 0, 0},         {"", 1, 0, 0, 0, 0},        // nothing to read
        {"C6", 15, 0, 0, 0, 0},                                     // truncated length fields
        {"C6 C0", 15, 0, 0, 0, 0},      {"C6 FF 00 00", 15, 0, 0, 0, 0},
        {"89 01", 15, 0, 0, 0, 0},      {"8A 00 00 01", 15, 0, 0, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string bytes = hexBytes(c.bytes);
        PgpMemoryStream stream(bytes);
        PgpPacketHeader header;
        // Code 1 means that the stream ended before the first header byte, 15 that it ended inside
        // the length fields. A caller that walks packets can so tell a proper end from a truncated
        // header.
        ASSERT_EQ(ReadPgpPacketHeader(&header, stream.get()), c.code);
        if (c.code == 0) {
            EXPECT_EQ(header.tag, c.tag);
            EXPECT_EQ(header.bodyLength, c.bodyLength);
            EXPECT_EQ(header.headerLength, c.headerLength);
            EXPECT_EQ(header.newFormat, c.newFormat);
            // The read must take the header bytes and no more, because the body is read or skipped
            // from this position.
            EXPECT_EQ(stream.position(), bytes.size());
        }
    }
    PgpPacketHeader header;
    EXPECT_EQ(ReadPgpPacketHeader(&header, nullptr), 11);
}

// gpg writes what it reads from stdin with partial body lengths, which are refused.
TEST(PgpPacketHeader, RefusesTheStdinFormOfGpgsLiteralData) {
    const std::string bytes = pgp_test::pgpFixture("rsa-stdin.gpg");
    PgpMemoryStream stream(bytes);
    PgpPacketHeader header;
    ASSERT_EQ(ReadPgpPacketHeader(&header, stream.get()), 0);
    ASSERT_EQ(header.tag, 4);
    // The body of the first packet has to be skipped by its stated length, or the next read would
    // take body bytes for a header.
    ASSERT_EQ(SkipStreamBytes(stream.get(), header.bodyLength), 0);
    EXPECT_EQ(ReadPgpPacketHeader(&header, stream.get()), 13);
}

TEST(PgpMpi, ReadsTheCountedBytesAndReleasesThePrevious) {
    // Four numbers, each a two-byte bit count followed by (bits + 7) / 8 bytes: 0 bits take none,
    // 9 bits take 2, 8 bits take 1, and 17 bits would take 3.
    const std::string bytes = hexBytes("00 00  00 09 01 FF  00 08 80  00 11 01 02");
    PgpMemoryStream stream(bytes);
    PgpMpi number;
    ASSERT_EQ(ReadPgpMpi(&number, stream.get()), 0);
    EXPECT_EQ(number.bits, 0);
    // A count of 0 is a valid number without bytes, so the read succeeds and the pointer is null.
    EXPECT_EQ(number.bytes, nullptr);
    ASSERT_EQ(ReadPgpMpi(&number, stream.get()), 0);
    EXPECT_EQ(number.bits, 9);
    // The owned flag marks bytes that the record itself must free, unlike the borrowed numbers of
    // a trusted key.
    EXPECT_TRUE(number.owned);
    EXPECT_EQ(pgp_test::pgpHex(number.bytes, 2), "01FF");
    // The next read frees the previous bytes (the leak check watches).
    ASSERT_EQ(ReadPgpMpi(&number, stream.get()), 0);
    EXPECT_EQ(pgp_test::pgpHex(number.bytes, 1), "80");
    // 17 bits need 3 bytes; only 2 follow.
    EXPECT_EQ(ReadPgpMpi(&number, stream.get()), 15);
    FreeOwnedBytes(&number);
    // Freeing also clears the pointer, so the record can be passed to the next read.
    EXPECT_EQ(number.bytes, nullptr);
    EXPECT_EQ(ReadPgpMpi(&number, stream.get()), 15);  // no bit count left
}

TEST(PgpPublicKey, FingerprintsAndKeyIdsEqualGpgs) {
    const char* const exports[] = {"certifier.pub.gpg", "signer-rsa.pub.gpg",
                                   "signer-dsa2048.pub.gpg", "signer-dsa3072.pub.gpg"};
    const std::vector<pgp_test::GpgListedKey> listed = pgp_test::gpgListedKeys();
    // Makes sure that the listing was really parsed before the keys are looked up in it.
    ASSERT_EQ(listed.size(), 4u);
    for (const char* file : exports) {
        SCOPED_TRACE(file);
        auto owned = pgp_test::readFirstPgpKey(pgp_test::pgpFixture(file));
        // A reference into the record that owned holds, so owned has to live until the end of the
        // pass.
        const PgpPublicKey& key = owned->key;
        const std::string fingerprint = pgp_test::pgpHex(key.fingerprint, 20);
        const pgp_test::GpgListedKey* match = nullptr;
        // The match goes by fingerprint, so the order of the listing does not matter. The other
        // fields are then compared with gpg's values for that same key.
        for (const pgp_test::GpgListedKey& candidate : listed) {
            if (candidate.fingerprint == fingerprint) {
                match = &candidate;
            }
        }
        // Has to stop the test here, as match is dereferenced below.
        ASSERT_NE(match, nullptr) << fingerprint;
        EXPECT_EQ(pgp_test::pgpHex(key.material.keyId, 8), match->keyId);
        EXPECT_EQ(key.material.creationTime, match->created);
        EXPECT_EQ(key.algorithm, match->algorithm);
        // Algorithm 17 is DSA. Anything else counts as RSA here, which holds for the four exported
        // keys.
        EXPECT_EQ(key.material.kind, match->algorithm == 17 ? kPgpKeyDsa : kPgpKeyRsa);
        EXPECT_TRUE(IsPgpKeyMaterialValid(&key.material));
    }
}

// A key packet written by python from the RFC, not by gpg: gpg's listing names its key ID.
TEST(PgpPublicKey, KeyIdOfAnIndependentlyEncodedKeyEqualsGpgsListing) {
    auto owned = pgp_test::readFirstPgpKey(pgp_test::pgpFixture("v3-key.gpg"));
    const std::string listing = pgp_test::pgpFixture("v3-key.gpg.packets");
    // The "keyid: " in front ties the match to that field of the listing, so the same digits
    // elsewhere in the text do not count.
    EXPECT_NE(listing.find("keyid: " + pgp_test::pgpHex(owned->key.material.keyId, 8)),
              std::string::npos)
        << listing;
    EXPECT_EQ(owned->key.creationTime, 1500000000u);
    // For an RSA key numbers[0] is the modulus, so its bit count is the key size.
    EXPECT_EQ(owned->key.material.numbers[0].bits, 4096);
}

TEST(PgpPublicKey, RefusesOtherVersionsAlgorithmsAndShortBodies) {
    // A key body and the header values that go with it. A bodyLength other than 0 lets the header
    // promise more bytes than the stream holds.
    struct KeyCase {
        const char* body;
        std::uint32_t bodyLength;  // 0: the body's own length
        int tag;
        int code;
    };
    // A body is the version, four bytes of time, the algorithm and then the numbers. In the row
    // where e runs short, 00 08 C5 is a complete n, and 00 02 announces a 2-bit e whose single
    // byte is missing. The body 04 5A 00 appears twice: with its true length of 3 it fails the
    // minimum of 6 and gives 15, while with a stated 40 it passes that check and the stream runs
    // out within the time, which gives 1.
    const KeyCase cases[] = {
        {"03 5A 00 00 00 01 00 01 01 00 01 03", 0, 6, 16},   // version 3
        {"04 5A 00 00 00 10 00 01 01 00 01 03", 0, 6, 6},    // ElGamal
        {"04 5A 00 00 00 16 00 01 01", 0, 6, 6},             // EdDSA
        {"04 5A 00 00 00 01 00 08 C5 00 02", 0, 6, 15},      // e runs short
        {"04 5A 00", 0, 6, 15},                              // body below 6
        {"04 5A 00 00 00 01", 40, 6, 15},                    // n missing
        {"04 5A 00", 40, 6, 1},                              // time cut off
        {"04 5A 00 00 00 01 00 01 01 00 01 03", 0, 13, 15},  // not a key packet
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string bytes = hexBytes(c.body);
        PgpMemoryStream stream(bytes);
        PgpPacketHeader header;
        // The stream starts at the body, so the header that ReadPgpPacketHeader would have filled
        // in is written by hand.
        header.tag = static_cast<std::uint8_t>(c.tag);
        header.bodyLength =
            c.bodyLength != 0 ? c.bodyLength : static_cast<std::uint32_t>(bytes.size());
        header.headerLength = 2;
        // A fresh record for each row, so that nothing read in one case can reach the next.
        pgp_test::OwnedPgpKey owned;
        EXPECT_EQ(ReadPgpPublicKey(&owned.key, stream.get(), &header), c.code);
    }
    pgp_test::OwnedPgpKey owned;
    PgpPacketHeader header;
    EXPECT_EQ(ReadPgpPublicKey(&owned.key, nullptr, &header), 11);
}

// Breaks one field at a time and restores it before the next, so each code can come from that one
// change alone. The last call shows that the restored record hashes again.
TEST(PgpPublicKey, HashingChecksTheRecordFirst) {
    auto owned = pgp_test::readFirstPgpKey(pgp_test::pgpFixture("signer-rsa.pub.gpg"));
    PgpPublicKey& key = owned->key;
    CountedPtr<HashAlgorithm> hash;
    // OpenPGP id 2 is SHA-1, the hash of version 4 fingerprints.
    ASSERT_EQ(CreatePgpHash(2, &hash), 0);
    EXPECT_EQ(HashPgpPublicKey(&key, nullptr), 11);
    const std::uint16_t bodyLength = key.bodyLength;
    key.bodyLength = 0;
    EXPECT_EQ(HashPgpPublicKey(&key, hash.get()), 14);
    key.bodyLength = bodyLength;
    key.version = 3;
    EXPECT_EQ(HashPgpPublicKey(&key, hash.get()), 16);
    key.version = 4;
    const std::uint32_t kind = key.material.kind;
    // The numbers are still in place, but without a kind the material does not count as complete,
    // hence 15.
    key.material.kind = kPgpKeyNone;
    EXPECT_EQ(HashPgpPublicKey(&key, hash.get()), 15);
    key.material.kind = kind;
    EXPECT_EQ(HashPgpPublicKey(&key, hash.get()), 0);
}

TEST(PgpKeyMaterial, CompletenessFollowsTheKind) {
    static const unsigned char kBytes[] = {0xC5, 0x01, 0x00, 0x01};
    static const unsigned char kKeyId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::int64_t time = 1234;
    PgpKeyMaterial rsa;
    // After the time come pairs of bit count and pointer. Here n is the single byte C5 and e the
    // 17 bits 01 00 01, which overlap nothing of n although both lie in kBytes.
    InitTrustedKey(&rsa, kPgpKeyRsa, kKeyId, &time, 8, kBytes, 17, kBytes + 1, 0, nullptr, 0,
                   nullptr);
    EXPECT_TRUE(IsPgpKeyMaterialValid(&rsa));
    EXPECT_EQ(rsa.creationTime, 1234);
    // The pointers are equal: the material refers to the caller's key ID instead of copying it, so
    // that array must outlive the material.
    EXPECT_EQ(rsa.keyId, kKeyId);
    EXPECT_FALSE(rsa.numbers[0].owned);

    PgpKeyMaterial dsa;
    InitTrustedKey(&dsa, kPgpKeyDsa, kKeyId, nullptr, 8, kBytes, 8, kBytes, 8, kBytes, 0, nullptr);
    EXPECT_FALSE(IsPgpKeyMaterialValid(&dsa));  // y missing
    // A null time pointer is allowed and leaves the creation time at 0.
    EXPECT_EQ(dsa.creationTime, 0);
    InitTrustedKey(&dsa, kPgpKeyDsa, kKeyId, nullptr, 8, kBytes, 8, kBytes, 8, kBytes, 8, kBytes);
    EXPECT_TRUE(IsPgpKeyMaterialValid(&dsa));

    PgpKeyMaterial other;
    // Kind 3 is refused even though all four numbers are present.
    InitTrustedKey(&other, 3, kKeyId, nullptr, 8, kBytes, 8, kBytes, 8, kBytes, 8, kBytes);
    EXPECT_FALSE(IsPgpKeyMaterialValid(&other));
    EXPECT_FALSE(IsPgpKeyMaterialValid(nullptr));

    // Releasing a trusted key frees nothing of the caller's.
    FreePgpKeyMaterial(&rsa);
    // The pointer is cleared even for borrowed bytes, so the released record no longer refers to
    // the caller's array.
    EXPECT_EQ(rsa.numbers[0].bytes, nullptr);
    EXPECT_EQ(kBytes[0], 0xC5);
}

TEST(CreatePgpHash, MapsTheOpenPgpIds) {
    // Ids on the left are OpenPGP's, on the right those of createHashAlgorithm. MD5, OpenPGP id 1,
    // is refused although createHashAlgorithm can make it as id 2.
    const struct {
        std::uint8_t pgpId;
        int code;
        std::uint32_t algorithmId;
    } cases[] = {{2, 0, 3}, {8, 0, 5}, {9, 0, 6}, {10, 0, 7}, {11, 0, 4},
                 {1, 5, 0}, {3, 5, 0}, {0, 5, 0}, {12, 5, 0}, {14, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pgpId);
        // Starts with an algorithm that no row maps to. After a refusal the handle must still hold
        // id 12, and after a success it must have been replaced.
        CountedPtr<HashAlgorithm> hash = createHashAlgorithm(12);
        ASSERT_EQ(CreatePgpHash(c.pgpId, &hash), c.code);
        EXPECT_EQ(hash->GetAlgorithmId(), c.code == 0 ? c.algorithmId : 12u);
    }
}

}  // namespace
