#include "ETWMonitorCommon/Utility/XmlParsingError.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

LocalizedString oneMessage(int number, std::string value) {
    LocalizedString message;
    addLocalizedMessage(message, number, std::move(value));
    return message;
}

}  // namespace

TEST(ParsingError, FromANumberHasTheEnglishTextAndNoData) {
    try {
        throw utils::xml::ParsingError(164);
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "No XML code found");
        const auto* error = dynamic_cast<const utils::xml::ParsingError*>(&e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->getData(), 0U);
        EXPECT_EQ(error->localizedMessage().textIn(Language::UK_UA),
                  localizedMessage(164, Language::UK_UA));
    }
}

TEST(ParsingError, KeepsMessageAndDataThroughACatch) {
    try {
        throw utils::xml::ParsingError(oneMessage(229, "x"), 42);
    } catch (const utils::xml::ParsingError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument: x");
        EXPECT_EQ(e.getData(), 42U);
        EXPECT_EQ(e.localizedMessage().textIn(Language::JA_JP), "無効な引数です: x");
    }
    EXPECT_EQ(utils::xml::ParsingError(oneMessage(229, "x"), ~0ULL).getData(), ~0ULL);
}

TEST(NotForThisStructError, IsAParsingErrorWithoutData) {
    try {
        throw utils::xml::NotForThisStructError(oneMessage(240, "rule"));
    } catch (const utils::xml::ParsingError& e) {
        EXPECT_STREQ(e.what(), "Invalid tag: <rule>");
        EXPECT_EQ(e.getData(), 0U);
        EXPECT_NE(dynamic_cast<const utils::xml::NotForThisStructError*>(&e), nullptr);
    }
}

TEST(LocalizedException, MismatchedMessageFailsAtConstruction) {
    LocalizedString missingValue;
    addLocalizedMessage(missingValue, 229);
    EXPECT_THROW(utils::xml::ParsingError{std::move(missingValue)}, fmt::format_error);
}
