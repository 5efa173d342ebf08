#include "ETWMonitorCommon/acquisition/MultifilePacketsWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/acquisition/DumpTestSupport.h"
#include "ETWMonitorCommon/acquisition/SingleFilePacketsWriter.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using test_support::dumpPacketBytes;
using test_support::processBytes;

constexpr const char* kSwapCorrectedMessage =
    "MultifilePacketsWriter: SwapDumpPacketsFileDuration value is incorrect. It cannot be 0 and "
    "it cannot be hiher than half of the DurationToPreserveDumpPackets.";

// A dump directory in a scratch root, settings from a main file, and a clock the test sets,
// starting at a whole second of the real time so that the files' real write times sort
// after the older files a test makes.
class MultifilePacketsWriterTest : public ::testing::Test {
protected:
    std::unique_ptr<MultifilePacketsWriter> make(const std::string& agentSection = "") {
        settings = test_support::dumpSettings(root.path(), agentSection, environment);
        auto env = std::make_unique<test_support::SetClockOsEnv>(start);
        clock = env.get();
        return std::make_unique<MultifilePacketsWriter>(
            &reporting, settings.get(), std::make_unique<SingleFilePacketsWriter>(&reporting),
            std::move(env));
    }
    // `size` bytes, last written `age` before the start.
    void olderDumpFile(const std::string& name, std::uintmax_t size, utils::Duration age) {
        fs::create_directories(dumps);
        test_support::writeFile(dumps / name, "");
        fs::resize_file(dumps / name, size);
        const auto when =
            std::chrono::duration_cast<std::chrono::seconds>((start - age).time_since_epoch());
        boost::filesystem::last_write_time((dumps / name).string(), when.count());
    }
    std::vector<std::string> dumpNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dumps)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const auto& [level, text] : reporting.lines) {
            if (level >= ReportingLevelError) {
                texts.push_back(text);
            }
        }
        return texts;
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
    RecordingReporting reporting;
    std::unique_ptr<ConfigurationManager> settings;
    const OsEnv::TimePoint start = std::chrono::floor<std::chrono::seconds>(utils::systemNow());
    test_support::SetClockOsEnv* clock = nullptr;
    const fs::path dumps = root.path() / "RawPackets" / "Multifile";
};

TEST_F(MultifilePacketsWriterTest, SettingsThatCannotWorkAreCorrected) {
    constexpr std::uint64_t kMb = 1048576;
    struct Case {
        std::string agentSection;
        std::uint64_t sizeLimit;
        std::int64_t preserve, swap;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"", 1024 * kMb, 172800000000, 3600000000, {}},
        {"DumpFilesHistorySizeLimitInMB=0\n",
         1024 * kMb,
         172800000000,
         3600000000,
         {"Clearing the size limit would cause logs to be constantly removed. Resorting to "
          "default value 1024 MB."}},
        {"DurationToSwapDumpPacketsFile=0\n",
         1024 * kMb,
         172800000000,
         86400000000,
         {kSwapCorrectedMessage}},
        {"DurationToPreserveDumpPackets=10h\nDurationToSwapDumpPacketsFile=301m\n",
         1024 * kMb,
         36000000000,
         18000000000,
         {kSwapCorrectedMessage}},
        {"DurationToPreserveDumpPackets=10h\nDurationToSwapDumpPacketsFile=5h\n",
         1024 * kMb,
         36000000000,
         18000000000,
         {}},  // exactly half is allowed
        {"DumpFilesHistorySizeLimitInMB=4096\nDurationToSwapDumpPacketsFile=30m\n",
         4096 * kMb,
         172800000000,
         1800000000,
         {}},
    };
    for (const Case& c : cases) {
        reporting.lines.clear();
        const auto writer = make(c.agentSection);
        EXPECT_EQ(writer->sizeLimit(), c.sizeLimit) << c.agentSection;
        EXPECT_EQ(writer->preserveDuration(), c.preserve) << c.agentSection;
        EXPECT_EQ(writer->swapDuration(), c.swap) << c.agentSection;
        EXPECT_EQ(errors(), c.errors) << c.agentSection;
    }
}

TEST_F(MultifilePacketsWriterTest, OpenGoesOnAfterTheLargestDumpFileNumber) {
    {
        const auto writer = make();
        ASSERT_TRUE(writer->open(dumps.string()));
        EXPECT_EQ(dumpNames(), std::vector<std::string>{"log_0.rp"});
    }
    fs::remove_all(dumps);
    // Only exact names with a number that fits 64 bits count.
    const std::vector<std::string> present = {
        "Log_9.rp", "log_.rp",   "log_17.rp", "log_18446744073709551616.rp",
        "log_3.rp", "log_5.rpx", "log_x7.rp"};
    for (const std::string& name : present) {
        olderDumpFile(name, 10, hours(1));
    }
    const auto writer = make();
    ASSERT_TRUE(writer->open(dumps.string()));
    std::vector<std::string> expected = present;
    expected.push_back("log_18.rp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dumpNames(), expected);
    EXPECT_TRUE(errors().empty());
}

TEST_F(MultifilePacketsWriterTest, OpenMakesAPrivateDirectoryAndRefusesAFile) {
    const auto writer = make();
    const mode_t umaskBefore = ::umask(0);
    const bool opened = writer->open(dumps.string());
    ::umask(umaskBefore);
    ASSERT_TRUE(opened);
    EXPECT_EQ(fs::status(dumps).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dumps / "log_0.rp").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    const fs::path notADirectory = root.path() / "plain-file";
    test_support::writeFile(notADirectory, "x");
    EXPECT_FALSE(writer->open(notADirectory.string()));
    EXPECT_EQ(errors(), std::vector<std::string>{"MultifilePacketsWriter: Provided directory " +
                                                 notADirectory.string() + " is incorrect!!!"});
}

TEST_F(MultifilePacketsWriterTest, ThePacketThatTriggersARotationEndsTheOldFile) {
    const std::string first = dumpPacketBytes(30, 1);
    const std::string trigger = dumpPacketBytes(40, 2);
    const std::string next = dumpPacketBytes(50, 3);
    {
        const auto writer = make("DurationToSwapDumpPacketsFile=1h\n");
        ASSERT_TRUE(writer->open(dumps.string()));
        clock->clock = start + hours(1) - utils::Duration(1);
        EXPECT_TRUE(processBytes(*writer, first));
        EXPECT_EQ(dumpNames(), std::vector<std::string>{"log_0.rp"});
        clock->clock = start + hours(1);
        EXPECT_TRUE(processBytes(*writer, trigger));
        EXPECT_EQ(dumpNames(), (std::vector<std::string>{"log_0.rp", "log_1.rp"}));
        clock->clock = start + hours(2) - utils::Duration(1);  // the new file's hour
        EXPECT_TRUE(processBytes(*writer, next));
    }
    EXPECT_EQ(dumpNames(), (std::vector<std::string>{"log_0.rp", "log_1.rp"}));
    EXPECT_EQ(test_support::readFile(dumps / "log_0.rp"), "30" + first + "40" + trigger);
    EXPECT_EQ(test_support::readFile(dumps / "log_1.rp"), "50" + next);
}

TEST_F(MultifilePacketsWriterTest, RotationRemovesTheOldestFilesBeyondTheSizeLimit) {
    for (int i = 0; i < 5; ++i) {
        olderDumpFile(fmt::format("log_{}.rp", i), 300000, hours(5 - i));
    }
    const auto writer = make("DumpFilesHistorySizeLimitInMB=1\n");
    ASSERT_TRUE(writer->open(dumps.string()));
    clock->clock = start + hours(1);
    EXPECT_TRUE(processBytes(*writer, dumpPacketBytes(100)));
    // 1500000 bytes and more are over 1048576; without the two oldest, 900000 and the
    // packet are not.
    EXPECT_EQ(dumpNames(), (std::vector<std::string>{"log_2.rp", "log_3.rp", "log_4.rp", "log_5.rp",
                                                     "log_6.rp"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(MultifilePacketsWriterTest, RotationRemovesFilesPastThePreserveDuration) {
    // At the rotation, one hour after the start, files last written 9 hours before the
    // start or earlier are 10 hours old.
    olderDumpFile("log_0.rp", 10, hours(20));
    olderDumpFile("log_1.rp", 10, hours(9));
    olderDumpFile("log_2.rp", 10, hours(9) - std::chrono::seconds(1));
    const auto writer =
        make("DurationToPreserveDumpPackets=10h\nDurationToSwapDumpPacketsFile=1h\n");
    ASSERT_TRUE(writer->open(dumps.string()));
    clock->clock = start + hours(1);
    EXPECT_TRUE(processBytes(*writer, dumpPacketBytes(100)));
    EXPECT_EQ(dumpNames(), (std::vector<std::string>{"log_2.rp", "log_3.rp", "log_4.rp"}));
}

TEST_F(MultifilePacketsWriterTest, AFailedRotationIsTriedAgainWithTheNextNumber) {
    const auto writer = make();
    ASSERT_TRUE(writer->open(dumps.string()));
    fs::remove_all(dumps);
    clock->clock = start + hours(1);
    EXPECT_FALSE(processBytes(*writer, dumpPacketBytes(20)));
    EXPECT_EQ(errors(),
              std::vector<std::string>{"MultifilePacketsWriter: Cannot open new log file: " +
                                       (dumps / "log_1.rp").string()});

    fs::create_directories(dumps);
    EXPECT_FALSE(processBytes(*writer, dumpPacketBytes(20)));  // no file took this one
    const std::string packet = dumpPacketBytes(30);
    EXPECT_TRUE(processBytes(*writer, packet));
    EXPECT_EQ(dumpNames(), std::vector<std::string>{"log_2.rp"});
    EXPECT_TRUE(writer->open(dumps.string()));  // flushes log_2, opens log_3
    EXPECT_EQ(test_support::readFile(dumps / "log_2.rp"), "30" + packet);
}

}  // namespace
