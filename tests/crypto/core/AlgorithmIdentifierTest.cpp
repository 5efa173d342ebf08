// Algorithm identifiers: the digest-OID table, RSASSA-PSS parameters (with openssl's own PSS
// certificate as the outside reference) and what the reader refuses.

#include "crypto/core/AlgorithmIdentifier.h"

#include <gtest/gtest.h>

#include "Asn1TestSupport.h"
#include "crypto/core/ASN1.h"

namespace {

using asn1_test::fromHex;

// The identifier read from a hex encoding; empty when the element does not parse or is
// refused.
CountedPtr<AlgorithmIdentifier> identifierOf(const char* hex) {
    CountedPtr<ASN1> element = ASN1::decode(fromHex(hex), true);
    // A failed parse is reported here, not just returned as an empty pointer. The refusal test
    // expects an empty pointer, so without this check a mistyped encoding would pass there without
    // ever reaching CreateAlgorithmIdentifier.
    EXPECT_TRUE(element) << hex;
    return element ? CreateAlgorithmIdentifier(*element) : CountedPtr<AlgorithmIdentifier>();
}

// The return value and the hash id are separate answers: Ed448 is known and still has id 0, so the
// id alone does not tell an unknown OID.
TEST(MapDigestOid, MapsDigestAndSignatureOidsToHashIds) {
    struct DigestCase {
        const char* oid;
        bool known;
        uint32_t hashId;
    };
    // Several OIDs share one id: the SHA-256 digest and sha256WithRSAEncryption both give 5. The
    // row ending in .11.0 adds one arc to a known OID, so a lookup that matched prefixes would
    // wrongly accept it.
    const DigestCase cases[] = {
        {"1.2.840.113549.2.2", true, 1},
        {"1.2.840.113549.1.1.4", true, 2},
        {"1.3.14.3.2.26", true, 3},
        {"1.2.840.10045.4.1", true, 3},
        {"1.2.840.113549.1.1.14", true, 4},
        {"1.2.840.113549.1.1.11", true, 5},   // sha256WithRSAEncryption
        {"2.16.840.1.101.3.4.2.1", true, 5},  // SHA-256
        {"1.2.840.10045.4.3.3", true, 6},
        {"1.3.101.112", true, 7},  // Ed25519
        {"2.16.840.1.101.3.4.3.13", true, 9},
        {"2.16.840.1.101.3.4.2.8", true, 10},
        {"2.16.840.1.101.3.4.3.15", true, 11},
        {"2.16.840.1.101.3.4.2.10", true, 12},
        {"1.3.101.113", true, 0},              // Ed448
        {"2.16.840.1.101.3.4.2.4", false, 0},  // the bare SHA-224 digest
        {"2.16.840.1.101.3.4.2.6", false, 0},  // SHA-512/256
        {"1.2.840.113549.1.1.10", false, 0},   // RSASSA-PSS names its hash in its parameters
        {"1.2.840.113549.1.1.1", false, 0},
        {"1.2.840.113549.1.1.11.0", false, 0},
        {"", false, 0},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.oid);
        // 99 is no id in the table, so a lookup that returned without writing would show. Unknown
        // OIDs must set the id to 0 too.
        uint32_t hashId = 99;
        EXPECT_EQ(MapDigestOid(c.oid, hashId), c.known);
        EXPECT_EQ(hashId, c.hashId);
    }
    // A null pointer is answered like an unknown OID: false, with the 99 overwritten by 0.
    uint32_t hashId = 99;
    EXPECT_FALSE(MapDigestOid(nullptr, hashId));
    EXPECT_EQ(hashId, 0u);
}

TEST(AlgorithmIdentifier, ReadsTheOidAndTheHashItImplies) {
    struct IdentifierCase {
        const char* name;
        const char* element;
        const char* oid;
        uint32_t hashId;
    };
    // The first row, traced: 30 0D opens a SEQUENCE of 13 bytes, 11 for the OID (06 09 and nine
    // content bytes) and 2 for the NULL 05 00. The last two rows end after the OID, which is
    // accepted as well.
    const IdentifierCase cases[] = {
        {"sha256WithRSAEncryption", "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00",
         "1.2.840.113549.1.1.11", 5},
        {"SHA-256", "30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00", "2.16.840.1.101.3.4.2.1", 5},
        {"ecdsa-with-SHA384 without parameters", "30 0A 06 08 2A 86 48 CE 3D 04 03 03",
         "1.2.840.10045.4.3.3", 6},
        {"Ed448", "30 05 06 03 2B 65 71", "1.3.101.113", 0},
    };
    for (const IdentifierCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<AlgorithmIdentifier> identifier = identifierOf(c.element);
        ASSERT_TRUE(identifier);
        EXPECT_STREQ(identifier->algorithm.text(), c.oid);
        EXPECT_EQ(identifier->hashId, c.hashId);
        EXPECT_FALSE(identifier->pssParams);
    }
}

TEST(AlgorithmIdentifier, PssParametersDefaultAndIgnoreTheTrailerField) {
    struct PssCase {
        const char* name;
        const char* element;
        uint32_t hashId;
        uint32_t maskGenHashId;
        int32_t saltLength;
    };
    // Absent fields take the RSASSA-PSS defaults: SHA-1 (id 3), MGF1 over SHA-1 and a salt of 20
    // bytes. The A3 row gives a trailerField and nothing else, and ends with the same values. In
    // the last row A2 03 02 01 20 wraps the INTEGER 0x20, so the salt length is 32.
    const PssCase cases[] = {
        {"without parameters", "30 0B 06 09 2A 86 48 86 F7 0D 01 01 0A", 3, 3, 20},
        {"empty parameters", "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0A 30 00", 3, 3, 20},
        {"a trailerField only", "30 12 06 09 2A 86 48 86 F7 0D 01 01 0A 30 05 A3 03 02 01 01", 3, 3,
         20},
        {"SHA-256, MGF1 over SHA-256, salt 32, trailerField",
         "30 41 06 09 2A 86 48 86 F7 0D 01 01 0A 30 34"
         " A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"
         " A1 1C 30 1A 06 09 2A 86 48 86 F7 0D 01 01 08 30 0D 06 09 60 86 48 01 65 03 04 02 01"
         " 05 00"
         " A2 03 02 01 20",
         5, 5, 32},
    };
    for (const PssCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<AlgorithmIdentifier> identifier = identifierOf(c.element);
        ASSERT_TRUE(identifier);
        EXPECT_STREQ(identifier->algorithm.text(), "1.2.840.113549.1.1.10");
        EXPECT_EQ(identifier->hashId, c.hashId);
        // The parameters object exists even for the first row, whose encoding stops after the OID,
        // so the defaults can be read from it without a special case.
        ASSERT_TRUE(identifier->pssParams);
        EXPECT_EQ(identifier->pssParams->maskGenAlgorithm, 1u);
        EXPECT_EQ(identifier->pssParams->maskGenHashId, c.maskGenHashId);
        EXPECT_EQ(identifier->pssParams->saltLength, c.saltLength);
    }
}

TEST(AlgorithmIdentifier, ReadsThePssParametersOfAnOpensslCertificate) {
    // openssl req -x509 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sha384
    CountedPtr<ASN1> certificate =
        ASN1::decode(asn1_test::bytesOf(asn1_test::fixtureBytes("pss.der")), true);
    ASSERT_TRUE(certificate);
    ASSERT_EQ(certificate->childCount(), 3);
    // The outer signatureAlgorithm, and its copy inside the signed part.
    ASN1* inner = certificate->child(0).childWithTag(2, 0x30);
    ASSERT_NE(inner, nullptr);
    // Both pointers lead into the tree that certificate holds, so it has to outlive the loop.
    // X.509 requires the two identifiers to agree, hence one set of expected values.
    for (ASN1* element : {&certificate->child(1), inner}) {
        CountedPtr<AlgorithmIdentifier> identifier = CreateAlgorithmIdentifier(*element);
        ASSERT_TRUE(identifier);
        EXPECT_STREQ(identifier->algorithm.text(), "1.2.840.113549.1.1.10");
        EXPECT_EQ(identifier->hashId, 6u);
        ASSERT_TRUE(identifier->pssParams);
        EXPECT_EQ(identifier->pssParams->maskGenAlgorithm, 1u);
        EXPECT_EQ(identifier->pssParams->maskGenHashId, 6u);
        // 32 is neither the default 20 nor the 48 bytes of a SHA-384 digest, so it shows that the
        // encoded salt length was read.
        EXPECT_EQ(identifier->pssParams->saltLength, 32);
    }
}

TEST(AlgorithmIdentifier, RefusesMalformedOrUnknownIdentifiers) {
    struct RefusedCase {
        const char* name;
        const char* element;
    };
    // Several rows change one thing in an encoding accepted elsewhere. The Ed448 identifier 30 05
    // 06 03 2B 65 71 is refused with 31 as its outer tag, with 04 in place of the OID tag 06, and
    // with two NULLs after the OID. The malformed OID has a subidentifier that starts with the
    // padding byte 80, which BER forbids. An A2 field that is present but empty is refused,
    // whereas a missing one means 20.
    const RefusedCase cases[] = {
        {"unknown OID", "30 05 06 03 2A 03 04"},
        {"the bare SHA-224 digest", "30 0B 06 09 60 86 48 01 65 03 04 02 04"},
        {"not a SEQUENCE", "31 05 06 03 2B 65 71"},
        {"empty SEQUENCE", "30 00"},
        {"three elements", "30 09 06 03 2B 65 71 05 00 05 00"},
        {"first element no OID", "30 05 04 03 2B 65 71"},
        {"malformed OID", "30 05 06 03 2A 80 01"},
        {"PSS hash unknown",
         "30 1C 06 09 2A 86 48 86 F7 0D 01 01 0A 30 0F A0 0D 30 0B 06 09 2A 86 48 86 F7 0D 01 01 "
         "01"},
        {"PSS hash with two children",
         "30 19 06 09 2A 86 48 86 F7 0D 01 01 0A 30 0C A0 0A 30 03 06 01 2A 30 03 06 01 2A"},
        {"PSS hash not a SEQUENCE",
         "30 1A 06 09 2A 86 48 86 F7 0D 01 01 0A 30 0D A0 0B 06 09 60 86 48 01 65 03 04 02 01"},
        {"PSS mask generation not MGF1",
         "30 29 06 09 2A 86 48 86 F7 0D 01 01 0A 30 1C A1 1A 30 18 06 09 2A 86 48 86 F7 0D 01 01 "
         "07 30 0B 06 09 60 86 48 01 65 03 04 02 01"},
        {"PSS MGF1 without its digest",
         "30 1C 06 09 2A 86 48 86 F7 0D 01 01 0A 30 0F A1 0D 30 0B 06 09 2A 86 48 86 F7 0D 01 01 "
         "08"},
        {"PSS MGF1 over an unknown digest",
         "30 27 06 09 2A 86 48 86 F7 0D 01 01 0A 30 1A A1 18 30 16 06 09 2A 86 48 86 F7 0D 01 01 "
         "08 30 09 06 07 2A 86 48 86 F7 0D 01"},
        {"PSS salt not an INTEGER", "30 12 06 09 2A 86 48 86 F7 0D 01 01 0A 30 05 A2 03 04 01 20"},
        {"PSS salt missing", "30 0F 06 09 2A 86 48 86 F7 0D 01 01 0A 30 02 A2 00"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(identifierOf(c.element));
    }
}

}  // namespace
