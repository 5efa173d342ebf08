#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ecs/v8/url.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "support/PythonOracle.h"

static_assert(BOOST_FILESYSTEM_VERSION == 3, "the url extension follows version 3's rules");

namespace {

using namespace ecs_management::adapters;
using ::testing::ElementsAre;

namespace bfs = boost::filesystem;

std::optional<ecs::v8::Url> urlOf(const std::string& text,
                                  std::optional<std::uint16_t> fallbackPort = std::nullopt) {
    RelatedValues related;
    return ecsUrlFromText(utils::utf8ToWide(text), fallbackPort, related);
}

struct UrlRow {
    const char* text;
    // The field set without `full` and `original`, in protobuf's short text form.
    const char* fields;
    // Cross-checked with python's urllib.
    bool outsideCheck = true;
    // `full` and `original`; null: the text itself.
    const char* written = nullptr;
};

const std::vector<UrlRow>& urlRows() {
    static const std::vector<UrlRow> rows{
        // A password is written nowhere.
        {"https://jo%20e:p%40ss@Example.COM:8443/dl/archive.tar.gz?q=a+b&x=%41#Sec%231",
         "domain: \"Example.COM\" extension: \"gz\" fragment: \"Sec#1\" "
         "path: \"/dl/archive.tar.gz\" port: 8443 query: \"q=a+b&x=A\" scheme: \"https\" "
         "username: \"jo e\"",
         true, "https://jo%20e@Example.COM:8443/dl/archive.tar.gz?q=a+b&x=%41#Sec%231"},
        {"http://:secret@h/", "domain: \"h\" path: \"/\" scheme: \"http\" username: \"\"", true,
         "http://@h/"},
        {"www.example.org", "domain: \"\" extension: \"org\" path: \"www.example.org\""},
        {"/Applications/Tool.app/Contents/MacOS/setup.pkg",
         "domain: \"\" extension: \"pkg\" path: "
         "\"/Applications/Tool.app/Contents/MacOS/setup.pkg\""},
        {"?", "domain: \"\" query: \"\""},
        {"#", "domain: \"\" fragment: \"\""},
        {"@", "domain: \"\" path: \"@\""},
        {"http://%65xample.com/%70ath/f%2Etxt",
         "domain: \"example.com\" extension: \"txt\" path: \"/path/f.txt\" scheme: \"http\""},
        {"ftp://user@host/", "domain: \"host\" path: \"/\" scheme: \"ftp\" username: \"user\""},
        {"http://@host", "domain: \"host\" scheme: \"http\" username: \"\""},
        {"http://u:@host", "domain: \"host\" scheme: \"http\" username: \"u\"", true,
         "http://u@host"},
        {"http://[2001:db8::1]:80/",
         "domain: \"[2001:db8::1]\" path: \"/\" port: 80 scheme: \"http\""},
        // Nothing is normalised: neither the scheme's case nor dot segments.
        {"HTTP://h/./a/../b/", "domain: \"h\" path: \"/./a/../b/\" scheme: \"HTTP\""},
        // A decoded byte that is no UTF-8 cannot be written: the part is left empty.
        {"http://h/a%FF.txt", "domain: \"h\" scheme: \"http\"", false},
    };
    return rows;
}

TEST(EcsUrlFromText, FieldsOfEachReference) {
    for (const UrlRow& row : urlRows()) {
        SCOPED_TRACE(row.text);
        std::optional<ecs::v8::Url> url = urlOf(row.text);
        ASSERT_TRUE(url);
        const char* written = row.written != nullptr ? row.written : row.text;
        EXPECT_EQ(url->full(), written);
        EXPECT_EQ(url->original(), written);
        url->clear_full();
        url->clear_original();
        EXPECT_EQ(url->ShortDebugString(), row.fields);
    }
}

// urllib splits and decodes each text on its own; every part we wrote must agree with it (the
// password, which we never write, aside).
TEST(EcsUrlFromText, PartsAgreeWithPythonUrllib) {
    std::string input;
    std::vector<const UrlRow*> checked;
    for (const UrlRow& row : urlRows()) {
        if (row.outsideCheck) {
            input += std::string(row.text) + "\n";
            checked.push_back(&row);
        }
    }
    const std::vector<std::string> lines = test_support::runPython(
        "import sys\n"
        "from urllib.parse import urlsplit, unquote\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    u = urlsplit(line)\n"
        "    info, at, hostport = u.netloc.rpartition('@')\n"
        "    user, _, password = info.partition(':')\n"
        "    if hostport.startswith('['):\n"
        "        host, _, rest = hostport.partition(']')\n"
        "        host += ']'\n"
        "        port = rest[1:]\n"
        "    else:\n"
        "        host, _, port = hostport.partition(':')\n"
        "    parts = [u.scheme, unquote(user), unquote(host), port,\n"
        "             unquote(u.path), unquote(u.query), unquote(u.fragment)]\n"
        "    print('|'.join(parts))\n",
        input);
    ASSERT_EQ(lines.size(), checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
        SCOPED_TRACE(checked[i]->text);
        const std::optional<ecs::v8::Url> url = urlOf(checked[i]->text);
        ASSERT_TRUE(url);
        std::string scheme = url->scheme();
        for (char& c : scheme) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::vector<std::string> ours{
            scheme,         url->username(),
            url->domain(),  url->has_port() ? std::to_string(url->port()) : "",
            url->path(),    url->query(),
            url->fragment()};
        std::string joined = ours.front();
        for (std::size_t k = 1; k < ours.size(); ++k) {
            joined += "|" + ours[k];
        }
        EXPECT_EQ(joined, lines[i]);
    }
}

TEST(EcsUrlFromText, TextThatIsNoReferenceGivesNothing) {
    RelatedValues related;
    const std::vector<std::wstring> texts{
        L"", L"http://a b/", L"a\\b", L"http://b\u00fccher.de/", L"http://h/%zz", L"http://h/%4",
        L"%", L"C:\\dir\\f.exe", L"http://u:p@h/ x",
        // No UTF-8 form: the converter gives the empty text, which would parse.
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        std::wstring(1, static_cast<wchar_t>(0x110000))};
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(utils::wideToUtf8(text));
        EXPECT_FALSE(ecsUrlFromText(text, 80, related));
    }
    EXPECT_TRUE(related.empty());
}

TEST(EcsUrlFromText, OnlyANonEmptyUserReachesRelated) {
    RelatedValues related;
    ASSERT_TRUE(ecsUrlFromText(L"http://@a/", std::nullopt, related));
    ASSERT_TRUE(ecsUrlFromText(L"http://:secret@b/", std::nullopt, related));
    EXPECT_TRUE(related.empty());
    ASSERT_TRUE(ecsUrlFromText(L"http://ann%40corp:pw@c/", std::nullopt, related));
    ASSERT_TRUE(ecsUrlFromText(L"http://bob@d/", std::nullopt, related));
    EXPECT_THAT(related.users(), ElementsAre("ann@corp", "bob"));
    EXPECT_TRUE(related.hosts().empty());
}

TEST(EcsUrlFromText, PortOwnOrFallback) {
    struct Row {
        const char* text;
        std::optional<std::uint16_t> fallback;
        std::optional<std::int64_t> port;
    };
    const Row rows[]{
        {"http://h:8443/", std::nullopt, 8443},
        {"http://h:8443/", 80, 8443},
        {"http://h:0/", 80, 0},
        {"http://h:65535/", 80, 65535},
        {"http://h:080/", std::nullopt, 80},
        // Past 65535 the digits name no port; reducing them would name another one.
        {"http://h:65536/", std::nullopt, std::nullopt},
        {"http://h:99999/", 8080, 8080},
        {"http://h:99999/", std::nullopt, std::nullopt},
        {"http://h:12345678901234567890/", 21, 21},
        {"http://h:12345678901234567890/", std::nullopt, std::nullopt},
        {"http://h:/x", 81, 81},
        {"http://h:/x", std::nullopt, std::nullopt},
        {"http://h/", 443, 443},
        {"http://h/", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " fallback " +
                     (row.fallback ? std::to_string(*row.fallback) : "none"));
        const std::optional<ecs::v8::Url> url = urlOf(row.text, row.fallback);
        ASSERT_TRUE(url);
        ASSERT_EQ(url->has_port(), row.port.has_value());
        if (row.port) {
            EXPECT_EQ(url->port(), *row.port);
        }
    }
}

TEST(EcsUrlFromText, ExtensionAsBoostFilesystemVersion3) {
    for (const char* path : {"/", ".hidden", "name.", "a.b.c", "..", ".", "/dir/", "/dir/x.tar.gz",
                             "noext", "/a.b/c", "/a/.b", "dir/..", "/x/y."}) {
        SCOPED_TRACE(path);
        const std::optional<ecs::v8::Url> url = urlOf(path);
        ASSERT_TRUE(url);
        const std::string reference = bfs::path(path).extension().string();
        ASSERT_EQ(url->has_extension(), !reference.empty());
        if (!reference.empty()) {
            EXPECT_EQ("." + url->extension(), reference);
        }
    }
}

}  // namespace
