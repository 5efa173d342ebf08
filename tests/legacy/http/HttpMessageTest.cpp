// The legacy HTTP client's pieces that need no peer: the status map, the text of request heads,
// URL parsing into one block, the query's encoding and the Basic credential.

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "legacy/http/HttpClient.h"
#include "legacy/http/HttpExchange.h"
#include "legacy/http/HttpMessage.h"
#include "support/PythonOracle.h"

namespace {

TEST(HttpStatusToResult, MapsEveryStatusGroup) {
    struct Case {
        int status;
        int code;
    };
    const Case cases[] = {
        {100, 20011}, {199, 20011}, {200, 0},     {201, 20012}, {202, 20014}, {203, 0},
        {204, 0},     {206, 0},     {207, 20014}, {299, 20014}, {300, 20011}, {301, 20012},
        {302, 20012}, {303, 20011}, {304, 20034}, {305, 20013}, {306, 20011}, {307, 20012},
        {308, 20012}, {309, 20011}, {399, 20011}, {400, 20014}, {401, 20015}, {402, 20014},
        {403, 20016}, {404, 20011}, {405, 20023}, {406, 20014}, {407, 20004}, {408, 20014},
        {409, 20014}, {410, 20011}, {411, 20014}, {499, 20014}, {500, 20017}, {501, 20017},
        {502, 20032}, {503, 20033}, {504, 20017}, {510, 20017}, {511, 20035}, {599, 20017},
        {0, 20011},   {-3, 20011},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpStatusToResult(c.status), c.code) << c.status;
    }
}

http::CHTTPRequest headOf(const char* method, const char* host, std::uint32_t port,
                          const char* path) {
    http::CHTTPRequest head;
    head.method = method;
    head.host = host;
    head.port = port;
    head.path = path;
    return head;
}

TEST(HttpFormatRequestHead, WritesHeadersInTheirOrder) {
    http::CHTTPRequest proxied = headOf("GET", "example.com", 80, "/a");
    proxied.scheme = 0;
    proxied.absoluteHost = "example.com";

    http::CHTTPRequest connect = headOf("CONNECT", "example.com", 443, "");
    connect.absoluteHost = "example.com";
    connect.contentLength = 0;
    connect.proxyConnection = "Keep-Alive";

    http::CHTTPRequest full = headOf("POST", "h", 8080, "/p");
    full.query = "q=1";
    full.contentType = "text/plain";
    full.contentLength = 12;
    full.transferEncoding = "chunked";
    full.connection = "Keep-Alive";
    full.proxyConnection = "Keep-Alive";
    full.authorization = "Basic YTpi";
    full.proxyAuthorization = "Basic Yzpk";
    full.extra = "X-One: 1\r\n";

    // A value without a space has no scheme word: no header.
    http::CHTTPRequest bareToken = headOf("GET", "h", 80, "/");
    bareToken.authorization = "token";
    bareToken.proxyAuthorization = "token";

    http::CHTTPRequest ipv6 = headOf("GET", "::1", 8080, "/v6");
    ipv6.scheme = 1;
    ipv6.absoluteHost = "::1";

    const std::pair<const http::CHTTPRequest*, std::string> cases[] = {
        {&proxied, "GET http://example.com:80/a HTTP/1.1\r\nHost: example.com:80\r\n\r\n"},
        {&connect,
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nContent-Length: 0\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n"},
        {&full,
         "POST /p?q=1 HTTP/1.1\r\nHost: h:8080\r\nContent-Type: text/plain\r\n"
         "Content-Length: 12\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n"
         "Proxy-Connection: Keep-Alive\r\nAuthorization: Basic YTpi\r\n"
         "Proxy-Authorization: Basic Yzpk\r\nX-One: 1\r\n\r\n"},
        {&bareToken, "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n"},
        {&ipv6, "GET https://[::1]:8080/v6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
    };
    for (const auto& [head, expected] : cases) {
        std::string text;
        ASSERT_TRUE(HttpFormatRequestHead(*head, text)) << expected;
        EXPECT_EQ(text, expected);
    }
}

TEST(HttpFormatRequestHead, RefusesAHeadWithoutMethodHostOrPath) {
    const http::CHTTPRequest refused[] = {
        headOf("", "h", 80, "/"),
        headOf("GET", "", 80, "/"),
        headOf("GET", "h", 80, ""),
    };
    for (const http::CHTTPRequest& head : refused) {
        std::string text = "left";
        EXPECT_FALSE(HttpFormatRequestHead(head, text));
        EXPECT_EQ(text, "");
        EXPECT_EQ(HttpWriteRequestHead(nullptr, head, 1), legacy_transport::kRequestNotSent);
    }
}

struct ParsedTarget {
    const char* url;
    const char* host;
    std::uint32_t port;
    const char* path;
    std::uint8_t secure;
};

TEST(TransportParseUrl, BuildsOneBlockOfTargetAndTexts) {
    const ParsedTarget cases[] = {
        {"http://[::1]:8080/a?b", "::1", 8080, "/a?b", 0},
        {"https://example.com", "example.com", 443, "/", 1},
        {"http://example.com:81/x/y", "example.com", 81, "/x/y", 0},
        {"http://example.com/", "example.com", 80, "/", 0},
        {"https://[fe80::2]/z", "fe80::2", 443, "/z", 1},
        {"http://h:8080x/p", "h", 8080, "/p", 0},  // reading stops at the first non-digit
    };
    for (const ParsedTarget& c : cases) {
        _HTTP_TARGET_A* target = TransportParseUrl(c.url, "proxy.example", 3128, 1, 1);
        ASSERT_NE(target, nullptr) << c.url;
        EXPECT_STREQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
        EXPECT_STREQ(target->path, c.path) << c.url;
        EXPECT_EQ(target->secure, c.secure) << c.url;
        EXPECT_STREQ(target->proxyHost, "proxy.example");
        EXPECT_EQ(target->proxyPort, 3128u);
        EXPECT_EQ(target->eachAddress, 1);
        EXPECT_EQ(target->directFallback, 1);
        // The texts live in the same block as the record.
        const auto* begin = reinterpret_cast<const char*>(target);
        EXPECT_GT(target->host, begin);
        EXPECT_GT(target->path, begin);
        std::free(target);
    }
    _HTTP_TARGET_A* direct = TransportParseUrl("http://h/", nullptr, 0, 0, 0);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->proxyHost, nullptr);
    std::free(direct);

    for (const char* refused : {"ftp://example.com/", "HTTP://example.com/", "http://[::1/x",
                                "example.com", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(TransportParseUrl(refused, nullptr, 0, 0, 0), nullptr)
            << (refused != nullptr ? refused : "null");
    }
}

TEST(HttpEncodeQuery, EncodesOnlySpaceAndSlash) {
    EXPECT_EQ(HttpEncodeQuery("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(HttpEncodeQuery("x=1&y=%41+"), "x=1&y=%41+");
    EXPECT_EQ(HttpEncodeQuery(""), "");
}

void addChallenges(http::CHTTPBufferArray& challenges, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        http::CHTTPBuffer held;
        held.AddToBuffer(text, std::strlen(text) + 1);
        challenges.SetSize(challenges.GetSize() + 1, -1);
        challenges[challenges.GetSize() - 1] = held;
    }
}

TEST(HttpBuildBasicCredentials, AnswersABasicChallengeOnly) {
    // RFC 7617, section 2.
    http::CHTTPBufferArray basic;
    addChallenges(basic, {"Digest realm=\"d\"", "basic realm=\"WallyWorld\""});
    http::CHTTPRequest head;
    ASSERT_EQ(HttpBuildBasicCredentials("Aladdin", "open sesame", false, basic, head), 0);
    EXPECT_EQ(head.authorization, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(head.proxyAuthorization, "");
    ASSERT_EQ(HttpBuildBasicCredentials("Aladdin", nullptr, true, basic, head), 0);
    EXPECT_EQ(head.proxyAuthorization, "Basic QWxhZGRpbjo=");

    http::CHTTPBufferArray digest;
    addChallenges(digest, {"Digest realm=\"d\""});
    const http::CHTTPBufferArray none;
    EXPECT_EQ(HttpBuildBasicCredentials("u", "p", false, digest, head), 20015);
    EXPECT_EQ(HttpBuildBasicCredentials("u", "p", true, digest, head), 20004);
    EXPECT_EQ(HttpBuildBasicCredentials("u", "p", false, none, head), 20015);
}

TEST(HttpBuildBasicCredentials, EncodesLongCredentialsBeyondTheFirstBuffer) {
    const std::string user(700, 'u');
    const std::string password(300, 'p');
    const std::string expected = test_support::runPython(
        "import base64\n"
        "print(base64.b64encode(b'u' * 700 + b':' + b'p' * 300).decode(), end='')\n");
    http::CHTTPBufferArray basic;
    addChallenges(basic, {"Basic"});
    http::CHTTPRequest head;
    ASSERT_EQ(HttpBuildBasicCredentials(user.c_str(), password.c_str(), false, basic, head), 0);
    EXPECT_EQ(head.authorization, "Basic " + expected);
}

}  // namespace
