#include "localisation/Language.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

Language fromInt(int value) {
    return static_cast<Language>(value);
}

boost::uuids::uuid idOf(unsigned char lastByte) {
    boost::uuids::uuid id{};
    id.data[15] = lastByte;
    return id;
}

}  // namespace

TEST(Language, FixedFactsOfEveryValue) {
    struct Case {
        int value;
        const char* name;
        std::uint32_t lcid;
        bool available;
    };
    const Case cases[] = {
        {0, "EN_US", 1033, true}, {1, "PL_PL", 1045, false}, {2, "EN_JM", 8201, false},
        {3, "JA_JP", 1041, true}, {4, "UK_UA", 1058, true},  {5, "ZH_CN", 2052, true},
        {6, "", 0, false},        {-1, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(languageName(fromInt(c.value)), c.name);
        EXPECT_EQ(languageLcid(fromInt(c.value)), c.lcid);
        EXPECT_EQ(isLanguageAvailable(fromInt(c.value)), c.available);
    }
    EXPECT_EQ(defaultLanguage(), Language::EN_US);
}

TEST(Language, ParsesTagsIgnoringCaseAndDash) {
    const std::pair<std::string, std::optional<Language>> cases[] = {
        {"en-us", Language::EN_US},
        {"En_Us", Language::EN_US},
        {"EN-US", Language::EN_US},
        {"zh-cn", Language::ZH_CN},
        {"pl-pl", Language::PL_PL},  // no texts, still a language
        {"uk_ua", Language::UK_UA},
        {"en", std::nullopt},
        {"en-us-x", std::nullopt},
        {"enus", std::nullopt},
        {"", std::nullopt},
        {" en-us", std::nullopt},
        {"en-us ", std::nullopt},
        {"de-de", std::nullopt},
        {std::string("en\0us", 5), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(languageFromText(text), expected);
    }
}

TEST(Language, NamesParseBackToTheirValue) {
    for (int value = 0; value <= 5; ++value) {
        EXPECT_EQ(languageFromText(languageName(fromInt(value))), fromInt(value));
    }
}

TEST(LanguageRegistry, UnsetIdentifierGetsTheDefaultAndSetReplaces) {
    LanguageRegistry registry;
    EXPECT_EQ(registry.languageOf(idOf(1)), Language::EN_US);

    registry.setLanguage(idOf(1), Language::JA_JP);
    EXPECT_EQ(registry.languageOf(idOf(1)), Language::JA_JP);
    EXPECT_EQ(registry.languageOf(idOf(2)), Language::EN_US);

    registry.setLanguage(idOf(1), Language::ZH_CN);
    EXPECT_EQ(registry.languageOf(idOf(1)), Language::ZH_CN);
}

TEST(RegisteredLanguage, KeepsTheLanguageOfItsConstruction) {
    LanguageRegistry registry;
    registry.setLanguage(idOf(7), Language::UK_UA);
    const RegisteredLanguage registered(idOf(7), registry);
    registry.setLanguage(idOf(7), Language::EN_US);
    EXPECT_EQ(registered.language(), Language::UK_UA);
    EXPECT_EQ(RegisteredLanguage(idOf(8), registry).language(), Language::EN_US);
}
