#include "localisation/LocalizedString.h"

#include <climits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

constexpr Language kAllLanguages[] = {Language::EN_US, Language::PL_PL, Language::EN_JM,
                                      Language::JA_JP, Language::UK_UA, Language::ZH_CN};

std::string english(int number) {
    return std::string(localizedMessage(number, Language::EN_US));
}

}  // namespace

TEST(LocalizedString, EmptyRendersNothingInEveryLanguage) {
    const LocalizedString empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.defaultText(), "");
    EXPECT_EQ(empty.textFor(nullptr), "");
    for (const Language language : kAllLanguages) {
        EXPECT_EQ(empty.textIn(language), "");
        EXPECT_EQ(empty.textFor(&language), "");
    }
}

TEST(LocalizedString, EveryRenderingFormPicksItsLanguage) {
    LocalizedString yes;
    addLocalizedMessage(yes, 28);
    EXPECT_FALSE(yes.empty());
    const Language english = Language::EN_US;
    const Language japanese = Language::JA_JP;
    EXPECT_EQ(yes.defaultText(), "Yes");
    EXPECT_EQ(yes.textFor(nullptr), "Yes");
    EXPECT_EQ(yes.textIn(Language::EN_US), "Yes");
    EXPECT_EQ(yes.textFor(&english), "Yes");
    EXPECT_EQ(yes.textIn(Language::JA_JP), localizedMessage(28, Language::JA_JP));
    EXPECT_EQ(yes.textFor(&japanese), localizedMessage(28, Language::JA_JP));
    // No English fall-back for a language without texts.
    EXPECT_EQ(yes.textIn(Language::PL_PL), "");
}

TEST(LocalizedString, FillsFieldsByNumberWithEveryValueType) {
    struct Case {
        LocalizedString message;
        std::string expected;
    };
    Case cases[5];
    addLocalizedMessage(cases[0].message, 52, "db1");
    cases[0].expected = "Connecting to db1...";
    addLocalizedMessage(cases[1].message, 74, std::string("MySQL"), 5UL, 8UL, 0ULL, 1UL);
    cases[1].expected = "MySQL 5 is not supported. The minimum supported version is 8.0.1.";
    // {1} comes before {0} in the sentence.
    addLocalizedMessage(cases[2].message, 158, "https://example.invalid/vc", "14.2");
    cases[2].expected =
        "Couldn't find MSVC C++ runtime 14.2 installed on the system. Please install it from the "
        "following link:\nhttps://example.invalid/vc\nand then try installing this product again.";
    // An automatic field, and a field used twice.
    addLocalizedMessage(cases[3].message, 134, std::string_view("rules"));
    cases[3].expected = "Rule definition doesn't support root element: \"rules\"";
    addLocalizedMessage(cases[4].message, 147, "general-log");
    cases[4].expected =
        "general-log is ON. This log can increase the disk space used by the database. Ensure "
        "that you have enough disk space for this log or set general-log to 0";
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.defaultText(), c.expected);
    }

    LocalizedString extremes;
    addLocalizedMessage(extremes, 140, static_cast<long>(LONG_MIN), ULLONG_MAX);
    EXPECT_EQ(extremes.defaultText(), "-9223372036854775808 should be set to 18446744073709551615");
}

TEST(LocalizedString, TextValuesAreOwnedByThePart) {
    char buffer[] = "first";
    std::string text = "second";
    LocalizedString message;
    addLocalizedMessage(message, 140, static_cast<const char*>(buffer), text);
    buffer[0] = 'X';
    text = "changed";
    EXPECT_EQ(message.defaultText(), "first should be set to second");
}

TEST(LocalizedString, FieldWithoutValueThrowsFormatError) {
    LocalizedString message;
    addLocalizedMessage(message, 52);
    EXPECT_THROW(message.defaultText(), fmt::format_error);
    EXPECT_THROW(message.textIn(Language::UK_UA), fmt::format_error);
    EXPECT_FALSE(message.empty());
    // A language without texts has no template, so nothing can be missing.
    EXPECT_EQ(message.textIn(Language::EN_JM), "");
}

TEST(LocalizedString, PartsFollowEachOtherWithNothingBetween) {
    LocalizedString message;
    addLocalizedMessage(message, 27);
    addLocalizedMessage(message, 52, "db1");
    EXPECT_EQ(message.defaultText(), "NoConnecting to db1...");
    EXPECT_EQ(message.textIn(Language::ZH_CN),
              fmt::format("{}正在连接到 db1...", localizedMessage(27, Language::ZH_CN)));
}

TEST(LocalizedString, NestedMessageRendersInTheSameLanguage) {
    LocalizedString status;
    addLocalizedMessage(status, 338);
    LocalizedString message;
    addLocalizedMessage(message, 327, status, -1L);
    const Language japanese = Language::JA_JP;
    const std::string expected = "解析エラー: \"開始タグと終了タグが一致しません\"、位置: -1";
    EXPECT_EQ(message.textIn(Language::JA_JP), expected);
    EXPECT_EQ(message.textFor(&japanese), expected);
    EXPECT_EQ(message.defaultText(), "Parse error: \"Start-end tags mismatch\", position: -1");
    EXPECT_EQ(message.textIn(Language::PL_PL), "");
}

TEST(LocalizedString, CopiesShareThePartsButNotTheSequence) {
    LocalizedString original;
    addLocalizedMessage(original, 27);
    LocalizedString copy = original;
    addLocalizedMessage(copy, 28);
    ASSERT_EQ(original.parts().size(), 1U);
    ASSERT_EQ(copy.parts().size(), 2U);
    EXPECT_EQ(copy.parts()[0].get(), original.parts()[0].get());
    EXPECT_EQ(original.defaultText(), english(27));
    EXPECT_EQ(copy.defaultText(), english(27) + english(28));
}
