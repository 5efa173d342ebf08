// A whole modules update through the engine's operations against the loopback repository:
// the signed version file fetched, the lists prepared against the installed containers, the
// update files fetched and both modules replaced; a second run finds nothing to install; a
// run of slow transfers ends at its deadline.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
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
#include "update/transport/UpdateTransportTestSupport.h"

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

// Every transfer of the run is slow, each well within its own deadline: the run's deadline
// ends them, and the run fails with the time-out code at it, having installed nothing. The
// update files it had fetched whole stay for the next run, as after any failed run; nothing
// of the one it was fetching stays.
TEST_F(UpdaterRunSuite, ManySlowTransfersEndAtTheRunsDeadline) {
    std::ofstream(modules("em001_64.dat"), std::ios::binary) << container("alpha", 100, 1);
    std::ofstream(modules("em002_64.dat"), std::ios::binary) << container("beta", 7, 2);
    const update_transport_test::ScopedTransferLimits limits(
        {kVersionFileSizeLimit, std::chrono::seconds(30), std::chrono::milliseconds(1500)});
    server_->plan(update_download_test::servePlan(", \"delay\": 0.25"));
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t flags = 0;
    EXPECT_EQ(UpdaterRunUpdate(instance_, &settings_, &flags), updater_result::kConnectionLost)
        << ::testing::PrintToString(targets());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // The version file and some update files came before the deadline.
    EXPECT_GE(targets().size(), 4u) << ::testing::PrintToString(targets());
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 100, 1));
    EXPECT_EQ(install_test::readAll(modules("em002_64.dat")), container("beta", 7, 2));
    EXPECT_EQ(flags & kRunModulesUpdated, 0u);
    EXPECT_EQ(instance_->state.load(), 0);
    std::set<std::string> served;
    for (const auto& entry : fs::directory_iterator(
             fs::path(test_support::updateRepositoryFixturesDir()) / "repository" / "install"))
        served.insert(install_test::readAll(entry.path().string()));
    const fs::path updateFiles = fs::path(root_.path()) / "data" / "updfiles";
    for (const auto& entry : fs::recursive_directory_iterator(updateFiles)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".tmp")) << entry.path();
        if (name.starts_with("qzn")) {
            EXPECT_EQ(served.count(install_test::readAll(entry.path().string())), 1u)
                << entry.path();
        }
    }

    // The next run has its own deadline, and with time enough installs.
    const update_transport_test::ScopedTransferLimits more(
        {kVersionFileSizeLimit, std::chrono::seconds(30), std::chrono::seconds(30)});
    EXPECT_EQ(UpdaterRunUpdate(instance_, &settings_, &flags), 0u);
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

// A version file that anyone on the way can write names a chain of two hundred unsigned
// update files for the installed module: the first is refused as it arrives and deleted, the
// steps after it are not fetched, and the cleanup after the run succeeds.
TEST_F(UpdaterRunSuite, AChainOfUnsignedFilesEndsAtItsFirstFileAndLeavesNothing) {
    std::ofstream(modules("em001_64.dat"), std::ios::binary) << container("alpha", 100, 1);
    const std::string file = update_download_test::repositoryFile("v1/modules/alpha.nup");
    std::string versionFile;
    for (int level = 0; level < 200; ++level)
        versionFile += "[ALPHA_" + std::to_string(level) +
                       "]\r\ncategory=engine\r\ntype=alpha64\r\nplatform=x64\r\ngroup=Core\r\n"
                       "level=" +
                       std::to_string(level) +
                       "\r\nbase=" + std::to_string(level == 0 ? 0 : 100 + level) +
                       "\r\nbuild=" + std::to_string(101 + level) +
                       "\r\nfile=chain.nup\r\nsize=" + std::to_string(file.size()) + "\r\n";
    server_->plan("{\"folder\": \"served\"}");
    server_->serveFile("chain/update.ver", versionFile);
    server_->serveFile("chain/chain.nup", file);
    std::snprintf(settings_.server, sizeof settings_.server, "%s", url("http", "/chain/").c_str());

    EXPECT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), updater_result::kModuleFileRefused);
    const std::vector<std::string> requests = targets();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /chain/chain.nup"), 1)
        << ::testing::PrintToString(requests);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root_.path()) / "data"))
        if (entry.path().extension() == ".nup")
            left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 100, 1));
    EXPECT_EQ(UpdaterCleanup(instance_, &settings_), 0u);
}

// What the install would refuse goes with the cleanup, also when an earlier version or a run
// cut short left it; the files a later run can still use stay.
TEST_F(UpdaterRunSuite, CleanupRemovesTheUpdateFilesTheInstallWouldRefuse) {
    const fs::path updateFiles = fs::path(root_.path()) / "data" / "updfiles";
    const struct {
        const char* name;
        const char* fixture;
        bool kept;
    } files[] = {
        {"qzn00000001.nup", "install/alpha-0-100.nup", true},
        {"continuous/qzn00000002.nup", "install/beta-7-8.nup", true},
        {"qzn00000003.nup", "v1/modules/alpha.nup", false},     // unsigned
        {"reverse/qzn00000004.nup", "refused/crc.nup", false},  // its payload's CRC
        {"preliminary/qzn00000005.nup", "refused/signature.nup", false},
        {"base_nonnups/qzn00000007.nup", "v1/modules/alpha.nup",
         true},  // not an update file's folder
    };
    for (const auto& f : files) {
        fs::create_directories((updateFiles / f.name).parent_path());
        std::ofstream(updateFiles / f.name, std::ios::binary)
            << update_download_test::repositoryFile(f.fixture);
    }
    std::ofstream(updateFiles / "qzn00000008.nup", std::ios::binary) << "cut short";

    // Without trust settings no signature can be checked: only the unreadable file goes.
    ClearSignedContainerTrust();
    EXPECT_EQ(UpdaterCleanup(instance_, &settings_), 0u);
    EXPECT_FALSE(fs::exists(updateFiles / "qzn00000008.nup"));
    for (const auto& f : files)
        EXPECT_TRUE(fs::exists(updateFiles / f.name)) << f.name;

    ASSERT_TRUE(SetSignedContainerTrust(signed_container_test::testTrust()));
    EXPECT_EQ(UpdaterCleanup(instance_, &settings_), 0u);
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(updateFiles / f.name), f.kept) << f.name;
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
