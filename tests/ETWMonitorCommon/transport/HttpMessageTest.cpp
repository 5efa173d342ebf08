/*
 * Checks the HTTP message classes in both directions, from bytes to a parsed request or response
 * and from a request head back to text. feedInPieces plays a connection that delivers a message in
 * portions, and the response table is run with several portion sizes, since the place where the
 * bytes are split must not change the result. Other tests reuse rows of that table by index, so
 * its order matters. A finished message is taken back to its start with rewind() before the next
 * one on the same connection is fed.
 */
#include "ETWMonitorCommon/transport/HttpMessage.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using http::BufferedMessage;
using http::Response;

// Feeds `wire` in pieces of at most `piece` bytes until the message is complete or the bytes
// are used up, as a connection reading into a fixed buffer does. Returns the bytes consumed.
std::size_t feedInPieces(http::Message& message, const std::string& wire, std::size_t piece) {
    std::size_t offset = 0;
    for (int calls = 0; offset < wire.size() && !message.complete(); ++calls) {
        // A feed that kept returning 0 would loop without end. The failure is added without
        // leaving the function, because FAIL() needs one that returns nothing.
        if (calls > 100000) {
            ADD_FAILURE() << "the parser makes no progress";
            break;
        }
        // feed() may take less than it is offered, as it stops after the header block, so the
        // offset moves by what it returned and not by the size of the piece.
        offset += message.feed(wire.data() + offset, std::min(piece, wire.size() - offset));
    }
    // Smaller than the input if the message was complete before the bytes ran out, as when two
    // responses stand one after the other.
    return offset;
}

// Plain copy of what a parse gives, so that a single comparison covers it and a mismatch in any
// field fails.
struct ParsedResponse {
    bool complete;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked;
    bool operator==(const ParsedResponse&) const = default;
};

ParsedResponse describeParsedResponse(const BufferedMessage<Response>& response) {
    return {response.complete(),
            response.statusCode(),
            response.body(),
            {response.headers().begin(), response.headers().end()},
            response.flags().test(http::MessageFlag::Chunked)};
}

struct ResponseCase {
    const char* name;
    std::string wire;
    bool endOfStream;  // the body runs to the end of the connection
    ParsedResponse expected;
};

// Headers are expected in name order, and equal names in order of arrival, so Set-Cookie b=2 comes
// before a=1. In the chunked row the chunks of 5 and 6 bytes join to "hello world" without their
// size lines. Rows 0 and 3 are used by index further down, so new rows belong at the end.
const std::vector<ResponseCase>& responseCases() {
    static const std::vector<ResponseCase> cases = {
        {"content length",
         "HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\n"
         "Content-Length: 5\r\n\r\nhello",
         false,
         {true,
          200,
          "hello",
          {{"Content-Length", "5"},
           {"Content-Type", "text/plain"},
           {"Set-Cookie", "b=2"},
           {"Set-Cookie", "a=1"}},
          false}},
        {"chunked",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n"
         "0\r\n\r\n",
         false,
         {true, 201, "hello world", {{"Transfer-Encoding", "chunked"}}, true}},
        {"body to end of stream",
         "HTTP/1.0 200 OK\r\nX-Long: a value with  spaces\r\n\r\nall of it",
         true,
         {true, 200, "all of it", {{"X-Long", "a value with  spaces"}}, false}},
        {"empty header value keeps the next name apart",
         "HTTP/1.1 204 No Content\r\nX-Empty:\r\nX-After: v\r\n\r\n",
         false,
         {true, 204, "", {{"X-After", "v"}, {"X-Empty", ""}}, false}},
    };
    return cases;
}

TEST(HttpMessage, ResponsesParseAlikeByteWiseAndInBulk) {
    for (const auto& c : responseCases()) {
        // Single bytes split each token, 7 cuts at places unrelated to the line ends, and the full
        // size offers everything at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.wire.size()}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            BufferedMessage<Response> response;
            EXPECT_EQ(feedInPieces(response, c.wire, piece), c.wire.size());
            // Neither a length nor chunks tell where this body ends. The message therefore stays
            // open after its last byte, and feeding zero bytes tells the parser that the stream is
            // over.
            if (c.endOfStream) {
                EXPECT_FALSE(response.complete());
                response.feed(nullptr, 0);
            }
            EXPECT_EQ(describeParsedResponse(response), c.expected);
        }
    }
}

TEST(HttpMessage, OneFeedStopsAfterTheHeaderBlockAndAgainAtTheEnd) {
    const std::string wire = responseCases()[0].wire;
    BufferedMessage<Response> response;
    const std::size_t first = response.feed(wire);
    EXPECT_EQ(first, wire.size() - 5);  // everything up to the body
    EXPECT_TRUE(response.headersComplete());
    EXPECT_FALSE(response.complete());
    EXPECT_EQ(response.body(), "");
    // The bytes that were not consumed have to be offered again, starting at `first`.
    EXPECT_EQ(response.feed(wire.substr(first)), 5u);
    EXPECT_TRUE(response.complete());
    EXPECT_EQ(response.body(), "hello");
}

TEST(HttpMessage, HeaderLookupIgnoresCaseAndTakesTheFirstInNameOrder) {
    BufferedMessage<Response> response;
    feedInPieces(response, responseCases()[0].wire, 1000);
    EXPECT_EQ(response.header("content-length"), "5");
    // Two Set-Cookie headers are stored; the lookup gives the one that arrived first.
    EXPECT_EQ(response.header("SET-COOKIE"), "b=2");
    EXPECT_EQ(response.headers().count("Set-Cookie"), 2u);
    EXPECT_TRUE(response.hasHeader("content-type"));
    EXPECT_FALSE(response.hasHeader("Content-Typ"));
    EXPECT_EQ(response.header("Missing"), "");

    BufferedMessage<Response> empty;
    feedInPieces(empty, responseCases()[3].wire, 1000);
    // A header with an empty value counts as not present for hasHeader(). Only the header map
    // shows that it was sent.
    EXPECT_FALSE(empty.hasHeader("X-Empty"));
    EXPECT_EQ(empty.headers().count("X-Empty"), 1u);
}

TEST(HttpMessage, VersionKeepAliveAndStatusOfTheParsedMessage) {
    BufferedMessage<Response> eleven;
    feedInPieces(eleven, responseCases()[0].wire, 1000);
    EXPECT_EQ(eleven.majorVersion(), 1);
    EXPECT_EQ(eleven.minorVersion(), 1);
    // Neither message has a Connection header, so the version decides: 1.1 keeps the connection
    // open by default, 1.0 does not.
    EXPECT_TRUE(eleven.shouldKeepAlive());

    BufferedMessage<Response> ten;
    feedInPieces(ten, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1000);
    EXPECT_EQ(ten.statusCode(), 404);
    EXPECT_EQ(ten.minorVersion(), 0);
    EXPECT_FALSE(ten.shouldKeepAlive());
}

TEST(HttpMessage, RewindReadiesTheNextResponseOnTheSameConnection) {
    const std::string first =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: a\r\n"
        "Content-Length: 3\r\n\r\nabc";
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Type: b\r\nContent-Length: 2\r\n\r\nxy";
    const std::string wire = first + second;
    BufferedMessage<Response> response;
    const std::size_t used = feedInPieces(response, wire, 1);
    // Feeding stops at the end of the first response although the second follows at once, so
    // `used` is where the next one begins.
    ASSERT_EQ(used, first.size());
    response.rewind();
    EXPECT_FALSE(response.complete());
    EXPECT_FALSE(response.headersComplete());
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(feedInPieces(response, wire.substr(used), 1000), second.size());
    EXPECT_EQ(response.statusCode(), 200);
    EXPECT_EQ(response.header("Content-Type"), "b");
    // Both responses carry two headers, so a count of 4 would mean that those of the first had
    // survived the rewind.
    EXPECT_EQ(response.headers().size(), 2u);
    EXPECT_EQ(response.body(), "xy");

    response.clear();
    EXPECT_TRUE(response.headers().empty());
    EXPECT_EQ(response.body(), "");
}

TEST(HttpMessage, BytesThatAreNotHttpThrowTheParsersError) {
    BufferedMessage<Response> response;
    try {
        // Parse errors come as exceptions and not through the return value, which is the number of
        // bytes consumed.
        response.feed("SSH-2.0-OpenSSH\r\n");
        FAIL() << "no error";
    } catch (const http::Error& error) {
        EXPECT_EQ(error.number(), HPE_INVALID_CONSTANT);
        EXPECT_STREQ(error.what(), "invalid constant string");
    }
    // An Error can be built from the number alone and takes its text from the parser's own list.
    EXPECT_STREQ(http::Error(HPE_PAUSED).what(), "parser is paused");
}

TEST(HttpMessage, ConfigurationInstallsFurtherCallbacks) {
    // The parser takes plain function pointers, so the callback cannot capture anything and has to
    // count in a static variable.
    static int statusCalls = 0;
    // The initialiser above runs once per process, so a repeated run of the test would otherwise
    // start with the old count.
    statusCalls = 0;
    BufferedMessage<Response> response([](http_parser_settings& settings) {
        settings.on_status = [](http_parser*, const char*, std::size_t) {
            ++statusCalls;
            // Zero lets the parser go on; another value would stop it with an error.
            return 0;
        };
    });
    feedInPieces(response, responseCases()[0].wire, 1000);
    // Not compared with 1, because the parser may hand over the status text in more than one call.
    EXPECT_GT(statusCalls, 0);
    EXPECT_EQ(response.body(), "hello");  // the body callback is still the buffered one
}

TEST(HttpMessage, RequestsCarryMethodTargetAndUpgrade) {
    const std::string wire =
        "M-SEARCH /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\nAccept: */*\r\nAccept: text/x\r\n\r\n";
    http::Request request;
    // Pieces of three bytes split the method, the target and the header names. Without a length
    // the request is complete at the empty line.
    EXPECT_EQ(feedInPieces(request, wire, 3), wire.size());
    EXPECT_TRUE(request.complete());
    EXPECT_EQ(request.method(), http::MethodCode::MSearch);
    EXPECT_STREQ(request.methodName(), "M-SEARCH");
    EXPECT_EQ(request.target(), "/a%20b?x=1");
    EXPECT_FALSE(request.upgrade());

    http::RequestHead head;
    head.fromMessage(request);
    // The head keeps one value per name, so of the two Accept headers only the first is written.
    // The order is now that of the names and not that of the wire.
    EXPECT_EQ(head.toString(), "M-SEARCH /a%20b?x=1 HTTP/1.1\r\nAccept: */*\r\nHost: h:1\r\n\r\n");

    // The target was put together from several pieces, so it has to be emptied before the next
    // request brings its own.
    request.rewind();
    EXPECT_EQ(request.target(), "");
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    feedInPieces(request, upgrade, 1000);
    EXPECT_TRUE(request.upgrade());
    EXPECT_TRUE(request.flags().test(http::MessageFlag::Upgrade));
}

TEST(HttpMessage, IncompleteRequestLeavesTheHeadAtItsDefaults) {
    http::Request request;
    // The empty line that ends the headers has not arrived, so the request is not complete and
    // fromMessage() takes nothing over, not even the method. The empty target leaves two blanks in
    // the request line below.
    request.feed("PUT /x HTTP/1.1\r\nHost: h\r\n");
    http::RequestHead head;
    head.fromMessage(request);
    EXPECT_EQ(head.toString(), "GET  HTTP/1.0\r\n\r\n");
}

TEST(HttpMessage, RequestHeadLaysHeadersOutInByteOrder) {
    http::RequestHead head;
    head.setMethod(http::MethodCode::Post);
    head.setTarget("/");
    head.setMinorVersion(1);
    head.headers["Host"] = "example:443";
    head.headers["Accept"] = "application/json";
    // Upper-case letters come before lower-case ones in byte order, so this header is written
    // after Host and not next to Accept.
    head.headers["accept-encoding"] = "deflate";
    EXPECT_EQ(head.requestLine(), "POST / HTTP/1.1\r\n");
    EXPECT_EQ(head.toString(),
              "POST / HTTP/1.1\r\nAccept: application/json\r\nHost: example:443\r\n"
              "accept-encoding: deflate\r\n\r\n");
    EXPECT_STREQ(http::methodName(static_cast<http::MethodCode>(200)), "<unknown>");
}

TEST(HttpMessage, CaseInsensitiveComparisons) {
    EXPECT_TRUE(http::equalIgnoreCase("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(http::equalIgnoreCase("Content", "Content-Length"));
    EXPECT_TRUE(http::lessIgnoreCase("abc", "ABD"));
    // A text that is the beginning of the other sorts first, while the pair above is decided by
    // its third letter.
    EXPECT_TRUE(http::lessIgnoreCase("ab", "ABC"));
    EXPECT_TRUE(http::greaterIgnoreCase("b", "A"));
    EXPECT_TRUE(http::lessEqualIgnoreCase("X", "x"));
    EXPECT_TRUE(http::greaterEqualIgnoreCase("x", "X"));
    EXPECT_EQ(http::compareIgnoreCase("", ""), 0);
}

TEST(HttpMessage, FlagWordOperations) {
    http::MessageFlags flags;
    flags.set(http::MessageFlag::Chunked).set(http::MessageFlag::Close);
    // The bits 1 and 4 make 5. Clearing Chunked leaves 4, and the 64 of SkipBody on top gives the
    // 68 below.
    EXPECT_EQ(flags.bits(), 5u);
    flags.clear(http::MessageFlag::Chunked);
    EXPECT_FALSE(flags.test(http::MessageFlag::Chunked));
    EXPECT_EQ((flags | http::MessageFlag::SkipBody).bits(), 68u);
}

}  // namespace
