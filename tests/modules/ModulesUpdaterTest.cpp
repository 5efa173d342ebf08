#include "modules/ModulesUpdater.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "modules/DummyNorvModulesFramework.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"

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

// The updater's answers to the engine's state callback and the block it hands the engine.
namespace {

class LoaderFramework : public DummyNorvModulesFramework {
public:
    LoadedModule acquireLoader() override {
        ++acquired;
        return loader;
    }
    void releaseLoader(const LoadedModule& released) override {
        ++releasedCount;
        lastReleased = released;
    }
    std::u16string_view getModulesDirectory() const override { return folder; }
    std::string_view getLoaderModuleName() const override { return "CORE,EDR"; }
    bool loadModules() override {
        ++loads;
        return true;
    }

    LoadedModule loader{};
    LoadedModule lastReleased{};
    std::u16string folder;
    int acquired = 0, releasedCount = 0, loads = 0;
};

class ModulesUpdaterCallbackTest : public ::testing::Test {
protected:
    std::int64_t raise(std::uint32_t code, void* payload) {
        return onModulesUpdaterStateChanged(code, payload,
                                            reinterpret_cast<std::uintptr_t>(&context));
    }
    std::int64_t progress(std::uint32_t phase, const char* name) {
        UpdaterProgressPayload payload{};
        payload.phase = phase;
        std::snprintf(payload.fileName, sizeof payload.fileName, "%s", name);
        return raise(updater_callback::kItemProgress, &payload);
    }

    RecordingReporting reporting;
    LoaderFramework framework;
    UpdaterCallbackContext context{&reporting, &framework, "hva_updater", {}};
};

TEST_F(ModulesUpdaterCallbackTest, ProgressIsLoggedOncePerFileName) {
    EXPECT_EQ(progress(kUpdaterPhaseTransfer, "em001_64.nup"), 0);
    EXPECT_EQ(progress(kUpdaterPhaseTransfer, "em001_64.nup"), 0);
    EXPECT_EQ(progress(kUpdaterPhaseInstallation, "em002_64.nup"), 0);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelDebug),
              (std::vector<std::string>{"NORV Modules Updater: downloading em001_64.nup",
                                        "NORV Modules Updater: compiling em002_64.nup"}));
}

TEST_F(ModulesUpdaterCallbackTest, StatesNamesAndUnhandledCodes) {
    for (std::int32_t state : {0, 1, 2, 5, 7, 9}) {
        EXPECT_EQ(raise(updater_callback::kStateChanged, &state), 0);
    }
    EXPECT_EQ(reporting.messagesAt(ReportingLevelDebug),
              (std::vector<std::string>{"NORV Modules Updater: changed state to ready",
                                        "NORV Modules Updater: changed state to preparing",
                                        "NORV Modules Updater: changed state to downloading",
                                        "NORV Modules Updater: changed state to updating",
                                        "NORV Modules Updater: changed state to updated",
                                        "NORV Modules Updater: changed state to unknown"}));
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(raise(updater_callback::kUserAgentName, buffer), 0);
    EXPECT_STREQ(buffer, "hva_updater");
    EXPECT_EQ(raise(updater_callback::kModuleGroups, buffer), 0);
    EXPECT_STREQ(buffer, "CORE,EDR");
    std::uint64_t untouched = 0x1234;
    for (std::uint32_t code : {2u, 7u, 23u, 25u, 99u}) {
        EXPECT_EQ(raise(code, &untouched), 0) << code;
    }
    EXPECT_EQ(untouched, 0x1234u);
}

TEST_F(ModulesUpdaterCallbackTest, LoaderIsPinnedAndGivenBack) {
    int marker = 0;
    framework.loader = LoadedModule{&marker, reinterpret_cast<ModuleEntryPoint>(&marker)};
    LoadedModule pinned{};
    EXPECT_EQ(raise(updater_callback::kAcquireLoader, &pinned), 0);
    EXPECT_EQ(pinned.context, &marker);
    EXPECT_EQ(raise(updater_callback::kReleaseLoader, &pinned), 0);
    EXPECT_EQ(framework.releasedCount, 1);
    EXPECT_EQ(framework.lastReleased.context, &marker);

    // Without a loader the engine is told the container cannot be had.
    framework.loader = LoadedModule{};
    EXPECT_EQ(raise(updater_callback::kAcquireLoader, &pinned),
              static_cast<std::int64_t>(updater_result::kContainerNotOpened));
    EXPECT_EQ(pinned.context, nullptr);

    // A container that cannot be opened.
    std::u16string missing = u"/nonexistent/modules/";
    LoadedModule opened{};
    UpdaterOpenContainerPayload open{missing.c_str(), &opened};
    EXPECT_EQ(raise(updater_callback::kOpenModuleContainer, &open),
              static_cast<std::int64_t>(updater_result::kContainerNotOpened));
}

TEST(ModulesUpdaterBlockTest, ProxyFieldsOnlyWithAnEnabledProxy) {
    ModulesUpdaterSettings settings;
    settings.url = "AUTOSELECT";
    settings.channel = 2;
    settings.tempDownloadDir = "/var/tmp/Updater";
    settings.proxy.address = "proxy.example";
    settings.proxy.port = 8080;
    settings.proxy.user = "u";
    settings.proxy.password = "p";
    UpdaterCallbackContext context;
    auto block = std::make_unique<UPDATER_SETTINGS>();
    std::memset(block.get(), 0, sizeof(UPDATER_SETTINGS));
    fillModulesUpdaterSettingsBlock(*block, settings, context);
    EXPECT_STREQ(block->server, "AUTOSELECT");
    EXPECT_EQ(block->defaultServer[0], '\0');
    EXPECT_STREQ(block->stateStoreLocation, "file:///var/tmp/Updater/updater_state.ini");
    EXPECT_STREQ(block->language, "en-us");
    EXPECT_EQ(block->lcid, 1033u);
    EXPECT_EQ(block->releaseChannel, 2u);
    EXPECT_EQ(block->reserved3, 1024u);
    EXPECT_EQ(block->useProxy, 0u);
    EXPECT_EQ(block->proxyHost[0], '\0');
    EXPECT_EQ(block->proxyPort, 0u);
    EXPECT_EQ(block->proxyUserName[0], '\0');
    EXPECT_EQ(block->proxyPassword[0], '\0');
    EXPECT_EQ(block->retryWithoutProxy, 0u);

    settings.modulesHost = "updates.test:8080";
    settings.proxy.enabled = true;
    settings.proxy.useDirectConnectionIfServerNotAvailable = true;
    settings.url = std::string(400, 'a');
    std::memset(block.get(), 0, sizeof(UPDATER_SETTINGS));
    fillModulesUpdaterSettingsBlock(*block, settings, context);
    EXPECT_EQ(block->useProxy, 1u);
    EXPECT_STREQ(block->proxyHost, "proxy.example");
    EXPECT_EQ(block->proxyPort, 8080u);
    EXPECT_EQ(block->retryWithoutProxy, 1u);
    EXPECT_STREQ(block->defaultServer, "http://updates.test:8080/norv_upd/zoa_agent/");
    // A longer text is cut to the field.
    EXPECT_EQ(std::strlen(block->server), sizeof block->server - 1);
}

TEST(ModulesUpdaterRunTest, FailedRunLogsTheCodeAndReloadsNothing) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "modules");
    RecordingReporting reporting;
    LoaderFramework framework;
    framework.folder = utils::utf8ToUtf16((dir.path() / "modules").string());
    ModulesUpdaterSettings settings;
    // A repository that is not there fails the run at once; a refused connection would be
    // tried again for three seconds.
    settings.url = "file://" + (dir.path() / "no-repository/").string();
    settings.tempDownloadDir = dir.path() / "Updater";
    EXPECT_FALSE(updateAndLoadModules(&reporting, &framework, settings));
    EXPECT_EQ(framework.loads, 0);
    const auto debug = reporting.messagesAt(ReportingLevelDebug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back().rfind("NORV Modules Updater: failed(", 0), 0u) << debug.back();
    EXPECT_EQ(framework.acquired, framework.releasedCount);

    // Without a modules folder no instance is made and nothing is logged.
    RecordingReporting quiet;
    EXPECT_FALSE(runModulesUpdate(&quiet, nullptr, settings));
    EXPECT_TRUE(quiet.messagesAt(ReportingLevelDebug).empty());
}

// Each run makes an engine instance of its own: what one run learns reaches the next only
// through the state store and the download folder.
class ModulesUpdaterStateTest : public update_download_test::DownloadServerSuite {
protected:
    // A modules folder in the scratch root for `framework`, and the settings of an update
    // from the loopback server's `path`.
    ModulesUpdaterSettings prepare(LoaderFramework& framework, const std::string& path) {
        const std::filesystem::path dir(root_.path());
        std::filesystem::create_directories(dir / "modules");
        framework.folder = utils::utf8ToUtf16((dir / "modules").string());
        ModulesUpdaterSettings settings;
        settings.url = url("http", path);
        settings.tempDownloadDir = dir / "Updater";
        return settings;
    }

    signed_container_test::ScopedTestTrust trust_;
};

TEST_F(ModulesUpdaterStateTest, SecondRunAsksConditionallyWithTheStoredValidators) {
    const std::filesystem::path dir(root_.path());
    LoaderFramework framework;
    const ModulesUpdaterSettings settings = prepare(framework, "/install/");
    RecordingReporting reporting;

    runModulesUpdate(&reporting, &framework, settings);
    const std::size_t firstRun = server_->requests().size();
    ASSERT_GT(firstRun, 0u);
    EXPECT_EQ(server_->requests()[0].find("If-None-Match"), std::string::npos);
    const std::string state = (dir / "Updater" / "updater_state.ini").string();
    ASSERT_TRUE(std::filesystem::exists(state));
    EXPECT_THAT(update_download_test::iniSections(state),
                ::testing::Contains(::testing::HasSubstr("LastUpdateAttempt")));

    runModulesUpdate(&reporting, &framework, settings);
    ASSERT_GT(server_->requests().size(), firstRun);
    EXPECT_NE(server_->requests()[firstRun].find("If-None-Match"), std::string::npos)
        << server_->requests()[firstRun];
}

// The engine's reasons reach the agent's log, not only its result codes: the fixed server's
// plain version file is taken for this run only, and the line saying so is the agent's.
TEST_F(ModulesUpdaterStateTest, TheEnginesErrorLinesReachTheAgentsLog) {
    LoaderFramework framework;
    RecordingReporting reporting;
    runModulesUpdate(&reporting, &framework, prepare(framework, "/install/"));
    EXPECT_THAT(reporting.messagesAt(ReportingLevelError),
                ::testing::Contains(::testing::AllOf(
                    ::testing::StartsWith("VersionFileRetrieval: Warning: the version file from "),
                    ::testing::HasSubstr(" is not signed"))));
}

TEST(ModulesUpdaterTaskTest, SkipsDuringMigrationAndReloadsOnlyAfterSuccess) {
    test_support::TempRoot root;
    FakeEnvironment environment;
    std::filesystem::create_directories(root.agentDataDir() / "modules");
    // A missing repository: the run fails without the retries of a refused connection.
    environment.values["HV_Updater_URL"] = "file://" + (root.path() / "no-repository/").string();
    environment.values["HV_Database_Migration"] = "true";
    ConfigurationManager configuration(nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt,
                                       &environment);
    LoaderFramework framework;
    framework.folder = utils::utf8ToUtf16((root.agentDataDir() / "modules").string());
    int updated = 0;
    {
        RecordingReporting reporting;
        auto task = norv_modules_framework::createUpdater(
            &reporting, &framework, &configuration, [&updated] { ++updated; }, false);
        task->runNow();
        task.reset();  // waits for the run
        EXPECT_THAT(
            reporting.messagesAt(ReportingLevelDebug),
            ::testing::Contains("Task UpdateModules is skipped due to database migration process"));
        EXPECT_THAT(reporting.messagesAt(ReportingLevelDebug),
                    ::testing::Not(::testing::Contains(
                        ::testing::StartsWith("NORV Modules Updater: failed("))));
    }
    environment.values.erase("HV_Database_Migration");
    {
        RecordingReporting reporting;
        auto task = norv_modules_framework::createUpdater(
            &reporting, &framework, &configuration, [&updated] { ++updated; }, false);
        task->runNow();
        task.reset();
        EXPECT_THAT(reporting.messagesAt(ReportingLevelDebug),
                    ::testing::Contains(::testing::StartsWith("NORV Modules Updater: failed(")));
    }
    EXPECT_EQ(framework.loads, 0);
    EXPECT_EQ(updated, 0);
}

}  // namespace
