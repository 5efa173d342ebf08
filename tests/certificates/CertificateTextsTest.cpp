#include "certificates/CertificateTexts.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "certificates/CertificateTestSupport.h"

namespace {

using certificate_tests::fixtureText;
using certificate_tests::loadPem;

// The text after "=" on openssl's first output line.
std::string opensslValue(const std::string& file) {
    std::string text = fixtureText(file);
    text = text.substr(text.find('=') + 1);
    return text.substr(0, text.find('\n'));
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(CertificateTexts, SubjectAndFingerprintMatchOpenssl) {
    for (const char* name : {"leaf", "two-cn"}) {
        const auto certificate = loadPem(std::string(name) + ".pem");
        EXPECT_EQ(getCertificateSubject(certificate.get()),
                  opensslValue(std::string(name) + ".subject"));
        const auto fingerprint = getCertificateFingerprint(certificate.get());
        ASSERT_TRUE(fingerprint);
        EXPECT_EQ(fingerprint->size(), 59u);
        EXPECT_EQ(*fingerprint, lowered(opensslValue(std::string(name) + ".fingerprint")));
    }
    // A one-line subject beyond 255 characters is cut to fit (OpenSSL drops the entries that
    // no longer fit whole).
    const std::string full = opensslValue("long.subject");
    ASSERT_GT(full.size(), 255u);
    const auto cut = getCertificateSubject(loadPem("long.pem").get());
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->size(), 255u);
    EXPECT_GT(cut->size(), 200u);
    EXPECT_TRUE(full.starts_with(*cut)) << *cut;

    for (auto text : {getCertificateSubject(nullptr), getCertificateCommonName(nullptr),
                      getLastCommonName(nullptr), getSubjectAltNames(nullptr),
                      getCertificateFingerprint(nullptr)}) {
        EXPECT_FALSE(text);
    }
}

TEST(CertificateTexts, NamesAndAlternativeNames) {
    const auto twoCn = loadPem("two-cn.pem");
    EXPECT_EQ(getCertificateCommonName(twoCn.get()), "first");
    EXPECT_EQ(getLastCommonName(twoCn.get()), "second");
    EXPECT_EQ(x509NameToString(X509_get_subject_name(twoCn.get())),
              "CN=second;O=Org;CN=first;C=AA");
    EXPECT_FALSE(getSubjectAltNames(twoCn.get()));

    EXPECT_EQ(getSubjectAltNames(loadPem("leaf.pem").get()), "a.example, 10.0.0.1, ::1");

    // An 8-byte address and an empty DNS name are skipped; with nothing else left, no value.
    certificates::X509Ptr odd(X509_new());
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* ip = GENERAL_NAME_new();
    ip->type = GEN_IPADD;
    ip->d.iPAddress = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip->d.iPAddress, reinterpret_cast<const unsigned char*>("12345678"), 8);
    sk_GENERAL_NAME_push(names, ip);
    GENERAL_NAME* dns = GENERAL_NAME_new();
    dns->type = GEN_DNS;
    dns->d.dNSName = ASN1_IA5STRING_new();
    sk_GENERAL_NAME_push(names, dns);
    ASSERT_EQ(X509_add1_ext_i2d(odd.get(), NID_subject_alt_name, names, 0, 0), 1);
    GENERAL_NAMES_free(names);
    EXPECT_FALSE(getSubjectAltNames(odd.get()));
}

TEST(CertificateTexts, DescribeCertificate) {
    EXPECT_EQ(describeCertificate(fixtureText("leaf.pem")), "CN=leaf.example");
    const std::string noise(150, 'x');
    EXPECT_EQ(describeCertificate(noise), noise.substr(0, 100));
    EXPECT_EQ(describeCertificate("short"), "short");
}

// The callback may refuse a chain that OpenSSL accepted, but never accept one it refused.
TEST(CertificateInfoVerifier, PassesThePeerTextsAndNeverLiftsARejection) {
    const auto leaf = loadPem("leaf.pem");
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(context, store, leaf.get(), nullptr), 1);

    std::string subject, issuer, fingerprint;
    bool answer = true;
    CertificateInfoVerifier verifier(
        [&](const std::string& s, const std::string& i, const std::string& f) {
            subject = s;
            issuer = i;
            fingerprint = f;
            return answer;
        });
    EXPECT_TRUE(verifier(true, context));
    EXPECT_EQ(subject, "CN=leaf.example");
    EXPECT_EQ(issuer, "CN=Norvs Test CA;O=Norvs Test;C=AA");
    EXPECT_EQ(fingerprint, lowered(opensslValue("leaf.fingerprint")));
    EXPECT_FALSE(verifier(false, context));
    answer = false;
    EXPECT_FALSE(verifier(true, context));

    CertificateInfoVerifier empty(nullptr);
    EXPECT_THROW(empty(true, context), std::bad_function_call);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
}

}  // namespace
