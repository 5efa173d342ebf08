// Description items: process and module links, text items from wide text, equality and the
// JSON form of each item.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/events/EventDescription.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "support/ProcessTestSupport.h"

namespace {

std::string jsonOf(const DescriptionItem& item) {
    JsonSerializer serializer(true, "");
    serializeDescriptionItem(serializer, item);
    return serializer.str();
}

// A wide character that is no Unicode code point.
constexpr wchar_t kNotACodePoint = static_cast<wchar_t>(0x110000);

TEST(EventDescription, AnAbsentProcessIsTheTextUnknown) {
    EXPECT_EQ(processLinkOf(nullptr), DescriptionItem(std::string("Unknown")));
    EXPECT_EQ(processDescriptionText(nullptr), L"Unknown");
}

TEST(EventDescription, AProcessLinkIsTheImageFileNameWithThePidAndTheStartKey) {
    const auto process = test_support::makeProcess(812, L"/usr/bin/bash");
    process->startKey = 0x123456789AB;
    EXPECT_EQ(processLinkOf(process.get()),
              DescriptionItem(ProcessLink{"bash(812)", 0x123456789AB}));

    // A start key of all ones (none computed) reads as -1.
    process->startKey = ProcessInfo::kNoStartKey;
    EXPECT_EQ(std::get<ProcessLink>(processLinkOf(process.get())).processId, -1);

    const auto bigPid = test_support::makeProcess(4000000000u, L"/bin/zsh");
    EXPECT_EQ(std::get<ProcessLink>(processLinkOf(bigPid.get())).label, "zsh(4000000000)");
}

TEST(EventDescription, ProcessTextIsTheImagePathAndTheCommandLineWhenThereIsOne) {
    const auto bare = test_support::makeProcess(1, L"/usr/bin/bash");
    EXPECT_EQ(processDescriptionText(bare.get()), L"/usr/bin/bash");
    const auto withArguments =
        test_support::makeProcess(1, L"/usr/bin/bash", 0, {}, L"bash -c 'echo hi'");
    EXPECT_EQ(processDescriptionText(withArguments.get()), L"/usr/bin/bash bash -c 'echo hi'");
}

TEST(EventDescription, TextThatIsNotUtf32BecomesOneEmptyItem) {
    const std::wstring bad = std::wstring(L"abc") + kNotACodePoint + L"def";
    EventDescription description;
    appendDescriptionText(description, bad);
    appendDescriptionText(description, L"caf\u00e9");
    ASSERT_EQ(description.size(), 2u);
    EXPECT_EQ(description[0], DescriptionItem(std::string()));
    EXPECT_EQ(description[1], DescriptionItem(std::string("caf\xc3\xa9")));

    const auto process = test_support::makeProcess(5, L"/tmp/x" + std::wstring(1, kNotACodePoint));
    EXPECT_EQ(std::get<ProcessLink>(processLinkOf(process.get())).label, "");
}

TEST(EventDescription, ModuleLinksTakeTheThreeLowOriginBits) {
    struct Case {
        std::uint32_t flags;
        bool url, email, rdpclip;
    };
    const Case cases[] = {{0, false, false, false},      {1, true, false, false},
                          {2, false, true, false},       {4, false, false, true},
                          {5, true, false, true},        {8, false, false, false},
                          {0xFFFFFFFF, true, true, true}};
    for (const Case& c : cases) {
        const ModuleLink link(3, c.flags, std::string("m"));
        EXPECT_EQ(link.hasUrlOrigin, c.url) << c.flags;
        EXPECT_EQ(link.hasEmailOrigin, c.email) << c.flags;
        EXPECT_EQ(link.hasRdpclipOrigin, c.rdpclip) << c.flags;
    }
    const ModuleLink fromPath(9, 0, Path(64, L"/Applications/App.app"));
    EXPECT_EQ(fromPath.label, "/applications/app.app");
    EXPECT_EQ(fromPath.moduleId, 9);
}

TEST(EventDescription, ItemsAreEqualOnlyInTheSameAlternativeWithTheSameContents) {
    const DescriptionItem text = std::string("bash(812)");
    const DescriptionItem process = ProcessLink{"bash(812)", 1};
    const DescriptionItem module = ModuleLink(1, 0, std::string("bash(812)"));
    EXPECT_NE(text, process);
    EXPECT_NE(process, module);
    EXPECT_NE(text, module);
    EXPECT_NE(process, DescriptionItem(ProcessLink{"bash(812)", 2}));
    EXPECT_NE(module, DescriptionItem(ModuleLink(1, 4, std::string("bash(812)"))));
    EXPECT_EQ(module, DescriptionItem(ModuleLink(1, 8, std::string("bash(812)"))));

    const EventDescription one{text, process};
    EXPECT_EQ(one, (EventDescription{text, process}));
    EXPECT_NE(one, (EventDescription{process, text}));
    EXPECT_NE(one, (EventDescription{text}));
}

TEST(EventDescription, JsonFormOfEachItem) {
    EXPECT_EQ(jsonOf(std::string("a \"quoted\" text")), R"j("a \"quoted\" text")j");
    EXPECT_EQ(jsonOf(ProcessLink{"bash(812)", -1}), R"j({"label": "bash(812)","processId": -1})j");
    EXPECT_EQ(jsonOf(ModuleLink(42, 5, std::string("/bin/ls"))),
              R"j({"label": "/bin/ls","moduleId": 42,"hasUrlOrigin": true,)j"
              R"j("hasEmailOrigin": false,"hasRdpclipOrigin": true})j");
}

}  // namespace
