#include "localisation/TranslationResources.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/TestPaths.h"

namespace {

constexpr std::array<Language, 4> kResourceLanguages = {Language::EN_US, Language::JA_JP,
                                                        Language::UK_UA, Language::ZH_CN};

constexpr std::int64_t kNoResource = -1;

// An id the tables do not hold reads as a null view; a held empty text points somewhere.
bool isMissing(std::string_view text) {
    return text.data() == nullptr && text.empty();
}

TEST(TranslationResources, LooksUpTextsOfTheGivenLanguageOnly) {
    EXPECT_EQ(resourceText(translationResourceId(0x1, 0x1), Language::EN_US), "Starting task");
    EXPECT_EQ(resourceText(translationResourceId(0x1, 0x400), Language::EN_US),
              "Creating static group ''{0}'' in group ''{1}''.");
    EXPECT_EQ(resourceText(translationResourceId(0x7100000, 0x4A2), Language::EN_US),
              "Sum (Received [MB])");
    // Languages without built-in texts, and values outside the enumeration, hold nothing.
    for (Language language :
         {Language::PL_PL, Language::EN_JM, static_cast<Language>(6), static_cast<Language>(-1)}) {
        EXPECT_TRUE(isMissing(resourceText(translationResourceId(0x1, 0x1), language)));
    }
}

TEST(TranslationResources, GapsAndTheEmptyIdAreToldApart) {
    for (Language language : kResourceLanguages) {
        SCOPED_TRACE(languageName(language));
        EXPECT_TRUE(isMissing(resourceText(translationResourceId(0x1, 0x0), language)));
        EXPECT_TRUE(isMissing(resourceText(translationResourceId(0xF, 0x42), language)));
        EXPECT_TRUE(isMissing(resourceText(std::numeric_limits<std::int64_t>::min(), language)));
        EXPECT_TRUE(isMissing(resourceText(std::numeric_limits<std::int64_t>::max(), language)));
    }
    for (Language language : kResourceLanguages) {
        const std::string_view empty = resourceText(kNoResource, language);
        EXPECT_TRUE(empty.empty()) << languageName(language);
        EXPECT_NE(empty.data(), nullptr) << languageName(language);
    }
    EXPECT_EQ(translationResourceId(0xFFFFFFFF, 0xFFFFFFFF), kNoResource);
}

TEST(TranslationResources, EnglishOnlyIdsAndTheProductNameGroup) {
    for (std::uint32_t number : {0x5B0u, 0x1512u}) {
        EXPECT_FALSE(resourceText(translationResourceId(0x1, number), Language::EN_US).empty());
        for (Language language : {Language::JA_JP, Language::UK_UA, Language::ZH_CN}) {
            EXPECT_TRUE(isMissing(resourceText(translationResourceId(0x1, number), language)));
        }
    }
    for (std::uint32_t number = 1; number <= 4; ++number) {
        for (Language language : kResourceLanguages) {
            EXPECT_EQ(resourceText(translationResourceId(0x1010000, number), language),
                      "Norv Bastion");
        }
    }
}

TEST(TranslationResources, TranslationsAreTheirLanguagesOwn) {
    const std::string_view english = resourceText(translationResourceId(0x1, 0x1), Language::EN_US);
    for (Language language : {Language::JA_JP, Language::UK_UA, Language::ZH_CN}) {
        SCOPED_TRACE(languageName(language));
        const std::string_view text = resourceText(translationResourceId(0x1, 0x1), language);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, english);
    }
}

// Reads each language's source file as its format says and asks the built table for every
// row: the generator's escaping of every byte, its sorting and offsets all show here.
class TranslationResourceFiles : public ::testing::TestWithParam<std::pair<const char*, Language>> {
};

TEST_P(TranslationResourceFiles, EveryRowIsFoundAsWritten) {
    const auto [file, language] = GetParam();
    std::ifstream in(test_support::sourcePath(std::string("localisation/resources/") + file),
                     std::ios::binary);
    ASSERT_TRUE(in) << file << " cannot be read";
    std::size_t rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t tab = line.find('\t');
        ASSERT_EQ(tab, 17u) << line;
        const auto group = static_cast<std::uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
        const auto number = static_cast<std::uint32_t>(std::stoul(line.substr(9, 8), nullptr, 16));
        const std::string_view found = resourceText(translationResourceId(group, number), language);
        ASSERT_NE(found.data(), nullptr) << line;
        EXPECT_EQ(found, std::string_view(line).substr(tab + 1)) << line;
        ++rows;
    }
    EXPECT_EQ(rows, language == Language::EN_US ? 2889u : 2887u);
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslationResourceFiles,
                         ::testing::Values(std::pair{"en_US.txt", Language::EN_US},
                                           std::pair{"ja_JP.txt", Language::JA_JP},
                                           std::pair{"uk_UA.txt", Language::UK_UA},
                                           std::pair{"zh_CN.txt", Language::ZH_CN}));

}  // namespace
