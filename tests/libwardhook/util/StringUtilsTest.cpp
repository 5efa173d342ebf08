#include "libwardhook/util/StringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace macOS_hips {
namespace {

using Strings = std::vector<std::string>;

TEST(StringUtils, ParentDir) {
    EXPECT_EQ(parent_dir("/usr/lib/libz.dylib"), "/usr/lib");
    EXPECT_EQ(parent_dir("/bin"), "/");
    EXPECT_EQ(parent_dir("libz.dylib"), "/");
    EXPECT_EQ(parent_dir("/usr/lib/"), "/usr/lib");
}

TEST(StringUtils, IsPrefix) {
    EXPECT_TRUE(is_prefix("", "abc"));
    EXPECT_TRUE(is_prefix("ab", "abc"));
    EXPECT_TRUE(is_prefix("abc", "abc"));
    EXPECT_FALSE(is_prefix("abcd", "abc"));
    EXPECT_FALSE(is_prefix("b", "abc"));
}

TEST(StringUtils, SplitAtTheFirstSeparator) {
    EXPECT_EQ(split_string("a=b=c", '='), (std::pair<std::string, std::string>{"a", "b=c"}));
    EXPECT_EQ(split_string("=", '='), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_FALSE(split_string("abc", '='));
}

// Python's str.splitlines() on text whose only line end is the separator has the same
// rules: empty pieces between separators, none after a trailing one, none for "".
TEST(StringUtils, SplitIntoPiecesLikeReadingLines) {
    const std::pair<std::string, Strings> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a:b", {"a", "b"}},
        {"a::b", {"a", "", "b"}},
        {"a:b:", {"a", "b"}},
        {":a", {"", "a"}},
        {"::", {"", ""}},
    };
    for (const auto& [text, expected] : cases) {
        Strings pieces{"kept"};
        split_string(text, pieces, ':');
        Strings withKept{"kept"};
        withKept.insert(withKept.end(), expected.begin(), expected.end());
        EXPECT_EQ(pieces, withKept) << text;
    }
}

TEST(StringUtils, Join) {
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({"a"}, ", "), "a");
    EXPECT_EQ(join({}, ", "), "");
}

TEST(StringUtils, ChompCutsAtTheFirstNul) {
    std::string text("abc\0def\0", 8);
    chomp(text);
    EXPECT_EQ(text, "abc");
    std::string unterminated = "abc";
    chomp(unterminated);
    EXPECT_EQ(unterminated, "");
}

TEST(StringUtils, ExtractStrings) {
    const std::string block("\0/bin/ls\0\0\0-l\0/tmp\0tail", 24);
    EXPECT_EQ(extract_strings(block.data(), block.size(), 10),
              (Strings{"/bin/ls", "-l", "/tmp", "tail"}));
    EXPECT_EQ(extract_strings(block.data(), block.size(), 2), (Strings{"/bin/ls", "-l"}));
    EXPECT_EQ(extract_strings(block.data(), 0, 10), Strings{});
    EXPECT_EQ(extract_strings(nullptr, 5, 10), Strings{});
}

TEST(StringUtils, SanitizeForDriverRegex) {
    EXPECT_EQ(sanitize_for_driver_regex(R"(/a$b*c\d.e)"), R"(/a\$b\*c\\d.e)");
    EXPECT_EQ(sanitize_for_driver_regex(""), "");
}

}  // namespace
}  // namespace macOS_hips
