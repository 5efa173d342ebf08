// The download of module update files into a folder against the loopback repository: the
// version file of the configured server, the files of the wanted groups fetched into the
// folder's "updfiles" and listed, what the folder held of other groups deleted, and the
// refusals that leave the folder and the result as they were.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/text/SignedContainerTestSupport.h"
#include "support/TestPaths.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/run/DownloadToFolderRecords.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

namespace fs = std::filesystem;
namespace result = updater_result;

// Holds one valid request against the loopback server. Each test changes the settings or a copy of
// the request, makes the call and then compares the result record, the folder and the paths the
// server saw.
class UpdaterDownloadToFolderSuite : public update_download_test::DownloadServerSuite {
protected:
    // The base set-up comes first because root_ and the server address used below come from it.
    // The request keeps plain pointers to settings_ and data_: later edits of settings_ reach it
    // by themselves, but reassigning data_ could leave dataFolder dangling.
    void SetUp() override {
        DownloadServerSuite::SetUp();
        settings_ = fake_loader::hostSettings();
        setServer("/tofolder/");
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", (fs::path(root_.path()) / "state.ini").c_str());
        data_ = (fs::path(root_.path()) / "drop").string();
        request_.settings = &settings_;
        request_.dataFolder = data_.c_str();
        request_.groups = "Core";
    }
    // Writes into the settings the request already points to, so a test can switch servers between
    // two calls without touching the request.
    void setServer(const char* path) {
        std::snprintf(settings_.server, sizeof settings_.server, "%s", url("http", path).c_str());
    }
    fs::path updateFiles() const { return fs::path(data_) / "updfiles"; }
    static std::string served(const char* name) {
        return update_download_test::repositoryFile(std::string("localinstall/") + name);
    }
    // The update files ("*.nup") the folder holds.
    std::vector<std::string> heldUpdateFiles() const {
        std::vector<std::string> names;
        // With an error code the iterator does not throw when the folder is missing, so a folder
        // that was never created counts as holding no files.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(updateFiles(), error)) {
            if (entry.path().extension() == ".nup")
                names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Takes the path alone and matches the whole recorded line, so "/localinstall/beta-0-8.nup"
    // counts only "GET /localinstall/beta-0-8.nup". The count covers all calls since the server
    // began recording.
    int fetchesOf(const std::string& target) const {
        const std::vector<std::string> seen = targets();
        return static_cast<int>(std::count(seen.begin(), seen.end(), "GET " + target));
    }

    // The files are checked as they arrive, signature included.
    signed_container_test::ScopedTestTrust trust_;
    std::string data_;
    UPDATER_DOWNLOAD_TO_FOLDER_REQUEST request_;
};

TEST_F(UpdaterDownloadToFolderSuite, FetchesAndListsTheWantedGroupsOnly) {
    // A file of a group not wanted, left from an earlier download.
    fs::create_directories(updateFiles());
    {
        // The content is beta's but the name is not the served one, so its removal cannot depend
        // on a familiar file name. The inner block closes the stream, which puts the bytes on disk
        // before the call.
        std::ofstream out(updateFiles() / "other.nup", std::ios::binary);
        out << served("beta-0-8.nup");
    }

    UPDATER_DOWNLOAD_TO_FOLDER_RESULT first;
    // The size goes both ways: the caller states the room it has, and success writes back the 36
    // bytes of the record. More room is accepted, while 35 is refused in the next test.
    first.size = 64;
    ASSERT_EQ(UpdaterDownloadToFolder(&request_, &first), 0u)
        << ::testing::PrintToString(targets());
    EXPECT_EQ(first.size, 36u);
    // Asserted because the next line takes the first element.
    ASSERT_EQ(first.files.size(), 1u);
    const UpdaterModuleFileRecord& alpha = first.files[0];
    EXPECT_EQ(alpha.size, 176);
    EXPECT_EQ(alpha.type.view(), "alpha64");
    EXPECT_EQ(alpha.build, 102);
    EXPECT_EQ(alpha.base, 0);
    EXPECT_EQ(alpha.platform, 1);
    // Two names are reported: fileName is the module's container name, while file is the full path
    // of the downloaded update file in the folder.
    EXPECT_EQ(alpha.fileName.view(), "em001_64.dat");
    const fs::path held(std::string(alpha.file.view()));
    EXPECT_EQ(held.parent_path(), updateFiles());
    EXPECT_EQ(test_support::readFile(held), served("alpha-0-102.nup"));
    // The other group's file went; beta was not asked for.
    EXPECT_EQ(heldUpdateFiles(), std::vector<std::string>{held.filename().string()});
    EXPECT_EQ(fetchesOf("/localinstall/alpha-0-102.nup"), 1);
    EXPECT_EQ(fetchesOf("/localinstall/beta-0-8.nup"), 0);
    // Nothing was read from a modules folder: the download installs nothing.
    EXPECT_EQ(fake_loader::counters().acquired, 0);

    // Both groups: the file held already is listed, not fetched again.
    request_.groups = "Core,Other";
    UPDATER_DOWNLOAD_TO_FOLDER_RESULT both;
    ASSERT_EQ(UpdaterDownloadToFolder(&request_, &both), 0u) << ::testing::PrintToString(targets());
    ASSERT_EQ(both.files.size(), 2u);
    // The order of the two files is not part of what is checked, so the types are sorted before
    // they are compared.
    std::vector<std::string> types{std::string(both.files[0].type.view()),
                                   std::string(both.files[1].type.view())};
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"alpha64", "beta64"}));
    // The recorded requests span both calls. Alpha staying at 1 shows that the second call did not
    // fetch it again, while beta went from 0 to 1.
    EXPECT_EQ(fetchesOf("/localinstall/alpha-0-102.nup"), 1);
    EXPECT_EQ(fetchesOf("/localinstall/beta-0-8.nup"), 1);
    EXPECT_EQ(heldUpdateFiles().size(), 2u);
}

TEST_F(UpdaterDownloadToFolderSuite, RefusalsComeBeforeAnyServerOrFile) {
    // Value-initialised, so its state callback is null, which is what the "no callback" row needs.
    UPDATER_SETTINGS noCallback{};
    struct Case {
        const char* name;
        UPDATER_DOWNLOAD_TO_FOLDER_REQUEST request;
        std::uint32_t resultSize;
        std::uint32_t code;
    };
    // Copies the valid request and changes one field, so each row can be refused for one reason
    // only.
    auto with = [this](auto change) {
        UPDATER_DOWNLOAD_TO_FOLDER_REQUEST changed = request_;
        change(changed);
        return changed;
    };
    using Request = UPDATER_DOWNLOAD_TO_FOLDER_REQUEST;
    const Case cases[] = {
        {"short request", with([](Request& r) { r.size = 32; }), 36, result::kMissingArgument},
        {"no settings", with([](Request& r) { r.settings = nullptr; }), 36, result::kNoSettings},
        {"no callback", with([&](Request& r) { r.settings = &noCallback; }), 36,
         result::kNoStateCallback},
        {"no data folder", with([](Request& r) { r.dataFolder = nullptr; }), 36,
         result::kMissingArgument},
        {"empty data folder", with([](Request& r) { r.dataFolder = ""; }), 36,
         result::kMissingArgument},
        {"no groups", with([](Request& r) { r.groups = nullptr; }), 36, result::kMissingArgument},
        {"empty groups", with([](Request& r) { r.groups = ""; }), 36, result::kMissingArgument},
        {"short result", request_, 35, result::kBufferTooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UPDATER_DOWNLOAD_TO_FOLDER_RESULT record;
        record.size = c.resultSize;
        EXPECT_EQ(UpdaterDownloadToFolder(&c.request, &record), c.code);
        // A refused call leaves the size as the caller set it; the row with 35 shows this, since
        // success would have written 36.
        EXPECT_EQ(record.size, c.resultSize);
        EXPECT_EQ(record.files.size(), 0u);
    }
    EXPECT_EQ(UpdaterDownloadToFolder(nullptr, nullptr), result::kMissingArgument);
    // A null result gets the same code as one that is too small. With both pointers null, the
    // request is judged first, as the line above shows.
    EXPECT_EQ(UpdaterDownloadToFolder(&request_, nullptr), result::kBufferTooSmall);
    // No request went out and not even the data folder was made, so the checks run before any side
    // effect.
    EXPECT_TRUE(targets().empty());
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(UpdaterDownloadToFolderSuite, AFailedFetchLeavesNoFilesAndTheResultAlone) {
    setServer("/missing/");
    UPDATER_DOWNLOAD_TO_FOLDER_RESULT record;
    // Any size other than 36 would do here: success writes 36, so an unchanged 40 proves that the
    // failed call did not touch the record.
    record.size = 40;
    const std::uint32_t code = UpdaterDownloadToFolder(&request_, &record);
    EXPECT_EQ(code, result::kServerNotFound) << std::hex << code;
    EXPECT_EQ(record.size, 40u);
    EXPECT_EQ(record.files.size(), 0u);
    EXPECT_TRUE(heldUpdateFiles().empty());
    EXPECT_FALSE(fs::exists(updateFiles() / "upd.ver"));
    EXPECT_FALSE(fs::exists(updateFiles() / "lastupd.ver"));
    // Each recorded request must go to the configured path. The leading space ties the match to
    // the start of the path in a line such as "GET /missing/...".
    for (const std::string& target : targets())
        EXPECT_NE(target.find(" /missing/"), std::string::npos) << target;

    // Nothing of the failed call holds the folder: the next one goes through.
    setServer("/tofolder/");
    // The record is reused as the failed call left it; its size of 40 is still enough room.
    ASSERT_EQ(UpdaterDownloadToFolder(&request_, &record), 0u);
    EXPECT_EQ(record.files.size(), 1u);
}

TEST_F(UpdaterDownloadToFolderSuite, AsksTheConfiguredServerAlone) {
    // A stored default server offers the files, the fail-safe server does not: a download
    // into a folder chooses among no servers.
    const fs::path root(root_.path());
    test_support::writeFile(
        (root / "state.ini").string(),
        "[Settings]\nDefaultServerCount=1\nDefaultServer0=" + url("http", "/tofolder/") + "\n");
    // AUTOSELECT stands where an address would be. The download then turns to defaultServer alone
    // and fails, although the stored server has the files.
    std::snprintf(settings_.server, sizeof settings_.server, "AUTOSELECT");
    std::snprintf(settings_.defaultServer, sizeof settings_.defaultServer, "%s",
                  url("http", "/missing/").c_str());
    UPDATER_DOWNLOAD_TO_FOLDER_RESULT record;
    EXPECT_EQ(UpdaterDownloadToFolder(&request_, &record), result::kServerNotFound);
    for (const std::string& target : targets())
        EXPECT_NE(target.find(" /missing/"), std::string::npos) << target;

    // A refresh, which chooses, finds the stored server.
    fs::create_directories(root / "modules");
    UPDATER_INSTANCE* chooser =
        UpdaterCreate((root / "data").c_str(), (root / "modules").c_str(), nullptr, nullptr);
    ASSERT_NE(chooser, nullptr);
    // The refresh gets the very settings the download failed with, so the different outcome comes
    // from the operation and not from its input.
    EXPECT_EQ(UpdaterRefreshVersionFiles(chooser, &settings_), 0u);
    UpdaterDestroy(chooser);
    // The loop above found no request outside /missing/, so this single fetch belongs to the
    // refresh.
    EXPECT_EQ(fetchesOf("/tofolder/update.ver"), 1);
}

TEST(UpdaterCreateFolderTest, OneWhenTheFolderExistsAfterwards) {
    test_support::TempDir dir;
    const fs::path nested = dir.path() / "a" / "b" / "c";
    // Neither "a" nor "b" exists yet, so the missing parents are created too.
    EXPECT_EQ(UpdaterCreateFolder(nested.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(nested));
    // A second call also answers 1, because the result tells whether the folder exists and not
    // whether this call made it.
    EXPECT_EQ(UpdaterCreateFolder(nested.c_str()), 1);
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    // A regular file at the path is not a folder, and nothing can be created below one, so both
    // calls answer 0.
    EXPECT_EQ(UpdaterCreateFolder(file.c_str()), 0);
    EXPECT_EQ(UpdaterCreateFolder((file / "below").c_str()), 0);
    EXPECT_EQ(UpdaterCreateFolder(""), 0);
    EXPECT_EQ(UpdaterCreateFolder(nullptr), 0);
}

}  // namespace
