/*
 * Drives the HTTP transport, over plain TCP and over TLS, against a loopback server that answers
 * from a JSON plan and records the requests it gets. A test sets a plan, runs requests through the
 * fixture, then compares the result code, the reply record and the recorded requests. Setting a
 * plan also starts a new record, so it must come before the request it answers, and counts cover
 * only what followed it. The second fixture derives from the first and adds downloads into files
 * and buffers, with progress logged through the callbacks in the settings. The server is shared by
 * a whole suite, while settings, transport and log are new for each test. A few tests at the side
 * check the TCP layer, the challenge parser and the certificate fixtures on their own.
 */
#include "update/transport/CHttpTransport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/OsAddress.h"
#include "libwardhook/tutils/CBuffer.h"
#include "platform/Security/Security_control.h"
#include "support/LoopbackHttpsServer.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/transport/CSslProtocol.h"
#include "update/transport/CTcpProtocol.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

using transport_test::closedLoopbackPort;
using update_transport_test::CallbackLog;
using update_transport_test::recordedHeader;
using update_transport_test::transportSettings;

// The extra headers are pasted between the status line and the length, so each must be a full line
// ending in CRLF. The zero length tells the client that the reply is complete without waiting for
// the server to close.
std::string okReply(const std::string& headers = "") {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

// A plan that sends the bytes as they stand (the server reads the text as latin-1).
std::string replyPlan(const std::string& raw, const std::string& more = "") {
    std::string escaped;
    for (const char c : raw) {
        // Where char is signed, 0x8B would be negative and would print as ffffff8b, so the test
        // and the escape work on the unsigned value.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // An escape is six characters and a terminating null, seven bytes in all.
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return "{\"raw\": \"" + escaped + "\"" + more + "}";
}

// A plan of replies in turn, each a JSON object.
std::string turns(const std::vector<std::string>& plans) {
    // The plans go in unquoted, so two plans A and B give {"replies": [A, B]}. The server takes
    // them in order and repeats the last one for further requests, which the retry tests rely on.
    std::string text = "{\"replies\": [";
    for (std::size_t i = 0; i < plans.size(); ++i) {
        text += (i > 0 ? ", " : "") + plans[i];
    }
    return text + "]}";
}

// The search runs over the server's JSON text, so an expected fragment must match its spacing,
// quoting and order of members exactly.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The file every request of these tests names, as the served folder holds it: bytes that
// differ at every offset, so that a body from the wrong place shows.
constexpr const char* kServedFile = "updates/v3/upd.ver";
// With this plan the server answers from the files given to serveFile instead of a fixed text, so
// conditions, ranges, HEAD and missing names get real answers: 304, 206, 416 and 404.
constexpr const char* kServedPlan = "{\"folder\": \"served\"}";
// Tue, 01 Oct 2024 10:00:00 GMT.
const std::filesystem::file_time_type kServedModified =
    std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1727776800)));

// The numbers from 0 on, each with a comma: 20 bytes up to 9, 290 up to 99 and 3890 up to 999, so
// the text ends with 1221 at exactly 5000 bytes. Tests use that length in their ranges, such as
// 904 bytes left from offset 4096.
std::string servedContent() {
    std::string content;
    for (int i = 0; content.size() < 5000; ++i) {
        content += std::to_string(i) + ",";
    }
    return content.substr(0, 5000);
}

// Fixture for single requests over a plain connection; TLS tests make their own CSslProtocol and
// transport and pass that transport to get(). The server is static and outlives a test, so a test
// must not count on the plan or requests of another.
class UpdateHttpTransport : public transport_test::LoopbackServerSuite {
protected:
    // The base comes first because server_ is used on the next line. The file gets a fixed
    // modification time so that tests can name its date in If-Modified-Since.
    static void SetUpTestSuite() {
        LoopbackServerSuite::SetUpTestSuite();
        server_->serveFile(kServedFile, servedContent(), kServedModified);
    }
    void SetUp() override {
        // This folder is set outside the fixture object and would outlast the test, so TearDown
        // takes it back. The TLS tests need it for the server's certificate to chain to the
        // fixtures' own authority.
        platform_control::setSystemRootCertificatesFolder(test_support::tlsFixturesDir() + "/ca");
    }
    void TearDown() override { platform_control::setSystemRootCertificatesFolder(std::nullopt); }

    // The name matters over TLS, where it is checked against the certificate: those tests pass
    // localhost, while the plain ones use the address.
    std::string hostPort(const char* name = "127.0.0.1") const {
        return std::string(name) + ":" + std::to_string(server_->port());
    }
    // Requests the served file once and returns the transport's result code. With skipHead left
    // true only a GET is sent; false puts a HEAD before it. The reply's details are left in
    // reply_, the body in body_ and the fate of the connection in keepAlive_.
    std::uint32_t get(CHttpTransport& transport, const std::string& host, bool skipHead = true,
                      const char* etag = "", const char* modified = "", std::uint64_t range = 0) {
        // The flag goes in as a wish and comes back as the outcome, so a 0 from the request before
        // must not carry over into this one.
        keepAlive_ = 1;
        const std::uint32_t result =
            transport.Request(host.c_str(), "/updates/v3/", "upd.ver", etag, modified, &settings_,
                              &reply_, &keepAlive_, true, skipHead, "stable", range);
        // The body of a GET stays for the caller: read it as the body reader would, so that a
        // kept connection is ready for the next request.
        body_.clear();
        // readBody reads through plain_, so a request over another transport, like a failed one,
        // leaves body_ empty.
        if (result == 0 && &transport == &plain_) {
            body_ = readBody();
        }
        // The body reader closes a connection the server does not keep.
        if (keepAlive_ == 0) {
            transport.Disconnect();
        }
        return result;
    }
    // The body as it comes, chunk framing included: the length the head gave, or chunks up
    // to the last.
    std::string readBody() {
        std::string body;
        char buffer[4096];
        // A chunked body ends with the zero chunk, either after other chunks or as the whole body,
        // which is why there are two comparisons; this expects no trailer fields. Otherwise the
        // stated length decides, and with an unknown length nothing is read at all.
        while (reply_.chunked != 0 ? !body.ends_with("\r\n0\r\n\r\n") && body != "0\r\n\r\n"
                                   : reply_.contentLength != kHttpUnknownLength &&
                                         body.size() < reply_.contentLength) {
            // The end of a chunked body shows only in the text read so far, so it is taken byte by
            // byte to leave whatever follows on the connection. A body of known length is read in
            // blocks, capped at what remains: for 5000 bytes, at most 4096 and then at most 904
            // after a full first block.
            const std::size_t want =
                reply_.chunked != 0 ? 1
                                    : std::min(sizeof buffer, reply_.contentLength - body.size());
            const std::int64_t got = plain_.ReadBodyBytes(buffer, want);
            // A close, an error or a time-out ends the loop, and the shorter body then fails the
            // test's comparison instead of hanging it.
            if (got <= 0) {
                break;
            }
            body.append(buffer, static_cast<std::size_t>(got));
        }
        return body;
    }
    // Many tests pass the test server's own port, so that it plays the proxy and records what a
    // proxy would see. The setting stays on for later requests of the same test until useProxy is
    // set to 0.
    void useProxy(std::uint16_t port) {
        settings_.useProxy = 1;
        std::strcpy(settings_.proxyHost, "127.0.0.1");
        settings_.proxyPort = port;
    }

    // The settings are built from this object's address, so it must be declared before them, and
    // it is reset by assignment in place rather than replaced.
    CallbackLog log_;
    UPDATER_SETTINGS settings_ = transportSettings(&log_);
    // Overwritten by the requests that use it; tests that run several look at the outcome of the
    // last one.
    HttpReplyInfo reply_{};
    std::string body_;
    int keepAlive_ = 1;
    // The transport below works on this object, so it has to be declared first and destroyed last.
    // Tests also reach it directly to set the stop flag or to see whether the connection is still
    // open.
    CTcpProtocol tcp_;
    CHttpTransport plain_{&tcp_, false};
};

TEST_F(UpdateHttpTransport, SendsTheHeadThenTheGetAsWritten) {
    std::strcpy(settings_.serverUserName, "EAV-123");
    // This is what shows up as cdn=yes in the Norv-Spread-Control header below.
    settings_.cdn = 1;
    server_->plan(kServedPlan);
    // A stale entity tag outweighs a date that still holds: the HEAD gets the file's head and
    // the GET the range.
    ASSERT_EQ(get(plain_, hostPort(), false, "\"v7\"", "Tue, 01 Oct 2024 10:00:00 GMT", 4096), 0U);
    EXPECT_EQ(reply_.status, 206U);
    // The file has 5000 bytes and the range starts at 4096, so 904 remain.
    EXPECT_EQ(reply_.contentLength, 904U);
    EXPECT_EQ(body_, servedContent().substr(4096));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    // The fragments are joined into one unbroken run of the recorded header array, so the
    // comparison fixes the order of the headers and leaves no room for another between them.
    const std::string common =
        "[\"Accept\", \"*/*\"], [\"User-Agent\", \"NorvUpdater/2.1\"], [\"Host\", \"" + hostPort() +
        "\"], [\"Accept-Encoding\", \"identity\"], [\"Connection\", \"Keep-Alive\"], ";
    // Both requests carry the conditions, the date before the entity tag. The quotes of the tag
    // are escaped twice, once for C++ and once for the JSON of the record.
    const std::string conditions =
        "[\"X-NORV-UpdateID\", \"EAV-123\"], [\"If-Modified-Since\", \"Tue, 01 Oct 2024 10:00:00 "
        "GMT\"], [\"If-None-Match\", \"\\\"v7\\\"\"]";
    // The array is closed right after the conditions: a HEAD carries no Range, even when the GET
    // after it will.
    EXPECT_TRUE(contains(requests[0],
                         "\"method\": \"HEAD\", \"target\": \"/updates/v3/upd.ver\", "
                         "\"headers\": [" +
                             common +
                             "[\"Pragma\", \"no-cache\"], [\"Cache-Control\", "
                             "\"no-cache, no-store\"], [\"Norv-Spread-Control\", "
                             "\"yes; domain=stable; cdn=yes\"], " +
                             conditions + "]"))
        << requests[0];
    EXPECT_TRUE(contains(requests[1],
                         "\"method\": \"GET\", \"target\": \"/updates/v3/upd.ver\", "
                         "\"headers\": [" +
                             common +
                             "[\"Norv-Spread-Control\", \"yes; domain=stable; "
                             "cdn=yes\"], " +
                             conditions + ", [\"Range\", \"bytes=4096-\"]]"))
        << requests[1];
}

// The test server stands in for the proxy, so nothing needs to listen at [::1]:8080. The proxy
// learns the destination only from the request line, which therefore holds the full address.
TEST_F(UpdateHttpTransport, AProxiedPlainRequestCarriesTheAbsoluteUriAndTheHostAsGiven) {
    useProxy(server_->port());
    server_->plan(replyPlan(okReply()));
    ASSERT_EQ(get(plain_, "[::1]:8080"), 0U);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(contains(requests[0], "\"target\": \"http://[::1]:8080/updates/v3/upd.ver\""))
        << requests[0];
    EXPECT_TRUE(contains(requests[0], "[\"Host\", \"[::1]:8080\"]"));
    EXPECT_TRUE(contains(requests[0], "[\"Accept-Encoding\", \"gzip, deflate\"]"));
    EXPECT_TRUE(contains(requests[0], "\"proxy\": true"));
    // The brackets stay and the port goes. CurrentPort, by contrast, gives the port actually
    // connected to, here the proxy's and not 8080.
    EXPECT_STREQ(plain_.ServerHostName(), "[::1]");
    EXPECT_TRUE(plain_.ViaProxy());
    EXPECT_EQ(plain_.CurrentPort(), server_->port());
}

TEST_F(UpdateHttpTransport, AHostWithoutAPortTakesTheSchemesDefaultPort) {
    CSslProtocol ssl;
    CHttpTransport secure(&ssl, true);
    // Nothing listens on either port here; the stop flag keeps the refused connects quick.
    tcp_.SetStopRetrying(true);
    ssl.SetStopRetrying(true);
    get(plain_, "127.0.0.1");
    get(secure, "127.0.0.1");
    // The ports are settled before the connect is tried, so they can be read although both
    // requests fail; their results are ignored for that reason.
    EXPECT_EQ(plain_.CurrentPort(), 80U);
    EXPECT_EQ(secure.CurrentPort(), 443U);
    EXPECT_STREQ(secure.ServerHostName(), "127.0.0.1");
}

TEST_F(UpdateHttpTransport, MapsStatusesToResultCodes) {
    struct Case {
        std::string reply;
        std::uint32_t expected;
    };
    // Close pairs show what decides. A 301 with a Location is a redirect, while a 302 without one
    // counts as success. A 200 whose head breaks off is a lost connection, 0x2105, but a 404
    // broken off at the same place is still 0x2103. A status line with no number gives 0x2102, yet
    // one cut inside its number gives 0x2105.
    const Case cases[] = {
        {okReply(), 0},
        {"HTTP/1.1 301 Moved\r\nLocation: http://mirror.test/u/\r\n\r\n", 0x2106},
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", 0x2108},
        {"HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", 0x2001},
        {"HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", 0x2003},
        {"HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n", 0x2103},
        {"HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n", 0x210C},
        {"HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n", 0x2002},
        {"HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", 0x2103},
        {"HTTP/1.1 416 No\r\nContent-Length: 0\r\n\r\n", 0x210B},
        {"HTTP/1.1 418 Teapot\r\n\r\n", 0x1204},
        {"HTTP/1.1 100 Continue\r\n\r\n", 0x1204},
        {"HTTP/1.1 300 Choices\r\n\r\n", 0x1204},
        {"HTTP/1.1 500 Error\r\n\r\n", 0x2104},
        {"HTTP/1.1 503 Busy\r\n\r\n", 0x210A},
        {"HTTP/1.1 511 Login\r\n\r\n", 0x210D},
        {"HTTP/1.1 OK\r\n\r\n", 0x2102},
        {"SSH-2.0-server\r\n\r\n", 0x2102},
        {"HTTP/1.1 200 OK\r\nContent-Le", 0x2105},
        {"HTTP/1.1 404 No\r\nContent-Le", 0x2103},
        {"HTTP/1.1 20", 0x2105},
    };
    for (const Case& c : cases) {
        server_->plan(replyPlan(c.reply));
        EXPECT_EQ(get(plain_, hostPort()), c.expected) << c.reply;
    }
    // The blanks and the tab after the colon do not belong to the value: the location begins at
    // https.
    server_->plan(replyPlan("HTTP/1.1 308 Moved\r\nLocation:  \thttps://mirror.test/u/\r\n\r\n"));
    EXPECT_EQ(get(plain_, hostPort()), 0x2106U);
    EXPECT_STREQ(reply_.location, "https://mirror.test/u/");
}

TEST_F(UpdateHttpTransport, ReadsTheReplyHead) {
    // The spellings are mixed on purpose: header names and the word Chunked match in any case,
    // blanks before a value are skipped, and an entity tag ends at its closing quote, so the word
    // after it is dropped. The body is just the zero chunk, since readBody goes by the chunks when
    // both framings are given.
    server_->plan(
        replyPlan("HTTP/1.1 200 OK\r\nETag: \"abc\" weak\r\ntransfer-encoding: Chunked\r\n"
                  "Content-Encoding: gzip\r\nLast-Modified: \t Tue, 01 Oct 2024 10:00:00 GMT\r\n"
                  "Content-Length: 010\r\n\r\n0\r\n\r\n"));
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_EQ(reply_.status, 200U);
    EXPECT_STREQ(reply_.entityTag, "\"abc\"");
    EXPECT_EQ(reply_.chunked, 1);
    EXPECT_EQ(reply_.contentEncoding, kHttpEncodingGzip);
    EXPECT_STREQ(reply_.lastModified, "Tue, 01 Oct 2024 10:00:00 GMT");
    // Decimal, never octal: "010" is ten bytes of body.
    EXPECT_EQ(reply_.contentLength, 10U);
    // Text that is not wholly decimal is no length at all. It is not read as the 0 it starts with,
    // which would pass for an empty body.
    server_->plan(replyPlan("HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n"));
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_EQ(reply_.contentLength, kHttpUnknownLength);
}

TEST_F(UpdateHttpTransport, AHeadAnsweredNotModifiedEndsTheRequestWithoutAGet) {
    server_->plan(kServedPlan);
    // This first request is unconditional and serves to learn the entity tag that the server gives
    // the file.
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    const std::string entityTag = reply_.entityTag;
    ASSERT_FALSE(entityTag.empty());
    EXPECT_STREQ(reply_.lastModified, "Tue, 01 Oct 2024 10:00:00 GMT");
    // By tag alone, by date alone, and by a list of tags of which the second matches. The last
    // pair also has a date older than the file, which would ask for a new copy if the tag did not
    // take precedence.
    const std::pair<std::string, std::string> validators[] = {
        {entityTag, ""},
        {"", "Tue, 01 Oct 2024 10:00:00 GMT"},
        {"\"other\", " + entityTag, "Mon, 01 Jan 2024 00:00:00 GMT"},
    };
    for (const auto& [tag, modified] : validators) {
        server_->plan(kServedPlan);
        EXPECT_EQ(get(plain_, hostPort(), false, tag.c_str(), modified.c_str()), 0x2108U) << tag;
        const auto requests = server_->requests();
        // The 304 to the HEAD is the whole answer: one recorded request means that no GET
        // followed.
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_TRUE(contains(requests[0], "\"method\": \"HEAD\""));
    }
}

TEST_F(UpdateHttpTransport, AServedFolderAnswersMissingFilesAndRangesPastTheEnd) {
    // Offsets count from 0, so 4999 is the last byte of the 5000 and still a valid start, while
    // 5000 is the first that is not.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {{4999, 0}, {5000, 0x210B}};
    for (const auto& [start, expected] : cases) {
        server_->plan(kServedPlan);
        EXPECT_EQ(get(plain_, hostPort(), true, "", "", start), expected) << start;
    }
    // reply_ still holds the outcome of the second case, the range that starts at the file's end.
    EXPECT_EQ(reply_.status, 416U);
    server_->plan(kServedPlan);
    // get() names the served file itself, so the request for another name is made directly and has
    // to set the flag first, as get() does.
    keepAlive_ = 1;
    EXPECT_EQ(plain_.Request(hostPort().c_str(), "/updates/v3/", "missing.ver", "", "", &settings_,
                             &reply_, &keepAlive_, true, false, "stable", 0),
              0x2103U);
}

TEST_F(UpdateHttpTransport, LeavesAChunkedGzipBodyOnTheConnection) {
    server_->plan("{\"folder\": \"served\", \"gzip\": true, \"chunked\": 512}");
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_EQ(reply_.chunked, 1);
    EXPECT_EQ(reply_.contentEncoding, kHttpEncodingGzip);
    EXPECT_EQ(reply_.contentLength, kHttpUnknownLength);
    // The body stays whole for the caller, whatever of it came with the head: the first
    // chunk's size line comes first, then the gzip header.
    const std::size_t sizeEnd = body_.find("\r\n");
    ASSERT_NE(sizeEnd, std::string::npos);
    // The first character that is no hex digit must be the CR ending the line; anything else in
    // front of the gzip data would move this position.
    EXPECT_EQ(body_.find_first_not_of("0123456789abcdef"), sizeEnd);
    EXPECT_EQ(body_.substr(sizeEnd + 2, 2), "\x1f\x8b");
    EXPECT_TRUE(body_.ends_with("\r\n0\r\n\r\n"));
}

// In the table of statuses a 405 to a GET is the failure 0x210C. To a HEAD it says only that the
// method is not supported, so the transport goes on to the GET and reports that one's result.
TEST_F(UpdateHttpTransport, AHeadThatIsNotAllowedIsFollowedByTheGet) {
    server_->plan(
        turns({replyPlan("HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n"), replyPlan(okReply())}));
    EXPECT_EQ(get(plain_, hostPort(), false), 0U);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(contains(requests[1], "\"method\": \"GET\""));
}

TEST_F(UpdateHttpTransport, ALostConnectionIsTriedThreeTimesInAll) {
    // Once before any reply, once in the middle of the reply's head.
    server_->plan(
        turns({"{\"drop\": true}", "{\"drop_after\": 30, \"folder\": \"served\"}", kServedPlan}));
    // The two lost replies stay invisible to the caller: the result is that of the third try, and
    // the body holds nothing of the reply that broke off.
    EXPECT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_EQ(server_->requests().size(), 3U);
    EXPECT_EQ(body_, servedContent());
    // Here every try is dropped, since the single plan serves them all. The third loss is final
    // and comes back as 0x2105.
    server_->plan("{\"drop\": true}");
    EXPECT_EQ(get(plain_, hostPort()), 0x2105U);
    EXPECT_EQ(server_->requests().size(), 3U);
}

// The header asks for the request to be made again. The plan sends it every time, so the limit
// ends the run: the tenth reply is accepted as it is, with result 0 and its flag still set.
TEST_F(UpdateHttpTransport, ABypassCacheReplyRunsTheRequestAtMostTenTimes) {
    server_->plan(replyPlan(okReply("X-Bypass-Cache: 1\r\n")));
    EXPECT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_EQ(server_->requests().size(), 10U);
    EXPECT_EQ(reply_.bypassCache, 1U);
}

TEST_F(UpdateHttpTransport, KeepsTheConnectionOnlyWhenTheServerSaysSo) {
    server_->plan("{\"folder\": \"served\", \"keep_alive\": true}");
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_EQ(keepAlive_, 1);
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    // From this member on, the record holds the number of the connection that carried the request,
    // so equal tails mean that both requests used the same one.
    const std::size_t at = requests[0].find("\"connection\": ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(requests[0].substr(at), requests[1].substr(requests[1].find("\"connection\": ")));

    // Without a Connection header the HEAD's connection is closed and the GET opens another,
    // though the server would have kept it as HTTP/1.1 allows.
    server_->plan(kServedPlan);
    ASSERT_EQ(get(plain_, hostPort(), false), 0U);
    // A missing Connection header is treated as a close, and the caller learns it from the flag.
    EXPECT_EQ(keepAlive_, 0);
    requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].substr(requests[0].find("\"connection\": ")),
              requests[1].substr(requests[1].find("\"connection\": ")));
}

TEST_F(UpdateHttpTransport, AnUnreachableProxyLatchesDirectConnectionsUntilCleared) {
    // Nothing listens on this port, so the proxy is refused and the transport falls back to a
    // direct connection, as retryWithoutProxy allows.
    useProxy(closedLoopbackPort());
    settings_.retryWithoutProxy = 1;
    // Without this the refused connect would be tried again for a while before the fallback.
    tcp_.SetStopRetrying(true);
    server_->plan(replyPlan(okReply()));
    EXPECT_EQ(get(plain_, hostPort()), 0U);
    EXPECT_TRUE(plain_.DirectConnectionLatched());
    EXPECT_EQ(get(plain_, hostPort()), 0U);
    const auto requests = server_->requests();
    // Attempts at the dead proxy never reach the server, so the two records are the two direct
    // requests.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(contains(requests[1], "\"target\": \"/updates/v3/upd.ver\""));
    EXPECT_FALSE(plain_.ViaProxy());
    plain_.ClearState(false);
    EXPECT_FALSE(plain_.DirectConnectionLatched());
    // With the latch cleared the proxy is used again, and now that no fallback is allowed its
    // failure is the result.
    settings_.retryWithoutProxy = 0;
    EXPECT_EQ(get(plain_, hostPort()), 0x2101U);
}

TEST_F(UpdateHttpTransport, RecordsTheStrongestChallenge) {
    struct Case {
        std::string headers;
        std::uint32_t scheme;
        std::string parameters;
    };
    // Strength decides, not position: Digest wins whether it comes before or after Basic. A Digest
    // with an algorithm the transport does not know drops out, which leaves Basic; one that names
    // no algorithm counts as MD5. A proxy's challenge in a 401 is ignored. The recorded parameters
    // are the text after the scheme's name.
    const Case cases[] = {
        {"WWW-Authenticate: Basic realm=\"u\"\r\nWWW-Authenticate: Digest realm=\"u\", "
         "algorithm=SHA-256, nonce=\"n\"\r\n",
         kHttpAuthDigestSha256, "realm=\"u\", algorithm=SHA-256, nonce=\"n\""},
        {"WWW-Authenticate: Basic realm=\"u\"\r\nWWW-Authenticate: Digest realm=\"u\", "
         "algorithm=SHA-1\r\n",
         kHttpAuthBasic, "realm=\"u\""},
        {"WWW-Authenticate: Digest realm=\"u\"\r\nWWW-Authenticate: Basic realm=\"v\"\r\n",
         kHttpAuthDigestMd5, "realm=\"u\""},
        {"Proxy-Authenticate: Basic realm=\"p\"\r\n", kHttpAuthNone, ""},
    };
    for (const Case& c : cases) {
        server_->plan(replyPlan("HTTP/1.1 401 No\r\n" + c.headers + "Content-Length: 0\r\n\r\n"));
        EXPECT_EQ(get(plain_, hostPort()), 0x2001U);
        EXPECT_EQ(reply_.authScheme, c.scheme) << c.headers;
        EXPECT_EQ(reply_.challenge, c.parameters);
    }
}

TEST_F(UpdateHttpTransport, AnswersADigestChallengeThatHashlibAccepts) {
    std::strcpy(settings_.serverUserName, "EAV-77");
    std::strcpy(settings_.serverPassword, "s3cret pass");
    // The realm has a comma inside its quotes, so splitting the challenge at commas would break
    // it. The qop list offers auth-int first, and the answer must still pick auth.
    server_->plan(turns({replyPlan("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
                                   "WWW-Authenticate: Digest realm=\"Updates, EU\", nonce=\"nx1\", "
                                   "algorithm=SHA-256, qop=\"auth-int, auth\", opaque=\"op\"\r\n"
                                   "Content-Length: 0\r\n\r\n"),
                         replyPlan(okReply())}));
    ASSERT_EQ(get(plain_, hostPort()), 0U);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(recordedHeader(requests[0], "Authorization"), "<none>");
    const std::string line = recordedHeader(requests[1], "Authorization");
    const std::string cnonce = update_transport_test::digestField(line, "cnonce");
    EXPECT_EQ(cnonce.size(), 64U) << line;
    // The client picks its own cnonce, so the expected value cannot be a constant. It is computed
    // in Python from the cnonce found in the request, independently of the transport's hashing.
    EXPECT_EQ(update_transport_test::digestField(line, "response"),
              update_transport_test::pythonDigestResponse(
                  "SHA-256", "EAV-77", "Updates, EU", "s3cret pass", "GET", "/updates/v3/upd.ver",
                  "nx1", cnonce, "auth"))
        << line;
    EXPECT_EQ(update_transport_test::digestField(line, "opaque"), "op");
    // The password itself never travels.
    EXPECT_EQ(requests[1].find("s3cret"), std::string::npos);
}

// A challenge whose fields would put a bare CR and a header of the server's choosing into the
// answer goes unanswered, from the server as from a proxy.
TEST_F(UpdateHttpTransport, LeavesUnansweredADigestChallengeThatWouldChangeTheAnswersLine) {
    std::strcpy(settings_.serverUserName, "EAV-77");
    std::strcpy(settings_.serverPassword, "pw");
    std::strcpy(settings_.proxyUserName, "proxy-user");
    std::strcpy(settings_.proxyPassword, "proxy-pw");
    // The realm contains a lone CR. Copied into an answer, it could end the line there for some
    // readers and make the rest look like a separate header.
    const std::string fields = " realm=\"r\rX-Injected: yes\", nonce=\"n\"\r\n";
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"HTTP/1.1 401 No\r\nWWW-Authenticate: Digest" + fields, 0x2001},
        {"HTTP/1.1 407 No\r\nProxy-Authenticate: Digest" + fields, 0x2002},
    };
    for (const auto& [head, expected] : cases) {
        SCOPED_TRACE(head);
        // The proxy case switches the proxy on, so each round starts from a direct connection.
        settings_.useProxy = 0;
        if (expected == 0x2002) {
            useProxy(server_->port());
        }
        // A 200 stands ready as the second turn. Had the client answered the challenge, the result
        // would be 0 with two requests; the error code and a single request show that it did not.
        server_->plan(turns({replyPlan(head + "Content-Length: 0\r\n\r\n"), replyPlan(okReply())}));
        EXPECT_EQ(get(plain_, hostPort()), expected);
        EXPECT_EQ(server_->requests().size(), 1U);
    }
}

// Basic carries the password merely encoded, readable to anyone on the path. Over this plain
// connection the challenge is therefore left unanswered although credentials are set, and the 401
// is the result. A proxy's Basic challenge is treated differently, as the next test shows.
TEST_F(UpdateHttpTransport, SendsBasicToAnUpdateServerOnlyInsideTls) {
    std::strcpy(settings_.serverUserName, "EAV-77");
    std::strcpy(settings_.serverPassword, "pw");
    server_->plan(turns({replyPlan("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
                                   "Content-Length: 0\r\n\r\n"),
                         replyPlan(okReply())}));
    EXPECT_EQ(get(plain_, hostPort()), 0x2001U);
    EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(UpdateHttpTransport, AnswersTheProxyThenTheServerKeepingBothLines) {
    useProxy(server_->port());
    std::strcpy(settings_.proxyUserName, "proxy-user");
    std::strcpy(settings_.proxyPassword, "proxy-pw");
    std::strcpy(settings_.serverUserName, "EAV-77");
    std::strcpy(settings_.serverPassword, "pw");
    server_->plan(
        turns({replyPlan("HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                         "Content-Length: 0\r\n\r\n"),
               replyPlan("HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                         "Content-Length: 0\r\n\r\n"),
               replyPlan(okReply())}));
    // The name is never resolved here, since the connection goes to the proxy. Three turns follow:
    // the 407 is answered, then the 401, and the third request must carry both answers, or the
    // proxy would refuse it again.
    ASSERT_EQ(get(plain_, "update.test:8080"), 0U);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 3U);
    // base64("proxy-user:proxy-pw")
    const std::string proxyLine = "Basic cHJveHktdXNlcjpwcm94eS1wdw==";
    EXPECT_EQ(recordedHeader(requests[1], "Proxy-Authorization"), proxyLine);
    EXPECT_EQ(recordedHeader(requests[2], "Proxy-Authorization"), proxyLine);
    const std::string line = recordedHeader(requests[2], "Authorization");
    // Digest signs the request target as it was sent, and through a proxy that is the full address
    // rather than the path.
    EXPECT_EQ(update_transport_test::digestField(line, "uri"),
              "http://update.test:8080/updates/v3/upd.ver");
    // The challenge names neither algorithm nor qop: MD5 is the default, and the response is then
    // formed without a cnonce, hence the two empty arguments.
    EXPECT_EQ(update_transport_test::digestField(line, "response"),
              update_transport_test::pythonDigestResponse(
                  "MD5", "EAV-77", "r", "pw", "GET", "http://update.test:8080/updates/v3/upd.ver",
                  "n", "", ""));
}

TEST(UpdateAuthScheme, ClassifiesChallenges) {
    // Scheme, parameter name and algorithm match in any case, with blanks allowed around the
    // equals sign. An algorithm inside the quoted realm does not count, so the second line stays
    // MD5. The -sess forms fall into the class of their hash, the first of two algorithms wins,
    // and an unknown algorithm or scheme gives none.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"basic realm=x", kHttpAuthBasic},
        {"Digest realm=\"a,algorithm=SHA-256\", qop=auth", kHttpAuthDigestMd5},
        {"DIGEST algorithm=\"md5-SESS\"", kHttpAuthDigestMd5},
        {"Digest realm=x, ALGORITHM = sha-256-sess", kHttpAuthDigestSha256},
        {"Digest algorithm=SHA-512-256", kHttpAuthDigestSha512_256},
        {"Digest algorithm=SHA-512-256-sess, algorithm=MD5", kHttpAuthDigestSha512_256},
        {"Digest algorithm=SHA-1", kHttpAuthNone},
        {"Bearer token", kHttpAuthNone},
    };
    for (const auto& [value, scheme] : cases) {
        EXPECT_EQ(ParseAuthScheme(value), scheme) << value;
    }
}

TEST_F(UpdateHttpTransport, VerifiesTheServerOverTls) {
    CSslProtocol ssl;
    CHttpTransport secure(&ssl, true);
    server_->plan(replyPlan(okReply()));
    ASSERT_EQ(get(secure, hostPort("localhost")), 0U);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    // The server records the name the client sent in its TLS handshake, which must be the host of
    // the request.
    EXPECT_TRUE(contains(requests[0], "\"server_name\": \"localhost\""));

    for (const char* cert : {"wrong-host", "untrusted"}) {
        server_->plan(std::string("{\"cert\": \"") + cert + "\"}");
        EXPECT_EQ(get(secure, hostPort("localhost")), 0x2111U) << cert;
        // An empty record shows that the certificate is judged before the request goes out: a
        // server that fails the check sees neither path nor headers.
        EXPECT_TRUE(server_->requests().empty());
    }
}

// A server that goes silent inside the session holds a receive only as long as its time-out,
// as over a plain connection; 0 takes only what has arrived.
TEST_F(UpdateHttpTransport, ATlsReceiveEndsAtItsTimeOut) {
    CSslProtocol ssl;
    server_->plan("{\"silent\": true}");
    // The address to connect to and the name to check in the certificate are separate arguments,
    // so the server can be reached by number and still be verified as localhost.
    ASSERT_EQ(ssl.Connect("127.0.0.1", server_->port(), "localhost"), 0U);
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(ssl.Send(request.data(), request.size(), 5),
              static_cast<std::int64_t>(request.size()));
    for (const std::uint32_t seconds : {1U, 0U}) {
        SCOPED_TRACE(seconds);
        char buffer[64];
        const auto start = std::chrono::steady_clock::now();
        // A time-out gives -1, not the 0 that conventionally stands for an orderly close.
        EXPECT_EQ(ssl.Receive(buffer, sizeof buffer, seconds), -1);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The lower bound proves that the full second was waited. The upper one leaves five
        // seconds for a slow machine, while still catching a receive that never returns in time.
        EXPECT_GE(waited, std::chrono::seconds(seconds));
        EXPECT_LT(waited, std::chrono::seconds(seconds + 5));
    }
    ssl.Disconnect();
}

TEST(UpdateTlsFixtures, OpensslAgreesOnTheChains) {
    const std::string dir = test_support::tlsFixturesDir();
    // Needs the openssl command on the path. Its verdict is independent of the transport, so the
    // refusals in the TLS tests can be put down to the certificates themselves.
    const std::string verify = "openssl verify -CAfile " + dir + "/ca.pem ";
    // This check also proves that the command runs at all; a missing program would make the two
    // checks below, which expect a failure, pass without meaning.
    EXPECT_EQ(std::system((verify + dir + "/san-dns.pem >/dev/null 2>&1").c_str()), 0);
    EXPECT_NE(std::system((verify + dir + "/untrusted.pem >/dev/null 2>&1").c_str()), 0);
    // The name is part of this check: what has to fail is the certificate used for localhost.
    EXPECT_NE(std::system(
                  (verify + "-verify_hostname localhost " + dir + "/wrong-host.pem >/dev/null 2>&1")
                      .c_str()),
              0);
}

// The reply has no Connection header, so the tunnel closes after the HEAD. The order is CONNECT,
// HEAD, CONNECT, GET.
TEST_F(UpdateHttpTransport, TunnelsTlsThroughTheProxyInTheClear) {
    CSslProtocol ssl;
    CHttpTransport secure(&ssl, true);
    useProxy(server_->port());
    server_->plan(replyPlan(okReply()));
    ASSERT_EQ(get(secure, hostPort("localhost"), false), 0U);
    const auto requests = server_->requests();
    // The HEAD's reply keeps nothing alive: the GET needs a tunnel of its own.
    ASSERT_EQ(requests.size(), 4U);
    const std::string connect =
        "\"method\": \"CONNECT\", \"target\": \"localhost:" + std::to_string(server_->port()) +
        "\"";
    EXPECT_TRUE(contains(requests[0], connect)) << requests[0];
    EXPECT_TRUE(contains(requests[0], "[\"ProxyCache\", \"false\"]"));
    // Inside the tunnel the client talks to the server itself, so the target is the bare path,
    // unlike a plain request through a proxy.
    EXPECT_TRUE(contains(requests[1], "\"method\": \"HEAD\", \"target\": \"/updates/v3/upd.ver\""));
    EXPECT_TRUE(contains(requests[1], "\"server_name\": \"localhost\""));
    EXPECT_TRUE(contains(requests[2], connect));
    EXPECT_TRUE(contains(requests[3], "\"method\": \"GET\""));
}

TEST_F(UpdateHttpTransport, AnswersAProxysDigestChallengeToTheTunnelRequest) {
    CSslProtocol ssl;
    CHttpTransport secure(&ssl, true);
    useProxy(server_->port());
    std::strcpy(settings_.proxyUserName, "proxy-user");
    std::strcpy(settings_.proxyPassword, "proxy-pw");
    // The first turn refuses the tunnel with a 407 and a challenge. The second is empty and lets
    // the tunnel open, and the raw reply outside the turns is what the GET inside it receives.
    server_->plan(
        "{\"raw\": \"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\", "
        "\"replies\": [{\"proxy\": 407, \"proxy_headers\": \"Proxy-Authenticate: "
        "Digest realm=\\\"proxy, EU\\\", nonce=\\\"pn\\\", qop=\\\"auth\\\"\\r\\n\"}, "
        "{}]}");
    ASSERT_EQ(get(secure, hostPort("localhost")), 0U);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 3U);
    // CONNECT names a host and port instead of a path, and that is the text the digest must cover.
    const std::string target = "localhost:" + std::to_string(server_->port());
    EXPECT_TRUE(contains(requests[0], "\"method\": \"CONNECT\""));
    EXPECT_EQ(recordedHeader(requests[0], "Proxy-Authorization"), "<none>");
    // The second tunnel request carries the answer, signed over CONNECT and its target.
    EXPECT_TRUE(contains(requests[1], "\"method\": \"CONNECT\""));
    const std::string line = recordedHeader(requests[1], "Proxy-Authorization");
    EXPECT_EQ(update_transport_test::digestField(line, "uri"), target);
    EXPECT_EQ(update_transport_test::digestField(line, "response"),
              update_transport_test::pythonDigestResponse(
                  "MD5", "proxy-user", "proxy, EU", "proxy-pw", "CONNECT", target, "pn",
                  update_transport_test::digestField(line, "cnonce"), "auth"))
        << line;
    // Inside the tunnel the server gets the GET over TLS, and never the proxy's credentials.
    EXPECT_TRUE(contains(requests[2], "\"method\": \"GET\""));
    EXPECT_TRUE(contains(requests[2], "\"server_name\": \"localhost\""));
    EXPECT_EQ(recordedHeader(requests[2], "Proxy-Authorization"), "<none>");
}

// Names under .invalid are reserved never to resolve, so the lookup fails wherever the test runs.
// With the flag set beforehand, the first failure is final, and 900 ms is less than the one-second
// pause before another attempt.
TEST(UpdateTcpProtocol, GivesUpResolvingAtOnceWhenToldToStop) {
    CTcpProtocol tcp;
    tcp.SetStopRetrying(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp.Connect("host.invalid", 80, nullptr), 0x3103U);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(UpdateTcpProtocol, RetriesResolvingASecondApartUntilStopped) {
    CTcpProtocol tcp;
    // The thread holds a reference to tcp, so it is joined below before the checks and before tcp
    // goes out of scope.
    std::thread stopper([&tcp] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        tcp.SetStopRetrying(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t result = tcp.Connect("host.invalid", 80, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(result, 0x3103U);
    // The clock starts just after the thread does, so a little less than 2500 ms may be measured;
    // the bound allows 100 ms for that. The upper bound gives the retry loop up to a second to
    // notice the flag.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2400));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
}

TEST(UpdateTcpProtocol, MovesToTheNextAddressAndStartsThereNextTime) {
    test_support::TempDir unused;
    transport_test::LoopbackHttpsServer server;
    OsAddress* refused = OsResolveAddress("127.0.0.1", closedLoopbackPort(), 0x100);
    ASSERT_NE(refused, nullptr);
    // The list is chained by hand: first an address that refuses, then the server's.
    refused->next = OsResolveAddress("127.0.0.1", server.port(), 0x100);
    ASSERT_NE(refused->next, nullptr);
    CTcpProtocol tcp;
    tcp.SetStopRetrying(true);
    tcp.SetCachedAddresses(refused);
    // The cached addresses carry their own ports, so neither the name nor port 1 is used;
    // resolving the name would have failed.
    ASSERT_EQ(tcp.Connect("ignored", 1, nullptr), 0U);
    std::uint16_t port = 0;
    // After the connect the cached list starts at the address that answered: it holds the server's
    // port and nothing follows. The refused entry is no longer in front, so the second connect
    // goes straight to the server.
    ASSERT_NE(OsAddressIPv4(tcp.CachedAddresses(), &port), nullptr);
    EXPECT_EQ(port, server.port());
    EXPECT_EQ(tcp.CachedAddresses()->next, nullptr);
    tcp.Disconnect();
    EXPECT_EQ(tcp.Connect("ignored", 1, nullptr), 0U);
}

// The bytes of a text as python3's gzip writes them.
std::string pythonGzip(const std::string& text) {
    // The text is placed between single quotes in a shell command, so it must not contain one. The
    // fixed mtime keeps the time of day out of the gzip header, so the same text gives the same
    // bytes on every run.
    const std::string command =
        "/usr/bin/python3 -c \"import gzip,sys; "
        "sys.stdout.buffer.write(gzip.compress(sys.argv[1].encode(), mtime=0))\" '" +
        text + "'";
    // The pipe is closed when the pointer goes out of scope. If it could not be opened the loop is
    // skipped and the result is empty, which the caller catches by checking the size.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, got);
    }
    return out;
}

// 100 KiB whose gzip form is about 10 KiB: random bytes, then zeros.
std::string tenToOneContent() {
    std::string content(100 * 1024, '\0');
    // The seed is fixed and the generator's sequence is set by the C++ standard, so each call
    // builds the same content. The tests depend on it: they compare a download with a fresh call.
    std::mt19937 random(147);
    // Random bytes hardly compress, so these 10000 set the size of the gzip form, while the 92400
    // zeros after them shrink to almost nothing.
    for (std::size_t i = 0; i < 10000; ++i) {
        content[i] = static_cast<char>(random() & 0xFF);
    }
    return content;
}

// Large enough even in gzip form to arrive in several blocks, which the tests of progress and
// abort need.
constexpr const char* kLargeFile = "updates/v3/large.ver";

// Adds a temporary folder and a common way to download through plain_. The certificate folder is
// still set and reset by the inherited SetUp and TearDown.
class UpdateHttpDownload : public UpdateHttpTransport {
protected:
    // GoogleTest calls only the function of this class, which hides the inherited one, so the
    // base's has to be called here; it makes server_ ready and adds the small file.
    static void SetUpTestSuite() {
        UpdateHttpTransport::SetUpTestSuite();
        server_->serveFile(kLargeFile, tenToOneContent());
    }

    enum class Into { File, Buffer };

    // Downloads the file into the destination file (whose folder does not exist yet) or a
    // buffer, and gives what arrived there.
    std::uint32_t download(Into into, std::string& content, const std::string& resume = "",
                           const char* fileName = "upd.ver", std::int32_t flags = 0) {
        // Both branches pass the same arguments apart from the destination. The last true skips
        // the HEAD, so a download normally costs one GET, and the request counts in the tests
        // build on that.
        content.clear();
        std::uint32_t result = 0;
        if (into == Into::File) {
            // Removing the folder makes the transport create it again, and keeps a file from an
            // earlier round from passing for this one's result.
            std::filesystem::remove_all(dir_.path() / "out");
            result = plain_.DownloadFile(hostPort().c_str(), "/updates/v3/", fileName,
                                         destination().c_str(), "", "", &settings_, &reply_, flags,
                                         1, true, true, "stable", resume.c_str());
            content = test_support::readFile(destination());
        } else {
            CBuffer buffer;
            result = plain_.DownloadToBuffer(hostPort().c_str(), "/updates/v3/", fileName, &buffer,
                                             "", "", &settings_, &reply_, flags, 1, true, true,
                                             "stable", resume.c_str());
            // The length is passed along because a body may contain zero bytes, as the large file
            // does.
            content.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
        }
        return result;
    }
    std::string destination() const { return (dir_.path() / "out" / "upd.ver").string(); }
    // The partial file lies beside the out folder, not in it, so it survives when download()
    // clears that folder.
    std::string partialFile(const std::string& content) const {
        const std::filesystem::path path = dir_.path() / "partial";
        test_support::writeFile(path, content);
        return path.string();
    }
    // The settings point at log_, so it is emptied by assignment and its address stays valid.
    void forgetProgress() { log_ = CallbackLog{}; }

    test_support::TempDir dir_;
};

TEST_F(UpdateHttpDownload, ResumesFromAPartialFileOnlyWhenTheServerSendsTheRest) {
    const std::string served = servedContent();
    struct Case {
        const char* name;
        std::string partial;
        std::string plan;
        std::string expected;
        std::vector<std::string> ranges;  // the Range header of each request
        bool partialFirst;                // the partial file's bytes reported before the body's
    };
    // In the first case 1000 bytes are on hand, the range asks from offset 1000, and the 206
    // brings the other 4000. In the last the server ignores the range and sends a whole body with
    // 200: the 1000 bytes are then dropped, or the result would be the old start followed by hello
    // world.
    const Case cases[] = {
        {"206 after the partial file",
         served.substr(0, 1000),
         kServedPlan,
         served,
         {"bytes=1000-"},
         true},
        // More than the server holds: 416, then the whole file without a range.
        {"416", served + "stale", kServedPlan, served, {"bytes=5005-", "<none>"}, false},
        {"200 to a range",
         served.substr(0, 1000),
         replyPlan("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"),
         "hello world",
         {"bytes=1000-"},
         false},
    };
    for (const Case& c : cases) {
        for (const Into into : {Into::File, Into::Buffer}) {
            SCOPED_TRACE(std::string(c.name) +
                         (into == Into::File ? " into a file" : " into a buffer"));
            // The log adds up over callbacks, so without this the totals of the rounds would run
            // together.
            forgetProgress();
            server_->plan(c.plan);
            std::string content;
            ASSERT_EQ(download(into, content, partialFile(c.partial)), 0U);
            EXPECT_EQ(content, c.expected);
            const auto requests = server_->requests();
            // Stops the round on a wrong count, so that the loop below cannot index past the
            // expected ranges.
            ASSERT_EQ(requests.size(), c.ranges.size());
            for (std::size_t i = 0; i < requests.size(); ++i) {
                EXPECT_EQ(recordedHeader(requests[i], "Range"), c.ranges[i]);
            }
            // Progress adds up to what arrived: a partial file that is not used is not counted.
            EXPECT_EQ(log_.progressBytes, c.expected.size());
            if (c.partialFirst) {
                ASSERT_FALSE(log_.progressSteps.empty());
                // When the partial file is used, its 1000 bytes are reported in one step before
                // the rest, and the total still comes to 5000.
                EXPECT_EQ(log_.progressSteps.front(), c.partial.size());
            }
        }
    }
}

TEST_F(UpdateHttpDownload, DecodesTheBodyAsTheServerFramedAndEncodedIt) {
    const std::string served = servedContent();
    struct Case {
        std::string plan;
        std::string expected;
        std::uint32_t encoding;
    };
    // The same content must come out however it was framed and encoded. The hand-written reply has
    // chunk extensions, one after a blank and one with a semicolon inside quotes, and a trailer
    // field after the last chunk: sizes 5 and 6 make the 11 bytes of hello world.
    const Case cases[] = {
        {"{\"folder\": \"served\", \"gzip\": true}", served, kHttpEncodingGzip},
        {"{\"folder\": \"served\", \"gzip\": true, \"chunked\": 100}", served, kHttpEncodingGzip},
        {"{\"folder\": \"served\", \"deflate\": true}", served, kHttpEncodingDeflate},
        {"{\"folder\": \"served\", \"chunked\": 4096}", served, kHttpEncodingIdentity},
        {replyPlan("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
                   "6 ; x=\"y;z\"\r\n world\r\n0\r\nTrailer-Field: t\r\n\r\n"),
         "hello world", kHttpEncodingIdentity},
        // Neither a length nor chunks: the body ends when the server closes.
        {replyPlan("HTTP/1.1 200 OK\r\n\r\nhello world"), "hello world", kHttpEncodingIdentity},
        {replyPlan("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "", kHttpEncodingIdentity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        server_->plan(c.plan);
        std::string content;
        ASSERT_EQ(download(Into::File, content), 0U);
        EXPECT_EQ(content, c.expected);
        // The reply record keeps the encoding the server used, although what was stored is already
        // decoded.
        EXPECT_EQ(reply_.contentEncoding, c.encoding);
    }
}

TEST_F(UpdateHttpDownload, ReportsTheGzipBytesAsTheyArriveAndStoresTheDecodedOnes) {
    server_->plan("{\"folder\": \"served\", \"gzip\": true}");
    std::string content;
    ASSERT_EQ(download(Into::Buffer, content, "", "large.ver", -1), 0U);
    // Compared as a bool so that a mismatch does not print 100 KiB of binary data twice; the size
    // check after it gives a readable hint.
    EXPECT_TRUE(content == tenToOneContent());
    EXPECT_EQ(content.size(), 100U * 1024);
    EXPECT_EQ(reply_.contentEncoding, kHttpEncodingGzip);
    // The wire carried about a tenth, block by block, each reported under the progress id.
    EXPECT_GT(reply_.contentLength, 9U * 1024);
    EXPECT_LT(reply_.contentLength, 11U * 1024);
    // Progress counts the bytes received, about 10 KiB, and not the 102400 written after decoding,
    // so it can be set against the reply's length.
    EXPECT_EQ(log_.progressBytes, reply_.contentLength);
    EXPECT_GE(log_.progressSteps.size(), 3U);
    EXPECT_EQ(log_.phases, 1);
    // The count of ones equals the number of entries, so no step was reported under another kind.
    EXPECT_EQ(std::count(log_.progressKinds.begin(), log_.progressKinds.end(), 1U),
              static_cast<std::ptrdiff_t>(log_.progressKinds.size()));
}

TEST_F(UpdateHttpDownload, ABodyCutShortOrUndecodableFailsAndClosesTheConnection) {
    const std::string gzipped = pythonGzip(std::string(2000, 'a') + "hello world");
    ASSERT_GT(gzipped.size(), 20U);
    // With this header and a server that keeps the connection, only the client can have closed it.
    // That gives the check of IsConnected its meaning in the cases that use it.
    const std::string keep = "Connection: Keep-Alive\r\n";
    struct Case {
        const char* name;
        std::string plan;
        std::uint32_t expected;
    };
    // Broken framing and broken encoding get different codes. A length of 100 with 5 bytes sent, a
    // chunk of ten cut after five, a missing last chunk and the size zz all give 0x2105. The
    // shortened gzip stream states its true shortened length, so the framing is complete and only
    // the decoder fails, with 0x1004. Nine bytes are cut because a gzip trailer has eight: the
    // compressed data itself is left incomplete.
    const Case cases[] = {
        {"closed before its length",
         replyPlan("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), 0x2105},
        {"closed inside a chunk",
         replyPlan("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello"), 0x2105},
        {"closed between chunks",
         replyPlan("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), 0x2105},
        {"no chunk size",
         replyPlan("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + keep +
                       "\r\nzz\r\nhello\r\n0\r\n\r\n",
                   ", \"keep_alive\": true"),
         0x2105},
        {"not gzip",
         replyPlan("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 11\r\n" + keep +
                       "\r\nhello world",
                   ", \"keep_alive\": true"),
         0x1004},
        {"gzip stream cut short",
         replyPlan("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(gzipped.size() - 9) + "\r\n" + keep + "\r\n" +
                       gzipped.substr(0, gzipped.size() - 9),
                   ", \"keep_alive\": true"),
         0x1004},
        {"not found", replyPlan("HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"), 0x2103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->plan(c.plan);
        std::string content;
        EXPECT_EQ(download(Into::File, content), c.expected);
        EXPECT_FALSE(tcp_.IsConnected());
        tcp_.Disconnect();
    }
    // A request that failed leaves no destination behind.
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(UpdateHttpDownload, AnAbortDuringTheBodyEndsItAndClosesTheConnection) {
    server_->plan("{\"folder\": \"served\", \"keep_alive\": true}");
    // The log calls the abort from inside the first progress callback, while the body is still
    // arriving.
    log_.abortOnProgress = &plain_;
    std::string content;
    EXPECT_EQ(download(Into::File, content, "", "large.ver"), 0x2107U);
    EXPECT_EQ(log_.progress, 1);
    // What had been received by then is in the file and matches the progress: the block reported
    // with the abort was stored, and nothing after it.
    EXPECT_EQ(content.size(), log_.progressBytes);
    EXPECT_LT(content.size(), tenToOneContent().size());
    EXPECT_FALSE(tcp_.IsConnected());
    plain_.ClearAbort();
}

TEST_F(UpdateHttpDownload, RefusesADestinationItCannotWriteAndClosesTheConnection) {
    // The server would keep the connection here, so finding it closed shows that the client
    // dropped it rather than leave an unread body on it.
    const std::string plan = "{\"folder\": \"served\", \"keep_alive\": true}";
    server_->plan(plan);
    // No buffer at all is refused with 2, although the server would have answered the request
    // normally.
    EXPECT_EQ(plain_.DownloadToBuffer(hostPort().c_str(), "/updates/v3/", "upd.ver", nullptr, "",
                                      "", &settings_, &reply_, 0, 1, true, true, "stable", ""),
              2U);
    EXPECT_FALSE(tcp_.IsConnected());

    // A folder of the destination is a file: nothing can be created.
    test_support::writeFile(dir_.path() / "blocker", "x");
    const std::string blocked = (dir_.path() / "blocker" / "upd.ver").string();
    server_->plan(plan);
    EXPECT_EQ(plain_.DownloadFile(hostPort().c_str(), "/updates/v3/", "upd.ver", blocked.c_str(),
                                  "", "", &settings_, &reply_, 0, 1, true, true, "stable", ""),
              0x1016U);
    EXPECT_FALSE(tcp_.IsConnected());

    // A full disk shows only when the stream writes out what it held back: no success then.
    server_->plan(replyPlan("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"));
    // On Linux /dev/full opens like a file but fails every write for lack of space. Eleven bytes
    // fit in the stream's own buffer, so the error appears at the flush and gets a code of its
    // own, apart from the 0x1016 of a file that cannot be created.
    EXPECT_EQ(plain_.DownloadFile(hostPort().c_str(), "/updates/v3/", "upd.ver", "/dev/full", "",
                                  "", &settings_, &reply_, 0, 1, true, true, "stable", ""),
              0x1020U);
}

// The number of the server's connection that carried a recorded request.
long connectionOf(const std::string& request) {
    // Skips the 14 characters of the member's name, colon and blank to reach the number. A request
    // without one gives -1; two of those would compare as equal, so the TLS rounds below leave
    // this comparison out.
    const std::size_t at = request.find("\"connection\": ");
    return at == std::string::npos ? -1 : std::stol(request.substr(at + 14));
}

// A reply the server sends as it stands and then reads the next request on the same
// connection.
std::string keptReply(const std::string& raw) {
    // This only makes the server keep the connection. The client goes by the reply's own
    // Connection header, so the raw text must contain that as well.
    return replyPlan(raw, ", \"keep_alive\": true");
}

// A reply's body that is not the caller's is read to its end before a kept connection carries
// another request, and a connection whose reply cannot be framed, or whose bodiless reply is
// followed by bytes, is closed instead: nothing a reply left behind is read as the next one.
TEST_F(UpdateHttpDownload, NoReplyLeftOnAKeptConnectionIsReadAsTheNext) {
    // The proper next reply in most cases. Since its body is world, any other delivered text shows
    // that bytes of an earlier reply were taken for it.
    const std::string world =
        keptReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nworld");
    const std::string bypassHead = "HTTP/1.1 200 OK\r\nX-Bypass-Cache: 1\r\n";
    const std::string kept = "Connection: Keep-Alive\r\n";
    // A complete reply in itself. Placed in a body or after a bodiless reply, it would be accepted
    // as the next answer if the client lost its place, and evil would be delivered.
    const std::string evil = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + kept + "\r\nevil";
    struct Case {
        const char* name;
        std::vector<std::string> replies;    // in turn; the last repeats
        std::vector<std::uint32_t> results;  // one download after the other
        std::string body;                    // what the last download delivered
        // One entry fewer than there are requests. The length thus also fixes how many requests a
        // case may take.
        std::vector<bool> sameConnection;    // each request after the first, against the one before
        std::string partial = "";            // a part to continue in the first download
        bool head = false;                   // a HEAD before each GET
    };
    // A bypass body of known length is read and dropped, and the repeat uses the same connection.
    // Without length or chunks only a close marks the end, so the client closes, even though the
    // header said Keep-Alive. A 304 or 204 has no body whatever length it states: waiting for
    // those 5 bytes would hang. Bytes after such a reply, or after the reply to a HEAD, belong to
    // nothing and cost the connection. Ten bypass replies in a row make nine changes of
    // connection.
    const std::vector<Case> cases = {
        {"a kept bypass body",
         {keptReply(bypassHead + "Content-Length: 5\r\n" + kept + "\r\nhello"), world},
         {0},
         "world",
         {true}},
        {"a bypass body on a connection the server closes",
         {replyPlan(bypassHead + "Content-Length: 5\r\nConnection: close\r\n\r\nhello"), world},
         {0},
         "world",
         {false}},
        {"a bypass body that is a whole reply",
         {keptReply(bypassHead + "Content-Length: " + std::to_string(evil.size()) + "\r\n" + kept +
                    "\r\n" + evil),
          world},
         {0},
         "world",
         {true}},
        {"a chunked bypass body",
         {keptReply(bypassHead + "Transfer-Encoding: chunked\r\n" + kept +
                    "\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\nTrailer: t\r\n\r\n"),
          world},
         {0},
         "world",
         {true}},
        {"an empty bypass body",
         {keptReply(bypassHead + "Content-Length: 0\r\n" + kept + "\r\n"), world},
         {0},
         "world",
         {true}},
        {"a kept bypass body that only the close ends",
         {keptReply(bypassHead + kept + "\r\nhello"), world},
         {0},
         "world",
         {false}},
        {"the last bypass reply's body is the caller's",
         {replyPlan(bypassHead + "Content-Length: 5\r\nConnection: close\r\n\r\nhello")},
         {0},
         "hello",
         std::vector<bool>(9, false)},
        {"a kept 416 whose body only the close ends",
         {keptReply("HTTP/1.1 416 Range Not Satisfiable\r\n" + kept + "\r\nstale"), world},
         {0},
         "world",
         {false},
         "abc"},
        {"a kept redirect whose body only the close ends",
         {keptReply("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n" + kept + "\r\nmoved"), world},
         {0x2106, 0},
         "world",
         {false}},
        {"a 304 that states the resource's length",
         {keptReply("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n" + kept + "\r\n"), world},
         {0x2108, 0},
         "world",
         {true}},
        {"a kept 204",
         {keptReply("HTTP/1.1 204 No Content\r\n" + kept + "\r\n"), world},
         {0, 0},
         "world",
         {true}},
        {"a 304 followed by a stray reply",
         {keptReply("HTTP/1.1 304 Not Modified\r\n" + kept + "\r\n" + evil), world},
         {0x2108, 0},
         "world",
         {false}},
        {"a HEAD answered with a body",
         {keptReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kept + "\r\nhello"), world},
         {0},
         "world",
         {false},
         "",
         true},
    };
    // The TLS transport reads its replies through the same code; the server numbers only
    // plain connections.
    CSslProtocol ssl;
    CHttpTransport secure(&ssl, true);
    for (CHttpTransport* transport : {&plain_, &secure}) {
        const bool tls = transport == &secure;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
            // Each case starts on a new connection, so nothing left by the case before can affect
            // its replies or its numbers.
            transport->Disconnect();
            server_->plan(turns(c.replies));
            const std::string partial = c.partial.empty() ? "" : partialFile(c.partial);
            const auto start = std::chrono::steady_clock::now();
            std::string body;
            for (std::size_t i = 0; i < c.results.size(); ++i) {
                // A fresh buffer for each download, so the text compared at the end comes from the
                // last one alone. The partial file goes only to the first download; later ones ask
                // for the whole file.
                CBuffer buffer;
                EXPECT_EQ(transport->DownloadToBuffer(
                              hostPort(tls ? "localhost" : "127.0.0.1").c_str(), "/updates/v3/",
                              "upd.ver", &buffer, "", "", &settings_, &reply_, 0, 1, true, !c.head,
                              "stable", i == 0 ? partial.c_str() : ""),
                          c.results[i])
                    << "download " << i;
                body.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
            }
            // No wait for a body that never comes.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_EQ(body, c.body);
            const auto requests = server_->requests();
            // Also keeps the index into sameConnection within range in the loop below.
            ASSERT_EQ(requests.size(), c.sameConnection.size() + 1);
            for (std::size_t i = 1; i < requests.size() && !tls; ++i) {
                EXPECT_EQ(connectionOf(requests[i]) == connectionOf(requests[i - 1]),
                          c.sameConnection[i - 1])
                    << "request " << i << ": " << requests[i];
            }
        }
    }
}

TEST_F(UpdateHttpDownload, AKeptConnectionCarriesTheNextDownload) {
    // With chunks, the client has to read through the zero chunk even when the gzip stream has
    // already ended; anything left over would be read as the start of the second reply.
    server_->plan(
        "{\"folder\": \"served\", \"keep_alive\": true, \"gzip\": true, \"chunked\": 300}");
    std::string first;
    std::string second;
    ASSERT_EQ(download(Into::File, first), 0U);
    EXPECT_TRUE(tcp_.IsConnected());
    ASSERT_EQ(download(Into::Buffer, second, "", "large.ver"), 0U);
    EXPECT_EQ(first, servedContent());
    EXPECT_TRUE(second == tenToOneContent());
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    // The tails carry the connection's number, so both downloads went over one connection although
    // their files and destinations differ.
    EXPECT_EQ(requests[0].substr(requests[0].find("\"connection\": ")),
              requests[1].substr(requests[1].find("\"connection\": ")));
}

// A proxy's tunnel leads to the one server it was opened to. A request for another host or
// port gets a tunnel of its own, with its own CONNECT and certificate check; requests for the
// same server keep theirs.
TEST_F(UpdateHttpDownload, ATunnelCarriesOnlyTheRequestsOfItsOwnServer) {
    // These two are the destinations, while the suite's own server acts as the proxy in front of
    // them. Each records its own requests, so the test can see which tunnel led where.
    transport_test::LoopbackHttpsServer first;
    transport_test::LoopbackHttpsServer second;
    const std::string one = std::to_string(first.port());
    const std::string two = std::to_string(second.port());
    // Both the header and the plan ask for the connection to be kept, so a tunnel is given up only
    // by the client's own choice.
    const auto answer = [](const std::string& body, const std::string& cert) {
        return replyPlan("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: Keep-Alive\r\n\r\n" + body,
                         ", \"keep_alive\": true, \"cert\": \"" + cert + "\"");
    };
    CSslProtocol ssl;
    CHttpTransport secure(&ssl, true);
    useProxy(server_->port());
    // The second server's certificate names another host: it must be checked, and refused.
    for (const char* cert : {"san-dns", "wrong-host"}) {
        SCOPED_TRACE(cert);
        const bool trusted = std::string(cert) == "san-dns";
        // The first round leaves a tunnel open to the first server; reusing it would lose one of
        // the CONNECT requests expected below.
        secure.Disconnect();
        server_->plan("{}");
        // The body names the server that sent it, so a request sent down the wrong tunnel shows in
        // the result.
        first.plan(answer("origin-1", "san-dns"));
        second.plan(answer("origin-2", cert));
        struct Step {
            std::string host;
            std::uint32_t result;
            std::string body;
        };
        // The second step reuses the tunnel of the first. The third needs another, the fourth has
        // to open one to the first server again, and the fifth does so for its new name: five
        // downloads over four tunnels.
        const Step steps[] = {
            {"localhost:" + one, 0, "origin-1"},
            {"localhost:" + one, 0, "origin-1"},
            {"localhost:" + two, trusted ? 0U : 0x2111U, trusted ? "origin-2" : ""},
            {"localhost:" + one, 0, "origin-1"},
            // Another name of the first server is another host.
            {"server.test:" + one, 0, "origin-1"},
        };
        for (const Step& step : steps) {
            CBuffer buffer;
            EXPECT_EQ(
                secure.DownloadToBuffer(step.host.c_str(), "/updates/v3/", "upd.ver", &buffer, "",
                                        "", &settings_, &reply_, 0, 1, true, true, "stable", ""),
                step.result)
                << step.host;
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength()),
                step.body)
                << step.host;
        }
        std::vector<std::string> connects;
        for (const std::string& request : server_->requests()) {
            const std::size_t at = request.find("\"target\": \"");
            EXPECT_TRUE(contains(request, "\"method\": \"CONNECT\"")) << request;
            // Skips the 11 characters up to and including the quote that opens the value, then
            // takes the text up to the closing quote: the host and port of the tunnel.
            connects.push_back(request.substr(at + 11, request.find('"', at + 11) - at - 11));
        }
        // The list is the same in both rounds: the certificate is seen only inside the tunnel, so
        // the CONNECT to the second server goes out even when that server is then refused.
        EXPECT_EQ(connects, (std::vector<std::string>{"localhost:" + one, "localhost:" + two,
                                                      "localhost:" + one, "server.test:" + one}));
        const auto atFirst = first.requests();
        EXPECT_EQ(atFirst.size(), 4U);
        for (const std::string& request : atFirst) {
            EXPECT_TRUE(contains(request, "[\"Host\", \"localhost:" + one) ||
                        contains(request, "[\"Host\", \"server.test:" + one))
                << request;
        }
        const auto atSecond = second.requests();
        // A refused certificate ends the attempt before any request is sent, so the second server
        // then records none.
        ASSERT_EQ(atSecond.size(), trusted ? 1U : 0U);
        if (trusted) {
            EXPECT_EQ(recordedHeader(atSecond[0], "Host"), "localhost:" + two);
        }
    }
}

// A path goes into the request line with the bytes a request target cannot hold
// percent-encoded, as the served folder's server decodes them back to the file's name; what
// is encoded already stays as it is.
TEST_F(UpdateHttpDownload, APathIsSentAsARequestTargetTheServerDecodesToItsName) {
    // These names hold the raw characters. A file is found only if the server's decoding of the
    // target gives back exactly the same bytes.
    server_->serveFile("updates/v3/a b.html", "spaced");
    server_->serveFile("updates/v3/caf\xc3\xa9.html", "accented");
    server_->serveFile("updates/v 3/q\"uote.html", "quoted");
    server_->serveFile("index.html", "the root");
    struct Case {
        const char* prefix;
        const char* file;
        const char* target;
        const char* body;
    };
    // Encoding works byte by byte, so the two bytes of the accented letter become %C3%A9. An
    // existing %20 is not turned into %2520, and a question mark still starts a query: that
    // request gets the ordinary served file, which the null body stands for. An empty path becomes
    // a single slash.
    const Case cases[] = {
        {"/updates/v3/", "a b.html", "/updates/v3/a%20b.html", "spaced"},
        {"/updates/v3/", "caf\xc3\xa9.html", "/updates/v3/caf%C3%A9.html", "accented"},
        {"/updates/v 3/", "q\"uote.html", "/updates/v%203/q%22uote.html", "quoted"},
        {"/updates/v3/", "a%20b.html", "/updates/v3/a%20b.html", "spaced"},
        {"/updates/v3/", "upd.ver?x=1", "/updates/v3/upd.ver?x=1", nullptr},
        // An address with nothing after its host.
        {"", "", "/", "the root"},
    };
    // Run both ways because the target takes two forms; the encoded path in it must be the same in
    // each.
    for (const bool proxied : {false, true}) {
        settings_.useProxy = 0;
        if (proxied) {
            useProxy(server_->port());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (proxied ? " through the proxy" : ""));
            server_->plan(kServedPlan);
            CBuffer buffer;
            EXPECT_EQ(plain_.DownloadToBuffer(hostPort().c_str(), c.prefix, c.file, &buffer, "", "",
                                              &settings_, &reply_, 0, 1, true, true, "stable", ""),
                      0U);
            const std::string body(reinterpret_cast<const char*>(buffer.GetData()),
                                   buffer.GetLength());
            EXPECT_EQ(body, c.body != nullptr ? std::string(c.body) : servedContent());
            const auto requests = server_->requests();
            ASSERT_EQ(requests.size(), 1U);
            const std::string target =
                (proxied ? "http://" + hostPort() : std::string()) + c.target;
            EXPECT_TRUE(contains(requests[0], "\"target\": \"" + target + "\"")) << requests[0];
        }
    }
}

}  // namespace
