#include "ETWMonitorCommon/transport/HttpReply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/transport/HttpError.h"
#include "localisation/Messages.h"
#include "support/PythonOracle.h"

namespace {

std::string replyWire(const HttpReply& reply) {
    std::string wire;
    for (const auto piece : reply.toBuffers()) {
        wire += piece;
    }
    return wire;
}

std::string stockPage(const std::string& title, const std::string& heading) {
    return "<html><head><title>" + title + "</title></head><body><h1>" + heading +
           "</h1></body></html>";
}

TEST(HttpReply, DefaultReplyIsAnEmptyInternalError) {
    const HttpReply reply;
    EXPECT_EQ(reply.status(), 500);
    const auto buffers = reply.toBuffers();
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[0], "HTTP/1.0 500 Internal Server Error\r\n");
    EXPECT_EQ(buffers[1], "\r\n");
    EXPECT_EQ(buffers[2], "");
    EXPECT_EQ(reply.headersAsText(), "");
}

// The status line and the stock page come from two tables that cover different statuses,
// and each falls back to 500 on its own.
TEST(HttpReply, StockRepliesTakeLineAndPageFromSeparateTables) {
    struct Case {
        int status;
        std::string line;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "HTTP/1.0 200 OK", ""},
        {204, "HTTP/1.0 204 No Content", ""},
        {400, "HTTP/1.0 400 Bad Request", stockPage("Bad Request", "400 Bad Request")},
        {405, "HTTP/1.0 500 Internal Server Error", stockPage("Not allowed", "405 Not allowed")},
        {408, "HTTP/1.1 408 Request Timeout",
         stockPage("Internal Server Error", "500 Internal Server Error")},
        {409, "HTTP/1.1 409 Conflict", stockPage("Conflict", "409 Conflict")},
        {410, "HTTP/1.1 410 Gone", stockPage("Internal Server Error", "500 Internal Server Error")},
        {429, "HTTP/1.0 429 Too Many Requests",
         stockPage("Too many requests", "429 too many requests")},
        {504, "HTTP/1.0 504 Gateway Timeout",
         stockPage("Internal Server Error", "500 Internal Server Error")},
        {418, "HTTP/1.0 500 Internal Server Error",
         stockPage("Internal Server Error", "500 Internal Server Error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto reply = HttpReply::stockReply(c.status);
        EXPECT_EQ(reply.status(), c.status);
        EXPECT_EQ(replyWire(reply), c.line +
                                        "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                        "\r\nContent-Type: text/html\r\n\r\n" + c.body);
    }
}

TEST(HttpReply, BuiltRepliesCarryTheirHeadersInOrder) {
    using Headers = HttpReply::Headers;
    EXPECT_EQ(HttpReply::jsonReply("{}").headers(),
              (Headers{{"Content-Length", "2"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(HttpReply::jsonReply("{}").status(), 200);
    EXPECT_EQ(HttpReply::htmlReply(403, "<p/>").headers(),
              (Headers{{"Content-Length", "4"}, {"Content-Type", "text/html"}}));
    EXPECT_EQ(HttpReply::compressedJsonReply("xyz", 0).headers(),
              (Headers{{"Content-Length", "3"},
                       {"Content-Type", "application/json"},
                       {"Content-Encoding", "deflate"},
                       {"HV-Uncompressed-Length", "0"}}));
    EXPECT_EQ(HttpReply::attachmentReply("a.zip", "PK", false).headers(),
              (Headers{{"Content-Length", "2"},
                       {"Content-Type", "application/zip"},
                       {"Content-Disposition", "attachment; filename=\"a.zip\""}}));
    EXPECT_EQ(HttpReply::attachmentReply("r.xml", "<r/>", true).headers()[1].second, "text/xml");
}

// Python's e-mail header parser reads the name back as it was given.
TEST(HttpReply, AttachmentNamesAreQuotedStrings) {
    const std::vector<std::string> names = {"plain.zip", "with \"quotes\".zip", "back\\slash.xml",
                                            "semi;colon=x.zip", "tab\tname.zip"};
    std::string input;
    for (const auto& name : names) {
        const auto reply = HttpReply::attachmentReply(name, "", false);
        input += "Content-Disposition: " + reply.headers()[2].second + "\n";
    }
    const auto lines = test_support::runPython(
        "import sys, email.message\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    m = email.message.Message()\n"
        "    m['Content-Disposition'] = line.split(': ', 1)[1]\n"
        "    print(m.get_filename().encode().hex())\n",
        input);
    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lines[i], test_support::hexOf(names[i])) << names[i];
    }
}

TEST(HttpReply, AttachmentNamesThatWouldSplitTheHeaderAreRefused) {
    const std::vector<std::string> names = {"a\r\nSet-Cookie: x=1", "a\nb", "a\rb",
                                            std::string("a\0b", 3), "a\x7f"};
    for (const auto& name : names) {
        EXPECT_THROW(HttpReply::attachmentReply(name, "", true), std::invalid_argument);
    }
}

TEST(HttpReply, ContentLengthFollowsEveryContentSetter) {
    HttpReply reply(200, "abc");
    reply.setContent(std::vector<std::string>{"ab", "", "cdefg"});
    EXPECT_EQ(reply.headerValues("content-length"), std::vector<std::string>{"7"});
    EXPECT_EQ(reply.contentAsString(), "abcdefg");
    reply.setContent(std::string("xyzw"));  // the first piece only
    EXPECT_EQ(reply.contentAsString(), "xyzwcdefg");
    EXPECT_EQ(reply.headerValues("Content-Length"), std::vector<std::string>{"9"});
    EXPECT_EQ(replyWire(reply), "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nxyzwcdefg");

    HttpReply received;
    received.headers().emplace_back("content-length", "0");
    received.headers().emplace_back("Set-Cookie", "a=1; Path=/");
    received.setContent(std::string("12345"));
    EXPECT_EQ(received.headers(),
              (HttpReply::Headers{{"content-length", "5"}, {"Set-Cookie", "a=1; Path=/"}}));
    EXPECT_EQ(received.cookies(), std::vector<std::string>{"a=1"});
}

TEST(HttpReply, HeaderAccessIgnoresCaseOfNamesOnly) {
    HttpReply reply;
    reply.headers() = {{"Set-Cookie", "s=1; HttpOnly"},
                       {"X-A", "1"},
                       {"set-cookie", "t=2"},
                       {"X-B", "Set-Cookie"}};
    EXPECT_EQ(reply.cookies(), (std::vector<std::string>{"s=1", "t=2"}));
    EXPECT_EQ(reply.headerValues("x-a"), std::vector<std::string>{"1"});
    std::string value = "new";
    EXPECT_TRUE(reply.replaceHeader("SET-COOKIE", value));
    EXPECT_EQ(value, "s=1; HttpOnly");
    EXPECT_EQ(reply.headers()[0].second, "new");
    const auto before = reply.headers();
    std::string other = "v";
    EXPECT_FALSE(reply.replaceHeader("X-Missing", other));
    EXPECT_EQ(reply.headers(), before);
    EXPECT_EQ(other, "v");
    EXPECT_EQ(reply.headersAsText(), "Set-Cookie: new\nX-A: 1\nset-cookie: t=2\nX-B: Set-Cookie");
}

TEST(HttpReply, ContentAsStreamAndJsonReadTheFirstPiece) {
    HttpReply reply(200, "");
    reply.setContent(std::vector<std::string>{"{\"a\": [1]}", " trailing"});
    std::string first;
    std::getline(*reply.contentStream(), first);
    EXPECT_EQ(first, "{\"a\": [1]}");
    const auto json = reply.contentAsJson();
    ASSERT_TRUE(json && json->isObject());
    EXPECT_TRUE(getJsonMember(json, "a")->isArray());

    reply.setContent(std::string("42"));
    EXPECT_ANY_THROW(reply.contentAsJson());
}

TEST(HttpError, TextCarriesTheStatus) {
    const HttpError error(404);
    EXPECT_STREQ(error.what(), "HTTP error 404");
    EXPECT_EQ(error.status(), 404);
}

// Messages of the catalogue that take no values, so their texts stand alone.
std::vector<int> plainMessageIds() {
    std::vector<int> ids;
    for (int id = 0; id < 400 && ids.size() < 2; ++id) {
        const auto text = localizedMessage(id, Language::EN_US);
        if (!text.empty() && text.find('{') == std::string_view::npos) {
            ids.push_back(id);
        }
    }
    return ids;
}

TEST(HttpError, LocalizedErrorCarriesTranslatedJson) {
    const auto ids = plainMessageIds();
    ASSERT_EQ(ids.size(), 2u);
    for (const auto language : {Language::EN_US, Language::JA_JP}) {
        const HttpErrorLocalized error({language, true, ""}, 403, ids[0], ids[1]);
        EXPECT_STREQ(error.what(), "HTTP error 403");
        const auto json = parseJsonText(error.json(), true);
        ASSERT_TRUE(json && json->isObject());
        EXPECT_EQ(getJsonMember(json, "message")->asString(), localizedMessage(ids[0], language));
        EXPECT_EQ(getJsonMember(json, "description")->asString(),
                  localizedMessage(ids[1], language));
    }
    const HttpErrorLocalized plain({}, 400, ids[0], ids[1]);
    EXPECT_EQ(getJsonMember(parseJsonText(plain.json(), true), "message")->asString(),
              localizedMessage(ids[0], Language::EN_US));
    const HttpError& base = plain;
    EXPECT_EQ(base.status(), 400);
}

}  // namespace
