// The update server's certificate check over a real TLS handshake: the loopback HTTPS server
// (tests/data/tls/loopback_https_server.py) presents the peers of
// tests/data/crypto/ctl/make_fixtures.sh, reached as "update.norvs.test" through its own CONNECT
// proxy, and serves as that proxy the trust lists that the check fetches. The platform's
// verification trusts only the roots a case puts into the system-root folder.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/CtlTestSupport.h"
#include "platform/Security/Security_control.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PythonOracle.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/CSslProtocol.h"
#include "update/transport/ServerChainCheck.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

namespace fs = std::filesystem;
using update_transport_test::CallbackLog;
using update_transport_test::recordedHeader;

constexpr const char* kHost = "update.norvs.test";
constexpr const char* kTrustListBase = "http://127.0.0.1/pki/";
constexpr const char* kUpdateFile = "updates/v3/upd.ver";
// The trust-list service knows no list: a route that answers every proxied request 404.
constexpr const char* kNoListsRoute =
    R"(, "routes": [{"prefix": "http://", "status": 404, "body": "none"}])";

class UpdateServerChainCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new transport_test::LoopbackHttpsServer(ctl_test::fixturePath("tls"));
        for (const char* leaf : {"server", "server-untrusted"}) {
            server_->serveFile(trustListPath(leaf), ctl_test::fixtureText("trust.stl"));
        }
        server_->serveFile(kUpdateFile, "update file");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        settings_.useProxy = 1;
        std::strcpy(settings_.proxyHost, "127.0.0.1");
        settings_.proxyPort = server_->port();
        transport_.SetPkiBaseUrl(kTrustListBase);
    }
    void TearDown() override { platform_control::setSystemRootCertificatesFolder(std::nullopt); }

    static std::string trustListPath(const std::string& leaf) {
        return "pki/ctl/" + ctl_test::thumbprintHex(leaf) + ".stl";
    }

    // The platform trusts these roots of the fixtures (DER files) and nothing else.
    void platformTrusts(const std::vector<std::string>& roots) {
        for (const fs::path& old : fs::directory_iterator(roots_.path())) {
            fs::remove(old);
        }
        for (const std::string& root : roots) {
            test_support::writeFile(roots_.path() / (root + ".der"),
                                    ctl_test::fixtureText(root + ".der"));
        }
        platform_control::setSystemRootCertificatesFolder(roots_.path().string());
    }

    // The update file fetched over TLS from `name` at the server's port, which presents
    // `certificate`; `more` extends the plan.
    std::uint32_t fetch(const std::string& name, const std::string& certificate,
                        const std::string& more = "") {
        server_->plan(R"({"cert": ")" + certificate + R"(", "folder": "served")" + more + "}");
        const std::string host = name + ":" + std::to_string(server_->port());
        HttpReplyInfo reply{};
        int keepAlive = 0;
        const std::uint32_t result =
            transport_.Request(host.c_str(), "/updates/v3/", "upd.ver", "", "", &settings_, &reply,
                               &keepAlive, true, true, "stable", 0);
        transport_.Disconnect();
        return result;
    }

    // The requests of the last fetch that went to the trust-list service.
    static std::vector<std::string> trustListRequests() {
        std::vector<std::string> found;
        for (const std::string& request : server_->requests()) {
            if (request.find("/pki/ctl/") != std::string::npos) {
                found.push_back(request);
            }
        }
        return found;
    }

    static bool reachedTheUpdateFile() {
        for (const std::string& request : server_->requests()) {
            if (request.find(R"("target": "/updates/v3/upd.ver")") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static inline transport_test::LoopbackHttpsServer* server_ = nullptr;
    ctl_test::ScopedTrustAnchors anchors_;
    test_support::TempDir roots_;
    test_support::TempDir certificates_;
    CallbackLog log_;
    UPDATER_SETTINGS settings_ = update_transport_test::transportSettings(&log_);
    CSslProtocol ssl_;
    CHttpTransport transport_{&ssl_, true};
};

TEST_F(UpdateServerChainCheck, TheTrustListVouchesFirstAndThePlatformDecidesTheRest) {
    struct Case {
        const char* what;
        const char* name;
        const char* certificate;
        bool listServed;
        std::vector<std::string> platformRoots;
        std::uint32_t result;
    };
    const Case cases[] = {
        // The platform would refuse this chain: the trust list alone lets it in.
        {"listed, named", kHost, "server", true, {}, 0},
        {"no list, platform refuses", kHost, "server", false, {}, 0x2111},
        // The list names the leaf but the chain ends at a root nobody's list trusts.
        {"unlisted root, platform trusts it", kHost, "server-untrusted", true, {"other-root"}, 0},
        {"unlisted root, platform does not", kHost, "server-untrusted", true, {"maker-b"}, 0x2111},
        {"no list, platform trusts the root", kHost, "server", false, {"maker-b"}, 0},
        // A listed chain for another name goes to the platform, which checks the name too.
        {"listed, other name", "localhost", "server", true, {"maker-b"}, 0x2111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir certificates;
        transport_.SetCertificateFolder(certificates.path().c_str());
        platformTrusts(c.platformRoots);
        EXPECT_EQ(fetch(c.name, c.certificate, c.listServed ? "" : kNoListsRoute), c.result);
        EXPECT_EQ(reachedTheUpdateFile(), c.result == 0);
        // Every check asked for the leaf's list, and only for it.
        const std::vector<std::string> fetches = trustListRequests();
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_NE(fetches[0].find(trustListPath(c.certificate)), std::string::npos) << fetches[0];
    }
}

TEST_F(UpdateServerChainCheck, AFetchedListIsCachedAndServesTheNextCheckOffline) {
    transport_.SetCertificateFolder(certificates_.path().c_str());
    platformTrusts({});
    ASSERT_EQ(fetch(kHost, "server"), 0u);
    const fs::path cached =
        certificates_.path() / "ctl" / (ctl_test::thumbprintHex("server") + ".stl");
    EXPECT_EQ(test_support::readFile(cached), ctl_test::fixtureText("trust.stl"));

    // Without a base address nothing is fetched; the cached list still vouches.
    transport_.SetPkiBaseUrl("");
    EXPECT_EQ(fetch(kHost, "server", kNoListsRoute), 0u);
    EXPECT_TRUE(trustListRequests().empty());
    fs::remove(cached);
    EXPECT_EQ(fetch(kHost, "server"), 0x2111u);
    EXPECT_TRUE(trustListRequests().empty());
}

TEST_F(UpdateServerChainCheck, WithoutACertificateFolderThePlatformAloneDecides) {
    transport_.SetCertificateFolder("");
    EXPECT_STREQ(transport_.CertificateFolder(), "");
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "platform trusts the root" : "platform does not");
        platformTrusts(trusted ? std::vector<std::string>{"maker-b"} : std::vector<std::string>{});
        EXPECT_EQ(fetch(kHost, "server"), trusted ? 0u : 0x2111u);
        EXPECT_TRUE(trustListRequests().empty());
    }

    // The trust-list check itself has nothing to work with, whatever the chain.
    const std::string chain = ctl_test::blobOf(
        {ctl_test::fixtureText("server.der"), ctl_test::fixtureText("tls-inter.der")});
    std::uint32_t status = 0;
    EXPECT_EQ(UpdaterVerifySignature(&transport_, chain.data(),
                                     static_cast<std::uint32_t>(chain.size()), &status),
              kServerCheckNothingToCheck);
}

TEST_F(UpdateServerChainCheck, TheCallbackRefusesWhatItCannotCheck) {
    const std::string chain = ctl_test::blobOf({ctl_test::fixtureText("server.der")});
    const auto length = static_cast<std::uint32_t>(chain.size());
    std::uint32_t status = 7;
    EXPECT_EQ(CHttpTransport::VerifyServerChain(nullptr, length, &transport_, &status), 21);
    EXPECT_EQ(CHttpTransport::VerifyServerChain(chain.data(), 0, &transport_, &status), 21);
    EXPECT_EQ(CHttpTransport::VerifyServerChain(chain.data(), length, nullptr, &status), 21);
    EXPECT_EQ(status, 7u);
    // No request has named a server yet.
    EXPECT_EQ(CHttpTransport::VerifyServerChain(chain.data(), length, &transport_, &status), 21);
    EXPECT_EQ(status, kServerCheckStatusUnchecked);
}

TEST_F(UpdateServerChainCheck, TheTrustListComesThroughTheProxyWithItsCredentials) {
    std::strcpy(settings_.proxyUserName, "proxy-user");
    std::strcpy(settings_.proxyPassword, "proxy secret");
    transport_.SetCertificateFolder(certificates_.path().c_str());
    platformTrusts({});
    // In turn: the tunnel, the list asked for without credentials and refused, asked for
    // again, then the update file inside the tunnel.
    ASSERT_EQ(
        fetch(kHost, "server",
              R"(, "replies": [{}, {"raw": "HTTP/1.1 407 Who\r\nProxy-Authenticate: )"
              R"(Basic realm=\"pki\"\r\nContent-Length: 0\r\n\r\n", "keep_alive": true}, {}])"),
        0u);
    const std::vector<std::string> fetches = trustListRequests();
    ASSERT_EQ(fetches.size(), 2u);
    for (const std::string& request : fetches) {
        EXPECT_NE(request.find(R"("proxy": true)"), std::string::npos) << request;
        EXPECT_EQ(recordedHeader(request, "User-Agent"), "NorvUpdater/2.1");
    }
    EXPECT_EQ(recordedHeader(fetches[0], "Proxy-Authorization"), "<none>");
    // RFC 7617 Basic of "proxy-user:proxy secret".
    EXPECT_EQ(recordedHeader(fetches[1], "Proxy-Authorization"),
              "Basic cHJveHktdXNlcjpwcm94eSBzZWNyZXQ=");
    EXPECT_TRUE(reachedTheUpdateFile());
}

}  // namespace
