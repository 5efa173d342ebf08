// Trust-list content made by openssl asn1parse -genconf (tests/data/crypto/ctl): which element
// orders read, the identifiers against openssl's thumbprints, the rule that a list names all
// its certificates and no others, and the cache file names.

#include "crypto/pki/CertificateTrustList.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/HashAlgorithm.h"
#include "crypto/pki/CtlTestSupport.h"
#include "crypto/pki/X509Certificate.h"
#include "crypto/pki/X509CertificateCollection.h"

namespace {

// Has no branch for an empty array; it is called only after the test has established that the list
// holds two identifiers.
std::string identifierText(const ByteArray& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<size_t>(bytes.length()));
}

TEST(CertificateTrustListParse, ReadsTheElementOrdersOfTheFormatAndRefusesOthers) {
    struct Case {
        const char* list;
        bool reads;
        uint32_t hashId;
        size_t identifiers;
    };
    // The hash id and the identifier count are compared only for lists that read, so the zeros in
    // the refused rows are just fillers.
    const Case cases[] = {
        {"list-full", true, 3, 2},     // every optional element
        {"list-minimal", true, 3, 2},  // no version, identifier, number, nextUpdate, extensions
        {"list-no-subjects", true, 3, 0},   {"list-sha256", true, 5, 2},
        {"list-short-id", false, 0, 0},      // a 19-byte identifier under SHA-1
        {"list-ext-not-last", false, 0, 0},  // [0] followed by an INTEGER
        {"list-unknown-alg", false, 0, 0},   // a subject algorithm that is no digest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const CountedPtr<CertificateTrustList> list =
            ParseCertificateTrustList(ctl_test::fixtureBytes(std::string(c.list) + ".der"));
        // This has to be an ASSERT: the lines below dereference the list, which is null when
        // parsing fails.
        ASSERT_EQ(!list.isNull(), c.reads);
        if (!c.reads) {
            continue;
        }
        EXPECT_EQ(list->subjectHashId, c.hashId);
        ASSERT_EQ(list->subjectIdentifiers.size(), static_cast<int64_t>(c.identifiers));
        // Identifiers keep the order of the list, signer first and intermediate second. The
        // SHA-256 list is left out because thumbprintBytes gives 20-byte SHA-1 values, which its
        // identifiers cannot equal.
        if (c.identifiers == 2 && c.hashId == 3) {
            EXPECT_EQ(identifierText(list->subjectIdentifiers[0]),
                      ctl_test::thumbprintBytes("ctl-signer"));
            EXPECT_EQ(identifierText(list->subjectIdentifiers[1]),
                      ctl_test::thumbprintBytes("tls-inter"));
        }
    }
}

TEST(CertificateTrustListParse, RefusesBytesAroundTheList) {
    const std::string der = ctl_test::fixtureText("list-full.der");
    // The list must fill the buffer exactly: one byte more or one byte fewer is refused. This is
    // stricter than the store's reading of a whole signed file, where bytes after the ContentInfo
    // are ignored.
    EXPECT_FALSE(ParseCertificateTrustList(asn1_test::bytesOf(der)).isNull());
    EXPECT_TRUE(ParseCertificateTrustList(asn1_test::bytesOf(der + '\0')).isNull());
    EXPECT_TRUE(
        ParseCertificateTrustList(asn1_test::bytesOf(der.substr(0, der.size() - 1))).isNull());
    // The list wrapped in an OCTET STRING, as it travels, is not the list.
    EXPECT_TRUE(
        ParseCertificateTrustList(asn1_test::bytesOf(asn1_test::derElement(0x04, der))).isNull());
}

TEST(CertificateTrustListMatch, EveryCertificateMustBeNamedAndTheCountsAgree) {
    const CountedPtr<CertificateTrustList> list =
        ParseCertificateTrustList(ctl_test::fixtureBytes("list-full.der"));
    const CountedPtr<CertificateTrustList> empty =
        ParseCertificateTrustList(ctl_test::fixtureBytes("list-no-subjects.der"));
    const CountedPtr<CertificateTrustList> sha256 =
        ParseCertificateTrustList(ctl_test::fixtureBytes("list-sha256.der"));
    // The table below keeps raw pointers from these three, so all must have parsed, and they must
    // outlive the loop.
    ASSERT_TRUE(list && empty && sha256);
    struct Case {
        const CertificateTrustList* list;
        std::vector<std::string> certificates;
        bool matches;
    };
    // Two conditions decide: the number of certificates equals the number of identifiers, and each
    // certificate's hash is among them. The intermediate given twice passes, as 2 equals 2 and
    // both are named, though the signer's identifier goes unused. The signer with maker-b also has
    // the right count but fails on maker-b. The hash is the one the list itself uses, as the
    // SHA-256 row shows.
    const Case cases[] = {
        {list.get(), {"ctl-signer", "tls-inter"}, true},
        {list.get(), {"tls-inter", "ctl-signer"}, true},
        {list.get(), {"tls-inter", "tls-inter"}, true},  // identifiers may stay unused
        {list.get(), {"ctl-signer"}, false},
        {list.get(), {"ctl-signer", "tls-inter", "maker-b"}, false},
        {list.get(), {"ctl-signer", "maker-b"}, false},
        {empty.get(), {}, true},
        {empty.get(), {"ctl-signer"}, false},
        {sha256.get(), {"ctl-signer", "tls-inter"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.certificates));
        X509CertificateCollection certificates;
        for (const std::string& name : c.certificates) {
            ASSERT_TRUE(certificates.AddCertificate(
                CreateCertificate(ctl_test::fixtureBytes(name + ".der")), nullptr, false));
        }
        EXPECT_EQ(MatchTrustListCertificates(c.list, &certificates), c.matches);
    }
    // An empty collection matches the empty list in the table above, so in these two calls the
    // null argument alone is the reason for the refusal.
    X509CertificateCollection none;
    EXPECT_FALSE(MatchTrustListCertificates(nullptr, &none));
    EXPECT_FALSE(MatchTrustListCertificates(empty.get(), nullptr));
}

TEST(CertificateTrustListFileName, IsTheSha1ThumbprintInLowerCaseHex) {
    const std::string thumbprint = ctl_test::thumbprintBytes("server");
    // Twenty bytes give 40 hex digits; ".stl" adds 4 and the terminating zero 1, so the name takes
    // 45 bytes. The last check below offers a buffer one byte smaller, which must be refused and
    // not filled with a shortened name.
    char name[kThumbprintFileNameSize];
    ASSERT_TRUE(ThumbprintFileName(20, ctl_test::bytesOf(thumbprint), name, sizeof name));
    EXPECT_EQ(std::string(name), ctl_test::thumbprintHex("server") + ".stl");

    const std::string sha256(32, '\x5a');
    // The length argument is checked on its own: 19 is refused although the pointer leads to a
    // full thumbprint, and 32 although that many bytes are there.
    EXPECT_FALSE(ThumbprintFileName(19, ctl_test::bytesOf(thumbprint), name, sizeof name));
    EXPECT_FALSE(ThumbprintFileName(32, ctl_test::bytesOf(sha256), name, sizeof name));
    EXPECT_FALSE(ThumbprintFileName(20, nullptr, name, sizeof name));
    EXPECT_FALSE(ThumbprintFileName(20, ctl_test::bytesOf(thumbprint), name, sizeof name - 1));
}

}  // namespace
