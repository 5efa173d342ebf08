#include "ETWMonitorCommon/acquisition/RawPacketsDumpChain.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/DumpTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using test_support::dumpPacketBytes;
using test_support::processBytes;
using ::testing::NiceMock;
using ::testing::Return;

// 2024-03-05 06:07:08 UTC.
constexpr std::int64_t kDumpStartSeconds = 1709618828;

// An installation in a scratch root whose machine is "PC1" with a uuid, started at a known
// time.
class RawPacketsDumpChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ON_CALL(machineState, getMachineInfo()).WillByDefault(Return(machine));
    }
    std::unique_ptr<RawPacketsProcessor> create(const std::optional<std::string>& value) {
        settings = test_support::dumpSettings(
            root.path(), value ? "DumpRawPackets=" + *value + "\n" : std::string(), environment);
        rawPackets = fs::path(settings->getAppDataDir()) / "RawPackets";
        // Everything the chain writes must stay in the scratch root.
        EXPECT_TRUE(rawPackets.string().starts_with(root.path().string())) << rawPackets;
        return createRawPacketsDumpForwarder(&reporting, *settings, &machineState, &parser, clock);
    }
    std::vector<std::string> namesIn(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
    RecordingReporting reporting;
    MachineInfo machine{L"PC1", MachineInfo::Uuid(utils::uuidFromString(
                                    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 36))};
    NiceMock<MockMachineStateManager> machineState;
    test_support::KeptPacketsSink parser{&reporting};
    test_support::SetClockOsEnv clock{utils::toTimePoint(kDumpStartSeconds * 1000000)};
    std::unique_ptr<ConfigurationManager> settings;
    fs::path rawPackets;
};

TEST_F(RawPacketsDumpChainTest, TheSettingChoosesTheDump) {
    enum Dump { Off, Single, Multi };
    struct Case {
        std::optional<std::string> value;
        Dump dump;
    };
    const Case cases[] = {
        {"Multifile", Multi},
        {"multifile", Multi},
        {"2", Multi},
        {"Basic", Single},
        {"bASIC", Single},
        {"1", Single},
        {"0", Off},
        {"Disabled", Off},
        {"3", Off},
        {"-1", Off},
        {"Verbose", Off},
        {"Basic2", Off},
        {std::nullopt, Off},
        {"", Off},
        // A number is read as std::stoi reads it: a sign, and whatever follows the digits
        // ignored; no digits at all, or more than an int holds, is no dump.
        {"1.0", Single},
        {"1x", Single},
        {"+2", Multi},
        {"02", Multi},
        {"x1", Off},
        {"2147483649", Off},
        {"-2", Off},
    };
    for (const Case& c : cases) {
        const std::string row = c.value.value_or("<none>");
        if (!rawPackets.empty()) {
            fs::remove_all(rawPackets);
        }
        const std::unique_ptr<RawPacketsProcessor> forwarder = create(c.value);
        EXPECT_EQ(forwarder != nullptr, c.dump != Off) << row;
        switch (c.dump) {
            case Off:
                EXPECT_FALSE(fs::exists(rawPackets)) << row;
                break;
            case Single:
                EXPECT_EQ(namesIn(rawPackets).size(), 1u) << row;
                EXPECT_TRUE(fs::is_regular_file(rawPackets / namesIn(rawPackets).at(0))) << row;
                break;
            case Multi:
                EXPECT_EQ(namesIn(rawPackets), std::vector<std::string>{"Multifile"}) << row;
                EXPECT_TRUE(fs::exists(rawPackets / "Multifile" / "log_0.rp")) << row;
                break;
        }
    }
    EXPECT_TRUE(reporting.lines.empty());
}

TEST_F(RawPacketsDumpChainTest, BasicDumpIsNamedAfterMachineAndStartAndKeptPrivate) {
    // A name can hold anything; none of it may lead the file out of its folder, and only
    // the format's own run of '%' is random.
    machine.name = L"PC/../1%";
    ON_CALL(machineState, getMachineInfo()).WillByDefault(Return(machine));
    const mode_t umaskBefore = ::umask(0);
    std::unique_ptr<RawPacketsProcessor> forwarder = create("Basic");
    ::umask(umaskBefore);
    ASSERT_NE(forwarder, nullptr);

    const std::vector<std::string> names = namesIn(rawPackets);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(names[0], std::regex("PC_\\.\\._1%_0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_"
                                              "2024-03-05_06-07-08_[0-9a-f]{8}\\.rp")))
        << names[0];
    EXPECT_EQ(fs::status(rawPackets).permissions(), fs::perms::owner_all);
    const fs::path file = rawPackets / names[0];
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const std::string packet = dumpPacketBytes(57, 9);
    EXPECT_TRUE(processBytes(*forwarder, packet));
    forwarder.reset();  // closes the file
    EXPECT_EQ(test_support::readFile(file), "57" + packet);
    EXPECT_EQ(parser.packets, std::vector<std::string>{packet});
}

TEST_F(RawPacketsDumpChainTest, NoDumpWhenItsFolderOrItsWriterCannotBeHad) {
    // A "RawPackets" that is no folder ends the set-up without a word.
    settings = test_support::dumpSettings(root.path(), "", environment);
    const fs::path appData = settings->getAppDataDir();
    test_support::writeFile(appData / "RawPackets", "");
    EXPECT_EQ(create("Basic"), nullptr);
    EXPECT_TRUE(reporting.lines.empty());

    fs::remove(appData / "RawPackets");
    fs::create_directory(appData / "RawPackets");
    test_support::writeFile(appData / "RawPackets" / "Multifile", "");
    EXPECT_EQ(create("Multifile"), nullptr);
    ASSERT_FALSE(reporting.lines.empty());
    EXPECT_EQ(reporting.lines.back(),
              (RecordingReporting::Line{ReportingLevelError,
                                        "Cannot open writer for DumpRawPackets!!!"}));
}

}  // namespace
