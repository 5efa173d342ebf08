// The pico updates of an instance made by UpdaterCreateFromParams with a pico folder, against
// the loopback server: the install run's version file with a pico section added and its
// signed update files, served from one folder; the stream files "PICO <id> <n>" read by the
// fake loader's function 3042. A run scans the installed modules' version file, drops the old
// files and the streams that left it; the operations list, fetch and remove; a rollback parks
// the stream folders until the next update activity.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "legacy/text/SignedContainerTestSupport.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/CBackupStore.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/install/InstallTestSupport.h"
#include "update/run/PicoUpdateRecords.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace result = updater_result;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stream 17 of module alpha keeps numbers from 3; its files lie below "streams/17/".
constexpr const char* kPicoSection =
    "[PICO_17]\r\ncategory=pico\r\nid=17\r\nbase=3\r\ninterval=60\r\ntype=alpha\r\n"
    "file=streams/17\r\n";

class UpdaterPicoSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        settings_ = install_test::recordingHostSettings("Core");
        settings_.keepBackups = 1;
        settings_.backupCount = 3;
        std::snprintf(settings_.server, sizeof settings_.server, "%s",
                      url("http", "/pico/").c_str());
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", (root() / "state.ini").c_str());
        fs::create_directories(root() / "modules");
        server_->plan("{\"folder\": \"served\"}");
        for (const char* name :
             {"alpha-0-100", "alpha-100-101", "alpha-101-102", "beta-0-7", "beta-7-8"}) {
            server_->serveFile(
                std::string("pico/") + name + ".nup",
                update_download_test::repositoryFile(std::string("install/") + name + ".nup"));
        }
        // Every section of a module carries its name, as the engine check matches by name.
        versionFile_ = update_download_test::repositoryFile("install/update.ver");
        for (const char* module : {"alpha", "beta"}) {
            const std::string type = std::string("type=") + module + "64\r\n";
            std::string name = module;
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            for (std::size_t at = versionFile_.find(type); at != std::string::npos;
                 at = versionFile_.find(type, at + type.size() + name.size() + 7))
                versionFile_.insert(at, "name=" + name + "\r\n");
        }
        server_->serveFile("pico/update.ver", versionFile_ + kPicoSection);
        instance_ = create(picoFolder().string());
        ASSERT_NE(instance_, nullptr);
        request_.instance = instance_;
        request_.settings = &settings_;
        request_.streamId = 17;
    }
    void TearDown() override {
        UpdaterDestroy(instance_);
        DownloadServerSuite::TearDown();
    }

    fs::path root() const { return fs::path(root_.path()); }
    fs::path picoFolder() const { return root() / "pico"; }
    UPDATER_INSTANCE* create(const std::string& pico) {
        const std::string data = (root() / "data").string();
        const std::string modules = (root() / "modules").string();
        UPDATER_CREATE_PARAMS params{};
        params.size = sizeof params;
        params.modulesFolder = modules.c_str();
        params.dataFolder = data.c_str();
        params.picoFolder = pico.empty() ? nullptr : pico.c_str();
        params.productVersion = "1.0";
        params.productCode = "nhvagent";
        return UpdaterCreateFromParams(&params);
    }
    void installModules() const {
        std::ofstream(root() / "modules" / "em001_64.dat", std::ios::binary)
            << fake_loader::containerText("alpha", 100, 1, 1, "1.0.0.100");
        std::ofstream(root() / "modules" / "em002_64.dat", std::ios::binary)
            << fake_loader::containerText("beta", 7, 2, 1, "1.0.0.7");
    }
    void putPico(const std::string& relative, const std::string& content) const {
        fs::create_directories((picoFolder() / relative).parent_path());
        std::ofstream(picoFolder() / relative, std::ios::binary) << content;
    }
    void servePico(std::uint32_t number) const {
        server_->serveFile("pico/streams/17/" + std::to_string(number) + ".pic",
                           "PICO 17 " + std::to_string(number));
    }
    // The names in the pico folder, and one level below it ("17/3.pic").
    std::vector<std::string> picoEntries() const {
        std::vector<std::string> names;
        if (!fs::exists(picoFolder()))
            return names;
        for (const auto& entry : fs::recursive_directory_iterator(picoFolder()))
            names.push_back(fs::relative(entry.path(), picoFolder()).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Stream 17's files 3 and 4 in a local folder, and the pico section that names it there.
    std::string localStreamSection() const {
        const fs::path local = root() / "local" / "17";
        fs::create_directories(local);
        for (std::uint32_t number : {3u, 4u})
            std::ofstream(local / (std::to_string(number) + ".pic"), std::ios::binary)
                << "PICO 17 " << number;
        std::string section = kPicoSection;
        section.replace(section.find("file=streams/17"), std::strlen("file=streams/17"),
                        "file=file://" + local.string());
        return section;
    }
    // A folder repository that serves the version file, and the update files of the install.
    void serveFolder(const std::string& versionFile) {
        const fs::path folder = root() / "repository";
        fs::create_directories(folder);
        std::ofstream(folder / "update.ver", std::ios::binary) << versionFile;
        for (const char* name :
             {"alpha-0-100", "alpha-100-101", "alpha-101-102", "beta-0-7", "beta-7-8"})
            std::ofstream(folder / (std::string(name) + ".nup"), std::ios::binary)
                << update_download_test::repositoryFile(std::string("install/") + name + ".nup");
        std::snprintf(settings_.server, sizeof settings_.server, "file://%s/", folder.c_str());
    }
    // The process ends and starts again over the same folders.
    void restart() {
        UpdaterDestroy(instance_);
        IniFileCacheClear();
        instance_ = create(picoFolder().string());
        ASSERT_NE(instance_, nullptr);
        request_.instance = instance_;
    }
    std::uint32_t applyPico() {
        UPDATER_PICO_RESULT applied;
        applied.size = 64;
        return UpdaterApplyPicoUpdates(&request_, &applied);
    }
    std::vector<std::string> picoRequests() const {
        std::vector<std::string> out;
        for (const std::string& target : targets())
            if (target.find(".pic") != std::string::npos)
                out.push_back(target);
        return out;
    }

    signed_container_test::ScopedTestTrust trust_;
    // The install run's version file, without the pico section.
    std::string versionFile_;
    UPDATER_INSTANCE* instance_ = nullptr;
    UPDATER_PICO_REQUEST request_;
};

TEST_F(UpdaterPicoSuite, RunScansAndCleansThenStreamsAreListedFetchedParkedAndRemoved) {
    installModules();
    putPico("17/1.pic", "PICO 17 1");  // below the first number to keep
    putPico("17/5.pic", "PICO 17 5");
    putPico("17/7_new.pic", "partial");
    putPico("99/4.pic", "PICO 99 4");  // a stream the version file does not name
    putPico("stray/x", "x");           // not a stream folder

    std::uint32_t flags = 0;
    ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, &flags), 0u)
        << ::testing::PrintToString(targets());
    ASSERT_NE(flags & kRunNewVersionFile, 0u);
    EXPECT_THAT(picoEntries(), ElementsAre("17", "17/5.pic"));
    UpdaterStateStore* store = OpenSettingsStateStore(&settings_);
    std::uint32_t appeared = 0;
    EXPECT_TRUE(UpdaterStateStoreGetNumber(store, "PicoLastAppeared_17", &appeared));
    UpdaterStateStoreClose(store);
    EXPECT_LE(static_cast<std::time_t>(appeared), std::time(nullptr));
    EXPECT_GT(static_cast<std::time_t>(appeared) + 60, std::time(nullptr));

    UPDATER_PICO_UPDATES_RESULT listed;
    listed.size = 1000;
    ASSERT_EQ(UpdaterGetPicoUpdates(&request_, &listed), 0u);
    EXPECT_EQ(listed.size, kPicoUpdatesResultMinimum);
    ASSERT_EQ(listed.streams.size(), 1u);
    EXPECT_EQ(listed.streams[0].size, 12u);
    EXPECT_EQ(listed.streams[0].id, 17u);
    EXPECT_EQ(listed.streams[0].interval, 60u);

    // The gap below 5 is filled from the run's server, then the stream goes on until the
    // server has no next file.
    servePico(3);
    servePico(4);
    server_->plan("{\"folder\": \"served\"}");
    UPDATER_PICO_RESULT applied;
    applied.size = 64;
    instance_->cancelled.store(true);
    ASSERT_EQ(UpdaterApplyPicoUpdates(&request_, &applied), 0u);
    EXPECT_EQ(applied.size, kPicoApplyResultMinimum);
    EXPECT_FALSE(instance_->cancelled.load());
    EXPECT_THAT(picoRequests(),
                ElementsAre("GET /pico/streams/17/3.pic", "GET /pico/streams/17/4.pic",
                            "GET /pico/streams/17/6.pic"));
    EXPECT_THAT(picoEntries(), ElementsAre("17", "17/3.pic", "17/4.pic", "17/5.pic"));
    EXPECT_EQ((fs::status(picoFolder() / "17" / "3.pic").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A rollback parks the stream folder; the next update activity puts it back.
    ASSERT_EQ(UpdaterRollback(instance_, 0), 0u);
    const std::vector<std::string> parked = picoEntries();
    ASSERT_EQ(parked.size(), 4u);
    EXPECT_THAT(parked[0], ::testing::MatchesRegex("17_rollback_[0-9A-F]{8}"));
    server_->plan("{\"folder\": \"served\"}");
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request_, &applied), result::kNothingInstalled);
    EXPECT_THAT(picoEntries(), ElementsAre("17", "17/3.pic", "17/4.pic", "17/5.pic"));
    EXPECT_THAT(picoRequests(), ElementsAre("GET /pico/streams/17/6.pic"));

    request_.streamId = 18;
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request_, &applied), result::kMissingArgument);

    UPDATER_PICO_RESULT removed;
    ASSERT_EQ(UpdaterRemovePicoUpdates(&request_, &removed), 0u);
    EXPECT_THAT(picoEntries(), IsEmpty());
    EXPECT_TRUE(fs::exists(picoFolder()));
}

// The stream table comes from "mod.ver", which keeps the HTTP server's version file while a
// later run against a folder installs nothing: the paths that file named stay network only.
// The process may start again between the two runs: the origin of "mod.ver" is kept with it.
TEST_F(UpdaterPicoSuite, StreamPathsOfAnHttpVersionFileStayNetworkOnlyBelowAFolder) {
    for (const bool restarting : {false, true}) {
        SCOPED_TRACE(restarting);
        fs::remove_all(root() / "data");
        fs::remove_all(picoFolder());
        installModules();
        std::snprintf(settings_.server, sizeof settings_.server, "%s",
                      url("http", "/pico/").c_str());
        server_->serveFile("pico/update.ver", versionFile_ + localStreamSection());
        ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), 0u)
            << ::testing::PrintToString(targets());
        if (restarting)
            restart();

        serveFolder(versionFile_);
        ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), result::kNothingInstalled);
        ASSERT_EQ(std::string(instance_->baseUrl), std::string(settings_.server));

        server_->plan("{\"folder\": \"served\"}");
        EXPECT_EQ(applyPico(), result::kUnsupportedAddress);
        EXPECT_THAT(picoEntries(), ::testing::Each(::testing::Not(::testing::HasSubstr(".pic"))));
        EXPECT_THAT(picoRequests(), IsEmpty());
    }
}

// A folder's version file may name local stream paths, also for a process started since; a
// "mod.ver" whose origin is lost (left by an earlier version, or changed by another writer)
// counts as a network server's until a run copies it again.
TEST_F(UpdaterPicoSuite, AFolderVersionFileKeepsItsLocalStreamPathsUnlessItsOriginIsLost) {
    installModules();
    serveFolder(versionFile_ + localStreamSection());
    ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), 0u);
    const fs::path updateFiles = root() / "data" / "updfiles";
    // A local stream ends where the folder has no next file (0x1011); a refused one fetches
    // nothing (0x1203).
    const struct {
        const char* name;
        std::function<void()> change;
        std::uint32_t run;
        bool local;
    } cases[] = {
        {"kept", [] {}, result::kNothingInstalled, true},
        {"no mark", [&] { fs::remove(updateFiles / "mod.ver.local"); }, result::kNothingInstalled,
         false},
        {"another file",
         [&] { std::ofstream(updateFiles / "mod.ver", std::ios::app) << "[OTHER]\r\n"; },
         result::kNothingInstalled, false},
        // A run that installs writes "mod.ver" and its origin afresh.
        {"installed again", [this] { installModules(); }, 0u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(picoFolder());
        c.change();
        restart();
        ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), c.run);
        EXPECT_EQ(applyPico(), c.local ? result::kFileNotFound : result::kUnsupportedAddress);
        EXPECT_EQ(fs::exists(picoFolder() / "17" / "4.pic"), c.local);
    }
}

TEST_F(UpdaterPicoSuite, RunWithTheInstallationVariantRemovesEveryStreamFolder) {
    installModules();
    putPico("17/5.pic", "PICO 17 5");
    settings_.installationVariant = 1;
    ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), 0u)
        << ::testing::PrintToString(targets());
    EXPECT_THAT(picoEntries(), IsEmpty());
}

TEST_F(UpdaterPicoSuite, ParkedFoldersComeBackBeforeARunUnlessTheStreamFolderExists) {
    installModules();
    putPico("17_rollback_0000ABCD/5.pic", "PICO 17 5");
    putPico("18_rollback_00000001/1.pic", "PICO 18 1");
    putPico("18/2.pic", "PICO 18 2");
    // A version file that no server offers leaves every folder where the restore put it.
    std::snprintf(settings_.server, sizeof settings_.server, "%s",
                  url("http", "/nowhere/").c_str());
    EXPECT_NE(UpdaterRunUpdate(instance_, &settings_, nullptr), 0u);
    EXPECT_THAT(picoEntries(), ElementsAre("17", "17/5.pic", "18", "18/2.pic",
                                           "18_rollback_00000001", "18_rollback_00000001/1.pic"));
}

TEST_F(UpdaterPicoSuite, StreamsThatLeftTheVersionFileGoUnlessItIsBehindTheInstalledEngine) {
    // Nothing installs in either case; a version file older than the installed engine must not
    // take the streams away.
    const struct {
        std::uint32_t build;
        bool removed;
    } cases[] = {{102, true}, {500, false}};
    for (const auto& c : cases) {
        std::ofstream(root() / "modules" / "em001_64.dat", std::ios::binary)
            << fake_loader::containerText("alpha", c.build, 1, 1, "1.0.0.1");
        std::ofstream(root() / "modules" / "em002_64.dat", std::ios::binary)
            << fake_loader::containerText("beta", c.build == 102 ? 8 : 500, 2, 1, "1.0.0.1");
        putPico("99/4.pic", "PICO 99 4");
        // A new version file every time: no stored validators, no earlier copy.
        fs::remove_all(root() / "data" / "updfiles");
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s/state-%u.ini", root().c_str(), c.build);
        ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), result::kNothingInstalled)
            << c.build << ::testing::PrintToString(targets());
        EXPECT_EQ(fs::exists(picoFolder() / "99"), !c.removed) << c.build;
        EXPECT_EQ(instance_->runFlags & kRunNewVersionFile, kRunNewVersionFile);
    }
}

TEST_F(UpdaterPicoSuite, BeforeAnyRunReachedAServerTheListComesFromTheInstalledVersionFile) {
    const fs::path modVer = root() / "data" / "updfiles" / "mod.ver";
    fs::create_directories(modVer.parent_path());
    std::ofstream(modVer, std::ios::binary)
        << "[ALPHA]\r\ncategory=engine\r\ntype=alpha64\r\nplatform=x64\r\ngroup=Core\r\n"
           "build=100\r\n"
        << kPicoSection;
    // The count is the process's: once any run of this process reached a server, the empty
    // table stays empty until a run scans.
    const bool noContact = UpdaterServerContactCount() == 0;
    UPDATER_PICO_UPDATES_RESULT listed;
    ASSERT_EQ(UpdaterGetPicoUpdates(&request_, &listed), 0u);
    if (noContact) {
        ASSERT_EQ(listed.streams.size(), 1u);
        EXPECT_EQ(listed.streams[0].id, 17u);
    } else {
        EXPECT_TRUE(listed.streams.empty());
    }
    // Reading the table records no appearance.
    UpdaterStateStore* store = OpenSettingsStateStore(&settings_);
    std::uint32_t appeared = 0;
    EXPECT_FALSE(store != nullptr &&
                 UpdaterStateStoreGetNumber(store, "PicoLastAppeared_17", &appeared));
    UpdaterStateStoreClose(store);
}

TEST_F(UpdaterPicoSuite, RequestsAreChecked) {
    UPDATER_PICO_UPDATES_RESULT listed;
    UPDATER_PICO_RESULT applied;
    EXPECT_EQ(UpdaterGetPicoUpdates(nullptr, &listed), result::kNoInstance);
    EXPECT_EQ(UpdaterApplyPicoUpdates(nullptr, &applied), result::kNoInstance);
    EXPECT_EQ(UpdaterRemovePicoUpdates(nullptr, &applied), result::kMissingArgument);

    UPDATER_PICO_REQUEST request = request_;
    request.settings = nullptr;
    EXPECT_EQ(UpdaterGetPicoUpdates(&request, &listed), result::kNoSettings);
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request, &applied), result::kNoSettings);
    UPDATER_SETTINGS silent = settings_;
    silent.stateCallback = nullptr;
    request.settings = &silent;
    EXPECT_EQ(UpdaterGetPicoUpdates(&request, &listed), result::kNoStateCallback);
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request, &applied), result::kNoStateCallback);

    listed.size = kPicoUpdatesResultMinimum - 1;
    EXPECT_EQ(UpdaterGetPicoUpdates(&request_, &listed), result::kBufferTooSmall);
    EXPECT_EQ(UpdaterGetPicoUpdates(&request_, nullptr), result::kBufferTooSmall);
    applied.size = kPicoApplyResultMinimum - 1;
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request_, &applied), result::kBufferTooSmall);
    EXPECT_EQ(UpdaterRemovePicoUpdates(&request_, &applied), result::kBufferTooSmall);
    applied.size = kPicoApplyResultMinimum;
    request = request_;
    request.size = 27;  // ends before the stream id
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request, &applied), result::kMissingArgument);
    request.size = kPicoRemoveRequestMinimum - 1;
    EXPECT_EQ(UpdaterRemovePicoUpdates(&request, &applied), result::kMissingArgument);
    // Removing reads no further than the instance.
    request.size = kPicoRemoveRequestMinimum;
    request.settings = nullptr;
    putPico("17/3.pic", "PICO 17 3");
    EXPECT_EQ(UpdaterRemovePicoUpdates(&request, &applied), 0u);
    EXPECT_THAT(picoEntries(), IsEmpty());
    request.instance = nullptr;
    EXPECT_EQ(UpdaterRemovePicoUpdates(&request, &applied), result::kNoInstance);

    UpdaterDisable(instance_);
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request_, &applied), result::kCancelled);
    UpdaterEnable(instance_);
    ASSERT_EQ(instance_->backups->SetReenableUpdateTime(
                  static_cast<std::uint32_t>(std::time(nullptr) + 3600)),
              0u);
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request_, &applied), result::kUpdatesSuspended);
    // A rollback that only moves the pause parks nothing.
    putPico("17/3.pic", "PICO 17 3");
    EXPECT_EQ(UpdaterRollback(instance_, 0), result::kRollbackPauseChanged);
    EXPECT_THAT(picoEntries(), ElementsAre("17", "17/3.pic"));
}

// A stream server that hands out its file a few bytes a connection is continued from the
// kept part again and again, each transfer short and within its own deadline: the stream
// update holds the instance lock, as a run does, and ends its transfers by the same deadline.
TEST_F(UpdaterPicoSuite, AStreamFetchedAFewBytesAtATimeEndsAtTheDeadline) {
    installModules();
    ASSERT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), 0u)
        << ::testing::PrintToString(targets());
    server_->serveFile("pico/streams/17/3.pic", "PICO 17 3 " + std::string(8000, 'x'));
    // Each reply breaks off some 100 bytes into its body, a little later than it was asked.
    server_->plan("{\"folder\": \"served\", \"delay\": 0.05, \"drop_after\": 350}");
    const update_transport_test::ScopedTransferLimits limits(
        {kVersionFileSizeLimit, std::chrono::seconds(30), std::chrono::milliseconds(800)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(applyPico(), result::kConnectionLost);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    // Without the deadline the file came whole, in some eighty transfers.
    EXPECT_LT(picoRequests().size(), 40u) << picoRequests().size();
    EXPECT_THAT(picoEntries(), ElementsAre("17"));

    // The next stream update has a deadline of its own, and continues the kept part.
    server_->plan("{\"folder\": \"served\"}");
    EXPECT_EQ(applyPico(), 0u);
    EXPECT_EQ(install_test::readAll((picoFolder() / "17" / "3.pic").string()),
              "PICO 17 3 " + std::string(8000, 'x'));
}

TEST_F(UpdaterPicoSuite, AnInstanceWithoutAPicoFolderKnowsNoStream) {
    UPDATER_INSTANCE* plain = create("");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->pico, nullptr);
    UPDATER_PICO_REQUEST request = request_;
    request.instance = plain;
    UPDATER_PICO_UPDATES_RESULT listed;
    listed.size = 100;
    EXPECT_EQ(UpdaterGetPicoUpdates(&request, &listed), 0u);
    EXPECT_EQ(listed.size, kPicoUpdatesResultMinimum);
    EXPECT_TRUE(listed.streams.empty());
    UPDATER_PICO_RESULT applied;
    EXPECT_EQ(UpdaterApplyPicoUpdates(&request, &applied), result::kMissingArgument);
    EXPECT_EQ(UpdaterRemovePicoUpdates(&request, &applied), 0u);
    UpdaterDestroy(plain);
    EXPECT_EQ(std::string(instance_->pico->Folder()), picoFolder().string() + "/");
}

}  // namespace
