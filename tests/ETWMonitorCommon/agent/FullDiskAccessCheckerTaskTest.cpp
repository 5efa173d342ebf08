/*
 * Tests the factory of the periodic Full Disk Access check, which probes a list of files when the
 * task is created and again on each run, and reports the result as the MACOS_FULL_DISK_ACCESS
 * status. The fixture writes the list into a settings file under a scratch root and creates the
 * probed files there. One recorder keeps the status calls and another the log lines. Taking the
 * status calls also empties their recorder, so a check sees only what came after the one before
 * it.
 */
#include "ETWMonitorCommon/agent/FullDiskAccessCheckerTask.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "platform/Foundation/Foundation_control.h"
#include "support/FakeEnvironment.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"

namespace {

namespace sfs = std::filesystem;

// The calls are guarded by a mutex because a task started with runNow may report from another
// thread than the test's.
class RecordingMachineState : public ::testing::NiceMock<MockMachineStateManager> {
public:
    RecordingMachineState() {
        ON_CALL(*this, setComponentStatus).WillByDefault([this](std::uint16_t mask, bool on) {
            std::lock_guard lock(mutex);
            calls.emplace_back(mask, on);
        });
    }
    std::vector<std::pair<std::uint16_t, bool>> taken() {
        std::lock_guard lock(mutex);
        // Hands out the calls and leaves an empty list behind under one lock, so no call is lost
        // or counted twice.
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, bool>> calls;
};

using Calls = std::vector<std::pair<std::uint16_t, bool>>;

class FullDiskAccessCheckerTest : public ::testing::Test {
protected:
    // The version override is not part of the fixture, so it is cleared here; otherwise the
    // 10.13.6 of one test would still hold in the next.
    ~FullDiskAccessCheckerTest() override {
        platform_control::setOperatingSystemVersion(std::nullopt);
    }

    // No value writes an empty file, so the key is absent; an empty string writes the key with
    // nothing after it. The configuration is kept in the fixture because the task is given only a
    // raw pointer to it.
    std::unique_ptr<PeriodicTask> create(const std::optional<std::string>& paths) {
        sfs::create_directories(root.bundle());
        test_support::writeFile(root.bundle() / "hvconnector.ini",
                                paths ? "[Agent]\nFullDiskAccessPaths=" + *paths + "\n" : "");
        config = std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Agent,
                                                        std::nullopt, std::nullopt, &environment);
        return createFullDiskAccessCheckerTask(&log, &machineState, config.get());
    }
    void probeFile(const std::string& macPath) {
        sfs::create_directories((root / macPath).parent_path());
        test_support::writeFile(root / macPath, "");
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
    std::unique_ptr<ConfigurationManager> config;
    RecordingReporting log;
    RecordingMachineState machineState;
};

TEST_F(FullDiskAccessCheckerTest, OlderSystemsNeedNoCheck) {
    platform_control::setOperatingSystemVersion(
        platform::foundation::OperatingSystemVersion{10, 13, 6});
    // The status is reported as on although /nowhere doesn't exist, so nothing was probed, and no
    // task is returned.
    EXPECT_EQ(create("/nowhere"), nullptr);
    EXPECT_EQ(machineState.taken(), (Calls{{MACOS_FULL_DISK_ACCESS, true}}));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(FullDiskAccessCheckerTest, ProbesAtCreationAndOnEveryRun) {
    probeFile("/probe");
    const utils::TimePoint before = utils::systemNow();
    auto task = create("/probe::");  // empty pieces count for nothing
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(machineState.taken(), (Calls{{MACOS_FULL_DISK_ACCESS, true}}));
    EXPECT_EQ(task->getName(), "FullDiskAccessCheckerTask");
    EXPECT_EQ(task->getInterval().count(), 60000000);
    ASSERT_TRUE(task->getFirstRunTime());
    // The first run is due at the moment of creation, not one interval later.
    EXPECT_GE(*task->getFirstRunTime(), before);
    EXPECT_LE(*task->getFirstRunTime(), utils::systemNow());

    // With the file gone the next run must report off, which shows that the result of the creation
    // is not kept.
    sfs::remove(root / "/probe");
    task->runNow();
    task.reset();  // waits for the run
    EXPECT_EQ(machineState.taken(), (Calls{{MACOS_FULL_DISK_ACCESS, false}}));
    const auto messages = log.messages();
    // Exactly one line: the probe at creation found its file and logged nothing.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Full Disk Access couldn't be verified, no file from the specified list "
                         "exists!"),
              1);
}

TEST_F(FullDiskAccessCheckerTest, EmptySettingProbesTheDefaultList) {
    probeFile("/Library/Preferences/com.apple.TimeMachine.plist");
    for (const std::optional<std::string>& setting :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        // The task lives only within the loop body, so it is gone before the next create()
        // replaces the configuration it points to.
        auto task = create(setting);
        EXPECT_EQ(machineState.taken(), (Calls{{MACOS_FULL_DISK_ACCESS, true}}));
    }
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
