// Certificate collections over the openssl-made certificates of
// tests/data/crypto/x509/make_fixtures.sh: sorted and unsorted states, unique appends, the
// binary search against the linear scan, and the serial-and-issuer look-up.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/X509CertificateCollection.h"
#include "crypto/pki/X509TestSupport.h"

namespace {

// The fixture certificates that the library reads, by name (one carries an algorithm it does
// not take).
std::vector<std::string> readableFixtureNames() {
    std::vector<std::string> names;
    for (const std::string& name : x509_test::fixtureNames()) {
        if (CreateCertificate(asn1_test::bytesOf(x509_test::fixtureText(name + ".der")))) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<CountedPtr<X509Certificate>> allFixtureCertificates() {
    std::vector<CountedPtr<X509Certificate>> certificates;
    for (const std::string& name : readableFixtureNames()) {
        certificates.push_back(x509_test::loadCertificate(name));
    }
    return certificates;
}

TEST(X509CertificateCollection, SortedUntilAppendedSortedAgainByEncoding) {
    X509CertificateCollection collection;
    EXPECT_TRUE(collection.IsSorted());
    EXPECT_TRUE(collection.IsEmpty());
    const std::vector<CountedPtr<X509Certificate>> certificates = allFixtureCertificates();
    for (size_t i = 0; i < certificates.size(); ++i) {
        int64_t index = -5;
        ASSERT_TRUE(collection.AddCertificate(certificates[i], &index, false));
        EXPECT_EQ(index, static_cast<int64_t>(i));
        EXPECT_FALSE(collection.IsSorted());
    }
    EXPECT_FALSE(collection.AddCertificate(CountedPtr<X509Certificate>(), nullptr, false));
    collection.SortByEncoding();
    EXPECT_TRUE(collection.IsSorted());
    ASSERT_EQ(collection.Count(), static_cast<int64_t>(certificates.size()));
    for (int64_t i = 1; i < collection.Count(); ++i) {
        const ByteArray& before = collection.GetAt(i - 1)->GetEncoded();
        const ByteArray& after = collection.GetAt(i)->GetEncoded();
        EXPECT_LE(before.length(), after.length()) << i;
        EXPECT_LT(ByteArray::compare(&before, &after), 0) << i;
    }
    EXPECT_FALSE(collection.GetAt(-1));
    EXPECT_FALSE(collection.GetAt(collection.Count()));
    collection.Clear();
    EXPECT_TRUE(collection.IsEmpty());
    EXPECT_TRUE(collection.IsSorted());
}

TEST(X509CertificateCollection, UniqueAppendsSkipEqualEncodings) {
    const CountedPtr<X509Certificate> ca = x509_test::loadCertificate("rsa-ca");
    // A second parse of the same bytes: another object, an equal encoding.
    const CountedPtr<X509Certificate> caAgain = x509_test::loadCertificate("rsa-ca");
    const CountedPtr<X509Certificate> leaf = x509_test::loadCertificate("rsa-leaf");
    X509CertificateCollection twice;
    ASSERT_TRUE(twice.AddCertificate(ca, nullptr, false));
    ASSERT_TRUE(twice.AddCertificate(caAgain, nullptr, false));
    ASSERT_TRUE(twice.AddCertificate(leaf, nullptr, false));

    X509CertificateCollection unique;
    EXPECT_TRUE(unique.AddRange(&twice, true));
    EXPECT_EQ(unique.Count(), 2);
    int64_t index = -5;
    EXPECT_TRUE(unique.AddCertificate(caAgain, &index, true));
    EXPECT_EQ(index, -5);
    EXPECT_EQ(unique.Count(), 2);

    X509CertificateCollection all;
    EXPECT_TRUE(all.AddRange(&twice, false));
    EXPECT_EQ(all.Count(), 3);
    EXPECT_FALSE(all.AddRange(nullptr, false));

    const X509CertificateCollection copy(twice);
    EXPECT_EQ(copy.Count(), 3);
    EXPECT_FALSE(copy.IsSorted());
}

TEST(X509CertificateCollection, BinarySearchFindsWhatTheLinearScanFinds) {
    const std::vector<std::string> names = readableFixtureNames();
    const std::vector<CountedPtr<X509Certificate>> certificates = allFixtureCertificates();
    X509CertificateCollection sorted;
    // Every other certificate goes in, so that half of the look-ups miss.
    for (size_t i = 0; i < certificates.size(); i += 2) {
        ASSERT_TRUE(sorted.AddCertificate(certificates[i], nullptr, false));
    }
    sorted.SortByEncoding();
    X509CertificateCollection linear(sorted);
    ASSERT_FALSE(linear.IsSorted());
    for (size_t i = 0; i < certificates.size(); ++i) {
        const CountedPtr<X509Certificate> query = x509_test::loadCertificate(names[i]);
        const CountedPtr<X509Certificate> bySearch = sorted.FindEqual(query.get());
        const CountedPtr<X509Certificate> byScan = linear.FindEqual(query.get());
        EXPECT_EQ(bySearch.get(), byScan.get()) << i;
        EXPECT_EQ(bySearch.get(), i % 2 == 0 ? certificates[i].get() : nullptr) << i;
    }
    // An append makes the collection unsorted: the new, out-of-order element is still found.
    ASSERT_TRUE(sorted.AddCertificate(certificates[1], nullptr, false));
    EXPECT_EQ(sorted.FindEqual(certificates[1].get()).get(), certificates[1].get());
    EXPECT_FALSE(sorted.FindEqual(nullptr));
}

TEST(X509CertificateCollection, ContainsSerialAndIssuer) {
    X509CertificateCollection collection;
    ASSERT_TRUE(collection.AddCertificate(x509_test::loadCertificate("rsa-leaf"), nullptr, false));
    // v1 is another certificate with the RSA leaf's serial (0x1001) and issuer.
    const CountedPtr<X509Certificate> v1 = x509_test::loadCertificate("v1");
    EXPECT_TRUE(collection.ContainsSerialAndIssuer(v1.get()));
    EXPECT_FALSE(collection.FindEqual(v1.get()));
    // The same serial from another issuer, and another serial from the same issuer.
    EXPECT_FALSE(collection.ContainsSerialAndIssuer(x509_test::loadCertificate("p256-leaf").get()));
    EXPECT_FALSE(
        collection.ContainsSerialAndIssuer(x509_test::loadCertificate("revoked-hi").get()));
    EXPECT_FALSE(collection.ContainsSerialAndIssuer(nullptr));
}

}  // namespace
