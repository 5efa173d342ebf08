#include "ETWMonitorCommon/transport/TlsSetup.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/transport/SecurityNotificationHandler.h"
#include "certificates/OpenSslPointers.h"
#include "support/TestPaths.h"

namespace {

certificates::X509Ptr loadTlsFixture(const std::string& name) {
    const std::string path = test_support::tlsFixturesDir() + "/" + name + ".pem";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    certificates::X509Ptr certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return certificate;
}

TEST(OpenSslSecurityLevel, NamesNumbersAndUnknownTexts) {
    struct Case {
        const wchar_t* text;
        std::optional<int> value;
    };
    const Case cases[] = {
        {L"level1withsha1", 1025},
        {L"Level2WithSha1", 1026},
        {L"LEVEL0", 0},
        {L"3", 3},
        {L"0.5", 1025},
        {L"Level6", std::nullopt},
        {L"", std::nullopt},
        {L"DefaultLevel", std::nullopt},
        {L"-1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseOpenSslSecurityLevel(c.text), c.value) << utils::wideToUtf8(c.text);
    }
}

class CountingSecurityHandler : public SecurityNotificationHandler {
public:
    void onSecurityLevelZero() override { ++zero; }
    void onSha1SignatureAlgorithmUsed(const std::string& name) override { sha1.push_back(name); }
    int zero = 0;
    std::vector<std::string> sha1;
};

TEST(OpenSslSecurityLevel, OnlyAnExplicitZeroIsReportedAndSetsLevelZero) {
    CountingSecurityHandler handler;
    setSecurityNotificationHandler(&handler);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    const int libraryDefault = SSL_CTX_get_security_level(context);
    applySslSecurityLevel(context, 1025, nullptr);
    EXPECT_EQ(SSL_CTX_get_security_level(context), 1);
    EXPECT_EQ(handler.zero, 0);
    applySslSecurityLevel(context, 0, nullptr);
    EXPECT_EQ(SSL_CTX_get_security_level(context), 0);
    EXPECT_EQ(handler.zero, 1);
    SSL_CTX_free(context);
    setSecurityNotificationHandler(nullptr);
    EXPECT_NE(securityNotificationHandler(), &handler);
    EXPECT_GE(libraryDefault, 1);
}

// Host names against the openssl-made certificates; X509_check_host's rules, so the common
// name counts only for a certificate without DNS names (an IP-only one included).
TEST(CertificateMatchesHost, AlternativeNamesWildcardsAndCommonNames) {
    struct Case {
        const char* certificate;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"san-dns", "localhost", true},
        {"san-dns", "SERVER.test", true},
        {"san-dns", "cn.test", false},
        {"wildcard", "a.wild.test", true},
        {"wildcard", "a.b.wild.test", false},
        {"wildcard", "wild.test", false},
        {"ip-san", "127.0.0.1", true},
        {"ip-san", "127.0.0.2", false},
        {"ip-san", "ip.test", true},
        {"cn-only", "localhost", true},
        {"cn-ip", "127.0.0.1", true},
        {"cn-and-san", "localhost", false},
        {"cn-and-san", "other.test", true},
        {"wrong-host", "localhost", false},
        {"san-dns", "", false},
    };
    for (const Case& c : cases) {
        const auto certificate = loadTlsFixture(c.certificate);
        ASSERT_NE(certificate, nullptr) << c.certificate;
        EXPECT_EQ(utils::certificateMatchesHost(certificate.get(), c.host), c.matches)
            << c.certificate << " for " << c.host;
    }
}

}  // namespace
