#include "certificates/AgentCertificate.h"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/PathOrInlineData.h"
#include "certificates/CertificateTestSupport.h"
#include "certificates/CertificateTexts.h"

namespace {

using certificate_tests::fixture;
using certificate_tests::fixtureText;
using certificate_tests::loadPem;
using certificate_tests::MemoryKeychainGuard;
using certificate_tests::TestSettings;

std::string inlineSetting(const std::string& fixtureName) {
    const std::string bytes = fixtureText(fixtureName);
    return "base64:" + base64::encode(bytes.data(), bytes.size(), true);
}

// The subject as openssl's `-subject -nameopt compat` writes it, which is the one-line form.
std::string opensslSubject(const std::string& name) {
    std::string text = fixtureText(name + ".subject");
    text = text.substr(text.find('=') + 1);
    return text.substr(0, text.find('\n'));
}

class AgentCertificateTest : public ::testing::Test {
protected:
    AgentCertificateTest() : context(SSL_CTX_new(TLS_client_method())) {}
    ~AgentCertificateTest() override { SSL_CTX_free(context); }
    MemoryKeychainGuard keychain;
    SSL_CTX* context;
};

TEST_F(AgentCertificateTest, NoDataLeavesTheContextUntouched) {
    const std::string settings[] = {
        "[Agent]\n",
        "[Agent]\nAgentCertificateForServerConnection=base64:%%%\n",
        "[Agent]\nAgentCertificateForServerConnection=missing.p12\n",
    };
    for (const std::string& text : settings) {
        TestSettings config(text);
        EXPECT_FALSE(loadAgentCertificate(*config, context)) << text;
        EXPECT_EQ(SSL_CTX_get0_certificate(context), nullptr) << text;
    }
}

TEST_F(AgentCertificateTest, BundleLoadsWithThePasswordFromKeychainOrSettings) {
    // From a file relative to the settings, the password only in the settings.
    TestSettings fromIni(
        "[Agent]\nAgentCertificateForServerConnection=agent.p12\n"
        "AgentCertificateForServerConnectionPassword=secret\n");
    std::filesystem::copy_file(fixture("leaf-legacy.p12"), fromIni.folder() / "agent.p12");
    EXPECT_EQ(loadAgentCertificate(*fromIni, context), opensslSubject("leaf"));
    EXPECT_EQ(SSL_CTX_check_private_key(context), 1);

    // Inline, the password in the keychain only.
    TestSettings inlineData(
        "[Agent]\nAgentCertificateForServerConnection=" + inlineSetting("leaf.p12") + "\n");
    SSL_CTX* second = SSL_CTX_new(TLS_client_method());
    ASSERT_TRUE(getCredentialsStore()->storeCredentials(10, std::nullopt, "secret",
                                                        ApplicationKind::Agent));
    EXPECT_EQ(loadAgentCertificate(*inlineData, second), opensslSubject("leaf"));
    SSL_CTX_free(second);
}

TEST_F(AgentCertificateTest, BundleWithoutItsPasswordThrows) {
    TestSettings config(
        "[Agent]\nAgentCertificateForServerConnection=" + inlineSetting("leaf.p12") + "\n");
    EXPECT_THROW(loadAgentCertificate(*config, context), boost::system::system_error);
    EXPECT_EQ(SSL_CTX_get0_certificate(context), nullptr);

    TestSettings damaged("[Agent]\nAgentCertificateForServerConnection=base64:AAAA\n");
    EXPECT_THROW(loadAgentCertificate(*damaged, context), boost::system::system_error);
}

TEST_F(AgentCertificateTest, Pkcs12PartsAsPem) {
    TestSettings config("[Agent]\nBundle=" + inlineSetting("leaf.p12") + "\n" +
                        "AgentCertificateForServerConnectionPassword=secret\n");
    const Pkcs12Bundle bundle = loadPkcs12Bundle(*config, L"Agent.Bundle", 10);
    EXPECT_EQ(bundle.password, "secret");
    EXPECT_EQ(bundle.certificatePem, fixtureText("leaf.pem"));
    EXPECT_EQ(bundle.caCertificatesPem, fixtureText("ca.pem"));
    EXPECT_TRUE(bundle.privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_THROW(loadPkcs12Bundle(*config, L"Agent.None", 10), boost::system::system_error);

    // A bundle without CA certificates leaves that text as it was.
    PathOrInlineData source(fixtureText("leaf-nopass.p12"));
    std::string key, certificate, ca = "kept";
    pkcs12ToPem(source, "", key, certificate, &ca);
    EXPECT_EQ(certificate, fixtureText("leaf.pem"));
    EXPECT_EQ(ca, "kept");

    certificates::EvpPkeyPtr privateKey;
    certificates::X509Ptr parsed;
    EXPECT_THROW(parsePkcs12(fixtureText("leaf.p12"), L"wrong", privateKey, parsed, nullptr),
                 boost::system::system_error);
    parsePkcs12(fixtureText("leaf.p12"), L"secret", privateKey, parsed, nullptr);
    EXPECT_EQ(certificateToPem(parsed.get()), fixtureText("leaf.pem"));
}

TEST_F(AgentCertificateTest, DerExtractionAndPasswordCheck) {
    std::string der = "old";
    EXPECT_TRUE(extractPkcs12CertificateDer(fixtureText("leaf-legacy.p12"), "secret", der));
    EXPECT_EQ(der, fixtureText("leaf.der"));
    EXPECT_FALSE(extractPkcs12CertificateDer(fixtureText("leaf.p12"), "wrong", der));
    EXPECT_TRUE(der.empty());
    EXPECT_FALSE(extractPkcs12CertificateDer("not a bundle", "", der));

    EXPECT_TRUE(verifyPkcs12Password(fixture("leaf.p12"), "secret"));
    EXPECT_FALSE(verifyPkcs12Password(fixture("leaf.p12"), "Secret"));
    EXPECT_TRUE(verifyPkcs12Password(fixture("leaf-nopass.p12"), ""));
    EXPECT_THROW(verifyPkcs12Password(fixture("missing.p12"), ""), boost::system::system_error);
}

TEST_F(AgentCertificateTest, WildcardMeansAStarAloneInDnsOrLastCommonName) {
    struct Case {
        const char* pem;
        bool wildcard;
    };
    for (const Case& c : {Case{"star.pem", true}, Case{"cn-star.pem", true},
                          Case{"domain-star.pem", false}, Case{"leaf.pem", false}}) {
        EXPECT_EQ(isWildcardCertificate(loadPem(c.pem).get()), c.wildcard) << c.pem;
    }
    EXPECT_THROW(isWildcardCertificate(loadPem("no-san.pem").get()), boost::system::system_error);
    EXPECT_TRUE(isWildcardCertificateFile(fixture("star.p12"), "secret"));
    EXPECT_FALSE(isWildcardCertificateFile(fixture("domain-star.p12"), "secret"));
}

// openssl verify is the reference: the leaf verifies against its CA and nothing else.
TEST_F(AgentCertificateTest, ChainVerificationAgreesWithOpensslVerify) {
    ASSERT_EQ(fixtureText("leaf.verify"), "leaf.pem: OK\n");
    const std::string bundle = fixture("leaf.p12");
    EXPECT_TRUE(verifyCertificateChain(bundle, "secret", {fixture("ca.der")}));
    EXPECT_TRUE(verifyCertificateChain(
        bundle, "secret", {fixture("ca.der"), fixture("missing.der"), fixture("ca.pem")}));
    EXPECT_FALSE(verifyCertificateChain(bundle, "secret", {}));
    EXPECT_FALSE(verifyCertificateChain(bundle, "secret", {fixture("other-ca.der")}));
    // A CA in PEM form is no CA file here, and the bundle's own CA does not count.
    EXPECT_FALSE(verifyCertificateChain(bundle, "secret", {fixture("ca.pem")}));
    EXPECT_THROW(verifyCertificateChain(bundle, "wrong", {fixture("ca.der")}),
                 boost::system::system_error);
    EXPECT_THROW(verifyCertificateChain(fixture("missing.p12"), "", {}),
                 boost::system::system_error);
}

}  // namespace
