#include "localisation/Messages.h"

#include <array>
#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

constexpr std::array<Language, 4> kTranslated = {Language::JA_JP, Language::UK_UA, Language::ZH_CN,
                                                 Language::EN_US};

const char* textOf(const MessageEntry& entry, Language language) {
    switch (language) {
        case Language::JA_JP:
            return entry.japanese;
        case Language::UK_UA:
            return entry.ukrainian;
        case Language::ZH_CN:
            return entry.chinese;
        default:
            return entry.english;
    }
}

// The replacement fields of a template, "{}" for automatic ones; a brace that opens
// no well-formed field is reported as "{?".
std::set<std::string> fieldsOf(const std::string& text) {
    std::set<std::string> fields;
    for (std::size_t open = text.find('{'); open != std::string::npos;
         open = text.find('{', open + 1)) {
        std::size_t end = open + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        fields.insert(end < text.size() && text[end] == '}' ? text.substr(open, end - open + 1)
                                                            : std::string("{?"));
    }
    return fields;
}

}  // namespace

TEST(MessageTable, NumbersAreSortedUniqueAndComplete) {
    const auto table = messageTable();
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kMessageCount));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].number, static_cast<std::int32_t>(i));
    }
}

TEST(MessageTable, EveryTranslationHasExactlyTheEnglishFields) {
    std::size_t withoutFields = 0;
    for (const auto& entry : messageTable()) {
        SCOPED_TRACE(entry.number);
        ASSERT_NE(entry.english, nullptr);
        const auto english = fieldsOf(entry.english);
        withoutFields += english.empty() ? 1 : 0;
        // Numbered and automatic fields never mix.
        EXPECT_FALSE(english.count("{}") != 0 && english.size() > 1);
        for (const Language language : kTranslated) {
            const char* text = textOf(entry, language);
            ASSERT_NE(text, nullptr) << languageName(language);
            EXPECT_EQ(fieldsOf(text), english) << languageName(language) << ": " << text;
        }
    }
    EXPECT_EQ(withoutFields, 227U);
    EXPECT_EQ(fieldsOf(messageTable()[74].english),
              (std::set<std::string>{"{0}", "{1}", "{2}", "{3}", "{4}"}));
    for (const int automatic : {134, 136, 191, 216}) {
        EXPECT_EQ(fieldsOf(messageTable()[automatic].english), std::set<std::string>{"{}"});
    }
}

// fmt is the reader of these templates: every text must be a valid format string that
// fills its fields from five arguments, and keeps no brace that is not a field.
TEST(MessageTable, EveryTextFormatsWithFmt) {
    for (const auto& entry : messageTable()) {
        for (const Language language : kTranslated) {
            const std::string text = textOf(entry, language);
            SCOPED_TRACE(fmt::format("{} {}", entry.number, languageName(language)));
            const std::string_view a0 = "A0", a1 = "A1", a2 = "A2", a3 = "A3", a4 = "A4";
            std::string formatted;
            EXPECT_NO_THROW(formatted =
                                fmt::vformat(text, fmt::make_format_args(a0, a1, a2, a3, a4)));
            EXPECT_EQ(formatted.find_first_of("{}"), std::string::npos) << formatted;
        }
    }
}

TEST(MessageTable, UntranslatedNumbersKeepTheEnglishText) {
    const auto table = messageTable();
    for (const int number : {150, 225, 292, 293, 300}) {
        for (const Language language : kTranslated) {
            EXPECT_STREQ(textOf(table[number], language), table[number].english) << number;
        }
    }
    EXPECT_STREQ(table[87].chinese, table[87].english);
}

TEST(LocalizedMessage, EnglishTextsAsWritten) {
    const std::pair<int, const char*> cases[] = {
        {27, "No"},
        {28, "Yes"},
        {164, "No XML code found"},
        {327, "Parse error: \"{0}\", position: {1}"},
        {225, "  {0}. {1}.\t\n"},
        {131,
         "Please specify the database instance name in the hostname field, separating it from "
         "the hostname with a backslash. For example, HOSTNAME\\DB_INSTANCE_NAME."},
        {143, "Nimbra\xC3\x82\xC2\xAE connectivity"},
        {346, "Unknown error"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(localizedMessage(number, Language::EN_US), text) << number;
    }
    const std::string_view rtf = localizedMessage(13, Language::EN_US);
    EXPECT_NE(rtf.find(":\\par 1. Open"), std::string_view::npos);
    EXPECT_NE(rtf.find("C:\\\\ProgramData\\\\MySQL\\\\MySQL Server 8.0\\\\ folder."),
              std::string_view::npos);
    EXPECT_NE(rtf.find("{0}\\par\\li400 If"), std::string_view::npos);
}

TEST(LocalizedMessage, LanguagesWithoutTextsGiveAnEmptyView) {
    for (const Language language :
         {Language::PL_PL, Language::EN_JM, static_cast<Language>(6), static_cast<Language>(-1)}) {
        const std::string_view text = localizedMessage(28, language);
        EXPECT_EQ(text.data(), nullptr);
        EXPECT_EQ(text.size(), 0U);
    }
}

TEST(LocalizedMessage, TranslatedLookupAndPointerForm) {
    EXPECT_EQ(localizedMessage(150, Language::JA_JP), "MD5");
    for (const Language language : kTranslated) {
        const std::string_view text = localizedMessage(28, language);
        EXPECT_EQ(text.size(), std::strlen(textOf(messageTable()[28], language)));
        EXPECT_EQ(text.data(), textOf(messageTable()[28], language));  // no copy
        EXPECT_EQ(localizedMessageFor(&language, 28), text);
    }
    EXPECT_NE(localizedMessage(28, Language::JA_JP), localizedMessage(28, Language::EN_US));
}

TEST(LocalizedMessage, NumbersOutsideTheTableGiveAnEmptyView) {
    EXPECT_TRUE(localizedMessage(-1, Language::EN_US).empty());
    EXPECT_TRUE(localizedMessage(kMessageCount, Language::EN_US).empty());
}

TEST(LocalizedMessage, MissingTranslationFallsBackToEnglish) {
    const MessageEntry table[] = {
        {0, "zero", nullptr, "nul", nullptr},
        {1, "one", "ichi", nullptr, "yi"},
    };
    EXPECT_EQ(messageFromTable(table, 0, Language::JA_JP), "zero");
    EXPECT_EQ(messageFromTable(table, 0, Language::UK_UA), "nul");
    EXPECT_EQ(messageFromTable(table, 0, Language::ZH_CN), "zero");
    EXPECT_EQ(messageFromTable(table, 1, Language::JA_JP), "ichi");
    EXPECT_EQ(messageFromTable(table, 1, Language::UK_UA), "one");
    EXPECT_TRUE(messageFromTable(table, 1, Language::PL_PL).empty());
    EXPECT_TRUE(messageFromTable(table, 2, Language::EN_US).empty());
}
