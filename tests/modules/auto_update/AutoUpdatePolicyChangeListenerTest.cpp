// The auto-update listener against a scheduler that records what it is asked, with the
// settings coming through the environment overrides and handlers that the test scripts.
#include "modules/AutoUpdatePolicyChangeListener.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "modules/DummyNorvModulesFramework.h"
#include "modules/auto_update/AutoUpdateTask.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"

namespace {

using ::testing::ElementsAre;
using AutoUpdateTask = auto_update::SimplePeriodicTask<auto_update::AutoUpdateTaskDetails>;

// Keeps the tasks it is given; `findDelay` widens the window between looking for the task and
// adding it, where two unguarded evaluations would both add one.
class RecordingScheduler : public IPeriodicScheduler {
public:
    void addTask(std::unique_ptr<PeriodicTask> task) override {
        std::lock_guard lock(mutex_);
        events.push_back("add " + task->getName());
        tasks.push_back(std::move(task));
    }
    void rescheduleTask(std::string_view, utils::TimePoint) override {}
    void advanceTask(std::string_view, utils::TimePoint) override {}
    void removeTask(std::string_view name) override {
        std::lock_guard lock(mutex_);
        events.push_back("remove " + std::string(name));
        std::erase_if(tasks, [name](const auto& task) { return task->getName() == name; });
    }
    PeriodicTask* findTask(std::string_view name) override {
        PeriodicTask* found = nullptr;
        {
            std::lock_guard lock(mutex_);
            for (const auto& task : tasks)
                if (task->getName() == name && found == nullptr)
                    found = task.get();
        }
        std::this_thread::sleep_for(findDelay);
        return found;
    }
    void logScheduledTasks() override {}

    AutoUpdateTask& onlyTask() {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(tasks.size(), 1u);
        return dynamic_cast<AutoUpdateTask&>(*tasks.front());
    }

    std::chrono::milliseconds findDelay{0};
    std::vector<std::string> events;
    std::vector<std::unique_ptr<PeriodicTask>> tasks;

private:
    std::mutex mutex_;
};

// Offers a fixed list and records what it was asked to install.
struct ScriptedHandlers {
    std::vector<auto_update::UpdatePackage> offered;
    std::vector<auto_update::HandlerConfig> created;
    std::vector<auto_update::UpdatePackage> installed;
    bool failCreation = false;
};

class ScriptedHandler : public auto_update::IAutoUpdateHandler {
public:
    explicit ScriptedHandler(ScriptedHandlers& script) : script_(script) {}
    std::vector<auto_update::UpdatePackage> checkForUpdate() override { return script_.offered; }
    void performUpdate(const auto_update::UpdatePackage& package) override {
        script_.installed.push_back(package);
    }

private:
    ScriptedHandlers& script_;
};

class AutoUpdateListenerSuite : public ::testing::Test {
protected:
    void SetUp() override {
        configuration_ = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt, &environment_);
    }
    std::unique_ptr<auto_update::AutoUpdatePolicyChangeListener> listener() {
        return std::make_unique<auto_update::AutoUpdatePolicyChangeListener>(
            &scheduler_, configuration_.get(), &reporting_, &framework_,
            [this](IReporting*, const auto_update::HandlerConfig& config)
                -> std::unique_ptr<auto_update::IAutoUpdateHandler> {
                script_.created.push_back(config);
                if (script_.failCreation)
                    throw std::runtime_error("AutoUpdateHandler: Failed initializing updater");
                return std::make_unique<ScriptedHandler>(script_);
            });
    }
    void set(const std::string& key, const std::string& value) {
        environment_.values["HV_Agent_" + key] = value;
    }
    std::vector<std::string> info() { return reporting_.messagesAt(ReportingLevelInfo); }

    test_support::TempRoot root_;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingScheduler scheduler_;
    RecordingReporting reporting_;
    DummyNorvModulesFramework framework_;
    ScriptedHandlers script_;
};

TEST_F(AutoUpdateListenerSuite, PolicyChangesStartRestartAndStopOneTask) {
    set("EnableAutoUpdates", "true");
    auto subject = listener();
    EXPECT_TRUE(scheduler_.events.empty()) << "the constructor starts nothing";

    const auto before = utils::systemNow();
    subject->onPolicyChanged();
    EXPECT_THAT(scheduler_.events, ElementsAre("add RozerededAutoUpdateTask"));
    {
        AutoUpdateTask& task = scheduler_.onlyTask();
        EXPECT_EQ(task.getInterval(), std::chrono::hours(24));
        ASSERT_TRUE(task.getFirstRunTime());
        EXPECT_GE(*task.getFirstRunTime(), before);
        EXPECT_LE(*task.getFirstRunTime(), utils::systemNow()) << "the first check is due at once";
        EXPECT_EQ(task.details().config().handler.repositoryUrl, L"AUTOSELECT");
        EXPECT_EQ(task.details().config().handler.workingFolder.filename(), "AutoUpdate");
        EXPECT_TRUE(task.details().config().upToVersion.empty());
    }
    EXPECT_THAT(info(), ElementsAre("AutoUpdateTask: Starting auto update checks"));

    // Enabled again, nothing else changed; then only the interval: no second task, no restart.
    subject->onPolicyChanged();
    set("AutoUpdatetaskInterval", "60000000");
    subject->onPolicyChanged();
    EXPECT_EQ(scheduler_.events.size(), 1u);

    // The maximum version changes: the task is replaced, with the interval now configured.
    set("UpdateUpToVersion", "3.1.500.0");
    subject->onPolicyChanged();
    EXPECT_THAT(scheduler_.events,
                ElementsAre("add RozerededAutoUpdateTask", "remove RozerededAutoUpdateTask",
                            "add RozerededAutoUpdateTask"));
    EXPECT_EQ(scheduler_.onlyTask().getInterval(), std::chrono::seconds(60));
    EXPECT_EQ(scheduler_.onlyTask().details().config().upToVersion, L"3.1.500.0");
    EXPECT_THAT(info(), ElementsAre("AutoUpdateTask: Starting auto update checks",
                                    "AutoUpdateTask: Stopping auto update checks",
                                    "AutoUpdateTask: Starting auto update checks"));

    // Disabled: the task goes; disabled again or absent: nothing more.
    set("EnableAutoUpdates", "false");
    subject->onPolicyChanged();
    environment_.values.erase("HV_Agent_EnableAutoUpdates");
    subject->onPolicyChanged();
    EXPECT_TRUE(scheduler_.tasks.empty());
    EXPECT_EQ(scheduler_.events.back(), "remove RozerededAutoUpdateTask");
    EXPECT_EQ(scheduler_.events.size(), 4u);
    EXPECT_EQ(info().back(), "AutoUpdateTask: Stopping auto update checks");
}

TEST_F(AutoUpdateListenerSuite, AbsentOrFalseStartsNothing) {
    auto subject = listener();
    subject->onPolicyChanged();
    set("EnableAutoUpdates", "false");
    subject->onPolicyChanged();
    // A settings change while disabled is remembered, not acted on.
    set("UpdateUpToVersion", "3.0.0.0");
    subject->onPolicyChanged();
    EXPECT_TRUE(scheduler_.events.empty());
    EXPECT_TRUE(info().empty());
}

TEST_F(AutoUpdateListenerSuite, ConcurrentNotificationsLeaveOneTask) {
    set("EnableAutoUpdates", "true");
    auto subject = listener();
    scheduler_.findDelay = std::chrono::milliseconds(50);
    std::thread first([&] { subject->onPolicyChanged(); });
    std::thread second([&] { subject->onPolicyChanged(); });
    first.join();
    second.join();
    EXPECT_THAT(scheduler_.events, ElementsAre("add RozerededAutoUpdateTask"));
}

TEST_F(AutoUpdateListenerSuite, ZeroIntervalFallsBackToTheDefault) {
    set("EnableAutoUpdates", "true");
    set("AutoUpdatetaskInterval", "0");
    auto subject = listener();
    subject->onPolicyChanged();
    EXPECT_EQ(scheduler_.onlyTask().getInterval(), std::chrono::hours(24));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1u);
}

// One check of the task as the scheduler would run it.
class AutoUpdateRunSuite : public AutoUpdateListenerSuite {
protected:
    void runOnce() {
        set("EnableAutoUpdates", "true");
        subject_ = listener();
        subject_->onPolicyChanged();
        reporting_.lines.clear();
        scheduler_.onlyTask().details().run();
    }
    std::string started() const {
        return "AutoUpdateTask: Starting auto-update task. Current version: " +
               std::string(build_info::versionString());
    }
    std::unique_ptr<auto_update::AutoUpdatePolicyChangeListener> subject_;
};

TEST_F(AutoUpdateRunSuite, NoServerVersionAbortsBeforeAnyHandler) {
    for (const char* version : {"", "3.1.0.5", "0.1.2.3", "nonsense"}) {
        SCOPED_TRACE(version);
        set("ServerVersion", version);
        script_.created.clear();
        runOnce();
        EXPECT_THAT(info(), ElementsAre(started(),
                                        "AutoUpdateTask: Aborting auto-update task. "
                                        "Server did not return its version"));
        EXPECT_TRUE(script_.created.empty());
        scheduler_.removeTask(auto_update::kAutoUpdateTaskName);
    }
}

TEST_F(AutoUpdateRunSuite, ChoosesAndInstallsTheNewestAllowedPackage) {
    set("ServerVersion", "3.1.200.0");
    script_.offered = {{L"3.1.300.0", 5}, {L"3.0.500.0", 1}, {L"3.2.100.0", 2}, {L"4.0.100.0", 3}};
    runOnce();
    ASSERT_EQ(script_.created.size(), 1u);
    EXPECT_EQ(script_.created[0].repositoryUrl, L"AUTOSELECT");
    EXPECT_THAT(script_.installed, ElementsAre(auto_update::UpdatePackage{L"3.1.300.0", 5}));
    EXPECT_THAT(info(), ElementsAre(started(),
                                    "AutoUpdateTask: Obtained available packages:\n3.1.300.0\n"
                                    "3.0.500.0\n3.2.100.0\n4.0.100.0\nSelecting up to version: "
                                    "max OR server version: 3.1.200.0",
                                    "AutoUpdateTask: New version 3.1.300.0 available. Starting "
                                    "update"));
}

TEST_F(AutoUpdateRunSuite, EmptyListOrNoMatchInstallsNothing) {
    set("ServerVersion", "3.1.200.0");
    runOnce();
    EXPECT_EQ(info().back(),
              "AutoUpdateTask: No newer packages in repository. Update will not be performed");

    scheduler_.removeTask(auto_update::kAutoUpdateTaskName);
    set("UpdateUpToVersion", "not a version");
    script_.offered = {{L"3.1.100.0", 0}};
    runOnce();
    EXPECT_THAT(info()[1], ::testing::EndsWith("Selecting up to version: not a version OR server "
                                               "version: 3.1.200.0"));
    EXPECT_EQ(info().back(),
              "AutoUpdateTask: No package matching criteria. Update will not be performed.");
    EXPECT_TRUE(script_.installed.empty());
}

TEST_F(AutoUpdateRunSuite, AFailedHandlerEndsTheRunWithItsError) {
    set("ServerVersion", "3.1.200.0");
    script_.failCreation = true;
    set("EnableAutoUpdates", "true");
    subject_ = listener();
    subject_->onPolicyChanged();
    EXPECT_THROW(scheduler_.onlyTask().details().run(), std::runtime_error);
    EXPECT_EQ(script_.created.size(), 1u);
}

struct SelectionCase {
    const char* name;
    std::vector<auto_update::UpdatePackage> packages;
    utils::NorvProductVersion server;
    std::wstring upTo;
    std::optional<std::size_t> chosen;
};

TEST(AutoUpdateSelection, VersionRules) {
    const utils::NorvProductVersion server{3, 1, 200, 0};
    const std::vector<SelectionCase> cases{
        {"same minor, newer build qualifies", {{L"3.1.300.0", 0}}, server, L"", 0},
        {"older minor qualifies", {{L"3.0.500.0", 0}}, server, L"", 0},
        {"newer minor does not", {{L"3.2.100.0", 0}}, server, L"", std::nullopt},
        {"newer major does not", {{L"4.0.100.0", 0}}, server, L"", std::nullopt},
        {"third part 0 is no version", {{L"3.1.0.5", 0}}, server, L"", std::nullopt},
        {"text is no version", {{L"beta", 0}, {L"3.1.1.0", 0}}, server, L"", 1},
        {"the highest wins",
         {{L"3.0.500.0", 0}, {L"3.1.300.0", 0}, {L"3.1.250.0", 0}},
         server,
         L"",
         1},
        {"limit below the newest",
         {{L"3.0.20.0", 0}, {L"3.0.30.0", 0}},
         {3, 0, 10, 0},
         L"3.0.25.0",
         0},
        {"no limit", {{L"3.0.20.0", 0}, {L"3.0.30.0", 0}}, {3, 0, 10, 0}, L"", 1},
        {"limit equal to a package keeps it", {{L"3.0.30.0", 0}}, {3, 0, 10, 0}, L"3.0.30.0", 0},
        {"equal versions keep the first", {{L"3.1.5.0", 7}, {L"3.1.5.0", 9}}, server, L"", 0},
        {"a limit that does not parse is 0", {{L"3.1.5.0", 0}}, server, L"latest", std::nullopt},
    };
    for (const SelectionCase& test : cases) {
        EXPECT_EQ(auto_update::selectAutoUpdatePackage(test.packages, test.server, test.upTo),
                  test.chosen)
            << test.name;
    }
}

}  // namespace
