// A whole modules update through the engine's operations against the loopback repository:
// the signed version file fetched, the lists prepared against the installed containers, the
// update files fetched and both modules replaced; a second run finds nothing to install.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/text/SignedContainerTestSupport.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/install/InstallTestSupport.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

namespace fs = std::filesystem;

class UpdaterRunSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        settings_ = install_test::recordingHostSettings("Core");
        const fs::path root(root_.path());
        fs::create_directories(root / "modules");
        std::snprintf(settings_.server, sizeof settings_.server, "%s",
                      url("http", "/install/").c_str());
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", (root / "state.ini").c_str());
        instance_ =
            UpdaterCreate((root / "data").c_str(), (root / "modules").c_str(), "1.0", "nhvagent");
        ASSERT_NE(instance_, nullptr);
    }
    void TearDown() override {
        UpdaterDestroy(instance_);
        DownloadServerSuite::TearDown();
    }
    std::string modules(const std::string& name) const {
        return (fs::path(root_.path()) / "modules" / name).string();
    }
    static std::string container(const char* name, std::uint32_t build, std::uint32_t number) {
        return fake_loader::containerText(name, build, number, 1,
                                          ("1.0.0." + std::to_string(build)).c_str());
    }

    signed_container_test::ScopedTestTrust trust_;
    UPDATER_INSTANCE* instance_ = nullptr;
};

TEST_F(UpdaterRunSuite, RunInstallsAndASecondRunFindsNothingToInstall) {
    std::ofstream(modules("em001_64.dat"), std::ios::binary) << container("alpha", 100, 1);
    std::ofstream(modules("em002_64.dat"), std::ios::binary) << container("beta", 7, 2);

    std::uint32_t flags = 0;
    ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, &flags), 0u)
        << ::testing::PrintToString(targets());
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 102, 1));
    EXPECT_EQ(install_test::readAll(modules("em002_64.dat")), container("beta", 8, 2));
    EXPECT_NE(flags & kRunModulesUpdated, 0u);
    EXPECT_NE(flags & kRunServerReached, 0u);
    EXPECT_EQ(fake_loader::counters().acquired, fake_loader::counters().released);
    EXPECT_EQ(fake_loader::counters().opened, fake_loader::counters().closed);
    EXPECT_EQ(instance_->state.load(), 0);
    // The install's work folder goes with the cleanup.
    EXPECT_EQ(UpdaterCleanup(instance_, &settings_), 0u);
    EXPECT_FALSE(fs::exists(modules("Modules")));

    ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, &flags), updater_result::kNothingInstalled);
    EXPECT_EQ(flags & kRunModulesUpdated, 0u);
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 102, 1));
}

TEST_F(UpdaterRunSuite, ReverseStepOfTheInstalledBuildIsFetchedAndRebuiltIntoBaseNonNups) {
    std::snprintf(settings_.server, sizeof settings_.server, "%s",
                  url("http", "/reverse/").c_str());
    // Both modules current: the run has nothing to install but the way back from alpha 102.
    std::ofstream(modules("em001_64.dat"), std::ios::binary) << container("alpha", 102, 1);
    std::ofstream(modules("em002_64.dat"), std::ios::binary) << container("beta", 8, 2);

    std::uint32_t flags = 0;
    EXPECT_EQ(UpdaterRunUpdate(instance_, &settings_, &flags), updater_result::kNothingInstalled)
        << ::testing::PrintToString(targets());
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 102, 1));
    const std::vector<std::string> requests = targets();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /install/alpha-102-101.nup"), 1)
        << ::testing::PrintToString(requests);
    // The older build made from the installed one, kept for a way back.
    const fs::path bases = fs::path(root_.path()) / "data" / "updfiles" / "base_nonnups";
    std::vector<std::string> rebuilt;
    if (fs::exists(bases)) {
        for (const auto& file : fs::directory_iterator(bases))
            rebuilt.push_back(install_test::readAll(file.path().string()));
    }
    EXPECT_EQ(rebuilt, std::vector<std::string>{container("alpha", 101, 1)});
}

TEST_F(UpdaterRunSuite, RefreshFetchesTheVersionFileAndLeavesTheStateAlone) {
    ASSERT_EQ(UpdaterRefreshVersionFiles(instance_, &settings_), 0u)
        << ::testing::PrintToString(targets());
    const fs::path versionFile = fs::path(root_.path()) / "data" / "updfiles" / "upd.ver";
    EXPECT_TRUE(fs::exists(versionFile));
    EXPECT_EQ(instance_->versionFetch.changed, 1);
    for (std::uint32_t code : install_test::host().codes)
        EXPECT_NE(code, updater_callback::kStateChanged);
    EXPECT_EQ(instance_->state.load(), 0);
    // A refresh records no update attempt (a missing state file reads as empty).
    EXPECT_EQ(install_test::readAll((fs::path(root_.path()) / "state.ini").string())
                  .find("LastUpdateAttempt"),
              std::string::npos);

    // The stored validators make the second fetch conditional.
    ASSERT_EQ(UpdaterRefreshVersionFiles(instance_, &settings_), 0u);
    EXPECT_EQ(instance_->versionFetch.notModified, 1);
    EXPECT_TRUE(fs::exists(versionFile));
}

}  // namespace
