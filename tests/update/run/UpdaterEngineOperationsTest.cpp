// The engine's operations beside a modules update, over a real instance whose host is the
// fake module loader: the creation variants, the version-file refresh over a fake of the
// run's steps, snapshots and the rollback with its pause, the installed loader's version, and
// the install of signed update files from a folder.

#include "update/run/UpdaterEngineOperations.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "support/MockUpdateEngineSteps.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"
#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/run/UpdaterEngine.h"
#include "update/transport/CHttpTransport.h"

namespace {

namespace fs = std::filesystem;
namespace result = updater_result;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

std::string fakeContainer(const char* name, std::uint32_t build, std::uint32_t number) {
    return fake_loader::containerText(name, build, number, 1,
                                      ("1.0.0." + std::to_string(build)).c_str());
}

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened yields an empty
// string.
std::string wholeText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the text is on disk when the function returns.
void putText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using InstancePtr = std::unique_ptr<UPDATER_INSTANCE, void (*)(UPDATER_INSTANCE*)>;

// Destroys the instance when the pointer leaves scope, also after a failed assertion. A null
// instance is fine, since unique_ptr does not call its deleter for null.
InstancePtr owned(UPDATER_INSTANCE* instance) {
    return InstancePtr(instance, &UpdaterDestroy);
}

TEST(UpdaterCreateVariantsTest, WorkFolderAndHostFields) {
    test_support::TempDir dir;
    const std::string data = (dir.path() / "data").string();
    const std::string mods = (dir.path() / "mods").string();
    const std::string work = (dir.path() / "work").string();
    const std::string certs = (dir.path() / "certs").string();

    auto plain = owned(UpdaterCreate(data.c_str(), mods.c_str(), nullptr, nullptr));
    ASSERT_NE(plain, nullptr);
    // Without a work folder of its own the instance works in the modules folder. Folders are
    // stored with a trailing slash, and a null version is stored as empty text.
    EXPECT_EQ(std::string(plain->workFolder), mods + "/");
    EXPECT_STREQ(plain->productVersion, "");

    auto withWork = owned(UpdaterCreateWithWorkFolder(data.c_str(), mods.c_str(), work.c_str(),
                                                      std::string(40, 'v').c_str(), "code"));
    ASSERT_NE(withWork, nullptr);
    EXPECT_EQ(std::string(withWork->workFolder), work + "/");
    EXPECT_EQ(std::string(withWork->modulesFolder), mods + "/");
    // Of the 40 characters 31 are kept; longer text is cut and does not make the creation fail.
    EXPECT_EQ(std::string(withWork->productVersion), std::string(31, 'v'));
    EXPECT_STREQ(withWork->productCode, "code");
    // A missing work folder keeps the modules folder; missing folders still fail.
    auto noWork = owned(UpdaterCreateWithWorkFolder(data.c_str(), mods.c_str(), "", "1", "c"));
    ASSERT_NE(noWork, nullptr);
    EXPECT_EQ(std::string(noWork->workFolder), mods + "/");
    EXPECT_EQ(UpdaterCreateWithWorkFolder("", mods.c_str(), work.c_str(), nullptr, nullptr),
              nullptr);

    const std::string longName(300, 'n');
    UPDATER_CREATE_PARAMS params{};
    // The record states its own size, and creation depends on it: the same record with a size 8
    // bytes smaller is refused below.
    params.size = sizeof params;
    params.modulesFolder = mods.c_str();
    params.workFolder = work.c_str();
    params.dataFolder = data.c_str();
    params.productVersion = "2.0";
    params.productCode = "nhvagent";
    params.name = longName.c_str();
    params.number = 17;
    params.text = "a text longer than thirty-one characters";
    params.certificateFolder = certs.c_str();
    auto fromParams = owned(UpdaterCreateFromParams(&params));
    ASSERT_NE(fromParams, nullptr);
    EXPECT_EQ(std::string(fromParams->workFolder), work + "/");
    EXPECT_EQ(std::string(fromParams->updateFilesFolder), data + "/updfiles/");
    EXPECT_STREQ(fromParams->productVersion, "2.0");
    // The 300 characters are cut to 255 here, while hostText keeps 31 and so ends in the first
    // letter of "characters".
    EXPECT_EQ(std::string(fromParams->hostName), std::string(255, 'n'));
    EXPECT_EQ(fromParams->hostNumber, 17u);
    EXPECT_STREQ(fromParams->hostText, "a text longer than thirty-one c");
    // The cast confirms which kind of steps the instance was given before the test reaches into
    // its transport.
    auto* download = dynamic_cast<UpdateEngineDownloadSteps*>(fromParams->steps);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(std::string(download->DownloadContext().https->CertificateFolder()), certs + "/");

    // The agent's own instances check servers against the trust lists of the process's PKI.
    CHttpTransport::SetDefaultPkiBaseUrl("http://pki.test/");
    auto checking = owned(
        UpdaterCreateCheckingServers(data.c_str(), mods.c_str(), "2.0", "nhvagent", certs.c_str()));
    // The default address is shared by the whole process, so it is reset before the first
    // assertion; an early return from the test then cannot leave it set for others.
    CHttpTransport::SetDefaultPkiBaseUrl("");
    ASSERT_NE(checking, nullptr);
    auto* checkingDownload = dynamic_cast<UpdateEngineDownloadSteps*>(checking->steps);
    ASSERT_NE(checkingDownload, nullptr);
    EXPECT_EQ(std::string(checkingDownload->DownloadContext().https->CertificateFolder()),
              certs + "/");
    // The default has been emptied by now, so the instance must have taken the address over when
    // it was created.
    EXPECT_STREQ(checkingDownload->DownloadContext().https->PkiBaseUrl(), "http://pki.test/");

    // A record that ends before its last fields, or one without a data folder, makes nothing.
    params.size = sizeof params - 8;
    EXPECT_EQ(UpdaterCreateFromParams(&params), nullptr);
    // The full size is restored first, so that only the null data folder can cause the refusal.
    params.size = sizeof params;
    params.dataFolder = nullptr;
    EXPECT_EQ(UpdaterCreateFromParams(&params), nullptr);
    EXPECT_EQ(UpdaterCreateFromParams(nullptr), nullptr);
}

// An instance over a modules folder whose containers the fake loader reads.
class UpdaterOperationsTest : public ::testing::Test {
protected:
    // Gives each test fresh folders, a state store in an ini file of its own and a real instance.
    // The settings are a member because tests pass them to the calls and some change them.
    void SetUp() override {
        settings_ = fake_loader::hostSettings();
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", (dir_.path() / "state.ini").c_str());
        settings_.keepBackups = 1;
        settings_.backupCount = 3;
        fs::create_directories(modules());
        instance_ =
            UpdaterCreate((dir_.path() / "data").c_str(), modules().c_str(), "1.0", "nhvagent");
        ASSERT_NE(instance_, nullptr);
    }
    void TearDown() override {
        UpdaterDestroy(instance_);
        // The ini cache is not part of the instance, so it is cleared apart; the next test then
        // does not start with cached text of this one.
        IniFileCacheClear();
    }
    fs::path modules() const { return dir_.path() / "modules"; }
    // Opens the store anew for each lookup and returns the number as text. A missing key, or a
    // store that does not open, gives an empty string, while a stored zero gives "0", so empty()
    // means that no value was found.
    std::string stored(const char* key) {
        UpdaterStateStore* store = OpenSettingsStateStore(&settings_);
        std::uint32_t value = 0;
        const bool found = store != nullptr && UpdaterStateStoreGetNumber(store, key, &value);
        UpdaterStateStoreClose(store);
        return found ? std::to_string(value) : "";
    }

    test_support::TempDir dir_;
    UPDATER_SETTINGS settings_{};
    UPDATER_INSTANCE* instance_ = nullptr;
};

TEST_F(UpdaterOperationsTest, RefreshFetchesWithItsOwnSettingsOnly) {
    NiceMock<MockUpdateEngineSteps> steps;
    instance_->steps = &steps;
    // Stands for settings the instance already holds. The refresh must use its own during the
    // fetch and put these back afterwards.
    UPDATER_SETTINGS kept{};
    instance_->settings = &kept;
    const UPDATER_SETTINGS* seen = nullptr;
    EXPECT_CALL(steps, ClearTransferContext(_, false));
    EXPECT_CALL(steps, FetchVersionFiles(_, true, 3))
        .WillOnce([&seen](UPDATER_INSTANCE& instance, bool, int) {
            // The pointer is captured during the fetch, the only moment when the refresh's own
            // settings are in place.
            seen = instance.settings;
            return 0x2103u;
        });
    EXPECT_CALL(steps, DisconnectAll(_));
    // A cancel flag left set does not stop a refresh, and the refresh does not clear it either.
    instance_->cancelled.store(true);
    // The code the fetch step returned comes back to the caller unchanged.
    EXPECT_EQ(UpdaterRefreshVersionFiles(instance_, &settings_), 0x2103u);
    EXPECT_EQ(seen, &settings_);
    EXPECT_EQ(instance_->settings, &kept);
    EXPECT_TRUE(instance_->cancelled.load());
    EXPECT_EQ(instance_->state.load(), 0);
    ::testing::Mock::VerifyAndClearExpectations(&steps);

    // Busy: the last result, no fetch; disabled: refused.
    EXPECT_CALL(steps, FetchVersionFiles(_, _, _)).Times(0);
    instance_->lastVersionFileResult = 0x2108;
    // A state other than 0 marks the instance as busy. The code stored just above is then returned
    // in place of a new one.
    instance_->state.store(2);
    EXPECT_EQ(UpdaterRefreshVersionFiles(instance_, &settings_), 0x2108u);
    // Back to idle first, otherwise the busy answer would hide the refusal of a disabled instance.
    instance_->state.store(0);
    UpdaterDisable(instance_);
    EXPECT_EQ(UpdaterRefreshVersionFiles(instance_, &settings_), result::kCancelled);
    UpdaterEnable(instance_);
    // Nothing puts the callback back, so this check comes after those that need valid settings.
    settings_.stateCallback = nullptr;
    EXPECT_EQ(UpdaterRefreshVersionFiles(instance_, &settings_), result::kNoStateCallback);
    EXPECT_EQ(UpdaterRefreshVersionFiles(instance_, nullptr), result::kNoSettings);
    EXPECT_EQ(UpdaterRefreshVersionFiles(nullptr, &settings_), result::kNoInstance);
}

TEST_F(UpdaterOperationsTest, SnapshotRollbackAndPause) {
    // The modules folder is still empty, so there is nothing to save, and a rollback has no
    // snapshot to return to.
    EXPECT_EQ(UpdaterCreateSnapshot(instance_, &settings_), result::kNothingToDo);
    EXPECT_EQ(UpdaterGetSnapshotCount(instance_), 0);
    EXPECT_EQ(UpdaterRollback(instance_, 0), result::kNoSnapshot);

    putText(modules() / "em001_64.dat", fakeContainer("alpha", 100, 1));
    ASSERT_EQ(UpdaterCreateSnapshot(instance_, &settings_), 0u);
    EXPECT_EQ(UpdaterGetSnapshotCount(instance_), 1);
    // Plays the part of an update: the snapshot holds build 100 while the folder now has 102, so
    // finding 100 after the rollback proves that the file was restored.
    putText(modules() / "em001_64.dat", fakeContainer("alpha", 102, 1));

    // The pause end is an absolute time in seconds, here an hour ahead, so the pause cannot run
    // out during the test.
    const auto pauseEnd = static_cast<std::int32_t>(std::time(nullptr) + 3600);
    ASSERT_EQ(UpdaterRollback(instance_, pauseEnd), 0u);
    EXPECT_EQ(wholeText(modules() / "em001_64.dat"), fakeContainer("alpha", 100, 1));
    std::int32_t end = 0;
    EXPECT_TRUE(UpdaterGetRollbackPause(instance_, &end));
    EXPECT_EQ(end, pauseEnd);
    EXPECT_EQ(UpdaterRunUpdate(instance_, &settings_, nullptr), result::kUpdatesSuspended);

    // While paused a rollback only moves the end.
    EXPECT_EQ(UpdaterRollback(instance_, pauseEnd + 60), result::kRollbackPauseChanged);
    EXPECT_TRUE(UpdaterGetRollbackPause(instance_, &end));
    EXPECT_EQ(end, pauseEnd + 60);

    EXPECT_EQ(UpdaterEndRollbackPause(instance_), 0u);
    // When no pause is active the end is set to 0, so the earlier time does not linger in the
    // caller's variable. The next check shows that a null pointer is accepted too.
    EXPECT_FALSE(UpdaterGetRollbackPause(instance_, &end));
    EXPECT_EQ(end, 0);
    EXPECT_FALSE(UpdaterGetRollbackPause(instance_, nullptr));

    // A null instance gives -1, which keeps it apart from an instance with 0 snapshots.
    EXPECT_EQ(UpdaterGetSnapshotCount(nullptr), -1);
    EXPECT_EQ(UpdaterEndRollbackPause(nullptr), result::kInvalidArgument);
    EXPECT_EQ(UpdaterRollback(nullptr, 0), result::kNoInstance);
    EXPECT_FALSE(UpdaterGetRollbackPause(nullptr, &end));
    EXPECT_EQ(UpdaterCreateSnapshot(instance_, nullptr), result::kNoSettings);
}

TEST_F(UpdaterOperationsTest, LoaderVersionOfTheFirstX64EngineContainerByName) {
    // Both outputs start with leftover values, so the test can see that a call without a result
    // clears them.
    std::int32_t build = 9;
    char text[32] = "stale";
    EXPECT_EQ(UpdaterGetLoaderVersion(instance_, &settings_, &build, text, sizeof text),
              result::kNothingToDo);
    EXPECT_EQ(build, 0);
    EXPECT_STREQ(text, "");

    // Containers are listed in name order: the x86 loader is passed over, the x64 one is first.
    putText(modules() / "em000_32.dat", fake_loader::containerText("loader", 4, 0, 0, "1.0.0.4"));
    putText(modules() / "em000_64.dat", fakeContainer("loader", 105, 0));
    putText(modules() / "em001_64.dat", fakeContainer("alpha", 7, 1));
    struct Case {
        std::uint32_t size;
        std::uint32_t code;
        const char* text;
        std::int32_t build;
    };
    // "1.0.0.105" is nine characters: it needs ten bytes.
    for (const Case& c : {Case{10, 0, "1.0.0.105", 105}, Case{9, result::kBufferTooSmall, "", 0}}) {
        SCOPED_TRACE(c.size);
        // The outputs are made stale again for each size, or the values of the previous round
        // could pass for new ones.
        build = 9;
        std::strcpy(text, "stale");
        EXPECT_EQ(UpdaterGetLoaderVersion(instance_, &settings_, &build, text, c.size), c.code);
        // With 9 bytes the text is not cut to fit: the buffer comes back empty and the build is 0.
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(build, c.build);
    }
    EXPECT_EQ(UpdaterGetLoaderVersion(instance_, &settings_, nullptr, text, sizeof text),
              result::kMissingArgument);
    EXPECT_EQ(UpdaterGetLoaderVersion(instance_, &settings_, &build, nullptr, 8),
              result::kMissingArgument);
    EXPECT_EQ(UpdaterGetLoaderVersion(instance_, &settings_, &build, text, 0),
              result::kMissingArgument);
    EXPECT_EQ(UpdaterGetLoaderVersion(nullptr, &settings_, &build, text, sizeof text),
              result::kNoInstance);
    // The counts cover all calls above, failed ones included, so a path that left a container open
    // would show here.
    EXPECT_EQ(fake_loader::counters().opened, fake_loader::counters().closed);
}

// The signed full files of a folder install (make_repository.py) in a source folder.
class UpdaterFolderInstallTest : public UpdaterOperationsTest {
protected:
    // The base set-up must run first, since it provides the settings and the modules folder. The
    // installed state is alpha 100 and beta 7, and the source offers alpha 100 and 102 and beta 8,
    // so both modules have a newer file waiting.
    void SetUp() override {
        UpdaterOperationsTest::SetUp();
        const fs::path fixtures =
            fs::path(test_support::updateRepositoryFixturesDir()) / "repository" / "localinstall";
        for (const char* name : {"alpha-0-100", "alpha-0-102", "beta-0-8"}) {
            fs::create_directories(source());
            fs::copy_file(fixtures / (std::string(name) + ".nup"),
                          source() / (std::string(name) + ".nup"));
        }
        putText(source() / "alpha-0-102.nup.raw", "raw twin");
        putText(modules() / "em001_64.dat", fakeContainer("alpha", 100, 1));
        putText(modules() / "em002_64.dat", fakeContainer("beta", 7, 2));
        UpdaterStateStore* store = OpenSettingsStateStore(&settings_);
        // Planted so that the install test can see the key disappear.
        UpdaterStateStoreSetNumber(store, "DefaultServerCount", 1);
        UpdaterStateStoreClose(store);
    }
    // One level below "drop", because the install puts its backup folder beside the source and the
    // tests look for it there.
    fs::path source() const { return dir_.path() / "drop" / "updates"; }
    // Works on the folders alone and does not use instance_; the call makes a temporary instance
    // of its own.
    std::uint32_t install(const char* groups) {
        return UpdaterInstallFromFolder(&settings_, nullptr, modules().c_str(), source().c_str(),
                                        groups);
    }

    signed_container_test::ScopedTestTrust trust_;
};

TEST_F(UpdaterFolderInstallTest, InstallsTheNewestFileOfTheWantedGroups) {
    // Two alpha files are on offer and 102 must win over 100. Extra adds nothing to the outcome,
    // which shows that a list may name groups without files here.
    ASSERT_EQ(install("Extra,Core"), 0u);
    EXPECT_EQ(wholeText(modules() / "em001_64.dat"), fakeContainer("alpha", 102, 1));
    // Beta's file belongs to a group not followed.
    EXPECT_EQ(wholeText(modules() / "em002_64.dat"), fakeContainer("beta", 7, 2));
    EXPECT_FALSE(fs::exists(modules() / "em001_64.dat.old"));
    EXPECT_FALSE(stored("InstallTime").empty());
    EXPECT_TRUE(stored("DefaultServerCount").empty());
    // Every file read goes, with its raw twin; the temporary instance kept its data beside it.
    EXPECT_TRUE(fs::is_empty(source()));
    EXPECT_TRUE(fs::exists(dir_.path() / "drop" / "backup"));
    // Each container the install took from the loader was given back.
    EXPECT_EQ(fake_loader::counters().acquired, fake_loader::counters().released);

    // The same files again find the module current.
    fs::remove(dir_.path() / "state.ini");
    fs::copy_file(fs::path(test_support::updateRepositoryFixturesDir()) / "repository" /
                      "localinstall" / "alpha-0-102.nup",
                  source() / "alpha-0-102.nup");
    // Finding nothing newer has a code of its own, but it still counts as a completed run: the
    // time is stored and the update file is removed.
    EXPECT_EQ(install("Core"), result::kNothingInstalled);
    EXPECT_FALSE(stored("InstallTime").empty());
    EXPECT_TRUE(fs::is_empty(source()));
}

TEST_F(UpdaterFolderInstallTest, AFailedInstallKeepsTheUpdateFiles) {
    // Makes the fake loader refuse to hand out containers. Unlike a completed run, the failed one
    // keeps the update file and its raw twin, stores no time and leaves the module at build 100.
    fake_loader::counters().refuseAcquire = true;
    EXPECT_EQ(install("Core"), result::kContainerNotOpened);
    EXPECT_TRUE(fs::exists(source() / "alpha-0-102.nup"));
    EXPECT_TRUE(fs::exists(source() / "alpha-0-102.nup.raw"));
    EXPECT_TRUE(stored("InstallTime").empty());
    EXPECT_EQ(wholeText(modules() / "em001_64.dat"), fakeContainer("alpha", 100, 1));
}

TEST_F(UpdaterFolderInstallTest, ArgumentsAreChecked) {
    // The cases hold plain pointers into these strings, so the strings must live as long as the
    // loop.
    const std::string mods = modules().string();
    const std::string src = source().string();
    struct Case {
        const UPDATER_SETTINGS* settings;
        const char* modules;
        const char* source;
        const char* groups;
        std::uint32_t code;
    };
    // Its state callback is null, so it is refused for that, while a null settings pointer has a
    // code of its own.
    UPDATER_SETTINGS noCallback{};
    for (const Case& c :
         {Case{nullptr, mods.c_str(), src.c_str(), "Core", result::kNoSettings},
          Case{&noCallback, mods.c_str(), src.c_str(), "Core", result::kNoStateCallback},
          Case{&settings_, "", src.c_str(), "Core", result::kMissingArgument},
          Case{&settings_, mods.c_str(), nullptr, "Core", result::kMissingArgument},
          Case{&settings_, mods.c_str(), src.c_str(), nullptr, result::kMissingArgument}}) {
        EXPECT_EQ(UpdaterInstallFromFolder(c.settings, nullptr, c.modules, c.source, c.groups),
                  c.code);
    }
    // A refused call must not consume the update files, which a completed install deletes.
    EXPECT_TRUE(fs::exists(source() / "alpha-0-100.nup"));
}

}  // namespace
