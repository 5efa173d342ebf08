// The pico manager over a temporary pico folder: the version file's pico sections, a stream's
// local files and fetches against a scripted repository, files checked by a loader entry that
// reads "PICO <id> <number>" files, and the clean-up, stale and parking rules with a set clock.
#include "update/pico/PicoManager.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "support/PythonOracle.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/engine/UpdaterStateTestSupport.h"
#include "update/pico/PicoTestLoader.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using pico_test::picoContent;
using pico_test::picoLoaderEntry;

// The repository's files by their path, and what the stream update asked of it.
class ScriptedPicoSource : public IPicoStreamSource {
public:
    std::uint32_t Download(const std::string& repositoryFile, const std::string& downloadName,
                           const std::string& target) override {
        downloads.push_back(downloadName);
        const auto found = repository.find(repositoryFile);
        if (found == repository.end())
            return updater_result::kServerNotFound;
        test_support::writeFile(target, found->second);
        return 0;
    }
    LoadedModule AcquireLoader() override {
        ++acquired;
        return withLoader ? LoadedModule{nullptr, &picoLoaderEntry} : LoadedModule{};
    }
    void ReleaseLoader(LoadedModule&) override { ++released; }
    bool Cancelled() const override { return false; }

    std::map<std::string, std::string> repository;
    std::vector<std::string> downloads;
    bool withLoader = true;
    int acquired = 0;
    int released = 0;
};

class PicoManagerSuite : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder());
        test_support::writeFile(statePath(), "");
        std::memset(&settings_, 0, sizeof settings_);
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", statePath().c_str());
        _INSTALLED_COMPONENT_INFO module{};
        std::snprintf(module.type, sizeof module.type, "EM002_64");
        installed_.push_back(module);
        std::snprintf(module.type, sizeof module.type, "em003_64");
        installed_.push_back(module);
    }
    void TearDown() override { IniFileCacheRemove(versionFile().c_str()); }

    fs::path folder() const { return dir_.path() / "pico"; }
    std::string statePath() const { return (dir_.path() / "state.ini").string(); }
    std::string versionFile() const { return (dir_.path() / "upd.ver").string(); }
    void scan(const std::string& sections, const UPDATER_SETTINGS* settings = nullptr) {
        test_support::writeFile(versionFile(), sections);
        IniFileCacheRemove(versionFile().c_str());
        manager_.Scan(versionFile().c_str(), settings, installed_);
    }
    // A stream 17 of module em002_ under "pico/17" with the first number to keep.
    void streamWithBase(std::uint32_t base) {
        scan("[PICO_17]\ncategory=pico\nid=17\nbase=" + std::to_string(base) +
             "\ninterval=60\ntype=em002_\nfile=pico/17\n");
    }
    void localFile(std::uint32_t id, std::uint32_t number, const std::string& content) {
        fs::create_directories(folder() / std::to_string(id));
        test_support::writeFile(folder() / std::to_string(id) / (std::to_string(number) + ".pic"),
                                content);
    }
    std::vector<std::string> streamFiles(std::uint32_t id) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder() / std::to_string(id)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void served(std::uint32_t number) {
        source_.repository["pico/17/" + std::to_string(number) + ".pic"] = picoContent(17, number);
    }
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempDir dir_;
    std::uint32_t now_ = 1700000000;
    PicoManager manager_{(dir_.path() / "pico").string(), [this] { return now_; }};
    UPDATER_SETTINGS settings_;
    CInstalledList installed_;
    ScriptedPicoSource source_;
};

TEST_F(PicoManagerSuite, ScanKeepsInstalledStreamsFirstSectionWins) {
    scan(
        "[PICO_17]\ncategory=pico\nid=17\nbase=3\ninterval=60\ntype=em002_\nfile=pico/17\n"
        "[PICO_17B]\ncategory=pico\nid=17\nbase=9\ntype=em002_\nfile=other\n"
        "[PICO_18]\ncategory=pico\nid=18\nbaseindex=4\nmodule=em003_\nbasepath=pico/18\n"
        "[PICO_19]\ncategory=pico\nid=19\nbase=1\ntype=em009_\nfile=pico/19\n"
        "[CONTINUOUS_PICO]\ncategory=pico\nid=20\nbase=1\ntype=em002_\nfile=pico/20\n"
        "[ENGINE]\ncategory=engine\nplatform=x64\ntype=em002_\nbuild=5\n",
        &settings_);
    const auto first = manager_.Find(17);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->base, 3u);
    EXPECT_EQ(first->interval, 60);
    EXPECT_EQ(first->moduleName, "em002_64");
    EXPECT_EQ(first->repositoryPath, "pico/17");
    const auto second = manager_.Find(18);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->base, 4u);
    EXPECT_EQ(second->moduleName, "em003_64");
    EXPECT_EQ(second->repositoryPath, "pico/18");
    EXPECT_FALSE(manager_.Find(19)) << "module not installed";
    EXPECT_FALSE(manager_.Find(20)) << "continuous sections are not streams";

    nstd::vector<UPDATER_PICO_INFO> listed;
    EXPECT_EQ(manager_.List(1, {}, listed), 0u);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].size, 12u);
    EXPECT_EQ(listed[0].id, 17u);
    EXPECT_EQ(listed[0].interval, 60u);
    EXPECT_EQ(listed[1].id, 18u);
    EXPECT_EQ(listed[1].interval, 0xFFFFFFFFu);

    // The scan's time, as python3's configparser reads the state file.
    const std::string state = update_test::configparserDump(statePath());
    EXPECT_NE(state.find("Settings.PicoLastAppeared_17=1700000000"), std::string::npos) << state;
    EXPECT_NE(state.find("Settings.PicoLastAppeared_18=1700000000"), std::string::npos) << state;
    EXPECT_EQ(state.find("PicoLastAppeared_19"), std::string::npos) << state;
}

TEST_F(PicoManagerSuite, StreamWithoutBaseCountsEveryFileAsOld) {
    scan("[PICO_17]\ncategory=pico\nid=17\ntype=em002_\nfile=pico/17\n");
    ASSERT_TRUE(manager_.Find(17));
    EXPECT_EQ(manager_.Find(17)->base, 0xFFFFFFFFu);
    localFile(17, 1, picoContent(17, 1));
    localFile(17, 2, picoContent(17, 2));
    EXPECT_EQ(manager_.RemoveOldFiles(), 0u);
    EXPECT_TRUE(streamFiles(17).empty());
}

TEST_F(PicoManagerSuite, RemoveOldFilesKeepsFromTheBaseOn) {
    streamWithBase(3);
    for (std::uint32_t n : {1, 2, 3, 4})
        localFile(17, n, picoContent(17, n));
    test_support::writeFile(folder() / "17" / "5_new.pic", "partial");
    EXPECT_EQ(manager_.RemoveOldFiles(), 0u);
    EXPECT_THAT(streamFiles(17), ElementsAre("3.pic", "4.pic"));
}

TEST_F(PicoManagerSuite, FillsGapsThenFetchesUntilTheRepositoryEnds) {
    streamWithBase(3);
    for (std::uint32_t n : {3, 5, 6})
        localFile(17, n, picoContent(17, n));
    for (std::uint32_t n : {4, 7, 8, 9})
        served(n);
    EXPECT_EQ(manager_.UpdateStream(17, source_), 0u);
    EXPECT_THAT(source_.downloads,
                ElementsAre("pico-17-4", "pico-17-7", "pico-17-8", "pico-17-9", "pico-17-10"));
    EXPECT_THAT(streamFiles(17),
                ElementsAre("3.pic", "4.pic", "5.pic", "6.pic", "7.pic", "8.pic", "9.pic"));
    struct stat status {};
    ASSERT_EQ(::stat((folder() / "17" / "8.pic").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(source_.acquired, source_.released);
}

TEST_F(PicoManagerSuite, NothingNewAndFailures) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> local;
        std::vector<std::uint32_t> servedNumbers;
        std::uint32_t expected;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases{
        {"3 to 6 present, 7 missing",
         {3, 4, 5, 6},
         {},
         0x5003,
         {"3.pic", "4.pic", "5.pic", "6.pic"}},
        {"a gap the repository lacks", {3, 6}, {}, 0x2103, {"3.pic", "6.pic"}},
        {"empty stream starts at the base", {}, {3, 4}, 0, {"3.pic", "4.pic"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(folder() / "17");
        source_.repository.clear();
        source_.downloads.clear();
        streamWithBase(3);
        for (std::uint32_t n : test.local)
            localFile(17, n, picoContent(17, n));
        for (std::uint32_t n : test.servedNumbers)
            served(n);
        EXPECT_EQ(manager_.UpdateStream(17, source_), test.expected);
        if (fs::exists(folder() / "17"))
            EXPECT_EQ(streamFiles(17), test.files);
        else
            EXPECT_TRUE(test.files.empty());
    }
}

TEST_F(PicoManagerSuite, FileCheckDeletesLocalFilesAndRefusesDownloads) {
    streamWithBase(3);
    localFile(17, 3, picoContent(18, 3));  // another stream's file
    localFile(17, 4, picoContent(17, 4));
    localFile(17, 5, "damaged");
    // 3 comes again from the repository, but holds another number.
    source_.repository["pico/17/3.pic"] = picoContent(17, 30);
    EXPECT_EQ(manager_.UpdateStream(17, source_), updater_result::kLoaderFailure);
    EXPECT_THAT(streamFiles(17), ElementsAre("4.pic")) << "no _new.pic stays behind";

    source_.withLoader = false;
    EXPECT_EQ(manager_.UpdateStream(17, source_), updater_result::kContainerNotOpened);
    EXPECT_EQ(manager_.UpdateStream(99, source_), updater_result::kMissingArgument);
}

TEST_F(PicoManagerSuite, StaleFoldersGoAfterSevenDays) {
    for (const char* name : {"17", "18", "19", "junk_rollback_0000ABCD"})
        fs::create_directories(folder() / name);
    {
        UpdaterStateStore* store = OpenSettingsStateStore(&settings_);
        ASSERT_NE(store, nullptr);
        UpdaterStateStoreSetNumber(store, "PicoLastAppeared_17", now_ - 604800);
        UpdaterStateStoreSetNumber(store, "PicoLastAppeared_18", now_ - 604801);
        UpdaterStateStoreClose(store);
    }
    EXPECT_EQ(manager_.RemoveStaleFolders(&settings_), 0u);
    EXPECT_THAT(folders(), ElementsAre("17"));

    UPDATER_SETTINGS noStore{};
    EXPECT_EQ(manager_.RemoveStaleFolders(&noStore), updater_result::kStateStoreUnavailable);
    EXPECT_EQ(manager_.RemoveAllFolders(), 0u);
    EXPECT_TRUE(folders().empty());
}

TEST_F(PicoManagerSuite, ParkedFoldersComeBackUnlessTheStreamFolderExists) {
    localFile(17, 3, picoContent(17, 3));
    localFile(18, 1, picoContent(18, 1));
    EXPECT_EQ(manager_.ParkFolders(), 0u);
    const std::vector<std::string> parked = folders();
    ASSERT_EQ(parked.size(), 2u);
    EXPECT_THAT(parked, ::testing::Each(::testing::MatchesRegex("1[78]_rollback_[0-9A-F]{8}")));

    fs::create_directories(folder() / "18");  // made again since the rollback
    EXPECT_EQ(manager_.RestoreParkedFolders(), updater_result::kFileMoveFailed);
    EXPECT_TRUE(fs::exists(folder() / "17" / "3.pic"));
    EXPECT_TRUE(fs::is_empty(folder() / "18"));
    EXPECT_EQ(folders().size(), 3u) << "the parked 18 stays for the stale-folder removal";
}

TEST(PicoNumbers, WholeDecimalNumbersOnly) {
    EXPECT_EQ(ParsePicoNumber("0"), 0u);
    EXPECT_EQ(ParsePicoNumber("4294967295"), 4294967295u);
    for (const char* text : {"", "4294967296", "+1", "1a", " 1", "5_new", "-3"})
        EXPECT_FALSE(ParsePicoNumber(text)) << text;
}

}  // namespace
