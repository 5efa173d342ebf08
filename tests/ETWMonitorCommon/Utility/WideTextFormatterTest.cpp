#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/MockReporting.h"

namespace {

TEST(WideTextFormatter, NarrowFormatsWriteWideTextAsUtf8) {
    const std::wstring path = L"/Users/\u00e9l\u00e8ve/\U0001F600.txt";
    const std::string utf8 = "/Users/\xC3\xA9l\xC3\xA8ve/\xF0\x9F\x98\x80.txt";
    const std::wstring& constPath = path;
    EXPECT_EQ(fmt::format("{}", path), utf8);
    EXPECT_EQ(fmt::format("{}", constPath), utf8);
    EXPECT_EQ(fmt::format("<{}>", std::wstring_view(path)), "<" + utf8 + ">");
    EXPECT_EQ(fmt::format("{:*>5}|{:<3}|", std::wstring(L"ab"), std::wstring_view(L"x")),
              "***ab|x  |");
    EXPECT_EQ(fmt::format("{}", std::wstring()), "");
    // Not valid UTF-32: nothing rather than a part of it.
    EXPECT_EQ(fmt::format("[{}]", std::wstring(L"ok\xD800")), "[]");

    const std::vector<std::wstring> parts = {L"a", L"\u00e9"};
    EXPECT_EQ(fmt::format("{}", fmt::join(parts, "/")), "a/\xC3\xA9");
}

TEST(WideTextFormatter, WideFormatsAreUnchanged) {
    const std::wstring text = L"\u00e9\U0001F600";
    EXPECT_EQ(fmt::format(L"[{}]", text), L"[\u00e9\U0001F600]");
    EXPECT_EQ(fmt::format(L"[{:>4}]", std::wstring_view(text)), L"[  \u00e9\U0001F600]");
    EXPECT_EQ(fmt::format(L"{}", fmt::join(std::vector<std::wstring>{L"a", L"b"}, L",")), L"a,b");
    EXPECT_EQ(fmt::format(fmt::runtime(std::wstring(L"{}-{}")), text, 1), text + L"-1");
}

TEST(WideTextFormatter, LogMessagesTakeWideArguments) {
    RecordingReporting sink;
    logFormatted(&sink, ReportingLevelError, "Failed to open {}: {}", std::wstring(L"/tmp/\u00e9"),
                 2);
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0], "Failed to open /tmp/\xC3\xA9: 2");
}

}  // namespace
