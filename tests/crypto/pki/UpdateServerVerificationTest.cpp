// The update server's peer check as the update engine makes it: store A on the maker's roots
// verifies trust lists, a trust-list store in online mode behind store B fetches the list
// named by the leaf, and VerifySignedData judges the chain that `openssl s_client -showcerts`
// received from the loopback HTTPS server (tests/data/tls/loopback_https_server.py with the
// peers of tests/data/crypto/ctl/make_fixtures.sh). The same server, as the HTTP client's
// proxy, serves the trust lists from a folder with http.server's handler.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/CTLCertStoreImpl.h"
#include "crypto/pki/CtlTestSupport.h"
#include "crypto/pki/PeerVerification.h"
#include "crypto/pki/X509Chain.h"
#include "support/LiveProcessSupport.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PythonOracle.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kHandshakeChainFlags = 71;
constexpr char kUpdateHost[] = "update.norvs.test";

class UpdateServerVerification : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new transport_test::LoopbackHttpsServer(ctl_test::fixturePath("tls"));
        for (const char* leaf : {"server", "server-expired", "server-client", "server-untrusted"}) {
            server_->serveFile("pki/ctl/" + ctl_test::thumbprintHex(leaf) + ".stl",
                               ctl_test::fixtureText("trust.stl"));
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(proxy_.Set("127.0.0.1", server_->port()));
        client_.SetProxy(&proxy_);
    }

    // The certificates the server sends with `certificate`, as s_client printed them, in a
    // blob; the plan stays in force for the trust-list download.
    static std::string handshakeBlob(const std::string& certificate,
                                     const std::string& folder = "served") {
        server_->plan(R"({"cert": ")" + certificate + R"(", "folder": ")" + folder + R"("})");
        const std::string printed = test_support::commandOutput(
            "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server_->port()) +
            " -servername " + kUpdateHost + " -showcerts < /dev/null 2> /dev/null");
        test_support::TempDir dir;
        std::vector<std::string> ders;
        static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
        static const std::string kEnd = "-----END CERTIFICATE-----";
        for (size_t at = printed.find(kBegin); at != std::string::npos;
             at = printed.find(kBegin, at + 1)) {
            const size_t end = printed.find(kEnd, at);
            if (end == std::string::npos) {
                break;
            }
            test_support::writeFile(dir.path() / "one.pem",
                                    printed.substr(at, end + kEnd.size() - at) + "\n");
            test_support::commandOutput("openssl x509 -in '" + (dir.path() / "one.pem").string() +
                                        "' -outform DER -out '" +
                                        (dir.path() / "one.der").string() + "'");
            ders.push_back(test_support::readFile(dir.path() / "one.der"));
        }
        EXPECT_FALSE(ders.empty()) << printed;
        return ctl_test::blobOf(ders);
    }

    // Store A, the trust-list store and store B as the update engine makes them for one
    // handshake, then VerifySignedData with `host`; all freed again.
    int verifyAsTheUpdateEngine(const std::string& blob, const char* host) {
        const int64_t now = std::time(nullptr);
        TrustStore* storeA = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, &client_);
        CTLCertStoreImpl trustLists;
        EXPECT_TRUE(trustLists.Init("http://127.0.0.1/pki/", cache_.path().c_str(), storeA, now,
                                    kHandshakeChainFlags));
        TrustStore* storeB = CreateTrustStore(&trustLists, 0, kTrustStoreMakerRoots, nullptr);
        EXPECT_TRUE(storeA != nullptr && storeB != nullptr);
        uint32_t status = 0;
        const int result = VerifySignedData(storeB, ctl_test::bytesOf(blob), blob.size(), now,
                                            kHandshakeChainFlags, nullptr, &status, host);
        FreeTrustStore(storeB);
        FreeTrustStore(storeA);
        return result;
    }

    // The trust-list requests the server recorded since the last plan.
    static std::vector<std::string> trustListRequests() {
        std::vector<std::string> found;
        for (const std::string& request : server_->requests()) {
            if (request.find("/pki/ctl/") != std::string::npos) {
                found.push_back(request);
            }
        }
        return found;
    }

    static inline transport_test::LoopbackHttpsServer* server_ = nullptr;
    ctl_test::ScopedTrustAnchors anchors_;
    HttpProxySettings proxy_;
    Authenticode::HttpClient client_{nullptr};
    test_support::TempDir cache_;
};

TEST_F(UpdateServerVerification, AcceptsTheServerAndFetchesItsTrustListWithTheHostAsOrigin) {
    const std::string blob = handshakeBlob("server");
    ASSERT_EQ(verifyAsTheUpdateEngine(blob, kUpdateHost), 0);
    const std::vector<std::string> requests = trustListRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find(ctl_test::thumbprintHex("server") + ".stl"), std::string::npos);
    EXPECT_NE(requests[0].find(R"(["Origin", "update.norvs.test"])"), std::string::npos)
        << requests[0];
    EXPECT_TRUE(
        fs::is_regular_file(cache_.path() / "ctl" / (ctl_test::thumbprintHex("server") + ".stl")));
}

TEST_F(UpdateServerVerification, AnIssuerTheServerLeavesOutComesFromTheTrustList) {
    const std::string blob = handshakeBlob("server-alone");
    ASSERT_EQ(verifyAsTheUpdateEngine(blob, kUpdateHost), 0);

    // Without the trust-list store, the same certificates lead nowhere.
    TrustStore* alone = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, nullptr);
    ASSERT_NE(alone, nullptr);
    uint32_t status = 0;
    EXPECT_EQ(VerifySignedData(alone, ctl_test::bytesOf(blob), blob.size(), std::time(nullptr),
                               kHandshakeChainFlags, nullptr, &status, kUpdateHost),
              kChainNoChain);
    FreeTrustStore(alone);
}

TEST_F(UpdateServerVerification, BrokenPeersAreRefused) {
    struct Case {
        const char* certificate;
        const char* host;
        const char* folder;
        int result;
    };
    const Case cases[] = {
        {"server", "other.norvs.test", "served", kPeerHostMismatch},
        {"server-untrusted", kUpdateHost, "served", kChainUntrustedRoot},
        {"server-expired", kUpdateHost, "served", kChainTimeInvalid},
        {"server-client", kUpdateHost, "served", kChainConstraintViolated},
        // No trust list for the leaf on the server: the transport refuses the 404.
        {"server", kUpdateHost, "nothing-here", kHttpGetStatusRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " for " + c.host + " from " + c.folder);
        fs::remove_all(cache_.path() / "ctl");
        EXPECT_EQ(verifyAsTheUpdateEngine(handshakeBlob(c.certificate, c.folder), c.host),
                  c.result);
        EXPECT_EQ(trustListRequests().size(), 1u);
    }
}

}  // namespace
