// Request handles of the legacy HTTP client against the scripted peer
// (tests/data/legacy/http_peer.py) and the forwarding proxy: streamed uploads with a length and
// chunked, the handle's states, the one-shot exchange, the wide forms and the accessors.

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/http/HttpClientTestSupport.h"
#include "support/LegacyHttpPeer.h"
#include "support/LocaleGuard.h"

namespace {

using http_test::Handle;
using test_support::HttpPeerRequest;

class HttpHandleTest : public http_test::PeersTest {
protected:
    // A POST whose body follows through TransportSend.
    static int post(const _HTTP_TARGET_A& to, std::uint64_t length, Handle& handle,
                    const _HTTP_CREDENTIALS_A* credentials = nullptr) {
        const _HTTP_REQUEST_A request{length, nullptr, nullptr, "application/x-test"};
        _HTTP_HANDLE* opened = nullptr;
        const int code = TransportConnect(1, &to, credentials, &request, &opened, "X-Extra: 1\r\n",
                                          http_test::kClientTimeoutSeconds, 0, nullptr, nullptr);
        handle = http_test::adopt(opened);
        return code;
    }
};

TEST_F(HttpHandleTest, StreamedBodyWithALengthGoesOutWhenComplete) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(post(target("/x/post"), 30, handle), 0);
    std::uint64_t length = 0;
    EXPECT_EQ(TransportGetContentLength(handle.get(), &length), 20026);
    ASSERT_EQ(TransportSend(handle.get(), "0123456789", 10), 0);
    ASSERT_EQ(TransportSend(handle.get(), "abcdefghij", 10), 0);
    // Only the empty POST that settles the connection has arrived: the rest is buffered.
    std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].header("Content-Type"), "<absent>");
    EXPECT_EQ(requests[0].header("X-Extra"), "<absent>");
    ASSERT_EQ(TransportSend(handle.get(), "KLMNOPQRST", 10), 0);

    const http_test::BodyRead read = http_test::readBody(handle.get(), 256);
    EXPECT_EQ(read.body, "got 30");
    EXPECT_EQ(read.code, 20020);
    EXPECT_EQ(TransportSend(handle.get(), "x", 1), 20005);  // the body went long ago
    requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "0123456789abcdefghijKLMNOPQRST");
    EXPECT_EQ(requests[0].requestLine(), "POST /x/post HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Length"), "30");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-test");
    EXPECT_EQ(requests[0].header("Connection"), "Keep-Alive");
    EXPECT_EQ(requests[0].header("X-Extra"), "1");
}

TEST_F(HttpHandleTest, MoreThanAnnouncedFailsTheHandle) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(post(target("/x/post"), 4, handle), 0);
    EXPECT_EQ(TransportSend(handle.get(), "0123456789", 10), 20025);
    EXPECT_EQ(TransportSend(handle.get(), "0123", 4), 20005);
    char byte = 0;
    EXPECT_EQ(TransportReceive(handle.get(), &byte, 1, nullptr, 1, nullptr), 20005);
}

TEST_F(HttpHandleTest, ChunkedBodyArrivesInItsFraming) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(post(target("/x/post"), legacy_transport::kUnknownLength, handle), 0);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(TransportSend(handle.get(), letters.data(), letters.size()), 0);
    ASSERT_EQ(TransportSend(handle.get(), "xyz", 3), 0);
    ASSERT_EQ(TransportSend(handle.get(), nullptr, 0), 0);
    EXPECT_EQ(http_test::readBody(handle.get(), 256).code, 20020);
    const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[1].header("Content-Length"), "<absent>");
    EXPECT_EQ(requests[1].body, "1a\r\n" + letters + "\r\n3\r\nxyz\r\n0\r\n\r\n");
}

TEST_F(HttpHandleTest, EmptyPostIsSentAtOnce) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(post(target("/x/post"), 0, handle), 0);
    EXPECT_EQ(TransportSend(handle.get(), "x", 1), 20005);  // nothing to stream
    EXPECT_EQ(peer_->takeRequests().size(), 1u);
}

TEST_F(HttpHandleTest, ArgumentsAndStatesAreChecked) {
    _HTTP_HANDLE* untouched = reinterpret_cast<_HTTP_HANDLE*>(0x1);
    const _HTTP_TARGET_A to = target("/x/ok");
    const _HTTP_REQUEST_A bodyWithoutLength{legacy_transport::kUnknownLength, "abc", nullptr,
                                            nullptr};
    EXPECT_EQ(TransportConnect(1, &to, nullptr, &bodyWithoutLength, &untouched, nullptr, 5, 0,
                               nullptr, nullptr),
              20005);
    EXPECT_EQ(untouched, reinterpret_cast<_HTTP_HANDLE*>(0x1));
    const _HTTP_REQUEST_A postWithQuery{3, "abc", "q", nullptr};
    _HTTP_HANDLE* opened = nullptr;
    EXPECT_EQ(
        TransportConnect(1, &to, nullptr, &postWithQuery, &opened, nullptr, 5, 0, nullptr, nullptr),
        20005);
    EXPECT_EQ(TransportConnect(2, &to, nullptr, nullptr, &opened, nullptr, 5, 0, nullptr, nullptr),
              20005);
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(TransportClose(nullptr), 20005);
    EXPECT_EQ(TransportSend(nullptr, "x", 1), 20005);
    EXPECT_EQ(TransportReceive(nullptr, &opened, 1, nullptr, 1, nullptr), 20005);
    EXPECT_EQ(TransportGetContentLength(nullptr, nullptr), 20005);

    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(http_test::get(to, handle), 0);
    EXPECT_EQ(TransportSend(handle.get(), "x", 1), 20005);  // a GET streams nothing
    // ... and that failure ended the handle.
    char byte = 0;
    EXPECT_EQ(TransportReceive(handle.get(), &byte, 1, nullptr, 1, nullptr), 20005);
    EXPECT_EQ(TransportGetContentLength(handle.get(), nullptr), 20026);
}

TEST_F(HttpHandleTest, NonWaitingReadKeepsHalfAStatusLine) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(post(target("/frame/half"), 2, handle), 0);
    ASSERT_EQ(TransportSend(handle.get(), "hi", 2), 0);
    const http_test::BodyRead read = http_test::readBody(handle.get(), 256, false);
    EXPECT_GT(read.pending, 0);
    EXPECT_EQ(read.body, "ok");
    EXPECT_EQ(read.code, 20020);
}

TEST_F(HttpHandleTest, StreamedUploadThroughTheProxyCarriesTheProxyCredentials) {
    const _HTTP_TARGET_A through{
        "127.0.0.1", peer_->port(), "/proxy-auth/up", "127.0.0.1", proxy_->port(), 0, 0, 0};
    const _HTTP_CREDENTIALS_A credentials{nullptr, nullptr, http_test::kProxyUser,
                                          http_test::kProxyPassword};
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(post(through, 5, handle, &credentials), 0);
    ASSERT_EQ(TransportSend(handle.get(), "hello", 5), 0);
    EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "ok");
    const std::vector<HttpPeerRequest> atProxy = proxy_->takeRequests();
    // The empty POST, refused and answered, then the upload.
    ASSERT_EQ(atProxy.size(), 3u);
    const std::string uri = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/proxy-auth/up";
    EXPECT_EQ(atProxy[2].requestLine(), "POST " + uri + " HTTP/1.1");
    EXPECT_EQ(atProxy[2].header("Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");
    EXPECT_EQ(atProxy[2].header("Proxy-Connection"), "Keep-Alive");
    EXPECT_EQ(atProxy[2].body, "hello");
}

TEST_F(HttpHandleTest, OneShotExchangeFillsTheBuffer) {
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        for (int b = 0; b < 256; ++b) {
            expected += static_cast<char>(b);
        }
    }
    struct Case {
        const char* path;
        std::size_t capacity;
        std::uint8_t keepErrorBodies;
        int code;
        std::string stored;
        std::uint64_t storedCount;
    };
    const Case cases[] = {
        {"/x/large", 20000, 0, 0, expected, expected.size()},
        {"/x/large", 100, 0, 0, expected.substr(0, 100), 100},
        {"/x/notfound", 100, 1, 20011, "missing page", 12},
        {"/x/notfound", 100, 0, 20011, "", 100},  // capacity left as it was
    };
    const _HTTP_TARGET_A base = target("/");
    for (const Case& c : cases) {
        _HTTP_TARGET_A to = base;
        to.path = c.path;
        std::string buffer(c.capacity, '\0');
        _HTTP_EXCHANGE_A exchange{0,          nullptr,       nullptr,          nullptr,
                                  c.capacity, buffer.data(), c.keepErrorBodies};
        EXPECT_EQ(TransportRequest(0, &to, nullptr, &exchange, nullptr, 5, 0, nullptr, nullptr),
                  c.code)
            << c.path;
        EXPECT_EQ(exchange.responseCapacity, c.storedCount) << c.path;
        if (!c.stored.empty()) {
            EXPECT_TRUE(buffer.substr(0, c.stored.size()) == c.stored) << c.path;
        }
    }
    EXPECT_EQ(peer_->takeRequests().size(), std::size(cases));
    // A whole POST body from the exchange.
    _HTTP_TARGET_A to = base;
    to.path = "/x/post";
    char reply[32] = {};
    _HTTP_EXCHANGE_A exchange{5, "hello", nullptr, "text/plain", sizeof reply, reply, 0};
    EXPECT_EQ(TransportRequest(1, &to, nullptr, &exchange, nullptr, 5, 0, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(reply, exchange.responseCapacity), "got 5");
    EXPECT_EQ(peer_->takeRequests().size(), 1u);
    // A body announced but not given, or given without a length, cannot go out whole.
    _HTTP_EXCHANGE_A missing{5, nullptr, nullptr, nullptr, sizeof reply, reply, 0};
    EXPECT_EQ(TransportRequest(1, &to, nullptr, &missing, nullptr, 5, 0, nullptr, nullptr), 20005);
    _HTTP_EXCHANGE_A unbounded{
        legacy_transport::kUnknownLength, "hello", nullptr, nullptr, sizeof reply, reply, 0};
    EXPECT_EQ(TransportRequest(1, &to, nullptr, &unbounded, nullptr, 5, 0, nullptr, nullptr),
              20005);
    EXPECT_TRUE(peer_->takeRequests().empty());
}

TEST_F(HttpHandleTest, WideFormsConvertFromTheLocale) {
    LocaleGuard locale("C.UTF-8");
    const std::wstring host = L"127.0.0.1";
    const _HTTP_TARGET_W to{host.c_str(), peer_->port(), L"/x/caf\u00e9", nullptr, 0, 0, 0, 0};
    const _HTTP_REQUEST_W request{0, nullptr, L"\u00fc b", nullptr};
    _HTTP_HANDLE* opened = nullptr;
    ASSERT_EQ(TransportConnectW(0, &to, nullptr, &request, &opened, L"X-Wide: \u00e4\r\n", 5, 0,
                                nullptr, nullptr),
              0);
    Handle handle = http_test::adopt(opened);
    std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "GET /x/caf\xc3\xa9?\xc3\xbc%20b HTTP/1.1");
    EXPECT_EQ(requests[0].header("X-Wide"), "\xc3\xa4");

    wchar_t* address = nullptr;
    std::uint16_t port = 0;
    int family = 0;
    ASSERT_EQ(TransportGetPeerAddressW(handle.get(), &address, &port, &family), 0);
    EXPECT_STREQ(address, L"127.0.0.1");
    EXPECT_EQ(port, peer_->port());
    EXPECT_EQ(family, 1);
    std::free(address);

    const _HTTP_TARGET_W framed{
        host.c_str(), peer_->port(), L"/frame/continue", nullptr, 0, 0, 0, 0};
    char buffer[16] = {};
    _HTTP_EXCHANGE_W exchange{0, nullptr, nullptr, nullptr, sizeof buffer, buffer, 0};
    EXPECT_EQ(TransportRequestW(0, &framed, nullptr, &exchange, nullptr, 5, 0, nullptr, nullptr),
              0);
    EXPECT_EQ(std::string(buffer, exchange.responseCapacity), "hello");

    ASSERT_EQ(
        TransportConnectW(0, &framed, nullptr, nullptr, &opened, nullptr, 5, 0, nullptr, nullptr),
        0);
    handle = http_test::adopt(opened);
    char16_t* type = nullptr;
    ASSERT_EQ(TransportGetContentTypeW(handle.get(), &type), 0);
    EXPECT_EQ(std::u16string(type), u"text/plain");
    std::free(type);
    EXPECT_EQ(TransportGetContentType(handle.get(), nullptr), 0);
    peer_->takeRequests();
}

TEST_F(HttpHandleTest, EachAddressPutsTheNumericAddressInTheHead) {
    _HTTP_TARGET_A to = http_test::directTarget("localhost", peer_->port(), "/x/ok");
    to.eachAddress = 1;
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(http_test::get(to, handle), 0);
    const std::vector<HttpPeerRequest> requests = peer_->takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The peer listens on IPv4 only, whatever the name gives first.
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(peer_->port()));
}

}  // namespace
