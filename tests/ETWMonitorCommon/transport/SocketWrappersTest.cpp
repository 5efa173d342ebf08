#include "ETWMonitorCommon/transport/SocketWrappers.h"

#include <chrono>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/ssl/error.hpp>

#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "support/Eventually.h"

namespace {

using boost::system::error_code;
namespace wrapper_errc = boost::system::errc;

// A client context that trusts the test CA and checks the host name, as the server connection
// sets up its own.
class VerifyingContext {
public:
    explicit VerifyingContext(const std::string& host)
        : context_(boost::asio::ssl::context::tls_client) {
        context_.load_verify_file(test_support::tlsFixturesDir() + "/ca.pem");
        context_.set_verify_mode(boost::asio::ssl::verify_peer);
        const utils::Rfc2818Wrapper verifier(nullptr, host);
        context_.set_verify_callback(
            [verifier](bool preverified, boost::asio::ssl::verify_context& store) {
                return verifier(preverified, store.native_handle());
            });
    }
    boost::asio::ssl::context& get() { return context_; }

private:
    boost::asio::ssl::context context_;
};

class SocketWrappersTest : public transport_test::LoopbackServerSuite {
protected:
    VerifyingContext context_{"localhost"};
};

// `read` takes the head and as many body bytes as the length says; what breaks the rule fails.
TEST_F(SocketWrappersTest, ReadTakesTheHeadAndTheDeclaredBody) {
    struct Case {
        const char* name;
        const char* raw;
        wrapper_errc::errc_t error;
        const char* response;
    };
    const Case cases[] = {
        {"declared body", R"(HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello)",
         wrapper_errc::success, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"bytes past the length", R"(HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA)",
         wrapper_errc::success, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
        {"no length", R"(HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n)", wrapper_errc::success,
         "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"},
        {"negative length", R"(HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc)",
         wrapper_errc::bad_message, nullptr},
        {"length past the limit", R"(HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n)",
         wrapper_errc::message_size, nullptr},
        {"not HTTP", R"(SSH-2.0-x\r\n\r\n)", wrapper_errc::bad_message, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->plan(std::string(R"({"raw": ")") + c.raw + "\"}");
        utils::SslSocket socket("localhost", server_->port(), context_.get(), 2'000'000);
        ASSERT_FALSE(socket.connect());
        ASSERT_FALSE(socket.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        std::string response;
        const error_code error = socket.read(response);
        EXPECT_EQ(error.value() == 0 ? 0 : error.default_error_condition().value(),
                  static_cast<int>(c.error))
            << error.message();
        if (c.response != nullptr) {
            EXPECT_EQ(response, c.response);
        }
    }
}

// The server's routes answer each request by its method and target, whatever the order.
TEST_F(SocketWrappersTest, RoutesAnswerByMethodAndTarget) {
    server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbase",
        "routes": [{"method": "POST", "prefix": "/EVENTS/", "body": "stored"},
                   {"prefix": "/CONTROL/STATUS/", "status": 404, "body": "none"}]})");
    struct Case {
        const char* request;
        const char* response;
    };
    const Case cases[] = {
        {"GET /CONTROL/STATUS/x", "HTTP/1.1 404 OK\r\nContent-Length: 4\r\n\r\nnone"},
        {"POST /EVENTS/V2/a", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored"},
        {"GET /EVENTS/V2/a", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbase"},
        {"PUT /TELEMETRY/m", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        utils::SslSocket socket("localhost", server_->port(), context_.get(), 2'000'000);
        ASSERT_FALSE(socket.connect());
        ASSERT_FALSE(socket.write(std::string(c.request) +
                                  " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
        std::string response;
        ASSERT_FALSE(socket.read(response));
        EXPECT_EQ(response, c.response);
    }
    EXPECT_EQ(server_->requests().size(), 4u);
}

// A peer that closes before the declared body is complete is an error, never a short success.
TEST_F(SocketWrappersTest, BodyCutShortIsAnError) {
    server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"})");
    utils::SslSocket socket("localhost", server_->port(), context_.get(), 2'000'000);
    ASSERT_FALSE(socket.connect());
    ASSERT_FALSE(socket.write("GET / HTTP/1.1\r\n\r\n"));
    std::string response;
    EXPECT_TRUE(socket.read(response));
}

TEST_F(SocketWrappersTest, SilentPeerEndsTheReadAtTheTimeout) {
    server_->plan(R"({"silent": true})");
    utils::SslSocket socket("localhost", server_->port(), context_.get(), 300'000);
    ASSERT_FALSE(socket.connect());
    ASSERT_FALSE(socket.write("GET / HTTP/1.1\r\n\r\n"));
    std::string response;
    EXPECT_EQ(socket.read(response), wrapper_errc::operation_canceled);
}

// Through the proxy when it answers; directly only when the settings allow it.
TEST_F(SocketWrappersTest, ProxyAndItsFallBack) {
    const std::uint16_t closed = transport_test::closedLoopbackPort();
    struct Case {
        const char* name;
        std::uint16_t proxyPort;
        bool direct;
        bool connects;
        bool throughProxy;
    };
    const Case cases[] = {
        {"tunnel", server_->port(), false, true, true},
        {"proxy down, direct allowed", closed, true, true, false},
        {"proxy down", closed, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})");
        utils::SslSocket socket("localhost", server_->port(), context_.get(), 2'000'000);
        socket.setProxy(ServiceProxyConfig{"127.0.0.1", c.proxyPort, true, "", "", c.direct});
        const error_code error = socket.connect();
        ASSERT_EQ(!error, c.connects) << error.message();
        EXPECT_EQ(socket.isConnectedThroughProxy(), c.throughProxy);
        if (!c.connects) {
            EXPECT_EQ(error, wrapper_errc::connection_refused);
            continue;
        }
        ASSERT_FALSE(socket.write("GET /p HTTP/1.1\r\n\r\n"));
        std::string response;
        ASSERT_FALSE(socket.read(response));
        EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), c.throughProxy ? 2U : 1U);
        EXPECT_NE(requests.back().find(R"("target": "/p")"), std::string::npos);
        if (c.throughProxy) {
            EXPECT_NE(requests.front().find(R"("method": "CONNECT")"), std::string::npos);
        }
    }
}

// Of the proxy's answer to CONNECT only the head is read, and no more than 80 KiB of it: a 2xx
// answer has no body whatever it announces (the TLS handshake then meets the filler), and
// anyone on the path to the proxy can write the answer. The proxy counts what the connection
// took before the client closed it: what the client read, and what the proxy's send buffer and
// the client's receive buffer held (about 192 KiB here).
TEST_F(SocketWrappersTest, OnlyTheHeadOfTheProxysAnswerIsRead) {
    constexpr std::uint64_t kTakenBound = 1024 * 1024;
    enum class Outcome { Tunnel, BadMessage, HandshakeFails };
    struct Case {
        const char* name;
        std::string proxyPlan;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a head without end", R"("proxy_raw": "HTTP/1.1 200 OK\r\nX-Filler: ", "proxy_fill": -1)",
         Outcome::BadMessage},
        {"60 MB announced and sent",
         R"("proxy_raw": "HTTP/1.1 200 OK\r\nContent-Length: 60000000\r\n\r\n",)"
         R"( "proxy_fill": 60000000)",
         Outcome::HandshakeFails},
        {"a tunnel", R"("proxy": 200)", Outcome::Tunnel},
        {"a tunnel whose answer announces a body",
         R"("proxy": 200, "proxy_headers": "Content-Length: 5\r\n")", Outcome::Tunnel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->plan("{" + c.proxyPlan +
                      R"(, "raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})");
        {
            utils::SslSocket socket("localhost", server_->port(), context_.get(), 5'000'000);
            socket.setProxy(ServiceProxyConfig{"127.0.0.1", server_->port(), true, "", "", false});
            const error_code error = socket.connect();
            switch (c.outcome) {
                case Outcome::Tunnel: {
                    ASSERT_FALSE(error) << error.message();
                    ASSERT_FALSE(socket.write("GET /p HTTP/1.1\r\n\r\n"));
                    std::string response;
                    ASSERT_FALSE(socket.read(response));
                    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    break;
                }
                case Outcome::BadMessage:
                    EXPECT_EQ(error, wrapper_errc::bad_message) << error.message();
                    break;
                case Outcome::HandshakeFails:
                    EXPECT_EQ(error.category(), boost::asio::error::get_ssl_category())
                        << error.message();
                    break;
            }
        }
        if (c.outcome != Outcome::Tunnel) {
            ASSERT_TRUE(
                test_support::eventually([] { return !server_->proxySentCounts().empty(); }));
            EXPECT_LT(server_->proxySentCounts()[0], kTakenBound);
        }
    }
}

// A peer on 127.0.0.1 that takes TCP connections (the kernel completes them from the backlog)
// and never answers a TLS handshake.
class SilentTcpPeer {
public:
    SilentTcpPeer() : listener_(transport_test::boundLoopbackSocket(port_, 4)) {
        if (listener_ < 0) {
            ADD_FAILURE() << "no listening socket";
        }
    }
    ~SilentTcpPeer() {
        if (connection_ >= 0) {
            close(connection_);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    std::uint16_t port() const { return port_; }

    // Accepts the waiting connection and reads what the client sent: true when the client's
    // end arrives within `limit`.
    bool connectionEndsWithin(std::chrono::milliseconds limit) {
        connection_ = accept(listener_, nullptr, nullptr);
        if (connection_ < 0) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            pollfd ready{connection_, POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (poll(&ready, 1, static_cast<int>(wait.count()) + 1) == 1 &&
                recv(connection_, buffer, sizeof buffer, 0) <= 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::uint16_t port_ = 0;
    int listener_;
    int connection_ = -1;
};

// A handshake that outlasts the timeout fails with its own error, not as cancelled, and the
// socket is closed then: the peer sees the end while the wrapper still lives.
TEST(SocketWrappersHandshake, ATimedOutHandshakeClosesTheSocketAtOnce) {
    SilentTcpPeer peer;
    VerifyingContext context("localhost");
    utils::SslSocket socket("127.0.0.1", peer.port(), context.get(), 300'000);
    const auto start = std::chrono::steady_clock::now();
    const error_code error = socket.connect();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, boost::asio::ssl::error::stream_truncated) << error.message();
    EXPECT_NE(error, wrapper_errc::operation_canceled);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(socket.tcpLayer().is_open());
    EXPECT_TRUE(peer.connectionEndsWithin(std::chrono::milliseconds(1000)));
}

// The handshake's timer takes the wrapper's timeout, so a timeout of 0 must not leave it none.
TEST(SocketWrappersHandshake, ATimeoutOfZeroStandsForTenSeconds) {
    VerifyingContext context("localhost");
    EXPECT_EQ(utils::SslSocket("127.0.0.1", 1, context.get(), 0).timeout(), 10'000'000u);
    EXPECT_EQ(utils::Socket("127.0.0.1", 1, 0).timeout(), 10'000'000u);
}

// openssl's own server picks its second certificate only for the server name "localhost":
// the handshake passes verification only when the socket sent that name.
TEST(SocketWrappersServerName, OpensslServerSeesTheHostAsServerName) {
    const std::string certificates = test_support::tlsFixturesDir() + "/";
    transport_test::LoopbackChild server(
        {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert",
         certificates + "wrong-host.pem", "-key", certificates + "wrong-host.key", "-cert2",
         certificates + "san-dns.pem", "-key2", certificates + "san-dns.key", "-servername",
         "localhost", "-servername_fatal", "-www"});
    std::string line;
    while (!(line = server.readLine(10000)).empty() && !line.starts_with("ACCEPT ")) {
    }
    ASSERT_TRUE(line.starts_with("ACCEPT 127.0.0.1:")) << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

    VerifyingContext context("localhost");
    {
        utils::SslSocket socket("localhost", port, context.get(), 5'000'000);
        const error_code error = socket.connect();
        ASSERT_FALSE(error) << error.message();
        ASSERT_FALSE(socket.write("GET / HTTP/1.0\r\n\r\n"));
        std::string response;
        ASSERT_FALSE(socket.read(response));
        EXPECT_TRUE(response.starts_with("HTTP/1.0 200 ok\r\n")) << response;
    }
    bool named = false;
    while (!(line = server.readLine(5000)).empty()) {
        named = named || line == "Hostname in TLS extension: \"localhost\"";
    }
    EXPECT_TRUE(named);
}

}  // namespace
