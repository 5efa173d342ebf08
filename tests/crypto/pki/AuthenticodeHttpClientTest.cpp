// The issuer HTTP client: URL handling, transport results and the length limit against a gmock
// transport; request heads, limits and credentials through the real legacy HTTP client against
// the loopback peers of its own tests (tests/data/legacy: http_peer.py as the origin,
// http_proxy.py as the forward proxy, which sends every request on to the origin's port). What
// the peers recorded is the evidence.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/pki/AuthenticodeHttpClient.h"
#include "legacy/LegacyTransport.h"
#include "support/LegacyHttpPeer.h"

namespace {

using test_support::HttpPeerRequest;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;

class MockLegacyTransport : public ILegacyTransport {
public:
    MOCK_METHOD(int, TransportConnect,
                (int, const TransportConnectionSettings&, const TransportBodyDescription&,
                 TransportHandle**, const char*, int, std::uint64_t, std::uint64_t, int),
                (override));
    MOCK_METHOD(int, TransportSend, (TransportHandle*, const void*, std::size_t), (override));
    MOCK_METHOD(int, TransportReceive,
                (TransportHandle*, void*, std::size_t, std::size_t*, int, void*), (override));
    MOCK_METHOD(int, TransportGetContentLength, (TransportHandle*, std::int64_t*), (override));
    MOCK_METHOD(int, TransportClose, (TransportHandle*), (override));
};

TransportHandle* const kFakeHandle = reinterpret_cast<TransportHandle*>(0x1000);

// What a connect call was given, copied while the call lasts.
struct ConnectRecord {
    int calls = 0;
    int method = -1;
    std::string host;
    int port = 0;
    std::string path;
    std::string proxy;
    int proxyPort = 0;
    int fallback = 0;
    std::string proxyUser = "<null>";
    std::string proxyPassword = "<null>";
    std::string headers;
};

std::string textOr(const char* text) {
    return text != nullptr ? text : "<null>";
}

// A transport that connects with `connectCode`, announces `announced` (or answers `lengthCode`)
// and delivers `body` in pieces of the caller's size, then 20020.
class ScriptedTransport {
public:
    ScriptedTransport() {
        ON_CALL(mock, TransportConnect)
            .WillByDefault(
                Invoke([this](int method, const TransportConnectionSettings& settings,
                              const TransportBodyDescription&, TransportHandle** handle,
                              const char* headers, int, std::uint64_t, std::uint64_t, int) {
                    ++record.calls;
                    record.method = method;
                    record.host = textOr(settings.host);
                    record.port = settings.port;
                    record.path = textOr(settings.path);
                    record.proxy = textOr(settings.proxyAddress);
                    record.proxyPort = settings.proxyPort;
                    record.fallback = settings.directIfProxyUnavailable;
                    record.proxyUser = textOr(settings.proxyUser);
                    record.proxyPassword = textOr(settings.proxyPassword);
                    record.headers = textOr(headers);
                    *handle = handOutHandle ? kFakeHandle : nullptr;
                    return connectCode;
                }));
        ON_CALL(mock, TransportGetContentLength)
            .WillByDefault(Invoke([this](TransportHandle*, std::int64_t* length) {
                *length = announced;
                return lengthCode;
            }));
        ON_CALL(mock, TransportReceive)
            .WillByDefault(Invoke([this](TransportHandle*, void* buffer, std::size_t capacity,
                                         std::size_t* count, int, void*) {
                ++receives;
                *count = std::min(capacity, body.size() - delivered);
                std::memcpy(buffer, body.data() + delivered, *count);
                delivered += *count;
                return *count != 0 ? 0 : endCode;
            }));
        ON_CALL(mock, TransportClose).WillByDefault(Invoke([this](TransportHandle*) {
            ++closes;
            return 0;
        }));
    }

    NiceMock<MockLegacyTransport> mock;
    ConnectRecord record;
    int connectCode = 0;
    bool handOutHandle = true;
    int lengthCode = 0;
    std::int64_t announced = -1;
    std::string body;
    std::size_t delivered = 0;
    int endCode = legacy_transport::kEndOfData;
    int receives = 0;
    int closes = 0;
};

int get(Authenticode::HttpClient& client, ByteArray& out, const std::string& url,
        std::uint64_t maximum = 1 << 20, const char* extra = nullptr,
        UserAgentKind kind = kUserAgentNone) {
    return client.Get(out, url.c_str(), url.size(), 5, maximum, extra, kind);
}

std::string textOf(const ByteArray& bytes) {
    return bytes.isEmpty() ? std::string()
                           : std::string(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<std::size_t>(bytes.length()));
}

TEST(AuthenticodeHttpClientUrl, SchemeHostPortAndPathAreTakenAsWritten) {
    struct Case {
        std::string url;
        int result;
        std::string host;
        std::string path;
        int port = 80;
    };
    const Case cases[] = {
        {"http://host", 12, "", ""},
        {"http://host/", 0, "host", "/"},
        {"http://host/ctl/ab.stl?x=1", 0, "host", "/ctl/ab.stl?x=1"},
        {"http://host:8080/a", 0, "host", "/a", 8080},
        {"http://host:/a", 0, "host", "/a"},
        {"http://[2001:db8::1]:81/a", 0, "2001:db8::1", "/a", 81},
        {"http://[2001:db8::1]/a", 0, "2001:db8::1", "/a"},
        {"http://host:0/a", 12, "", ""},
        {"http://host:65536/a", 12, "", ""},
        {"http://host:8o/a", 12, "", ""},
        {"http://[2001:db8::1/a", 12, "", ""},
        {"HTTP://host/a", 36, "", ""},
        {"https://host/a", 36, "", ""},
        {"host/a", 36, "", ""},
        {"host:80/a", 36, "", ""},
        {"ftp://host/a", 36, "", ""},
    };
    for (const Case& c : cases) {
        ScriptedTransport transport;
        Authenticode::HttpClient client(nullptr, &transport.mock);
        ByteArray out;
        EXPECT_EQ(get(client, out, c.url), c.result) << c.url;
        EXPECT_EQ(transport.record.calls, c.result == 0 ? 1 : 0) << c.url;
        if (c.result == 0) {
            EXPECT_EQ(transport.record.method, legacy_transport::kMethodGet);
            EXPECT_EQ(transport.record.host, c.host) << c.url;
            EXPECT_EQ(transport.record.port, c.port) << c.url;
            EXPECT_EQ(transport.record.path, c.path) << c.url;
            EXPECT_EQ(transport.record.proxy, "<null>");
            EXPECT_EQ(transport.closes, 1);
        }
    }
}

TEST(AuthenticodeHttpClientUrl, NullOrEmptyUrlAndTheGivenLengthBound) {
    ScriptedTransport transport;
    Authenticode::HttpClient client(nullptr, &transport.mock);
    ByteArray out;
    EXPECT_EQ(client.Get(out, nullptr, 10, 5, 100, nullptr, kUserAgentNone), 18);
    EXPECT_EQ(client.Get(out, "http://host/", 0, 5, 100, nullptr, kUserAgentNone), 18);
    // Only the given length counts: the path lies beyond it.
    EXPECT_EQ(client.Get(out, "http://host/abc", 11, 5, 100, nullptr, kUserAgentNone), 12);
    EXPECT_EQ(client.Get(out, "http://host/abc", 13, 5, 100, nullptr, kUserAgentNone), 0);
    EXPECT_EQ(transport.record.path, "/a");
}

TEST(AuthenticodeHttpClientUrl, SplitUrlFindsTheParts) {
    const char* url = "http://h:1/p/q";
    const char* schemeStart = nullptr;
    const char* schemeEnd = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
    SplitUrl(url, &schemeStart, &schemeEnd, &host, &path);
    EXPECT_EQ(schemeStart, url);
    EXPECT_EQ(schemeEnd, url + 4);
    EXPECT_EQ(host, url + 7);
    EXPECT_EQ(path, url + 10);
    // The first ":" does not begin "://": no scheme, the host starts at the beginning.
    const char* bare = "h:1/x://y";
    SplitUrl(bare, &schemeStart, &schemeEnd, &host, &path);
    EXPECT_EQ(schemeStart, nullptr);
    EXPECT_EQ(schemeEnd, nullptr);
    EXPECT_EQ(host, bare);
    EXPECT_EQ(path, bare + 3);
}

TEST(AuthenticodeHttpClientTransport, TransportResultsBecomeTheClientsCodes) {
    struct Case {
        const char* name;
        int connectCode;
        bool handle;
        int lengthCode;
        int endCode;
        int result;
    };
    const Case cases[] = {
        {"proxy not resolvable", legacy_transport::kProxyNotResolvable, false, 0, 20020, 37},
        {"proxy not reachable", legacy_transport::kProxyNotReachable, true, 0, 20020, 37},
        {"status refused", legacy_transport::kStatusUnexpected, true, 0, 20020, 38},
        {"status refused, no handle", legacy_transport::kStatusUnexpected, false, 0, 20020, 38},
        {"no response record", 0, true, legacy_transport::kNoResponseRecord, 20020, 0},
        {"length not yet available", 0, true, legacy_transport::kNotYetAvailable, 20020, 37},
        {"receive fails", 0, true, 0, legacy_transport::kReceiveFailed, 37},
    };
    for (const Case& c : cases) {
        ScriptedTransport transport;
        transport.connectCode = c.connectCode;
        transport.handOutHandle = c.handle;
        transport.lengthCode = c.lengthCode;
        transport.endCode = c.endCode;
        transport.body = "abc";
        Authenticode::HttpClient client(nullptr, &transport.mock);
        ByteArray out;
        EXPECT_EQ(get(client, out, "http://host/x"), c.result) << c.name;
        // A handle that came back is closed on every way out, once.
        EXPECT_EQ(transport.closes, c.handle ? 1 : 0) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(textOf(out), "abc") << c.name;
        }
    }
}

TEST(AuthenticodeHttpClientTransport, AnnouncedLengthAboveTheMaximumStopsBeforeTheBody) {
    ScriptedTransport transport;
    transport.announced = 100;
    transport.body = std::string(100, 'b');
    Authenticode::HttpClient client(nullptr, &transport.mock);
    ByteArray out;
    EXPECT_EQ(get(client, out, "http://host/x", 99), 12);
    EXPECT_EQ(transport.receives, 0);
    EXPECT_EQ(transport.closes, 1);

    ScriptedTransport exact;
    exact.announced = 100;
    exact.body = std::string(100, 'b');
    Authenticode::HttpClient exactClient(nullptr, &exact.mock);
    EXPECT_EQ(get(exactClient, out, "http://host/x", 100), 0);
    EXPECT_EQ(out.length(), 100);
}

TEST(AuthenticodeHttpClientTransport, ProxySettingsAndOnlyTheProxyCredentialReachTheTransport) {
    NetworkCredential server;
    ASSERT_TRUE(server.Set("server-user", "server-secret"));
    NetworkCredential proxyCredential;
    ASSERT_TRUE(proxyCredential.Set("proxy-user", "proxy-secret"));
    HttpProxySettings proxy;
    ASSERT_TRUE(proxy.Set("proxy.example", 3128));
    ASSERT_TRUE(proxy.SetCredentials(&proxyCredential));
    proxy.SetFlags(0x101);

    ScriptedTransport transport;
    Authenticode::HttpClient client(nullptr, &transport.mock);
    client.SetCredentials(&server);
    client.SetProxy(&proxy);
    ByteArray out;
    EXPECT_EQ(get(client, out, "http://host/x"), 0);
    EXPECT_EQ(transport.record.proxy, "proxy.example");
    EXPECT_EQ(transport.record.proxyPort, 3128);
    EXPECT_EQ(transport.record.fallback, 1);
    EXPECT_EQ(transport.record.proxyUser, "proxy-user");
    EXPECT_EQ(transport.record.proxyPassword, "proxy-secret");
    EXPECT_EQ(transport.record.headers.find("server"), std::string::npos);
}

// The origin and the proxy, started once for the suite; the proxy sends every request on to
// the origin's port and wants `kProxyUser`:`kProxyPassword` on paths under /proxy-auth/.
class AuthenticodeHttpClientPeers : public ::testing::Test {
protected:
    static constexpr const char* kProxyUser = "proxy-user";
    static constexpr const char* kProxyPassword = "proxy secret";

    static void SetUpTestSuite() {
        origin_ = new test_support::LegacyHttpPeer("http_peer.py");
        proxy_ = new test_support::LegacyHttpPeer(
            "http_proxy.py", {kProxyUser, kProxyPassword, std::to_string(origin_->port())});
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete origin_;
        proxy_ = nullptr;
        origin_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(origin_->port(), 0u);
        ASSERT_NE(proxy_->port(), 0u);
        ASSERT_TRUE(proxySettings_.Set("127.0.0.1", static_cast<int32_t>(proxy_->port())));
        client_.SetProxy(&proxySettings_);
    }

    // The requests the origin received since the last call.
    std::vector<HttpPeerRequest> originRequests() { return origin_->takeRequests(); }
    std::vector<HttpPeerRequest> proxyRequests() { return proxy_->takeRequests(); }

    // The header lines of a recorded head that the client itself adds: the transport writes
    // them last, after its own.
    static std::string clientLines(const HttpPeerRequest& request) {
        const std::size_t accept = request.head.find("Accept:");
        return accept == std::string::npos
                   ? "<none>"
                   : request.head.substr(accept, request.head.size() - accept - 2);
    }

    static inline test_support::LegacyHttpPeer* origin_ = nullptr;
    static inline test_support::LegacyHttpPeer* proxy_ = nullptr;
    HttpProxySettings proxySettings_;
    Authenticode::HttpClient client_{nullptr};
};

TEST_F(AuthenticodeHttpClientPeers, HeaderLinesByKindProviderAndExtraText) {
    Authenticode::StaticUserAgentProvider named("Norvs", "2.1.7", true);
    Authenticode::ForwardingUserAgentProvider forwarding("Agent/9 (ready)");
    struct Case {
        UserAgentKind kind;
        Authenticode::UserAgentProvider* provider;
        const char* extra;
        std::string lines;
    };
    const Case cases[] = {
        {kUserAgentNone, &named, nullptr, "Accept:*/*\r\n"},
        {kUserAgentShort, nullptr, nullptr, "Accept:*/*\r\n"},
        {kUserAgentShort, &named, nullptr, "Accept:*/*\r\nUser-Agent:Norvs zIdoduv/2.1.7\r\n"},
        {kUserAgentLong, &named, nullptr,
         "Accept:*/*\r\nUser-Agent:Norvs zIdoduv (MacOS; A; 64bit; APP Norvs; BPC 2.1.7)\r\n"},
        {kUserAgentLong, &forwarding, nullptr, "Accept:*/*\r\nUser-Agent:Agent/9 (ready)\r\n"},
        {kUserAgentShort, &forwarding, nullptr, "Accept:*/*\r\nUser-Agent:\r\n"},
        {kUserAgentNone, nullptr, "X", "Accept:*/*\r\n"},
        {kUserAgentNone, nullptr, "X:", "Accept:*/*\r\n"},
        {kUserAgentNone, nullptr, "Origin:host", "Accept:*/*\r\nOrigin:host\r\n"},
        {kUserAgentNone, nullptr, "Origin:host\r\n", "Accept:*/*\r\nOrigin:host\r\n"},
        {kUserAgentNone, nullptr, "A: 1\r\nB: 2", "Accept:*/*\r\nA: 1\r\nB: 2\r\n"},
    };
    for (const Case& c : cases) {
        client_.SetUserAgentProvider(c.provider);
        ByteArray out;
        EXPECT_EQ(get(client_, out, "http://127.0.0.1/x/ok", 100, c.extra, c.kind), 0);
        EXPECT_EQ(textOf(out), "ok");
        // The proxy's record is the head as the client wrote it.
        const std::vector<HttpPeerRequest> requests = proxyRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].requestLine(), "GET http://127.0.0.1:80/x/ok HTTP/1.1");
        EXPECT_EQ(clientLines(requests[0]), c.lines) << (c.extra ? c.extra : "") << " " << c.kind;
        EXPECT_EQ(requests[0].header("Content-Length"), "<absent>");
        EXPECT_EQ(originRequests().size(), 1u);
    }
}

TEST_F(AuthenticodeHttpClientPeers, TheUrlsPortIsUsedDirectlyAndThroughTheProxy) {
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/x/ok";
    Authenticode::HttpClient direct{nullptr};
    ByteArray out;
    ASSERT_EQ(get(direct, out, url, 100), 0);
    EXPECT_EQ(textOf(out), "ok");
    std::vector<HttpPeerRequest> requests = originRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "GET /x/ok HTTP/1.1");
    EXPECT_TRUE(proxyRequests().empty());

    ASSERT_EQ(get(client_, out, url, 100), 0);
    requests = proxyRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "GET " + url + " HTTP/1.1");
    EXPECT_EQ(originRequests().size(), 1u);
}

TEST_F(AuthenticodeHttpClientPeers, BodyLimitAnnouncedReceivedAndChunked) {
    struct Case {
        const char* path;
        std::uint64_t maximum;
        int result;
        std::size_t length;
    };
    const Case cases[] = {
        {"/x/ok", 2, 0, 2},         {"/x/ok", 1, 12, 0},           {"/x/large", 10240, 0, 10240},
        {"/x/large", 10239, 12, 0}, {"/frame/chunked", 26, 0, 26}, {"/frame/chunked", 25, 12, 0},
    };
    for (const Case& c : cases) {
        ByteArray out;
        EXPECT_EQ(get(client_, out, std::string("http://127.0.0.1") + c.path, c.maximum), c.result)
            << c.path << " " << c.maximum;
        if (c.result == 0) {
            EXPECT_EQ(static_cast<std::size_t>(out.length()), c.length) << c.path;
        }
    }
    ByteArray large;
    ASSERT_EQ(get(client_, large, "http://127.0.0.1/x/large", 10240), 0);
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        for (int b = 0; b < 256; ++b) {
            expected += static_cast<char>(b);
        }
    }
    EXPECT_EQ(textOf(large), expected);
    originRequests();
    proxyRequests();
}

TEST_F(AuthenticodeHttpClientPeers, ServerCredentialNeverSentProxyCredentialIs) {
    NetworkCredential server;
    ASSERT_TRUE(server.Set("Aladdin", "open sesame"));
    NetworkCredential proxyCredential;
    ASSERT_TRUE(proxyCredential.Set(kProxyUser, kProxyPassword));
    client_.SetCredentials(&server);

    // The origin asks for Basic credentials: none go out, and the refusal is a failure.
    ByteArray out;
    EXPECT_EQ(get(client_, out, "http://127.0.0.1/x/basic"), 37);
    std::vector<HttpPeerRequest> requests = originRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "<absent>");
    proxyRequests();

    // Without its credential the proxy refuses; with it, the request passes.
    EXPECT_EQ(get(client_, out, "http://127.0.0.1/proxy-auth/x/ok"), 37);
    EXPECT_TRUE(originRequests().empty());
    proxyRequests();
    ASSERT_TRUE(proxySettings_.SetCredentials(&proxyCredential));
    EXPECT_EQ(get(client_, out, "http://127.0.0.1/proxy-auth/x/ok"), 0);
    EXPECT_EQ(textOf(out), "ok");
    requests = proxyRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Proxy-Authorization"), "<absent>");
    // RFC 7617 Basic of "proxy-user:proxy secret".
    EXPECT_EQ(requests[1].header("Proxy-Authorization"), "Basic cHJveHktdXNlcjpwcm94eSBzZWNyZXQ=");
    EXPECT_EQ(requests[1].header("Authorization"), "<absent>");
    requests = originRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "<absent>");
}

}  // namespace
