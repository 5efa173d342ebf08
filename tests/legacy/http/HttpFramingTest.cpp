// Response framing of the legacy HTTP client against loopback servers: the scripted peer
// (tests/data/legacy/http_peer.py) for each framing case, and Python's own http.server for a
// plain file.

#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "legacy/http/HttpClientTestSupport.h"
#include "support/LegacyHttpPeer.h"
#include "support/LoopbackChild.h"
#include "support/PythonOracle.h"

namespace {

using http_test::Handle;

class HttpFramingTest : public http_test::PeersTest {
protected:
    static int open(const std::string& path, Handle& handle, _HTTP_RESPONSE_INFO* info = nullptr) {
        return http_test::get(target(path.c_str()), handle, nullptr, nullptr, info);
    }
};

TEST_F(HttpFramingTest, DeliversEachFramingToItsEnd) {
    struct Case {
        const char* path;
        std::string body;
        int end;
    };
    const Case cases[] = {
        {"/frame/continue", "hello", 20020},
        {"/frame/chunked", "abcdefghijklmnopqrstuvwxyz", 20020},
        {"/frame/badchunkend", "abc", 20007},
        {"/frame/short", "abcd", 20019},
        {"/frame/closedelimited", std::string(1000, 'x'), 20020},
        {"/frame/nocontent", "", 20020},
        // Decimal, not octal: all ten bytes.
        {"/frame/octal", "0123456789", 20020},
    };
    for (const Case& c : cases) {
        Handle handle = http_test::adopt(nullptr);
        ASSERT_EQ(open(c.path, handle), 0) << c.path;
        const http_test::BodyRead read = http_test::readBody(handle.get(), 256);
        EXPECT_EQ(read.body, c.body) << c.path;
        EXPECT_EQ(read.code, c.end) << c.path;
        // Once ended, the handle takes no further reads.
        char byte = 0;
        EXPECT_EQ(TransportReceive(handle.get(), &byte, 1, nullptr, 1, nullptr), 20005) << c.path;
    }
}

TEST_F(HttpFramingTest, ChunkedBodyComesAsOnePieceOfItsChunk) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(open("/frame/chunked", handle), 0);
    const http_test::BodyRead read = http_test::readBody(handle.get(), 256);
    EXPECT_EQ(read.pieces, std::vector<std::size_t>{26});
    EXPECT_EQ(read.code, 20020);
}

TEST_F(HttpFramingTest, FinalHeadAfterAnInterimOneDecides) {
    Handle handle = http_test::adopt(nullptr);
    _HTTP_RESPONSE_INFO info{};
    ASSERT_EQ(open("/frame/continue", handle, &info), 0);
    EXPECT_EQ(info.status, 200u);
    char* type = nullptr;
    ASSERT_EQ(TransportGetContentType(handle.get(), &type), 0);
    EXPECT_STREQ(type, "text/plain");
    std::free(type);
    std::uint64_t length = 0;
    ASSERT_EQ(TransportGetContentLength(handle.get(), &length), 0);
    EXPECT_EQ(length, 5u);
}

TEST_F(HttpFramingTest, MalformedHeadsFailTheOpen) {
    // A line or a head without bounds, and two lengths that would frame two different bodies.
    for (const char* path : {"/frame/badstatus", "/frame/badlength", "/frame/longline",
                             "/frame/manylines", "/frame/twolengths"}) {
        Handle handle = http_test::adopt(nullptr);
        EXPECT_EQ(open(path, handle), 20007) << path;
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(HttpFramingTest, ARepeatedEqualLengthIsOneLengthAndAChunkLineIsBounded) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(open("/frame/samelength", handle), 0);
    EXPECT_EQ(http_test::readBody(handle.get(), 256).body, "ok");
    Handle chunked = http_test::adopt(nullptr);
    ASSERT_EQ(open("/frame/longchunk", chunked), 0);
    EXPECT_EQ(http_test::readBody(chunked.get(), 256).code, 20007);
}

TEST_F(HttpFramingTest, OnlyAnHttp11ResponseWithoutCloseKeepsItsConnection) {
    const std::pair<const char*, bool> cases[] = {
        {"/frame/keep", true},
        {"/frame/close", false},   // "connection: close" in lower case
        {"/frame/http10", false},  // HTTP/1.0 even with Keep-Alive
    };
    for (const auto& [path, kept] : cases) {
        Handle handle = http_test::adopt(nullptr);
        ASSERT_EQ(open(path, handle), 0) << path;
        EXPECT_TRUE(http_test::stillConnected(handle.get())) << path;
        const http_test::BodyRead read = http_test::readBody(handle.get(), 256);
        EXPECT_EQ(read.body, "ok") << path;
        EXPECT_EQ(read.code, 20020) << path;
        EXPECT_EQ(http_test::stillConnected(handle.get()), kept) << path;
    }
}

TEST_F(HttpFramingTest, ServiceUnavailableFillsTheResponseInformation) {
    Handle handle = http_test::adopt(nullptr);
    _HTTP_RESPONSE_INFO info{};
    info.retryAfter = 7;
    EXPECT_EQ(open("/frame/unavailable", handle, &info), 20033);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(info.status, 503u);
    EXPECT_EQ(info.retryAfter, 120u);
    ASSERT_NE(info.etag, nullptr);
    EXPECT_STREQ(info.etag, "\"v1\"");
    ASSERT_NE(info.lastModified, nullptr);
    EXPECT_STREQ(info.lastModified, "Tue, 15 Nov 1994 08:12:31 GMT");
    std::free(info.etag);
    std::free(info.lastModified);
}

TEST_F(HttpFramingTest, HeadWithoutLengthReportsAnUnknownLength) {
    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(open("/frame/nolength", handle), 0);
    std::uint64_t length = 0;
    ASSERT_EQ(TransportGetContentLength(handle.get(), &length), 0);
    EXPECT_EQ(length, legacy_transport::kUnknownLength);
    EXPECT_EQ(http_test::readBody(handle.get(), 256).code, 20020);
}

// A file served by Python's http.server, read in 256-byte waiting reads as the certificate
// fetcher reads.
TEST(HttpFramingPythonServer, FileArrivesWhole) {
    test_support::TempDir dir;
    std::string content(10000, '\0');
    std::mt19937 random(125);
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    test_support::writeFile(dir.path() / "file.bin", content);
    test_support::LoopbackChild server({test_support::kPython, "-u", "-m", "http.server", "0",
                                        "--bind", "127.0.0.1", "--directory", dir.path().string()});
    std::smatch match;
    const std::string banner = server.readLine();
    ASSERT_TRUE(std::regex_search(banner, match, std::regex("port ([0-9]+)"))) << banner;
    const auto port = static_cast<std::uint32_t>(std::stoul(match[1]));

    Handle handle = http_test::adopt(nullptr);
    ASSERT_EQ(http_test::get(http_test::directTarget("127.0.0.1", port, "/file.bin"), handle), 0);
    std::uint64_t length = 0;
    ASSERT_EQ(TransportGetContentLength(handle.get(), &length), 0);
    EXPECT_EQ(length, content.size());
    const http_test::BodyRead read = http_test::readBody(handle.get(), 256);
    EXPECT_EQ(read.code, 20020);
    EXPECT_TRUE(read.body == content) << read.body.size() << " bytes";
    for (const std::size_t piece : read.pieces) {
        EXPECT_LE(piece, 256u);
    }
}

}  // namespace
