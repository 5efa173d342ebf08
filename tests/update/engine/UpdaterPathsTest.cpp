// The text, path and address operations of the update engine, each as a table of cases.

#include "update/engine/UpdaterPaths.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(UpdaterPaths, SplitQuotedTokenizesWithQuotes) {
    struct Case {
        const char* text;
        const char* delimiters;
        char quote;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a,b,,c", ",", '"', {"a", "b", "c"}},
        // A quote that is not a delimiter stays in the token and protects delimiters.
        {"a,\"b,c\",d", ",", '"', {"a", "\"b,c\"", "d"}},
        // A quote that is also a delimiter opens the quote and ends the token.
        {"x \"y z\" w", " \"", '"', {"x", "y z", "w"}},
        {",,,", ",", '"', {}},
        {"", ",", '"', {}},
        {"one", ",", '"', {"one"}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        SplitQuotedState state;
        std::vector<std::string> tokens;
        for (char* token = SplitQuoted(text.data(), c.delimiters, c.quote, &state);
             token != nullptr; token = SplitQuoted(nullptr, c.delimiters, c.quote, &state)) {
            tokens.emplace_back(token);
        }
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}

TEST(UpdaterPaths, ParseHostPortSplitsHostAndPort) {
    struct Case {
        const char* text;
        std::uint32_t port;
        const char* host;
    };
    const Case cases[] = {
        {"example.test:8080", 8080, "example.test"},
        {"[::1]:8080", 8080, "::1"},
        {"[::1]8080", 0, nullptr},  // a bracket without ':' after it
        {"[::1", 0, nullptr},
        {"example.test", 0, nullptr},  // no port
        {"example.test:", 0, nullptr},
        {"example.test:http", 0, nullptr},
        {"example.test:70000", 0, nullptr},
        {"example.test:0", 0, nullptr},
    };
    for (const Case& c : cases) {
        char host[64] = "unchanged";
        EXPECT_EQ(ParseHostPort(c.text, host, sizeof(host)), c.port) << c.text;
        if (c.host != nullptr) {
            EXPECT_STREQ(host, c.host) << c.text;
        }
    }
    char small[4] = {};
    EXPECT_EQ(ParseHostPort("example.test:80", small, sizeof(small)), 0u);
}

TEST(UpdaterPaths, JoinPathKeepsOneSeparator) {
    struct Case {
        const char* buffer;
        const char* part;
        const char* joined;
    };
    const Case cases[] = {
        {"/a/", "/b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},
        {"/a", "/b", "/a/b"},  {"", "/b", "/b"},    {"/a", "", "/a"},
    };
    for (const Case& c : cases) {
        char buffer[32] = {};
        std::snprintf(buffer, sizeof(buffer), "%s", c.buffer);
        EXPECT_STREQ(JoinPath(buffer, sizeof(buffer), c.part), c.joined) << c.buffer << c.part;
    }
    char tight[6] = "/abc";
    EXPECT_STREQ(JoinPath(tight, sizeof(tight), "defg"), "/abc/");
    EXPECT_EQ(JoinPaths(std::string("/a/"), std::string("/b")), "/a/b");
    EXPECT_EQ(JoinPaths(std::string(""), std::string("b")), "b");
    EXPECT_EQ(JoinPaths(std::wstring(L"/a"), std::wstring(L"b")), L"/a/b");
}

TEST(UpdaterPaths, ResolveAgainstMakesListedPathsAbsolute) {
    struct Case {
        const char* path;
        const char* resolved;
    };
    const char* baseFolder = "http://update.test/mods/";
    const char* baseAddress = "http://update.test";
    const Case cases[] = {
        {"file.nup", "http://update.test/mods/file.nup"},
        {"/root/file.nup", "http://update.test/root/file.nup"},
        {"//cdn.test/file.nup", "http://cdn.test/file.nup"},
        {"https://other.test/x", "https://other.test/x"},
        {"C:/dir/x", "C:/dir/x"},
        {"\\\\server\\share\\x", "//server/share/x"},  // a network path stays one
        {"sub\\file.nup", "http://update.test/mods/sub/file.nup"},
    };
    for (const Case& c : cases) {
        char path[128] = {};
        std::snprintf(path, sizeof(path), "%s", c.path);
        ResolveAgainst(path, sizeof(path), baseFolder, baseAddress);
        EXPECT_STREQ(path, c.resolved) << c.path;
    }
    char path[128] = "//cdn.test/x";
    ResolveAgainst(path, sizeof(path), "/local/", "/no/scheme");
    EXPECT_STREQ(path, "//cdn.test/x");
}

TEST(UpdaterPaths, NormalizeServerPathSplitsTheRoot) {
    struct Case {
        const char* address;
        const char* normalized;
        const char* prefix;
    };
    const Case cases[] = {
        {"http://update.test/mods", "http://update.test/mods/", "http://update.test"},
        {"http://update.test", "http://update.test/", "http://update.test"},
        {"FILE://server/share/mods/", "FILE://server/share/mods/", "FILE://server/share"},
        {"file://server/share/mods", "file://server/share/mods/", "file://server/share"},
        {"//server/share/mods", "//server/share/mods/", "//server/share"},
        {"\\\\server\\share\\mods", "//server/share/mods/", "//server/share"},
    };
    for (const Case& c : cases) {
        char address[128] = {};
        std::snprintf(address, sizeof(address), "%s", c.address);
        char prefix[128] = {};
        EXPECT_TRUE(NormalizeServerPath(address, sizeof(address), prefix, sizeof(prefix)))
            << c.address;
        EXPECT_STREQ(address, c.normalized) << c.address;
        EXPECT_STREQ(prefix, c.prefix) << c.address;
    }
}

TEST(UpdaterPaths, LocalPathForAddressStaysInsideTheBase) {
    struct Case {
        const char* address;
        const char* subfolder;
        const char* path;  // null: refused
    };
    const Case cases[] = {
        {"http://update.test/mods/a.nup", "", "/data/cache/update.test/mods/a.nup"},
        {"http://update.test:8080/a", "v1", "/data/cache/update.test_8080/a/v1"},
        {"C:/dir/a", nullptr, "/data/cache/C/dir/a"},
        {"//server/share/a", nullptr, "/data/cache/server/share/a"},
        {"\\\\server\\share", nullptr, "/data/cache/server\\share"},
        {"relative/a", nullptr, nullptr},
        {"http:/", nullptr, nullptr},
        {"http://update.test/../../etc/passwd", nullptr, nullptr},
        {"http://update.test/%2e%2e/etc", nullptr, nullptr},
        {"http://update.test/%2E./etc", nullptr, nullptr},
        {"//server/..\\x", nullptr, nullptr},
        // A server that decodes "%2f" and "%5c" before it resolves dot segments splits there.
        {"http://update.test/..%2fetc", nullptr, nullptr},
        {"http://update.test/mods/..%2F..%2Fetc/passwd", nullptr, nullptr},
        {"http://update.test/..%5cetc", nullptr, nullptr},
        {"http://update.test/%2e%2e%5Cetc", nullptr, nullptr},
        {"//server/share%2f..", nullptr, nullptr},
        {"http://update.test/a..b/...", nullptr, "/data/cache/update.test/a..b/..."},
        {"http://update.test/a%2f..b%5C%2e", nullptr, "/data/cache/update.test/a%2f..b%5C%2e"},
    };
    for (const Case& c : cases) {
        char out[128] = "unchanged";
        const bool built =
            LocalPathForAddress("/data/cache", c.address, c.subfolder, out, sizeof(out));
        EXPECT_EQ(built, c.path != nullptr) << c.address;
        EXPECT_STREQ(out, c.path != nullptr ? c.path : "") << c.address;
    }
    char small[16] = {};
    EXPECT_FALSE(
        LocalPathForAddress("/data/cache", "http://update.test/a", "", small, sizeof(small)));
}

TEST(UpdaterPaths, PathsEqualIgnoresCaseAndSeparatorKind) {
    EXPECT_TRUE(PathsEqual("/Data/Mods/a.NUP", "\\data\\mods\\A.nup"));
    EXPECT_TRUE(PathsEqual("", ""));
    EXPECT_FALSE(PathsEqual("/data/mods", "/data/mods/"));
    EXPECT_FALSE(PathsEqual("/data/a", "/data/b"));
}

TEST(UpdaterPaths, ParseNumbersRefuseSignsSpacesAndOverflow) {
    struct Case {
        const char* text;
        bool int64;
        bool uint32;
    };
    const Case cases[] = {
        {"0", true, true},
        {"4294967295", true, true},
        // Above 32 bits: refused, not cut to the low bits.
        {"4294967296", true, false},
        {"+1", false, false},
        {" 1", false, false},
        {"1 ", false, false},
        {"-1", false, false},
        {"", false, false},
        {"9223372036854775806", true, false},
        {"9223372036854775807", false, false},  // what an overflowing conversion reports
        {"99999999999999999999", false, false},
    };
    for (const Case& c : cases) {
        std::int64_t wide = -5;
        std::uint32_t narrow = 5;
        EXPECT_EQ(ParseInt64(c.text, &wide), c.int64) << c.text;
        EXPECT_EQ(ParseUInt32(c.text, &narrow), c.uint32) << c.text;
        if (c.int64) {
            EXPECT_EQ(std::to_string(wide), c.text);
        }
        if (c.uint32) {
            EXPECT_EQ(std::to_string(narrow), c.text);
        } else {
            EXPECT_EQ(narrow, 5u) << c.text;
        }
    }
}

TEST(UpdaterPaths, SmallTextOperations) {
    EXPECT_EQ(AddressKind("http://x/"), kAddressAbsolute);
    EXPECT_EQ(AddressKind("//x/"), kAddressAbsolute | kAddressSchemeRelative);
    EXPECT_EQ(AddressKind(L"x/y"), 0u);
    EXPECT_TRUE(EndsWithNoCase("a.NUP", ".nup"));
    EXPECT_FALSE(EndsWith("a.NUP", ".nup"));
    EXPECT_TRUE(EndsWith(L"a.nup", L".nup"));
    EXPECT_FALSE(EndsWith("up", ".nup"));
    const char* text = "a/b/a/b";
    EXPECT_EQ(FindLast(text, "a/"), text + 4);
    EXPECT_EQ(FindLast(text, ""), text + 7);
    EXPECT_EQ(FindLast(text, "c"), nullptr);
    EXPECT_EQ(ParentPath("/a/b/"), "/a");
    EXPECT_EQ(WithoutExtension("/a.b/c"), "/a.b/c");
    EXPECT_EQ(WithoutExtension("/a/c.tar.gz"), "/a/c.tar");
    char buffer[8] = "/a/b/";
    CutToParent(buffer);
    EXPECT_STREQ(buffer, "/a");
    char full[3] = "ab";
    AppendSeparator(full, sizeof(full));
    EXPECT_STREQ(full, "ab");
    EXPECT_STREQ(OrNullText(nullptr), "NULL");
}

}  // namespace
