#include "legacy/platform/OsVerifyCertChain.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Security/Security_control.h"
#include "support/TestPaths.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The DER forms of every certificate of an openssl-made PEM file, in file order.
std::vector<Bytes> certificatesOfPem(const std::string& name) {
    std::vector<Bytes> found;
    std::FILE* file = std::fopen((test_support::tlsFixturesDir() + "/" + name).c_str(), "r");
    if (file == nullptr) {
        return found;
    }
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length > 0) {
            found.emplace_back(der, der + length);
        }
        OPENSSL_free(der);
        X509_free(certificate);
    }
    std::fclose(file);
    return found;
}

// The peer chain buffer of a server that sends its PEM file's certificates and then the CA's.
Bytes peerChain(const std::string& server, const std::string& ca) {
    Bytes buffer;
    std::vector<Bytes> entries = certificatesOfPem(server + ".pem");
    for (Bytes& der : certificatesOfPem(ca + ".pem")) {
        entries.push_back(std::move(der));
    }
    for (const Bytes& der : entries) {
        const auto length = static_cast<std::uint32_t>(der.size());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&length);
        buffer.insert(buffer.end(), bytes, bytes + sizeof length);
        buffer.insert(buffer.end(), der.begin(), der.end());
    }
    return buffer;
}

// The TLS fixtures' CA stands among the system roots while a test runs.
class OsVerifyCertChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform_control::setSystemRootCertificatesFolder(test_support::tlsFixturesDir() + "/ca");
    }
    void TearDown() override { platform_control::setSystemRootCertificatesFolder(std::nullopt); }
};

TEST_F(OsVerifyCertChainTest, BothFormsAgreeOnEveryChainWithTheLayersFlagWord) {
    struct Chain {
        const char* server;
        const char* ca;
    };
    const Chain chains[] = {{"san-dns", "ca"},    {"wildcard", "ca"},        {"ip-san", "ca"},
                            {"cn-only", "ca"},    {"cn-ip", "ca"},           {"cn-and-san", "ca"},
                            {"wrong-host", "ca"}, {"untrusted", "other-ca"}, {"sha1-leaf", "ca"}};
    const char* hosts[] = {"localhost", "server.test", "a.wild.test", "127.0.0.1", nullptr};
    for (const Chain& chain : chains) {
        const Bytes bytes = peerChain(chain.server, chain.ca);
        ASSERT_FALSE(bytes.empty()) << chain.server;
        for (const char* host : hosts) {
            SCOPED_TRACE(std::string(chain.server) + " for " + (host != nullptr ? host : "(none)"));
            std::uint32_t status = 0xDEAD;
            std::uint32_t flagsStatus = 0xBEEF;
            const int result = OsVerifyCertChain(bytes.data(), bytes.size(), host, &status);
            EXPECT_EQ(OsVerifyCertChainFlags(bytes.data(), bytes.size(), 251, host, &flagsStatus),
                      result);
            EXPECT_EQ(flagsStatus, status);
        }
    }

    // The answers are the platform evaluation's own: a trusted server for its name, one that
    // is not for another name, and one of a CA nobody trusts.
    std::uint32_t status = 0xDEAD;
    const Bytes good = peerChain("san-dns", "ca");
    EXPECT_EQ(OsVerifyCertChain(good.data(), good.size(), "localhost", &status), 0);
    EXPECT_EQ(status, 0U);
    const Bytes elsewhere = peerChain("wrong-host", "ca");
    EXPECT_EQ(OsVerifyCertChain(elsewhere.data(), elsewhere.size(), "localhost", &status), 46);
    const Bytes untrusted = peerChain("untrusted", "other-ca");
    EXPECT_NE(OsVerifyCertChain(untrusted.data(), untrusted.size(), "localhost", &status), 0);
    EXPECT_EQ(OsVerifyCertChain(nullptr, 0, "localhost", &status), 21);
}

}  // namespace
