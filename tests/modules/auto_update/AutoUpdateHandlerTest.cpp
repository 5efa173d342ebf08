// The auto-update handler: its settings block, its answers to the engine's state callback, and
// the engine's check and download against a loopback address where nothing listens.
#include "modules/auto_update/AutoUpdateHandler.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "modules/ModuleContainers.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "update/app/CRepositoryClient.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::unique_ptr<UPDATER_SETTINGS> filledBlock(const std::wstring& url,
                                              auto_update::CallbackContext& context) {
    auto block = std::make_unique<UPDATER_SETTINGS>();
    std::memset(block.get(), 0, sizeof(UPDATER_SETTINGS));
    auto_update::HandlerConfig config;
    config.repositoryUrl = url;
    auto_update::fillAutoUpdateSettingsBlock(*block, config, context);
    return block;
}

TEST(AutoUpdateHandlerSettings, BlockForAgentPackages) {
    auto_update::CallbackContext context;
    auto block = filledBlock(L"", context);
    EXPECT_STREQ(block->server, "AUTOSELECT");
    EXPECT_EQ(block->stateCallback, &auto_update::updaterStateCallback);
    EXPECT_EQ(block->callbackContext, reinterpret_cast<std::uintptr_t>(&context));
    EXPECT_STREQ(block->language, "en-us");
    EXPECT_EQ(std::string(block->productIdentifier), build_info::bundleId());
    EXPECT_EQ(std::string(block->productVersion), build_info::versionString());
    EXPECT_EQ(block->numericProductIdentifier,
              static_cast<std::uint32_t>(build_info::updateProductId()));
    // No state store, proxy, channel or language id: the engine records no attempt time.
    EXPECT_EQ(block->stateStoreLocation[0], '\0');
    EXPECT_EQ(block->useProxy, 0u);
    EXPECT_EQ(block->lcid, 0u);
    EXPECT_EQ(block->releaseChannel, kUpdaterChannelProduction);
    EXPECT_EQ(block->defaultServer[0], '\0');

    const std::wstring longUrl = L"http://repository.invalid/" + std::wstring(274, L'a');
    ASSERT_EQ(longUrl.size(), 300u);
    block = filledBlock(longUrl, context);
    EXPECT_EQ(std::string(block->server), utils::wideToUtf8(longUrl).substr(0, 255));
}

class AutoUpdateCallbackSuite : public ::testing::Test {
protected:
    std::int64_t raise(std::uint32_t code, void* payload) {
        return auto_update::updaterStateCallback(code, payload,
                                                 reinterpret_cast<std::uintptr_t>(&context_));
    }
    void SetUp() override { context_.reporting = &reporting_; }

    RecordingReporting reporting_;
    auto_update::CallbackContext context_;
};

TEST_F(AutoUpdateCallbackSuite, StateNamesAtDebug) {
    for (std::int32_t state : {0, 2, 5, 7, 9}) {
        EXPECT_EQ(raise(updater_callback::kStateChanged, &state), 0);
    }
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ElementsAre("AutoUpdateTask: changed state to ready",
                            "AutoUpdateTask: changed state to downloading",
                            "AutoUpdateTask: changed state to updating",
                            "AutoUpdateTask: changed state to updated",
                            "AutoUpdateTask: changed state to unknown"));
}

TEST_F(AutoUpdateCallbackSuite, UnhandledCodesAnswerThreeAndChangeNothing) {
    char deal[128] = "untouched";
    EXPECT_EQ(raise(updater_callback::kDealIdentifier, deal), 3);
    EXPECT_STREQ(deal, "untouched");
    // Only 1 blocks a server: 3 lets the engine go on.
    UpdaterServerContactPayload contact{};
    EXPECT_EQ(raise(updater_callback::kServerContact, &contact), 3);
    EXPECT_EQ(raise(updater_callback::kAcquireLoader, &contact), 3);
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(AutoUpdateCallbackSuite, UserAgentGainsTheUpdaterName) {
    nstd::string userAgent;
    ASSERT_TRUE(userAgent.append(std::string_view("Engine/1 ")));
    UpdaterUserAgentPayload request{};
    std::strcpy(request.name, "kept");
    request.userAgent = &userAgent;
    EXPECT_EQ(raise(updater_callback::kUserAgentName, &request), 0);
    EXPECT_EQ(userAgent.view(), "Engine/1 NhvAutoUpdate");
    EXPECT_STREQ(request.name, "kept");
}

TEST_F(AutoUpdateCallbackSuite, OperatingSystemRecordFromTheDescription) {
    context_.os = {machine_data::packVersion(13, 6, 1, 0), "mac", "64", false};
    UpdaterOsDescription os{};
    std::strcpy(os.packageSystem, "set by engine");
    EXPECT_EQ(raise(updater_callback::kOperatingSystem, &os), 0);
    EXPECT_STREQ(os.type, "mac");
    EXPECT_EQ(os.version, 0x000D000600010000u);
    EXPECT_STREQ(os.bits, "64");
    EXPECT_STREQ(os.edition, "client");
    EXPECT_STREQ(os.packageSystem, "set by engine");
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelInfo),
                ElementsAre("AutoUpdateTask: OS Info. OS Type: mac, Version: 3659200467107840, "
                            "Bits: 64, Edition: client"));
}

TEST_F(AutoUpdateCallbackSuite, DownloadedInstallerIsRun) {
    test_support::TempDir dir;
    context_.workingFolder = (dir.path() / "AutoUpdate").string();
    context_.launcher = auto_update::InstallerLauncher("/bin/true");
    const std::string package = (dir.path() / "agent.tmp").string();
    test_support::writeFile(package, "package");
    const char* path = package.c_str();
    EXPECT_EQ(raise(updater_callback::kRunInstaller, &path), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "AutoUpdate" / "Installer" / "agent.pkg"));
    const auto info = reporting_.messagesAt(ReportingLevelInfo);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "AutoUpdateTask: Downloaded installer");
    EXPECT_THAT(info[1], ::testing::StartsWith("AutoUpdateTask: Starting installer \""));
}

TEST(AutoUpdateHandlerEngine, NoModulesFolderFailsTheFactory) {
    RecordingReporting reporting;
    auto_update::HandlerConfig config;
    config.workingFolder = "/tmp/AutoUpdate";
    try {
        auto_update::createAutoUpdateHandler(&reporting, config);
        FAIL() << "a handler without a modules folder";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "AutoUpdateHandler: Failed initializing updater");
    }
}

TEST(AutoUpdateHandlerEngine, UnreachableRepositoryGivesNoPackagesAndNoError) {
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "Modules");
    RecordingReporting reporting;
    auto_update::HandlerConfig config;
    // A repository folder that is not there: the same answer as a refused connection, without
    // its three seconds of retries for each of the two calls.
    config.repositoryUrl = L"file://" + (dir.path() / "no-repository/").wstring();
    config.workingFolder = dir.path() / "AutoUpdate";
    config.modulesFolder = dir.path() / "Modules";
    auto_update::HandlerHost host;
    host.osDescription = [] {
        return machine_data::OsDescription{machine_data::packVersion(13, 0, 0, 0), "mac", "64"};
    };
    auto handler = auto_update::createAutoUpdateHandler(&reporting, config, host);
    EXPECT_TRUE(handler->checkForUpdate().empty());
    handler->performUpdate({L"3.1.300.0", 1});
    // The download ran in the application state and went back to ready.
    EXPECT_THAT(reporting.messagesAt(ReportingLevelDebug),
                ::testing::IsSupersetOf({"AutoUpdateTask: changed state to updating",
                                         "AutoUpdateTask: changed state to ready"}));
    handler.reset();
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
}

}  // namespace
