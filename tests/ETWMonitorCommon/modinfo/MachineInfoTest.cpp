#include "ETWMonitorCommon/modinfo/MachineInfo.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

const MachineInfo::Uuid kMachineUuid(utils::uuidFromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                                           36));
const std::wstring kMachineUuidText = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::size_t machineHash(const MachineInfo& machine) {
    return std::hash<MachineInfo>()(machine);
}

TEST(MachineInfo, TextFormsOfEveryCombinationOfParts) {
    struct Case {
        MachineInfo machine;
        wchar_t separator;
        std::wstring expected;
    };
    const Case cases[] = {
        {{L"PC1", kMachineUuid}, L':', L"PC1:" + kMachineUuidText},
        {{L"PC1", kMachineUuid}, L'_', L"PC1_" + kMachineUuidText},
        {{L"PC1", {}}, L':', L"PC1"},
        {{L"", kMachineUuid}, L':', kMachineUuidText},
        {{L"", {}}, L':', L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatNameWithUuid(c.machine, c.separator), c.expected);
        EXPECT_EQ(c.machine.isSet(), !c.expected.empty());
    }

    const MachineInfo accented{L"Po\u010D\u00EDta\u010D", kMachineUuid};
    EXPECT_EQ(formatNameWithUuidUtf8(accented, L'_'),
              "Po\xC4\x8D\xC3\xADta\xC4\x8D_0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    std::ostringstream narrow;
    narrow << accented;
    EXPECT_EQ(narrow.str(), "Po\xC4\x8D\xC3\xADta\xC4\x8D:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    std::wostringstream wide;
    wide << accented;
    EXPECT_EQ(wide.str(), accented.name + L":" + kMachineUuidText);
}

TEST(MachineInfo, ParsingSplitsAtTheFirstSeparator) {
    struct Case {
        std::wstring text;
        std::optional<std::wstring> name;
        std::optional<MachineInfo::Uuid> uuid;
    };
    const Case cases[] = {
        {L":" + kMachineUuidText, std::nullopt, kMachineUuid},
        {L"PC1:", L"PC1", std::nullopt},
        {L"PC1", L"PC1", std::nullopt},
        {L"", L"", std::nullopt},  // no separator: the name is present, if empty
        {L":", std::nullopt, std::nullopt},
        {L"PC1:{0F1E2D3C4B5A69788796A5B4C3D2E1F0}", L"PC1", kMachineUuid},
    };
    for (const Case& c : cases) {
        const NameWithUuid parts = parseNameWithUuid(c.text, L':');
        EXPECT_EQ(parts.name, c.name) << utils::wideToUtf8(c.text);
        EXPECT_EQ(parts.uuid, c.uuid) << utils::wideToUtf8(c.text);
    }

    const MachineInfo parsed = MachineInfo::fromText(L"PC1_" + kMachineUuidText, L'_');
    EXPECT_EQ(parsed.name, L"PC1");
    EXPECT_EQ(parsed.uuid, kMachineUuid);
    const MachineInfo absent = MachineInfo::fromText(L":", L':');
    EXPECT_FALSE(absent.isSet());

    EXPECT_THROW(parseNameWithUuid(L"PC1:not-a-uuid", L':'), std::runtime_error);
    EXPECT_THROW(MachineInfo::fromText(L"PC1:a:b", L':'), std::runtime_error);
}

TEST(MachineInfo, EqualityAndHashAgree) {
    const MachineInfo::Uuid other(
        utils::uuidFromString("00000000-0000-0000-0000-000000000001", 36));
    struct Case {
        MachineInfo left, right;
        bool equal;
    };
    const Case cases[] = {
        {{L"PC1", {}}, {L"pc1", {}}, true},
        {{L"PC1", kMachineUuid}, {L"other", kMachineUuid}, true},  // the uuid decides alone
        {{L"PC1", {}}, {L"PC1", kMachineUuid}, false},
        {{L"PC1", kMachineUuid}, {L"PC1", {}}, false},
        {{L"PC1", kMachineUuid}, {L"PC1", other}, false},
        {{L"PC1", {}}, {L"PC12", {}}, false},
        {{L"", {}}, {L"", {}}, true},
    };
    for (const Case& c : cases) {
        const std::string names = utils::wideToUtf8(formatNameWithUuid(c.left, L':') + L" / " +
                                                    formatNameWithUuid(c.right, L':'));
        EXPECT_EQ(c.left == c.right, c.equal) << names;
        EXPECT_EQ(c.left != c.right, !c.equal) << names;
        if (c.equal) {
            EXPECT_EQ(machineHash(c.left), machineHash(c.right)) << names;
        }
    }
    EXPECT_EQ(machineHash({L"PC1", {}}), std::hash<std::wstring>()(L"pc1"));
}

// The expected values are boost's own, from its test of the uuid hash (boost 1.86 and
// later). The boost installed here is older and still hashes byte by byte, so it cannot
// serve as the reference itself.
TEST(MachineInfo, UuidHashIsBoostsWordWiseHash) {
    boost::uuids::uuid firstWord{};
    firstWord.data[0] = 0x01;
    firstWord.data[1] = 0x02;
    firstWord.data[2] = 0x03;
    firstWord.data[3] = 0x04;
    boost::uuids::uuid counting{};
    for (std::size_t i = 0; i < 16; ++i) {
        counting.data[i] = static_cast<std::uint8_t>(i + 1);
    }
    EXPECT_EQ(machineHash({L"ignored", MachineInfo::Uuid(firstWord)}),
              static_cast<std::size_t>(7362128010791177377ull));
    EXPECT_EQ(machineHash({L"", MachineInfo::Uuid(counting)}),
              static_cast<std::size_t>(18416781058927374793ull));
}

// Each copy must reach a debug server as a computer of its own, and the wrap after 255
// must not spill into the bytes the copies share.
TEST(MachineInfo, DebugServerTargetsAreDistinctComputers) {
    boost::uuids::uuid own{};
    for (std::size_t i = 0; i < 16; ++i) {
        own.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const MachineInfo machine{L"HOST", MachineInfo::Uuid(own)};
    const struct {
        int copy;
        const wchar_t* name;
        std::uint8_t last;
    } cases[] = {{0, L"HOST_dbg0", 1},
                 {1, L"HOST_dbg1", 2},
                 {254, L"HOST_dbg254", 255},
                 {255, L"HOST_dbg255", 0}};
    for (const auto& c : cases) {
        const MachineInfo target = makeDebugServerTarget(machine, c.copy);
        EXPECT_EQ(target.name, c.name);
        const std::uint8_t* bytes = target.uuid.value().data;
        EXPECT_TRUE(std::equal(bytes, bytes + 10, own.data)) << c.copy;
        EXPECT_TRUE(std::all_of(bytes + 10, bytes + 15, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(bytes[15], c.last) << c.copy;
    }
    EXPECT_EQ(machine.name, L"HOST");
}

}  // namespace
