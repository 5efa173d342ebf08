// The instance operations of a modules update over fakes of the run's steps and phases: the
// state sequence a host sees, cancel and disable from another thread, the rollback pause, the
// update times written only when a server was reached, "mod.ver" after an installation, the
// refusal's refinement and the cleanup of the install's leftovers.

#include "update/run/UpdaterEngine.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "support/MockUpdateEngineSteps.h"
#include "support/PythonOracle.h"
#include "update/engine/CBackupStore.h"
#include "update/engine/UpdaterDeferredRemoval.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
namespace result = updater_result;

struct EngineHost {
    std::vector<std::int32_t> states;
    std::vector<std::int32_t> failedCounts;
};

std::int64_t recordEngineHost(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* host = reinterpret_cast<EngineHost*>(context);
    if (code == updater_callback::kStateChanged)
        host->states.push_back(*static_cast<std::int32_t*>(payload));
    if (code == updater_callback::kInstallationFailed)
        host->failedCounts.push_back(*static_cast<std::int32_t*>(payload));
    return 0;
}

class FakeRunPhases : public IUpdateRunPhases {
public:
    std::uint32_t PrepareLists(UPDATER_INSTANCE&) override {
        ++prepared;
        return prepareResult;
    }
    std::uint32_t DownloadModules(UPDATER_INSTANCE& instance) override {
        ++downloaded;
        if (duringDownload)
            duringDownload(instance);
        return downloadResult;
    }
    std::uint32_t InstallModules(UPDATER_INSTANCE&, std::uint32_t& failed, bool& changed) override {
        ++installed;
        failed = failedCount;
        changed = installResult == 0;
        return installResult;
    }
    void EndRun(UPDATER_INSTANCE&) override { ++ended; }

    std::uint32_t prepareResult = 0;
    std::uint32_t downloadResult = 0;
    std::uint32_t installResult = 0;
    std::uint32_t failedCount = 0;
    std::function<void(UPDATER_INSTANCE&)> duringDownload;
    int prepared = 0, downloaded = 0, installed = 0, ended = 0;
};

class UpdaterEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "modules");
        instance_ = UpdaterCreate((dir_.path() / "data").c_str(), (dir_.path() / "modules").c_str(),
                                  "1.0", "nhvagent");
        ASSERT_NE(instance_, nullptr);
        instance_->steps = &steps_;
        instance_->phases = &phases_;
        settings_ = std::make_unique<UPDATER_SETTINGS>();
        std::memset(settings_.get(), 0, sizeof(UPDATER_SETTINGS));
        std::snprintf(settings_->stateStoreLocation, sizeof settings_->stateStoreLocation,
                      "file://%s", (dir_.path() / "state.ini").c_str());
        settings_->stateCallback = recordEngineHost;
        settings_->callbackContext = reinterpret_cast<std::uintptr_t>(&host_);
        settings_->keepBackups = 0;
        fs::create_directories(updateFiles());
        test_support::writeFile(updateFiles() / "upd.ver", "[ENGINE0]\r\nbuild=1\r\n");
    }
    void TearDown() override {
        UpdaterDestroy(instance_);
        IniFileCacheClear();
    }

    fs::path updateFiles() const { return dir_.path() / "data" / "updfiles"; }
    // The version-file fetch as the server answered it.
    void fetchAnswers(std::uint32_t code, bool changed = true) {
        ON_CALL(steps_, FetchVersionFiles(_, true, 3))
            .WillByDefault(Invoke([code, changed](UPDATER_INSTANCE& instance, bool, int) {
                if (code == 0)
                    instance.versionFetch.changed = changed ? 1 : 0;
                return code;
            }));
    }
    std::string storedKey(const char* key) {
        UpdaterStateStore* store = OpenSettingsStateStore(settings_.get());
        std::uint32_t value = 0;
        const bool found = store != nullptr && UpdaterStateStoreGetNumber(store, key, &value);
        UpdaterStateStoreClose(store);
        return found ? std::to_string(value) : "";
    }

    test_support::TempDir dir_;
    UPDATER_INSTANCE* instance_ = nullptr;
    NiceMock<MockUpdateEngineSteps> steps_;
    FakeRunPhases phases_;
    std::unique_ptr<UPDATER_SETTINGS> settings_;
    EngineHost host_;
};

TEST(UpdaterCreateTest, FoldersAreCheckedAndEndInSlash) {
    test_support::TempDir dir;
    EXPECT_EQ(UpdaterCreate("", dir.path().c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(UpdaterCreate(dir.path().c_str(), "", nullptr, nullptr), nullptr);
    EXPECT_EQ(UpdaterCreate(nullptr, dir.path().c_str(), nullptr, nullptr), nullptr);

    UPDATER_INSTANCE* instance = UpdaterCreate((dir.path() / "data").c_str(),
                                               (dir.path() / "mods").c_str(), nullptr, nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(std::string(instance->modulesFolder), (dir.path() / "mods").string() + "/");
    EXPECT_EQ(std::string(instance->updateFilesFolder),
              (dir.path() / "data" / "updfiles").string() + "/");
    EXPECT_EQ(std::string(instance->mainVersionFilePath),
              (dir.path() / "data" / "updfiles" / "upd.ver").string());
    UpdaterDestroy(instance);
    UpdaterDestroy(nullptr);

    // A data folder that leaves no room for "updfiles" keeps the bare folder.
    const std::string longData =
        (dir.path() / std::string(1015 - dir.path().string().size(), 'd')).string();
    instance = UpdaterCreate(longData.c_str(), (dir.path() / "mods").c_str(), nullptr, nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(std::string(instance->updateFilesFolder), longData + "/");
    UpdaterDestroy(instance);
}

TEST_F(UpdaterEngineTest, RunWalksTheStatesAndRecordsTheUpdate) {
    fetchAnswers(0);
    std::uint32_t flags = 0;
    ASSERT_EQ(UpdaterRunUpdate(instance_, settings_.get(), &flags), 0u);
    EXPECT_EQ(host_.states, (std::vector<std::int32_t>{1, 2, 3, 7, 0}));
    EXPECT_EQ(flags, kRunModulesUpdated | kRunNewVersionFile | kRunServerReached);
    EXPECT_EQ(test_support::readFile(updateFiles() / "mod.ver"),
              test_support::readFile(updateFiles() / "upd.ver"));
    EXPECT_FALSE(storedKey("LastUpdateAttempt").empty());
    EXPECT_EQ(storedKey("LastUpdate"), storedKey("LastUpdateAttempt"));
    EXPECT_EQ(phases_.ended, 1);
    EXPECT_EQ(instance_->state.load(), 0);
}

TEST_F(UpdaterEngineTest, DisabledRunChangesNothing) {
    UpdaterDisable(instance_);
    EXPECT_CALL(steps_, FetchVersionFiles(_, _, _)).Times(0);
    std::uint32_t flags = 77;
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), &flags), result::kCancelled);
    EXPECT_TRUE(host_.states.empty());
    EXPECT_EQ(flags, 77u);
    EXPECT_TRUE(storedKey("LastUpdateAttempt").empty());

    ::testing::Mock::VerifyAndClearExpectations(&steps_);
    UpdaterEnable(instance_);
    fetchAnswers(0);
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), 0u);
}

TEST_F(UpdaterEngineTest, RollbackPauseStopsBeforeAnyServer) {
    settings_->keepBackups = 1;
    ASSERT_EQ(instance_->backups->SetReenableUpdateTime(
                  static_cast<std::uint32_t>(std::time(nullptr) + 3600)),
              0u);
    EXPECT_CALL(steps_, FetchVersionFiles(_, _, _)).Times(0);
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), result::kUpdatesSuspended);
    EXPECT_TRUE(host_.states.empty());
}

TEST_F(UpdaterEngineTest, CancelFromAnotherThreadDuringDownload) {
    fetchAnswers(0);
    phases_.duringDownload = [](UPDATER_INSTANCE& instance) {
        std::thread other([&instance] { UpdaterCancel(&instance); });
        other.join();
    };
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), result::kCancelled);
    EXPECT_EQ(phases_.installed, 0);
    EXPECT_EQ(host_.states.back(), 0);
    EXPECT_EQ(instance_->state.load(), 0);
    EXPECT_TRUE(storedKey("LastUpdate").empty());
    // The next run starts with the flag cleared.
    phases_.duringDownload = nullptr;
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), 0u);
}

TEST_F(UpdaterEngineTest, FailedFetchWritesNoTimesAndRefinesTheRefusal) {
    fetchAnswers(result::kCredentialsRefused);
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), result::kNoUserName);
    std::snprintf(settings_->serverUserName, sizeof settings_->serverUserName, "user");
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), result::kCredentialsRefused);
    std::snprintf(settings_->server, sizeof settings_->server, "http://updates.example/");
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr),
              result::kCustomServerNeedsCredentials);
    EXPECT_EQ(phases_.prepared, 0);
    EXPECT_TRUE(storedKey("LastUpdateAttempt").empty());
    EXPECT_TRUE(storedKey("LastUpdate").empty());
}

TEST_F(UpdaterEngineTest, NothingInstalledCopiesTheVersionFileOnlyWhenNoneIsInstalled) {
    fetchAnswers(0, false);
    instance_->steps = &steps_;
    ON_CALL(steps_, FetchVersionFiles(_, true, 3))
        .WillByDefault(Invoke([](UPDATER_INSTANCE& instance, bool, int) {
            instance.versionFetch.notModified = 1;
            return 0u;
        }));
    phases_.installResult = result::kNothingInstalled;
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), result::kNothingInstalled);
    EXPECT_EQ(test_support::readFile(updateFiles() / "mod.ver"),
              test_support::readFile(updateFiles() / "upd.ver"));
    // Attempted, not updated.
    EXPECT_FALSE(storedKey("LastUpdateAttempt").empty());
    EXPECT_TRUE(storedKey("LastUpdate").empty());

    test_support::writeFile(updateFiles() / "mod.ver", "installed");
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), result::kNothingInstalled);
    EXPECT_EQ(test_support::readFile(updateFiles() / "mod.ver"), "installed");
}

TEST_F(UpdaterEngineTest, FailedInstallReportsTheCountAndKeepsModVer) {
    fetchAnswers(0);
    phases_.installResult = 0x1106;
    phases_.failedCount = 2;
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), 0x1106u);
    EXPECT_EQ(host_.failedCounts, (std::vector<std::int32_t>{2}));
    EXPECT_FALSE(fs::exists(updateFiles() / "mod.ver"));
    EXPECT_TRUE(storedKey("LastUpdate").empty());
}

TEST_F(UpdaterEngineTest, ServerContactsAreCountedPerReachedRun) {
    const std::uint32_t before = UpdaterServerContactCount();
    fetchAnswers(0);
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), 0u);
    fetchAnswers(0x2003);
    UpdaterRunUpdate(instance_, settings_.get(), nullptr);
    EXPECT_EQ(UpdaterServerContactCount(), before + 1);
}

TEST_F(UpdaterEngineTest, CleanupRemovesTheWorkFolderAndOldContainers) {
    const fs::path modules = dir_.path() / "modules";
    // Without a "Modules" folder there is nothing to delete, which is no failure.
    EXPECT_EQ(UpdaterCleanup(instance_, settings_.get()), 0u);

    fs::create_directories(modules / "Modules" / "inner");
    test_support::writeFile(modules / "Modules" / "inner" / "em001_64.dat", "x");
    test_support::writeFile(modules / "em001_64.dat.old", "old");
    test_support::writeFile(modules / "em001_64.dat", "current");
    host_.states.clear();
    EXPECT_EQ(UpdaterCleanup(instance_, settings_.get()), 0u);
    EXPECT_FALSE(fs::exists(modules / "Modules"));
    EXPECT_FALSE(fs::exists(modules / "em001_64.dat.old"));
    EXPECT_TRUE(fs::exists(modules / "em001_64.dat"));
    EXPECT_EQ(host_.states, (std::vector<std::int32_t>{7, 0}));

    instance_->state.store(2);
    EXPECT_EQ(UpdaterCleanup(instance_, settings_.get()), result::kBusy);
    instance_->state.store(0);
    settings_->stateCallback = nullptr;
    EXPECT_EQ(UpdaterCleanup(instance_, settings_.get()), result::kNoStateCallback);
    EXPECT_EQ(UpdaterCleanup(nullptr, settings_.get()), result::kNoInstance);
}

// A file whose removal was deferred goes with the cleanup; one that still cannot go (a folder
// in its place) stays listed and does not fail the cleanup.
TEST_F(UpdaterEngineTest, CleanupDeletesTheFilesWhoseRemovalWasDeferred) {
    const fs::path modules = dir_.path() / "modules";
    const fs::path deferred = dir_.path() / "qzn00000001.nup";
    const fs::path stuck = dir_.path() / "qzn00000002.nup";
    test_support::writeFile(deferred, "update");
    fs::create_directories(stuck);
    UpdaterDeferRemoval(deferred.c_str(), "raw");
    UpdaterDeferRemoval(stuck.c_str(), "raw");
    UpdaterDeferRemoval((dir_.path() / "gone.nup").c_str(), "raw");

    fs::create_directories(modules / "Modules");
    EXPECT_EQ(UpdaterCleanup(instance_, settings_.get()), 0u);
    EXPECT_FALSE(fs::exists(deferred));
    const std::vector<UpdaterDeferredFile> left = UpdaterDeferredRemovals();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, stuck.string());

    fs::remove(stuck);
    fs::create_directories(modules / "Modules");
    EXPECT_EQ(UpdaterCleanup(instance_, settings_.get()), 0u);
    EXPECT_TRUE(UpdaterDeferredRemovals().empty());
}

TEST_F(UpdaterEngineTest, RefreshDuringARunAnswersTheLastResultWithoutWaiting) {
    fetchAnswers(0);
    EXPECT_CALL(steps_, FetchVersionFiles(_, _, _)).Times(1);
    instance_->lastVersionFileResult = 0x2108;
    std::future_status status = std::future_status::deferred;
    std::future<std::uint32_t> answer;
    phases_.duringDownload = [&](UPDATER_INSTANCE& instance) {
        // A refresh that waited for the run's lock could only finish after the run.
        answer = std::async(std::launch::async, [&instance, this] {
            return UpdaterRefreshVersionFiles(&instance, settings_.get());
        });
        status = answer.wait_for(std::chrono::seconds(5));
    };
    EXPECT_EQ(UpdaterRunUpdate(instance_, settings_.get(), nullptr), 0u);
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_EQ(answer.get(), 0x2108u);
}

}  // namespace
