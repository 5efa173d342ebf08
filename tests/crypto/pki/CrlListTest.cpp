// Revocation lists over the CRLs that `openssl ca` made for the RSA test CA: one before any
// revocation, one after revoking the RSA leaf (serial 0x1001) and revoked-hi (0x80A1, a leading
// zero byte in DER).

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/CrlList.h"
#include "crypto/pki/CrlTestSupport.h"
#include "crypto/pki/X509TestSupport.h"

namespace {

TEST(CrlList, TheDecodedListIsOpensslsOwn) {
    crl_test::DecodedCrl crl = crl_test::decodeCrl("rsa-ca");
    std::vector<std::string> hex;
    for (const std::string& serial : crl.serials) {
        std::string text = x509_test::plainHex(asn1_test::bytesOf(serial));
        // openssl prints the number, without the sign byte.
        hex.push_back(text.rfind("00", 0) == 0 ? text.substr(2) : text);
    }
    std::vector<std::string> expected;
    std::istringstream lines(x509_test::fixtureText("rsa-ca.crl.serials"));
    for (std::string line; std::getline(lines, line);) {
        expected.push_back(line);
    }
    EXPECT_EQ(hex, expected);
    EXPECT_TRUE(crl_test::decodeCrl("rsa-ca-empty").serials.empty());
}

TEST(CrlList, SameIssuerTwiceSerialOnlyInTheSecondAndBytewiseSerials) {
    crl_test::DecodedCrl empty = crl_test::decodeCrl("rsa-ca-empty");
    crl_test::DecodedCrl full = crl_test::decodeCrl("rsa-ca");
    CrlList list;
    ASSERT_TRUE(AddCrl(list, empty.view()));
    ASSERT_TRUE(AddCrl(list, full.view()));
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.At(0)->EntryCount(), 0);

    struct Case {
        const char* certificate;
        bool revoked;
        uintptr_t value;
    };
    const Case cases[] = {
        {"rsa-leaf", true, 1}, {"revoked-hi", true, 2},
        {"v1", true, 1},  // another certificate with the RSA leaf's serial and issuer
        {"rsa-ca", false, 0},  {"p256-leaf", false, 0},  // serial 0x1001 from another issuer
    };
    for (const Case& c : cases) {
        CountedPtr<X509Certificate> certificate = x509_test::loadCertificate(c.certificate);
        uintptr_t value = 99;
        EXPECT_EQ(FindRevocation(list, certificate->GetIssuer().getEncoded(),
                                 certificate->GetSerial(), &value),
                  c.revoked)
            << c.certificate;
        EXPECT_EQ(value, c.revoked ? c.value : 99) << c.certificate;
    }

    // The number 0x80A1 without its leading zero byte is another serial.
    const CountedPtr<X509Certificate> high = x509_test::loadCertificate("revoked-hi");
    ASSERT_EQ(x509_test::plainHex(high->GetSerial()), "0080A1");
    const ByteArray bare = asn1_test::fromHex("80A1");
    EXPECT_FALSE(FindRevocation(list, high->GetIssuer().getEncoded(), bare, nullptr));
    EXPECT_FALSE(FindSerial(*list.At(1), bare, nullptr));
    EXPECT_TRUE(FindSerial(*list.At(1), high->GetSerial(), nullptr));
    EXPECT_FALSE(FindIssuerSerial(*list.At(1),
                                  x509_test::loadCertificate("p256-leaf")->GetIssuer().getEncoded(),
                                  high->GetSerial(), nullptr));
}

TEST(CrlList, SourcesWithoutIssuerOrTableAreRefusedBadEntriesDropped) {
    crl_test::DecodedCrl crl = crl_test::decodeCrl("rsa-ca");
    CrlList list;
    CrlSource source = *crl.view();
    source.issuerLength = 0;
    EXPECT_FALSE(AddCrl(list, &source));
    source = *crl.view();
    source.issuer = nullptr;
    EXPECT_FALSE(AddCrl(list, &source));
    source = *crl.view();
    source.entries = nullptr;
    EXPECT_FALSE(AddCrl(list, &source));
    EXPECT_FALSE(AddCrl(list, nullptr));
    EXPECT_EQ(list.Count(), 0);

    // An entry whose serial cannot be copied (none) is left out; the others stay in order.
    source = *crl.view();
    crl.entries[0].serialLength = 0;
    ASSERT_TRUE(AddCrl(list, &source));
    ASSERT_EQ(list.Count(), 1);
    ASSERT_EQ(list.At(0)->EntryCount(), 1);
    EXPECT_EQ(list.At(0)->EntryAt(0)->GetValue(), 2u);
    list.Empty();
    EXPECT_EQ(list.Count(), 0);
}

}  // namespace
