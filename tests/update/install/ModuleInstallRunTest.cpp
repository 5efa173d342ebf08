// A whole install run against the loopback repository: the lists prepared from the version
// file and the installed containers, the selected update files fetched over HTTP, their
// chains patched through the fake module loader and both modules replaced in one commit.

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "legacy/text/SignedContainerTestSupport.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/install/InstallTestSupport.h"
#include "update/install/ModuleInstall.h"
#include "update/install/UpdateListPreparation.h"

namespace {

namespace fs = std::filesystem;

class InstallRunSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        settings_ = install_test::recordingHostSettings("Core");
        const fs::path root(root_.path());
        fs::create_directories(root / "modules");
        fs::create_directories(root / "updfiles");
        engine_.settings = &settings_;
        std::snprintf(engine_.modulesFolder, sizeof engine_.modulesFolder, "%s/",
                      (root / "modules").c_str());
        std::snprintf(engine_.updateFilesFolder, sizeof engine_.updateFilesFolder, "%s/",
                      (root / "updfiles").c_str());
        const std::string versionFile = (root / "updfiles" / "upd.ver").string();
        std::snprintf(engine_.mainVersionFilePath, sizeof engine_.mainVersionFilePath, "%s",
                      versionFile.c_str());
        const std::string base = url("http", "/install/");
        std::snprintf(engine_.baseUrl, sizeof engine_.baseUrl, "%s", base.c_str());
        engine_.lastAttemptTime = -1;
        // The version file as the retrieval left it in the update-files folder.
        ASSERT_TRUE(CopyFileCreatingFolder(
            (test_support::updateRepositoryFixturesDir() + "/repository/install/upd.ver").c_str(),
            versionFile.c_str(), true, false));
    }
    void TearDown() override {
        DownloadServerSuite::TearDown();
        IniFileCacheClear();
    }
    std::string modules(const std::string& name) const {
        return (fs::path(root_.path()) / "modules" / name).string();
    }
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string container(const char* name, std::uint32_t build, std::uint32_t number) {
        return fake_loader::containerText(name, build, number, 1,
                                          ("1.0.0." + std::to_string(build)).c_str());
    }

    signed_container_test::ScopedTestTrust trust_;
    UPDATER_INSTANCE engine_;
    ZIdoduvList lists_;
    UPDATER_RUN_STATE run_;
};

TEST_F(InstallRunSuite, FullRunReplacesTheContainersTogether) {
    write(modules("em001_64.dat"), container("alpha", 100, 1));
    write(modules("em002_64.dat"), container("beta", 7, 2));

    UpdateListPreparation preparation(run_, engine_, lists_);
    preparation.download = &context_;
    ASSERT_EQ(buildUpdateLists(preparation), 0u);
    ASSERT_EQ(run_.installed.size(), 2u);
    EXPECT_EQ(run_.runFlags & kRunHasModuleUpdates, kRunHasModuleUpdates);

    ASSERT_EQ(fetchSelected(engine_, context_, lists_, "loopback"), 0u);
    EXPECT_EQ(install_test::host().serverUsed, "loopback");
    for (const _COMPONENT_INFO& entry : lists_) {
        EXPECT_EQ(entry.flags & kComponentDownloadFailed, 0u) << entry.name;
        EXPECT_TRUE(fs::exists(entry.file)) << entry.name;
    }

    ModuleInstallRun run{engine_, lists_, run_};
    ASSERT_EQ(installUpdates(run, lists_, lists_.continuous, false, run_.installed, nullptr, false),
              0u);
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 102, 1));
    EXPECT_EQ(install_test::readAll(modules("em002_64.dat")), container("beta", 8, 2));
    // The replaced files and the staging are gone with the transaction.
    EXPECT_FALSE(fs::exists(modules("em001_64.dat.old")));
    EXPECT_FALSE(fs::exists(modules("Modules/em001_64.dat")));
    EXPECT_TRUE(fs::is_empty(InstallTempFolder(engine_)));
    // The installed containers know the new builds.
    for (const _COMPONENT_INFO& entry : run_.containers) {
        if ((entry.flags & kComponentFromContainer) != 0) {
            EXPECT_EQ(entry.build, std::string(entry.type) == "alpha64" ? 102u : 8u);
        }
    }
    EXPECT_EQ(fake_loader::counters().acquired, fake_loader::counters().released);
    EXPECT_EQ(fake_loader::counters().opened, fake_loader::counters().closed);
}

}  // namespace
