// The notification handler as the TLS layer's security notification handler: real handshakes
// against the loopback HTTPS server with a chain signed with SHA-1, at the security level that
// lets such a chain through, leave their notification in a throwaway MariaDB.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/transport/SecurityNotificationHandler.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/notifications/NotificationHandler.h"
#include "server/notifications/SuiteDataAccessFactory.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestPaths.h"

namespace {

// An OpenSSL client connects to a peer that the whole suite shares; with the security level
// applied to its context, a SHA-1 signature in the chain reaches the handler registered in SetUp,
// which writes it through the suite's factory. The registration lasts from SetUp to TearDown. The
// test reads the table after each of two handshakes.
constexpr const char* kTlsPeerDatabase = test_support::MariaDbServer::kSchemaDatabase;

class NotificationHandlerTlsPeer : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kTlsPeerDatabase, "");
        peer_ = std::make_unique<transport_test::LoopbackHttpsServer>();
    }
    static void TearDownTestSuite() {
        peer_.reset();
        // A static function hides the base's one instead of overriding it, so the base teardown
        // runs only through this call.
        DataAccessSuite::TearDownTestSuite();
    }

    void SetUp() override {
        if (!prepare(kTlsPeerDatabase, {"notifications", "notification_descriptions"})) {
            return;
        }
        factory_ = std::make_unique<server_test::SuiteDataAccessFactory>(&reporting_, pool_.get(),
                                                                         &handler_);
        notifications_ = createNotificationHandler(&reporting_, factory_.get());
        setSecurityNotificationHandler(notifications_.get());
    }
    void TearDown() override {
        // The registration is a raw pointer, and notifications_ is destroyed after TearDown; left
        // in place, it would dangle at the next handshake.
        setSecurityNotificationHandler(nullptr);
        DataAccessSuite::TearDown();
    }

    // One handshake with the peer at the given security level; whether it succeeded.
    bool handshake(const wchar_t* level) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context, (test_support::tlsFixturesDir() + "/ca.pem").c_str(),
                                      nullptr);
        // With SSL_VERIFY_PEER a chain that fails verification fails the handshake, so a true
        // result means that the SHA-1 chain passed at this level.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        applySslSecurityLevel(context, parseOpenSslSecurityLevel(level).value(), &reporting_);
        const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(peer_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool done = false;
        if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // SSL_new takes over the context's settings, so the CA, the verify mode and the
            // security level have to be set before it.
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, socketFd);
            SSL_set_tlsext_host_name(ssl, "localhost");
            done = SSL_connect(ssl) == 1;
            SSL_shutdown(ssl);
            // SSL_set_fd does not pass on ownership of the socket, so it is closed separately
            // after this.
            SSL_free(ssl);
        }
        ::close(socketFd);
        SSL_CTX_free(context);
        return done;
    }

    static inline std::unique_ptr<transport_test::LoopbackHttpsServer> peer_;
    std::unique_ptr<server_test::SuiteDataAccessFactory> factory_;
    std::unique_ptr<NotificationHandler> notifications_;
};

TEST_F(NotificationHandlerTlsPeer, ASha1ChainLeavesOneNotificationThatTheNextHandshakeUpdates) {
    peer_->plan(R"({"cert": "sha1-leaf"})");
    ASSERT_TRUE(handshake(L"Level1WithSha1"));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(CONCAT(type, ':', state)) FROM notifications"), "12:0");

    // With the column cleared, a value found there later can only come from the second handshake,
    // whatever the first one left.
    run("UPDATE notifications SET updated = NULL");
    ASSERT_TRUE(handshake(L"Level1WithSha1"));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications"), "1");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications WHERE type = 12 AND updated IS NOT "
                       "NULL"),
              "1");
}

}  // namespace
