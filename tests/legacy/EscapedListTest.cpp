#include "legacy/EscapedList.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(EscapedListCodec, JoinsWithEscapesAndSplitsBack) {
    EscapedListCodec codec('|', '\\');
    const std::vector<const char*> items = {"a|b", "c", "back\\slash", ""};
    const char* joined = codec.Join(items);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "a\\|b|c|back\\\\slash|");
    std::vector<std::string> split;
    ASSERT_TRUE(codec.Split(joined, split));
    EXPECT_EQ(split, (std::vector<std::string>{"a|b", "c", "back\\slash", ""}));
    EXPECT_EQ(codec.Join({}), nullptr);

    std::string out;
    ASSERT_TRUE(codec.Unescape("x\\|y\\\\z\\", 9, out));
    EXPECT_EQ(out, "x|y\\z");
    EscapedListCodec none(static_cast<const char*>(nullptr), '\\');
    EXPECT_FALSE(none.Escape("a", 1, out));
}

TEST(MacroArgList, DefinitionsJoinIntoOneCachedText) {
    MacroArgList list;
    EXPECT_EQ(list.GetText(), nullptr);
    EXPECT_TRUE(list.AddText("t", nullptr));  // adds nothing
    EXPECT_TRUE(list.AddNumber("n", 7));
    EXPECT_TRUE(list.AddNumberPair("p", 3, -1));
    EXPECT_TRUE(list.AddText("s", "a|b"));
    EXPECT_TRUE(list.AddTyped(1, "k", "9"));
    const char* text = list.GetText();
    EXPECT_STREQ(text, "#{n}=7|#{p}=3,-1|${s}=a\\|b|#{k}=9");
    EXPECT_EQ(list.GetText(), text);  // not joined again
    EXPECT_TRUE(list.AddText("e", ""));
    EXPECT_STREQ(list.GetText(), "#{n}=7|#{p}=3,-1|${s}=a\\|b|#{k}=9|${e}=");
}

}  // namespace
