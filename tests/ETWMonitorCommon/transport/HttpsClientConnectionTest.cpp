#include "ETWMonitorCommon/transport/HttpsClientConnection.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/transport/HttpSenderReceiver.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "support/MockReporting.h"

namespace {

using boost::system::error_code;
namespace errc = boost::system::errc;

class HttpsClientConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new transport_test::LoopbackHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static std::wstring caFolder() {
        return utils::utf8ToWide(test_support::tlsFixturesDir() + "/ca");
    }

    static ServiceProxyConfig proxyAt(std::uint16_t port, bool direct = false) {
        return ServiceProxyConfig{"127.0.0.1", port, true, "agent", "s3cret", direct};
    }

    static transport_test::LoopbackHttpsServer* server_;
    RecordingReporting reporting_;
};

transport_test::LoopbackHttpsServer* HttpsClientConnectionTest::server_ = nullptr;

// Sends `request` over the secured stream and reads until the server closes, the way an owner
// drives the connection: an operation on stream(), a deadline, core().run().
std::string exchangeOver(HttpsClientConnection& connection, const std::string& request) {
    error_code written;
    boost::asio::async_write(connection.stream(), boost::asio::buffer(request),
                             [&](const error_code& e, std::size_t) {
                                 written = e;
                                 connection.core().cancelDeadline();
                             });
    connection.core().armDeadline(std::chrono::seconds(5));
    connection.core().run();
    if (written) {
        return "write failed: " + written.message();
    }
    std::string reply;
    boost::asio::async_read(
        connection.stream(), boost::asio::dynamic_buffer(reply),
        [&](const error_code&, std::size_t) { connection.core().cancelDeadline(); });
    connection.core().armDeadline(std::chrono::seconds(5));
    connection.core().run();
    return reply;
}

TEST_F(HttpsClientConnectionTest, RequestAndReplyOverTls) {
    server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"})");
    HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
    error_code error;
    connection.connect(error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(exchangeOver(connection, "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0],
              R"({"method": "GET", "target": "/status", "headers": [["Host", "localhost"]], )"
              R"("body": "", "server_name": "localhost", "proxy": false})");
}

// Every constructor verifies the server: a certificate for another host, one from an untrusted
// root, and a caller's context that trusts nothing are all refused at the handshake.
TEST_F(HttpsClientConnectionTest, ServerIsAlwaysVerified) {
    boost::asio::ssl::context trustsNothing(boost::asio::ssl::context::tls_client);
    struct Case {
        const char* certificate;
        bool ownContext;
        bool accepted;
    };
    const Case cases[] = {
        {"san-dns", false, true},
        {"wrong-host", false, false},
        {"untrusted", false, false},
        {"san-dns", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + (c.ownContext ? " (caller's context)" : ""));
        server_->plan(std::string(R"({"cert": ")") + c.certificate + "\"}");
        auto connection = c.ownContext
                              ? std::make_unique<HttpsClientConnection>(
                                    &reporting_, "localhost", server_->port(), trustsNothing)
                              : std::make_unique<HttpsClientConnection>(
                                    &reporting_, "localhost", server_->port(), caFolder());
        error_code error;
        connection->connect(error);
        EXPECT_EQ(!error, c.accepted) << error.message();
    }
}

// The tunnel request as the proxy received it, and how each proxy answer ends the connect.
TEST_F(HttpsClientConnectionTest, ThroughTheProxy) {
    const std::uint16_t closed = transport_test::closedLoopbackPort();
    struct Case {
        const char* name;
        int proxyStatus;
        ServiceProxyConfig proxy;
        errc::errc_t error;
        bool tunnelled;
    };
    const Case cases[] = {
        {"tunnel opened", 200, proxyAt(server_->port()), errc::success, true},
        {"authentication required", 407, proxyAt(server_->port()), errc::bad_message, false},
        {"proxy refuses", 200, proxyAt(closed), errc::connection_refused, false},
        {"proxy refuses, direct allowed", 200, proxyAt(closed, true), errc::success, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->plan("{\"proxy\": " + std::to_string(c.proxyStatus) + "}");
        HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
        connection.setProxyConfiguration(c.proxy);
        error_code error;
        connection.connect(error);
        EXPECT_EQ(error.value() == 0 ? 0 : error.default_error_condition().value(),
                  static_cast<int>(c.error))
            << error.message();
        EXPECT_EQ(connection.core().connectedThroughProxy(), c.proxy.port == server_->port());
        const auto requests = server_->requests();
        if (c.proxy.port != server_->port()) {
            // Straight to the server, which has seen no request yet, or nowhere.
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_GE(requests.size(), 1U);
        const std::string target = "localhost:" + std::to_string(server_->port());
        // "agent:s3cret" in base64.
        EXPECT_EQ(requests[0], R"({"method": "CONNECT", "target": ")" + target +
                                   R"(", "headers": [["Host", ")" + target +
                                   R"("], ["Proxy-Authorization", "Basic YWdlbnQ6czNjcmV0"]], )"
                                   R"("body": "", "server_name": null, "proxy": true})");
        if (c.tunnelled) {
            EXPECT_EQ(exchangeOver(connection, "GET / HTTP/1.1\r\n\r\n"),
                      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
            ASSERT_EQ(server_->requests().size(), 2U);
            EXPECT_NE(server_->requests()[1].find(R"("server_name": "localhost", "proxy": false)"),
                      std::string::npos);
        }
    }
}

// A refusing proxy's answer is read for its status only: a huge body on the unencrypted leg
// is not kept.
TEST_F(HttpsClientConnectionTest, RefusingProxysLongAnswerIsNotKept) {
    server_->plan(R"({"proxy": 407, "proxy_body": 33554432})");
    HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
    connection.setProxyConfiguration(proxyAt(server_->port()));
    error_code error;
    connection.connect(error);
    EXPECT_EQ(error.default_error_condition().value(), static_cast<int>(errc::bad_message));
    EXPECT_EQ(connection.core().response().statusCode(), 407);
    EXPECT_LE(connection.core().response().body().size(),
              HttpConnectionCore::kMaxConnectAnswerBody);
}

// A reply body up to the cap is read whole; one byte more fails the read without holding it.
TEST_F(HttpsClientConnectionTest, ReplyBodiesAreCapped) {
    constexpr std::size_t kCap = HttpConnectionCore::kMaxReplyBody;
    for (const std::size_t length : {kCap, kCap + 1}) {
        SCOPED_TRACE(length);
        server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: )" + std::to_string(length) +
                      R"(\r\n\r\n)" + std::string(length, 'x') + R"("})");
        HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
        error_code error;
        connection.connect(error);
        ASSERT_FALSE(error) << error.message();
        HttpSenderReceiver exchange(connection);
        exchange.sendRequest(http::MethodCode::Post, "/control", error, std::string("{}"));
        ASSERT_FALSE(error) << error.message();
        exchange.getReply(error);
        if (length <= kCap) {
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(exchange.response().body().size(), length);
        } else {
            EXPECT_EQ(error.default_error_condition().value(),
                      static_cast<int>(errc::message_size));
            EXPECT_LE(exchange.response().body().size(), kCap);
        }
    }
}

TEST_F(HttpsClientConnectionTest, ProxyWithoutAddressOrPortIsRefused) {
    const error_code expected = makeHttpConnectionErrorCode(kHttpEmptyProxyAddressOrPort);
    for (const ServiceProxyConfig& proxy : {ServiceProxyConfig{"127.0.0.1", 0, true, "", "", false},
                                            ServiceProxyConfig{"", 3128, true, "", "", false}}) {
        HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
        error_code error;
        connection.setProxyConfiguration(proxy, error);
        EXPECT_EQ(error, expected);
        EXPECT_EQ(error.message(), "Empty proxy address or missing proxy port");
        EXPECT_THROW(connection.setProxyConfiguration(proxy), boost::system::system_error);
    }
    // A disabled record is no proxy at all, whatever it holds.
    HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
    error_code error;
    connection.setProxyConfiguration(ServiceProxyConfig{"", 0, false, "", "", false}, error);
    EXPECT_FALSE(error);
    EXPECT_FALSE(connection.core().proxy().has_value());
}

// A server that accepts the connection and never answers fails the read at the deadline.
TEST_F(HttpsClientConnectionTest, SilentServerFailsAtTheDeadline) {
    server_->plan(R"({"silent": true})");
    HttpsClientConnection connection(&reporting_, "localhost", server_->port(), caFolder());
    error_code error;
    connection.connect(error);
    ASSERT_FALSE(error) << error.message();
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    error_code written;
    boost::asio::async_write(connection.stream(), boost::asio::buffer(request),
                             [&](const error_code& e, std::size_t) { written = e; });
    connection.core().run();
    ASSERT_FALSE(written);
    std::string reply;
    error_code read;
    boost::asio::async_read(connection.stream(), boost::asio::dynamic_buffer(reply),
                            [&](const error_code& e, std::size_t) {
                                read = e;
                                connection.core().cancelDeadline();
                            });
    connection.core().armDeadline(std::chrono::milliseconds(300));
    connection.core().run();
    EXPECT_TRUE(read);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
