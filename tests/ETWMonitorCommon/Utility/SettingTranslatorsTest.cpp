/*
 * Checks the translators that turn wide setting text into UTF-8 text, paths, UUIDs and times of
 * day, and the way back for the last three. Text that does not parse as a UUID or time gives an
 * empty optional. The empty string counts as absent for text, UUID and time, but gives a present,
 * empty path.
 */
#include "ETWMonitorCommon/Utility/SettingTranslators.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "support/ScopedEnvironment.h"

namespace {

using namespace translators;

TEST(SettingTranslators, Utf8TextTreatsEmptyAsAbsent) {
    EXPECT_FALSE(toUtf8Text(L""));
    EXPECT_EQ(toUtf8Text(L"\u00e9"), std::optional<std::string>("\xC3\xA9"));
}

TEST(SettingTranslators, FileSystemPath) {
    test_support::ScopedEnvironment env;
    env.set("HOME", "/var/root").set("D", "data");
    struct Case {
        const wchar_t* in;
        const char* out;
    };
    // The third case combines two steps: ${D} and $D both become "data", and the backslash becomes
    // a slash, which gives /srv/data/data.
    const Case cases[] = {
        {L"C:\\data\\logs", "C:/data/logs"},
        {L"~/x", "/var/root/x"},
        {L"/srv/${D}\\$D", "/srv/data/data"},
        {L"", ""},
        {L"/\u00e9", "/\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const auto path = toFileSystemPath(c.in);
        ASSERT_TRUE(path) << c.out;
        EXPECT_EQ(path->string(), c.out);
    }
    EXPECT_EQ(fromFileSystemPath("/a/\xC3\xA9"), L"/a/\u00e9");
}

TEST(SettingTranslators, Uuid) {
    const std::wstring upper = L"D110642B-0F19-4167-8B96-E5FD291E6FB2";
    const auto uuid = toUuid(upper);
    ASSERT_TRUE(uuid);
    // Case and dashes do not affect the value: the dashed upper-case form equals the 32 bare
    // lower-case digits.
    EXPECT_EQ(*uuid, utils::uuidFromString("d110642b0f1941678b96e5fd291e6fb2", 32));
    EXPECT_EQ(fromUuid(*uuid), L"d110642b-0f19-4167-8b96-e5fd291e6fb2");
    EXPECT_FALSE(toUuid(L"xyz"));
    EXPECT_FALSE(toUuid(L""));

    // The # fill makes a write past the text visible. The text is 32 digits and 4 dashes, and the
    // result points just past it, so a caller who wants a C string must add the terminator.
    wchar_t buffer[40];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(uuidToWString(uuid->data, buffer), buffer + 36);
    EXPECT_EQ(buffer[36], L'#');  // no terminator
}

TEST(SettingTranslators, TimeOfDay) {
    struct Case {
        const wchar_t* in;
        std::optional<std::int64_t> us;
    };
    // Values are microseconds: 7:5:3 is 7 * 3600 + 5 * 60 + 3 = 25503 s. Single digits, one
    // trailing blank and 48 hours are accepted.
    const Case cases[] = {
        {L"23:59:59", 86399000000},   {L"48:00:00", 172800000000},
        {L"7:5:3 ", 25503000000},     {L"0:0:0", 0},
        {L"49:00:00", std::nullopt},  {L"12:60:00", std::nullopt},
        {L"12:00:60", std::nullopt},  {L"12:00", std::nullopt},
        {L"12:00:00x", std::nullopt}, {L"-1:00:00", std::nullopt},
        {L"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto time = toTimeOfDay(c.in);
        EXPECT_EQ(time ? std::optional<std::int64_t>(time->count()) : std::nullopt, c.us)
            << utils::wideToUtf8(c.in);
    }
    // Hours do not wrap at 24, so 90000 s prints as 25:00:00. Fractions are cut off, not rounded:
    // one microsecond short of 24 hours is still 23:59:59.
    EXPECT_EQ(fromTimeOfDay(utils::Duration(25503000000)), L"07:05:03");
    EXPECT_EQ(fromTimeOfDay(utils::Duration(90000000000)), L"25:00:00");
    EXPECT_EQ(fromTimeOfDay(utils::Duration(86399999999)), L"23:59:59");
}

}  // namespace
