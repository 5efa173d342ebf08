// The instance operations over the persisted state: update times and the update hash, the
// default-server list, and update-group switching driven through a fake of the run steps,
// with every state file read back by python3's configparser.

#include "update/engine/UpdaterStateOperations.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "legacy/platform/OsLocks.h"
#include "legacy/text/IniFile.h"
#include "support/MockUpdateEngineSteps.h"
#include "support/PythonOracle.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/engine/UpdaterStateTestSupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

std::int64_t answerNothing(std::uint32_t, void*, std::uintptr_t) {
    return 0;
}

// Every key of the state file, "key=value" per line, as configparser reads it.
std::string stateKeys(const fs::path& path) {
    std::string keys = update_test::configparserDump(path);
    for (std::size_t at = 0; (at = keys.find("Settings.", at)) != std::string::npos;)
        keys.erase(at, 9);
    return keys;
}

// A data folder with "updfiles", a state file beside it, an idle instance over both and a
// settings block with a state callback.
class UpdaterStateOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        updateFiles_ = dir_.path() / "updfiles";
        fs::create_directories(updateFiles_);
        statePath_ = dir_.path() / "state.ini";
        settings_ = std::make_unique<UPDATER_SETTINGS>();
        std::memset(settings_.get(), 0, sizeof(UPDATER_SETTINGS));
        std::snprintf(settings_->stateStoreLocation, sizeof(settings_->stateStoreLocation),
                      "file://%s", statePath_.c_str());
        settings_->stateCallback = answerNothing;
        instance_.lock = OsMutexCreate();
        instance_.steps = &steps_;
        std::snprintf(instance_.updateFilesFolder, sizeof(instance_.updateFilesFolder), "%s/",
                      updateFiles_.c_str());
        std::snprintf(instance_.previousVersionFilePath, sizeof(instance_.previousVersionFilePath),
                      "%s", (updateFiles_ / "lastupd.ver").c_str());
    }
    void TearDown() override {
        IniFileCacheClear();
        OsMutexDestroy(instance_.lock);
    }

    void writeState(const std::string& keys) {
        test_support::writeFile(statePath_, "[Settings]\r\n" + keys);
    }
    std::string storedGroup() {
        UpdaterStateStore* store = OpenSettingsStateStore(settings_.get());
        char group[64] = {};
        UpdaterStateStoreGetText(store, "UpdateServerGroup", group, sizeof(group));
        UpdaterStateStoreClose(store);
        return group;
    }

    test_support::TempDir dir_;
    fs::path updateFiles_;
    fs::path statePath_;
    std::unique_ptr<UPDATER_SETTINGS> settings_;
    StrictMock<MockUpdateEngineSteps> steps_;
    UPDATER_INSTANCE instance_;
};

TEST_F(UpdaterStateOperationsTest, UpdateTimesLoadAndMark) {
    writeState("LastUpdateAttempt=4000000000\r\n");
    UpdaterReloadUpdateTimes(&instance_, settings_.get());
    EXPECT_EQ(UpdaterGetLastAttemptTime(&instance_), 4000000000);
    EXPECT_EQ(UpdaterGetLastUpdateTime(&instance_), -1);

    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    UpdaterMarkUpdated(&instance_, settings_.get());
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t marked = UpdaterGetLastUpdateTime(&instance_);
    EXPECT_GE(marked, before);
    EXPECT_LE(marked, after);
    EXPECT_EQ(UpdaterGetLastAttemptTime(&instance_), marked);
    EXPECT_EQ(stateKeys(statePath_), "LastUpdateAttempt=" + std::to_string(marked) +
                                         "\nLastUpdate=" + std::to_string(marked) + "\n");

    // Without a store the instance keeps its times and nothing is written.
    std::snprintf(settings_->stateStoreLocation, sizeof(settings_->stateStoreLocation), "%s",
                  (dir_.path() / "plain.ini").c_str());
    instance_.lastUpdateTime = 7;
    UpdaterReloadUpdateTimes(&instance_, settings_.get());
    UpdaterMarkUpdated(&instance_, settings_.get());
    EXPECT_EQ(UpdaterGetLastUpdateTime(&instance_), 7);
    EXPECT_FALSE(fs::exists(dir_.path() / "plain.ini"));
    EXPECT_EQ(UpdaterGetLastUpdateTime(nullptr), -1);
    EXPECT_EQ(UpdaterGetLastAttemptTime(nullptr), -1);
}

TEST_F(UpdaterStateOperationsTest, UpdateHashBySize) {
    const std::string hash(40, 'A');
    // A longer value is read as its first 40 characters.
    test_support::writeFile(instance_.previousVersionFilePath,
                            "[UP_HASH]\r\nhash=" + hash + "12345\r\n");
    const struct {
        bool withBuffer;
        std::uint32_t size;
        std::uint32_t result;
        std::uint32_t sizeAfter;
        const char* text;
    } cases[] = {
        {true, 40, updater_result::kBufferTooSmall, 40, ""},
        {true, 41, updater_result::kSuccess, 40, hash.c_str()},
        {false, 0, updater_result::kInvalidArgument, 41, ""},
    };
    for (const auto& c : cases) {
        char buffer[64] = {};
        std::uint32_t size = c.size;
        EXPECT_EQ(UpdaterGetUpdateHash(&instance_, c.withBuffer ? buffer : nullptr, &size),
                  c.result)
            << c.size;
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_STREQ(buffer, c.text);
    }
    IniFileCacheClear();
    test_support::writeFile(instance_.previousVersionFilePath, "[UP_HASH]\r\nother=1\r\n");
    std::uint32_t size = 41;
    EXPECT_EQ(UpdaterGetUpdateHash(&instance_, nullptr, &size),
              updater_result::kPreviousVersionFileHasNoHash);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(UpdaterGetUpdateHash(nullptr, nullptr, &size), updater_result::kInvalidArgument);
}

TEST_F(UpdaterStateOperationsTest, ForgetsOnlyTheCountedDefaultServers) {
    writeState(
        "DefaultServerCount=2\r\nDefaultServer0=http://a/\r\nDefaultServerWeight0=5\r\n"
        "LastUpdate=9\r\nDefaultServer1=http://b/\r\nDefaultServerWeight1=1\r\n"
        "DefaultServer7=http://c/\r\nFailSafeServer=http://f/\r\n");
    EXPECT_EQ(UpdaterForgetDefaultServers(&instance_, settings_.get()), 0u);
    EXPECT_EQ(stateKeys(statePath_),
              "LastUpdate=9\nDefaultServer7=http://c/\nFailSafeServer=http://f/\n");

    // A damaged count costs only the keys that exist.
    writeState("DefaultServerCount=4000000000\r\nDefaultServer3=http://a/\r\n");
    EXPECT_EQ(UpdaterForgetDefaultServers(&instance_, settings_.get()), 0u);
    EXPECT_EQ(stateKeys(statePath_), "");
    EXPECT_EQ(UpdaterForgetDefaultServers(nullptr, settings_.get()), updater_result::kNoInstance);
}

// The previous version file that the fetch of a switch leaves: one engine module to record,
// and sections that are not recorded (prefixed, pico, build 0).
constexpr const char* kPreviousVersionFile =
    "[ENGINE_main]\r\nname=em001\r\ncategory=engine\r\nplatform=x64\r\nbuild=812\r\n"
    "[CONTINUOUS_ENGINE]\r\nname=em009\r\ncategory=engine\r\nplatform=x64\r\nbuild=3\r\n"
    "[PICO_a]\r\ncategory=pico\r\n"
    "[ENGINE_zero]\r\nname=em002\r\ncategory=engine\r\nplatform=x64\r\nbuild=0\r\n";

TEST_F(UpdaterStateOperationsTest, SwitchesToPrereleaseAndBack) {
    writeState(
        "UpdateServerGroup=Release\r\nDefaultServerCount=1\r\n"
        "DefaultServer0=http://a/\r\nDefaultServerWeight0=5\r\n");
    test_support::writeFile(updateFiles_ / "stale.nup", "x");
    std::vector<std::string> fetchedFor;
    auto fetch = [&](UPDATER_INSTANCE& instance, bool, int attempts) {
        fetchedFor.push_back(storedGroup() + "/" + std::to_string(attempts));
        EXPECT_EQ(instance.settings, settings_.get());
        test_support::writeFile(instance_.previousVersionFilePath, kPreviousVersionFile);
        IniFileCacheRemove(instance_.previousVersionFilePath);
        return updater_result::kSuccess;
    };
    std::vector<std::string> recorded;
    auto record = [&](UPDATER_INSTANCE&, const _COMPONENT_INFO& module, const char* group) {
        recorded.push_back(std::string(module.name) + "@" + group);
    };
    EXPECT_CALL(steps_, ClearTransferContext(_, false)).Times(2);
    EXPECT_CALL(steps_, DisconnectAll(_)).Times(2);
    EXPECT_CALL(steps_, FetchVersionFiles(_, true, _)).WillRepeatedly(Invoke(fetch));
    EXPECT_CALL(steps_, ListInstalledModules(_, _, _)).Times(2).WillRepeatedly(Return(0));
    EXPECT_CALL(steps_, RecordModule(_, _, _)).WillRepeatedly(Invoke(record));

    EXPECT_EQ(UpdaterSwitchChannel(&instance_, settings_.get(), kUpdaterChannelPreRelease), 0u);
    EXPECT_EQ(fetchedFor, (std::vector<std::string>{"Release/1", "Prerelease/1", "Prerelease/3"}));
    EXPECT_EQ(recorded, std::vector<std::string>{"em001@Release"});
    EXPECT_FALSE(fs::exists(updateFiles_ / "stale.nup"));
    EXPECT_TRUE(fs::is_directory(updateFiles_));
    EXPECT_EQ(stateKeys(statePath_),
              "UpdateServerGroup=Prerelease\nUpdateServerGroupOld=Release\n");

    // Prerelease is never remembered: switching back returns to Release.
    fetchedFor.clear();
    recorded.clear();
    EXPECT_EQ(UpdaterSwitchChannel(&instance_, settings_.get(), kUpdaterChannelProduction), 0u);
    EXPECT_EQ(fetchedFor, (std::vector<std::string>{"Prerelease/1", "Release/1", "Release/3"}));
    EXPECT_EQ(recorded, std::vector<std::string>{"em001@Prerelease"});
    EXPECT_EQ(stateKeys(statePath_), "UpdateServerGroup=Release\nUpdateServerGroupOld=Release\n");
}

TEST_F(UpdaterStateOperationsTest, AFailedFinalFetchLeavesTheSwitchPending) {
    writeState("UpdateServerGroup=Release\r\n");
    EXPECT_CALL(steps_, ClearTransferContext(_, false)).Times(3);
    EXPECT_CALL(steps_, DisconnectAll(_)).Times(3);
    {
        ::testing::InSequence order;
        EXPECT_CALL(steps_, FetchVersionFiles(_, true, 1))
            .Times(2)
            .WillRepeatedly(Return(updater_result::kSuccess));
        EXPECT_CALL(steps_, FetchVersionFiles(_, true, 3))
            .WillOnce(Return(updater_result::kTransferFailed))
            .WillOnce(Return(updater_result::kServiceUnavailable))
            .WillOnce(Return(updater_result::kSuccess));
    }
    // No previous version file: nothing is listed or recorded.
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "Beta", true),
              updater_result::kTransferFailed);
    EXPECT_EQ(
        stateKeys(statePath_),
        "UpdateServerGroup=Beta\nUpdateServerGroupOld=Release\nSwitchUpdateGroupFinished=0\n");
    // Asking for the group in force again only finishes the switch, with up to 3 attempts.
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "beta", true),
              updater_result::kGroupSwitchFetchFailed);
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "Beta", true), 0u);
    // Beta is an ordinary group: the next call already remembered it as the one to return to.
    EXPECT_EQ(stateKeys(statePath_), "UpdateServerGroup=Beta\nUpdateServerGroupOld=Beta\n");
}

// Calls that switch nothing: none of them fetches (the strict fake refuses any other call).
TEST_F(UpdaterStateOperationsTest, NothingToSwitchContactsNoServer) {
    writeState("UpdateServerGroup=Release\r\nUpdateServerGroupOld=Release\r\n");
    EXPECT_CALL(steps_, ClearTransferContext(_, false)).Times(7);
    EXPECT_CALL(steps_, DisconnectAll(_)).Times(7);
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "RELEASE", true),
              updater_result::kGroupSwitchNotNeeded);
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), nullptr, false),
              updater_result::kGroupSwitchNotNeeded);
    // Names the state file could not hold as given: empty, too long to read back whole, or
    // with text that would add keys of its own.
    for (const std::string& name :
         {std::string(), std::string(64, 'g'), std::string("Beta\r\nDefaultServerCount=1"),
          std::string("B[x]")}) {
        EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), name.c_str(), true),
                  updater_result::kInvalidArgument)
            << name;
    }
    std::snprintf(settings_->stateStoreLocation, sizeof(settings_->stateStoreLocation), "%s",
                  statePath_.c_str());
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "Beta", true),
              updater_result::kStateStoreUnavailable);

    EXPECT_EQ(UpdaterSwitchChannel(&instance_, settings_.get(), 3),
              updater_result::kInvalidArgument);
    EXPECT_EQ(UpdaterSwitchUpdateGroup(nullptr, settings_.get(), "Beta", true),
              updater_result::kNoInstance);
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, nullptr, "Beta", true),
              updater_result::kNoSettings);
    instance_.state = static_cast<std::int32_t>(UpdaterEngineState::Checking);
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "Beta", true),
              updater_result::kBusy);
    instance_.state = 0;
    instance_.disabled = true;
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "Beta", true),
              updater_result::kCancelled);
    settings_->stateCallback = nullptr;
    EXPECT_EQ(UpdaterSwitchUpdateGroup(&instance_, settings_.get(), "Beta", true),
              updater_result::kNoStateCallback);
    EXPECT_EQ(stateKeys(statePath_), "UpdateServerGroup=Release\nUpdateServerGroupOld=Release\n");
}

}  // namespace
