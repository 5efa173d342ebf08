// Opening requests against the scripted peer (tests/data/legacy/http_peer.py) and the
// forwarding proxy (http_proxy.py): Basic answers, redirects, X-Bypass-Cache, proxies, tunnels
// and what may not reach a request head. The peers' records are the evidence.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/http/HttpClientTestSupport.h"
#include "support/LegacyHttpPeer.h"

namespace {

using http_test::Handle;
using test_support::HttpPeerRequest;

using http_test::kProxyPassword;
using http_test::kProxyUser;
// An unresolvable name that never reaches a name server.
constexpr char kNoSuchProxy[] = "no such proxy";

class HttpExchangeTest : public http_test::PeersTest {
protected:
    static _HTTP_TARGET_A proxied(const char* host, std::uint32_t port, const char* path,
                                  const char* proxyHost, std::uint32_t proxyPort) {
        return _HTTP_TARGET_A{host, port, path, proxyHost, proxyPort, 0, 0, 0};
    }
    static std::string hostHeader() { return "127.0.0.1:" + std::to_string(peer_->port()); }
};

TEST_F(HttpExchangeTest, BasicChallengeIsAnsweredOnceOnTheSameConnection) {
    const _HTTP_CREDENTIALS_A credentials{"Aladdin", "open sesame", nullptr, nullptr};
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(http_test::get(target("/x/basic"), handle, &credentials), 0);
    // The peer answers with the Authorization value it got (RFC 7617, section 2).
    EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "<absent>");
    EXPECT_EQ(requests[1].header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The challenge's body was drained, so the connection served the second request.
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[1].requestLine(), "GET /x/basic HTTP/1.1");
    EXPECT_EQ(requests[1].header("Host"), hostHeader());
    EXPECT_EQ(requests[1].header("Content-Length"), "<absent>");
}

TEST_F(HttpExchangeTest, ChallengeWithoutBasicOrWithoutUserEndsAfterOneRequest) {
    const _HTTP_CREDENTIALS_A credentials{"u", "p", nullptr, nullptr};
    const std::pair<const char*, const _HTTP_CREDENTIALS_A*> cases[] = {
        {"/x/digest", &credentials},
        {"/x/basic", nullptr},
    };
    for (const auto& [path, given] : cases) {
        Handle handle = http_test::adopt(nullptr);
        EXPECT_EQ(http_test::get(target(path), handle, given), 20015) << path;
        EXPECT_EQ(peer_->takeRequests().size(), 1u) << path;
    }
}

TEST_F(HttpExchangeTest, RedirectsAreFollowedOrRefused) {
    struct Case {
        const char* path;
        int code;
        std::vector<std::string> requestLines;
    };
    const Case cases[] = {
        {"/x/created", 0, {"GET /x/created HTTP/1.1", "GET /x/ok HTTP/1.1"}},
        {"/x/moved", 0, {"GET /x/moved HTTP/1.1", "GET /x/ok?a=1&b=2 HTTP/1.1"}},
        {"/x/ftp", 20022, {"GET /x/ftp HTTP/1.1"}},
        {"/x/nolocation", 20005, {"GET /x/nolocation HTTP/1.1"}},
        {"/x/badport", 20007, {"GET /x/badport HTTP/1.1"}},
        // A Location that would carry a header of its own.
        {"/x/inject", 20022, {"GET /x/inject HTTP/1.1"}},
    };
    for (const Case& c : cases) {
        Handle handle = http_test::adopt(nullptr);
        ASSERT_EQ(http_test::get(target(c.path), handle), c.code) << c.path;
        if (c.code == 0) {
            EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "ok") << c.path;
        }
        std::vector<std::string> lines;
        for (const HttpPeerRequest& request : peer_->takeRequests()) {
            lines.push_back(request.requestLine());
            EXPECT_EQ(request.header("Host"), hostHeader()) << c.path;
        }
        EXPECT_EQ(lines, c.requestLines) << c.path;
    }
}

TEST_F(HttpExchangeTest, SeeOtherEndsAfterItsBodyWasDrained) {
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(target("/x/see-other"), handle), 20011);
    // A client that closed with the body unread would have reset the connection.
    EXPECT_EQ(peer_->waitForLine("EVT "), "EVT clean-close /x/see-other");
}

TEST_F(HttpExchangeTest, AnErrorBodyIsDroppedOnlyUpToItsBound) {
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(target("/x/hugeerror"), handle), 20011);
    // Four megabytes are not read to keep a connection: the client closes it with the body
    // unread.
    EXPECT_EQ(peer_->waitForLine("EVT "), "EVT reset /x/hugeerror");
}

TEST_F(HttpExchangeTest, SecureRedirectFailsAfterConnecting) {
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(target("/x/tls"), handle), 20027);
    // The redirect's target (the peer itself) saw a connection without a request.
    EXPECT_FALSE(peer_->waitForLine("SILENT ").empty());
}

TEST_F(HttpExchangeTest, BypassCacheIsRetriedTenTimes) {
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(target("/x/bypass"), handle), 20024);
    EXPECT_EQ(peer_->takeRequests().size(), 10u);
}

TEST_F(HttpExchangeTest, RedirectLoopStopsAtTheBound) {
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(target("/x/loop"), handle), 20012);
    EXPECT_EQ(peer_->takeRequests().size(),
              static_cast<std::size_t>(legacy_transport::kMaxRedirects) + 1);
}

TEST_F(HttpExchangeTest, ServerCredentialsStayWithTheOriginalTarget) {
    // The redirect goes to the same peer under another host name.
    const _HTTP_CREDENTIALS_A credentials{"Aladdin", "open sesame", nullptr, nullptr};
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(target("/x/elsewhere"), handle, &credentials), 20015);
    const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Host"), "localhost:" + std::to_string(peer_->port()));
    for (const HttpPeerRequest& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "<absent>");
    }
}

TEST_F(HttpExchangeTest, TargetsThatWouldChangeTheHeadAreRefused) {
    const std::string port = std::to_string(peer_->port());
    struct Case {
        const char* host;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"127.0.0.1\r\nX-Evil: 1", "/x/ok", nullptr},
        {"127.0.0.1", "/x/ok HTTP/1.0\r\nX-Evil: 1", nullptr},
        {"127.0.0.1", "/x/a b", nullptr},
        {"127.0.0.1", "/x/ok", "a\r\nX-Evil: 1"},
        {"127.0.0.1", "/x/ok", "a\tb"},
    };
    for (const Case& c : cases) {
        Handle handle = http_test::adopt(nullptr);
        EXPECT_EQ(http_test::get(http_test::directTarget(c.host, peer_->port(), c.path), handle,
                                 nullptr, c.query),
                  20005)
            << c.path;
    }
    EXPECT_TRUE(peer_->takeRequests().empty());
}

TEST_F(HttpExchangeTest, QueryIsEncodedAfterThePath) {
    const std::pair<const char*, std::string> cases[] = {
        {"a b/c", "GET /x/ok?a%20b%2Fc HTTP/1.1"},
        {"", "GET /x/ok? HTTP/1.1"},
    };
    for (const auto& [query, line] : cases) {
        Handle handle = http_test::adopt(nullptr);
        ASSERT_EQ(http_test::get(target("x/ok"), handle, nullptr, query), 0);
        const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].requestLine(), line);
    }
}

TEST_F(HttpExchangeTest, ProxyGetsTheAbsoluteUriAndForwards) {
    const _HTTP_TARGET_A through =
        proxied("127.0.0.1", peer_->port(), "/x/ok", "127.0.0.1", proxy_->port());
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(http_test::get(through, handle), 0);
    EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "ok");
    const std::vector<HttpPeerRequest> atProxy = proxy_->takeRequests();
    ASSERT_EQ(atProxy.size(), 1u);
    EXPECT_EQ(atProxy[0].requestLine(), "GET http://" + hostHeader() + "/x/ok HTTP/1.1");
    EXPECT_EQ(atProxy[0].header("Host"), hostHeader());
    EXPECT_EQ(atProxy[0].header("Proxy-Connection"), "Keep-Alive");
    const std::vector<HttpPeerRequest> atOrigin = peer_->takeRequests();
    ASSERT_EQ(atOrigin.size(), 1u);
    EXPECT_EQ(atOrigin[0].requestLine(), "GET /x/ok HTTP/1.1");
}

TEST_F(HttpExchangeTest, ProxyChallengeIsAnsweredWithTheProxyCredentials) {
    const _HTTP_TARGET_A through =
        proxied("127.0.0.1", peer_->port(), "/proxy-auth/x", "127.0.0.1", proxy_->port());
    const _HTTP_CREDENTIALS_A credentials{nullptr, nullptr, kProxyUser, kProxyPassword};
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(http_test::get(through, handle, &credentials), 0);
    EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "ok");
    const std::vector<HttpPeerRequest> atProxy = proxy_->takeRequests();
    ASSERT_EQ(atProxy.size(), 2u);
    EXPECT_EQ(atProxy[0].header("Proxy-Authorization"), "<absent>");
    EXPECT_EQ(atProxy[1].header("Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");
    EXPECT_EQ(atProxy[0].connection, atProxy[1].connection);
}

TEST_F(HttpExchangeTest, SecondProxyChallengeEndsAfterTwoRequests) {
    // The peer stands in for a proxy that never accepts.
    const _HTTP_TARGET_A through =
        proxied("origin.test", 80, "/x/p407", "127.0.0.1", peer_->port());
    const _HTTP_CREDENTIALS_A credentials{nullptr, nullptr, kProxyUser, kProxyPassword};
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(through, handle, &credentials), 20004);
    const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine(), "GET http://origin.test:80/x/p407 HTTP/1.1");
    EXPECT_EQ(requests[1].header("Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");
}

TEST_F(HttpExchangeTest, SecureTargetThroughTheProxyFailsAfterConnect) {
    _HTTP_TARGET_A through =
        proxied("127.0.0.1", peer_->port(), "/x/ok", "127.0.0.1", proxy_->port());
    through.secure = 1;
    Handle handle = http_test::adopt(nullptr);
    EXPECT_EQ(http_test::get(through, handle), 20027);
    const std::vector<HttpPeerRequest> atProxy = proxy_->takeRequests();
    ASSERT_EQ(atProxy.size(), 1u);
    EXPECT_EQ(atProxy[0].head, "CONNECT " + hostHeader() + " HTTP/1.1\r\nHost: " + hostHeader() +
                                   "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    // The tunnel reached the origin, which saw nothing through it.
    EXPECT_FALSE(peer_->waitForLine("SILENT ").empty());
}

// A redirect through the proxy keeps the connection only for what it can carry: a plain one
// any http origin; https needs a tunnel of its own, to the origin the redirect names.
TEST_F(HttpExchangeTest, ARedirectThroughTheProxyKeepsOnlyAConnectionThatCarriesIt) {
    const std::string port = std::to_string(peer_->port());
    struct Case {
        const char* path;
        int code;
        std::vector<std::string> requestLines;
        bool sameConnection;
    };
    const Case cases[] = {
        {"/x/elsewhere",
         20015,
         {"GET http://127.0.0.1:" + port + "/x/elsewhere HTTP/1.1",
          "GET http://localhost:" + port + "/x/basic HTTP/1.1"},
         true},
        {"/x/tls",
         20027,
         {"GET http://127.0.0.1:" + port + "/x/tls HTTP/1.1",
          "CONNECT 127.0.0.1:" + port + " HTTP/1.1"},
         false},
    };
    for (const Case& c : cases) {
        Handle handle = http_test::adopt(nullptr);
        EXPECT_EQ(
            http_test::get(proxied("127.0.0.1", peer_->port(), c.path, "127.0.0.1", proxy_->port()),
                           handle),
            c.code)
            << c.path;
        const std::vector<HttpPeerRequest> atProxy = proxy_->takeRequests();
        std::vector<std::string> lines;
        for (const HttpPeerRequest& request : atProxy) {
            lines.push_back(request.requestLine());
        }
        EXPECT_EQ(lines, c.requestLines) << c.path;
        ASSERT_EQ(atProxy.size(), 2u) << c.path;
        EXPECT_EQ(atProxy[0].connection == atProxy[1].connection, c.sameConnection) << c.path;
        peer_->takeLines();
    }
}

// A body drained before its connection serves again, whose chunks break off before its end,
// closes that connection: the bytes behind it are no response to the next request.
TEST_F(HttpExchangeTest, ABodyThatCannotBeDrainedClosesItsConnection) {
    // The bypass case answers so only the first time its target (with this query) is asked for.
    const std::string query = "run=" + std::to_string(std::random_device()());
    struct Case {
        _HTTP_TARGET_A target;
        const char* query;
        std::vector<std::string> requestLines;
    };
    const Case cases[] = {
        {target("/x/badbypass"),
         query.c_str(),
         {"GET /x/badbypass?" + query + " HTTP/1.1", "GET /x/badbypass?" + query + " HTTP/1.1"}},
        // The peer stands in for the proxy: the redirect's drain fails on the proxy's connection.
        {proxied("origin.test", 80, "/x/badredirect", "127.0.0.1", peer_->port()),
         nullptr,
         {"GET http://origin.test:80/x/badredirect HTTP/1.1",
          "GET http://origin.test:80/x/ok HTTP/1.1"}},
    };
    for (const Case& c : cases) {
        Handle handle = http_test::adopt(nullptr);
        ASSERT_EQ(http_test::get(c.target, handle, nullptr, c.query), 0) << c.target.path;
        EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "ok") << c.target.path;
        const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
        std::vector<std::string> lines;
        for (const HttpPeerRequest& request : requests) {
            lines.push_back(request.requestLine());
        }
        EXPECT_EQ(lines, c.requestLines) << c.target.path;
        ASSERT_EQ(requests.size(), 2u) << c.target.path;
        EXPECT_NE(requests[0].connection, requests[1].connection) << c.target.path;
    }
}

// The one-shot exchange that keeps error bodies reads a redirect's body into its buffer rather
// than draining it; a read that breaks off closes the proxy's connection all the same.
TEST_F(HttpExchangeTest, AKeptErrorBodyThatBreaksOffClosesItsConnection) {
    const _HTTP_TARGET_A to =
        proxied("origin.test", 80, "/x/badredirect", "127.0.0.1", peer_->port());
    std::string buffer(256, '\0');
    _HTTP_EXCHANGE_A exchange{0, nullptr, nullptr, nullptr, buffer.size(), buffer.data(), 1};
    EXPECT_EQ(TransportRequest(0, &to, nullptr, &exchange, nullptr,
                               http_test::kClientTimeoutSeconds, 0, nullptr, nullptr),
              0);
    EXPECT_EQ(buffer.substr(0, exchange.responseCapacity), "ok");
    const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    std::vector<std::string> lines;
    for (const HttpPeerRequest& request : requests) {
        lines.push_back(request.requestLine());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"GET http://origin.test:80/x/badredirect HTTP/1.1",
                                               "GET http://origin.test:80/x/ok HTTP/1.1"}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(HttpExchangeTest, DirectFallbackWhenTheProxyIsUnavailable) {
    // A port nobody listens on: the closed proxy refuses.
    std::uint32_t closedPort = 0;
    {
        test_support::LegacyHttpPeer gone("http_peer.py");
        closedPort = gone.port();
    }
    const _HTTP_CREDENTIALS_A credentials{nullptr, nullptr, kProxyUser, kProxyPassword};
    struct Case {
        const char* proxyHost;
        std::uint32_t proxyPort;
        std::uint8_t fallback;
        const char* path;
        int code;
    };
    const Case cases[] = {
        {kNoSuchProxy, 3128, 0, "/x/ok", 20008},
        {"127.0.0.1", closedPort, 0, "/x/ok", 20009},
        {kNoSuchProxy, 3128, 1, "/x/ok", 0},
        {"127.0.0.1", closedPort, 1, "/x/ok", 0},
        // A 407 from an origin reached directly is not the proxy's: no proxy credentials.
        {kNoSuchProxy, 3128, 1, "/x/p407", 20004},
    };
    for (const Case& c : cases) {
        _HTTP_TARGET_A through =
            proxied("127.0.0.1", peer_->port(), c.path, c.proxyHost, c.proxyPort);
        through.directFallback = c.fallback;
        Handle handle = http_test::adopt(nullptr);
        EXPECT_EQ(http_test::get(through, handle, &credentials), c.code) << c.proxyHost;
        const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
        ASSERT_EQ(requests.size(), c.fallback != 0 ? 1u : 0u) << c.proxyHost;
        for (const HttpPeerRequest& request : requests) {
            EXPECT_EQ(request.requestLine(), std::string("GET ") + c.path + " HTTP/1.1");
            EXPECT_EQ(request.header("Proxy-Connection"), "<absent>");
            EXPECT_EQ(request.header("Proxy-Authorization"), "<absent>");
        }
    }
}

}  // namespace
