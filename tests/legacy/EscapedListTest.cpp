#include "legacy/EscapedList.h"

#include <cstring>
#include <string>
#include <utility>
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

TEST(EscapedListCodec, TerminatedFormsAgreeWithTheCountedOnes) {
    EscapedListCodec codec('|', '\\');
    struct Case {
        const char* text;
        const char* escaped;
        const char* unescaped;
    };
    const Case cases[] = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"a|b", "a\\|b", "a|b"},
        {"|||", "\\|\\|\\|", "|||"},
        {"back\\slash", "back\\\\slash", "backslash"},
        {"\\|", "\\\\\\|", "|"},
        {"x\\\\|y", "x\\\\\\\\\\|y", "x\\|y"},
        {"trailing\\", "trailing\\\\", "trailing"},  // a lone escape at the end is dropped
    };
    for (const Case& c : cases) {
        const std::size_t length = std::strlen(c.text);
        std::string counted = "stale";
        std::string terminated = "stale";
        ASSERT_TRUE(codec.Escape(c.text, length, counted)) << c.text;
        ASSERT_TRUE(codec.Escape(c.text, terminated)) << c.text;
        EXPECT_EQ(counted, c.escaped) << c.text;
        EXPECT_EQ(terminated, c.escaped) << c.text;
        ASSERT_TRUE(codec.Unescape(c.text, length, counted)) << c.text;
        ASSERT_TRUE(codec.Unescape(c.text, terminated)) << c.text;
        EXPECT_EQ(counted, c.unescaped) << c.text;
        EXPECT_EQ(terminated, c.unescaped) << c.text;
        // Whatever the text, unescaping its escaped form gives it back.
        std::string escaped;
        ASSERT_TRUE(codec.Escape(c.text, escaped));
        ASSERT_TRUE(codec.Unescape(escaped.c_str(), terminated));
        EXPECT_EQ(terminated, c.text);
    }
    // The counted form stops at a NUL inside its length, as the terminated one does.
    std::string out;
    ASSERT_TRUE(codec.Escape("a|\0b|", 5, out));
    EXPECT_EQ(out, "a\\|");

    // A codec without special characters, and a null text, fail both forms and keep `out`.
    const EscapedListCodec none(static_cast<const char*>(nullptr), '\\');
    const std::pair<const EscapedListCodec*, const char*> refusals[] = {{&none, "a|b"},
                                                                        {&codec, nullptr}};
    for (const auto& [refusing, text] : refusals) {
        out = "kept";
        EXPECT_FALSE(refusing->Escape(text, out));
        EXPECT_FALSE(refusing->Escape(text, 3, out));
        EXPECT_FALSE(refusing->Unescape(text, out));
        EXPECT_FALSE(refusing->Unescape(text, 3, out));
        EXPECT_EQ(out, "kept");
    }
    EXPECT_EQ(codec.Join({"a", nullptr}), nullptr);  // a null item joins nothing
}

TEST(EscapedListCodec, SplitsAtSeparatorsNotEscapedByAnOddRun) {
    EscapedListCodec codec('|', '\\');
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"x\\\\|y", {"x\\", "y"}},  // an escaped backslash, then a separator
        {"x\\|y", {"x|y"}},         // an escaped separator
        {"x\\\\\\|y", {"x\\|y"}},   // both
        {"", {""}},
        {"|", {"", ""}},
        {"a||b", {"a", "", "b"}},
        {"a, b, c|d", {"a, b, c", "d"}},
        {"trailing\\", {"trailing"}},  // a lone escape at the end is dropped
    };
    for (const Case& c : cases) {
        std::vector<std::string> items = {"stale"};
        ASSERT_TRUE(codec.Split(c.text, items)) << c.text;
        EXPECT_EQ(items, c.items) << c.text;
    }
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
