#include "modules/ModulesUpdater.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"

namespace {

// The settings come through the environment overrides, so no settings file is needed.
class ModulesUpdaterSettingsTest : public ::testing::Test {
protected:
    ModulesUpdaterSettings read() {
        ConfigurationManager configuration(nullptr, ApplicationKind::Agent, std::nullopt,
                                           std::nullopt, &environment);
        return readModulesUpdaterSettings(configuration);
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
};

TEST_F(ModulesUpdaterSettingsTest, DefaultsAndChannelNames) {
    const auto defaults = read();
    EXPECT_EQ(defaults.url, "AUTOSELECT");
    EXPECT_EQ(defaults.channel, 0);
    EXPECT_EQ(defaults.tempDownloadDir, root.agentDataDir() / "Updater");
    EXPECT_FALSE(defaults.proxy.enabled);
    EXPECT_TRUE(defaults.proxy.address.empty());

    const std::pair<const char*, int> channels[] = {
        {"deferred", 2}, {"2", 2}, {"Prerelease", 1}, {"5", 0}, {"beta", 0}};
    for (const auto& [text, value] : channels) {
        environment.values["HV_Updater_Channel"] = text;
        EXPECT_EQ(read().channel, value) << text;
    }
    environment.values["HV_Updater_URL"] = "https://updates.example/";
    environment.values["HV_Updater_TempModuleUpdaterDownloadDir"] = "/tmp/upd";
    const auto set = read();
    EXPECT_EQ(set.url, "https://updates.example/");
    EXPECT_EQ(set.tempDownloadDir, "/tmp/upd");
}

TEST_F(ModulesUpdaterSettingsTest, UpdaterTaskRunsEveryConfiguredMinutes) {
    ConfigurationManager configuration(nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt,
                                       &environment);
    RecordingReporting reporting;
    const auto before = utils::systemNow();
    auto delayed =
        norv_modules_framework::createUpdater(&reporting, nullptr, &configuration, {}, true);
    EXPECT_EQ(delayed->getName(), "UpdateModules");
    EXPECT_EQ(delayed->getInterval(), std::chrono::hours(1));
    ASSERT_TRUE(delayed->getFirstRunTime());
    EXPECT_GE(*delayed->getFirstRunTime(), before + std::chrono::hours(1));

    environment.values["HV_Updater_FrequencyMin"] = "5";
    auto now =
        norv_modules_framework::createUpdater(&reporting, nullptr, &configuration, {}, false);
    EXPECT_EQ(now->getInterval(), std::chrono::minutes(5));
    EXPECT_FALSE(now->getFirstRunTime());
}

// The start-up adds the task to the scheduler: every value must give a task it takes. Zero
// would be due again the moment it ran, so it is refused for the default; negative texts
// read as their unsigned 32-bit value, a long interval but a valid one.
TEST_F(ModulesUpdaterSettingsTest, EveryFrequencyGivesATaskTheSchedulerTakes) {
    ConfigurationManager configuration(nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt,
                                       &environment);
    const std::string refused =
        "NORV Modules Updater: Updater.FrequencyMin 0 is no interval, using the default of 60 "
        "minutes";
    const struct {
        const char* text;
        std::chrono::minutes interval;
        bool refused;
    } cases[] = {
        {"0", std::chrono::minutes(60), true},
        {"-1", std::chrono::minutes(4294967295), false},
        {"4294967295", std::chrono::minutes(4294967295), false},
        {"4294967296", std::chrono::minutes(60), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        environment.values["HV_Updater_FrequencyMin"] = c.text;
        RecordingReporting reporting;
        auto task =
            norv_modules_framework::createUpdater(&reporting, nullptr, &configuration, {}, true);
        EXPECT_EQ(task->getInterval(), c.interval);
        EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
                  c.refused ? std::vector<std::string>{refused} : std::vector<std::string>{});
        PeriodicScheduler scheduler(&reporting);
        EXPECT_NO_THROW(scheduler.addTask(std::move(task)));
        EXPECT_NE(scheduler.findTask("UpdateModules"), nullptr);
    }
}

}  // namespace
