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

}  // namespace
