#include "update/download/ModuleDownloadIterator.h"

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "legacy/text/SignedContainerTestSupport.h"
#include "support/MockReporting.h"
#include "update/download/DownloadTestSupport.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

using update_download_test::DownloadServerSuite;
using update_download_test::iniSections;
using update_download_test::repositoryFile;
using update_download_test::servePlan;
namespace fs = std::filesystem;

class ModuleDownloadByList : public DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        std::snprintf(engine_.updateFilesFolder, sizeof engine_.updateFilesFolder, "%s/",
                      updateFiles_.c_str());
        std::snprintf(engine_.previousVersionFilePath, sizeof engine_.previousVersionFilePath,
                      "%s/repository/v1/upd.ver",
                      test_support::updateRepositoryFixturesDir().c_str());
        engine_.settings = &settings_;
        context_.reporting = &log_;
    }
    void TearDown() override {
        context_.reporting = dummyReporting();
        DownloadServerSuite::TearDown();
    }
    // A fresh pass of one table row: the server's plan, no lists, an empty log.
    void startRow(const std::string& plan) {
        server_->plan(servePlan(plan));
        lists_.ClearAll();
        std::lock_guard lock(log_.mutex);
        log_.lines.clear();
    }
    _COMPONENT_INFO entry(const char* type, std::int32_t category, std::int32_t prefixKind,
                          const std::string& address) {
        _COMPONENT_INFO record{};
        record.flags = kComponentToFetch;
        std::snprintf(record.type, sizeof record.type, "%s", type);
        record.categoryKind = category;
        record.platform = 1;
        record.language = 1033;
        record.base = -1;
        record.build = 4100;
        record.prefixKind = prefixKind;
        std::snprintf(record.file, sizeof record.file, "%s", address.c_str());
        return record;
    }
    // The update-files folder of the entry's list, and its file's name inside it.
    static void expectFetchedInto(const _COMPONENT_INFO& record, const std::string& folder,
                                  const std::string& content) {
        const fs::path path(record.file);
        EXPECT_EQ(path.parent_path().lexically_normal(), fs::path(folder).lexically_normal());
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("qzn[0-9A-F]{8}\\.nup")))
            << record.file;
        EXPECT_EQ(test_support::readFile(path), content);
        EXPECT_EQ(record.flags & (kComponentAvailable | kComponentDownloadFailed),
                  kComponentAvailable);
    }

    // An engine module's file is checked as it arrives: the install tests' signed files.
    signed_container_test::ScopedTestTrust trust_;
    std::string updateFiles_ = (fs::path(root_.path()) / "updfiles").string();
    UPDATER_INSTANCE engine_;
    ZIdoduvList lists_;
    RecordingReporting log_;
};

TEST_F(ModuleDownloadByList, FetchesEveryListIntoItsOwnFolder) {
    const std::string alpha = url("http", "/install/alpha-0-100.nup");
    const std::string beta = url("http", "/v1/modules/beta.nup");
    lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, alpha));
    lists_.push_back(entry("beta", kCategoryComponent, kPrefixNone, beta));
    lists_.continuous.push_back(entry("alpha", kCategoryEngine, kPrefixContinuous, alpha));
    lists_.preliminary.push_back(
        entry("beta", kCategoryComponent, kPrefixPreliminary, "DATA_NOTICE"));
    lists_.reverse.push_back(entry("beta", kCategoryComponent, kPrefixReverse, beta));
    // An older local copy of the main list's engine module, and one of another kind.
    lists_.local.push_back(entry("alpha", kCategoryEngine, kPrefixNone, "/old/alpha.nup"));
    lists_.local.push_back(entry("alpha", kCategoryEngine, kPrefixContinuous, "/old/c.nup"));
    lists_.local[0].flags = lists_.local[1].flags = kComponentAvailable;
    // Already here: not fetched.
    lists_.push_back(entry("gamma", kCategoryEngine, kPrefixNone, url("http", "/missing")));
    lists_.back().flags = kComponentAvailable;

    ModuleDownloadIterator pass(engine_, context_, lists_);
    EXPECT_EQ(pass.PendingDownloadSize(), 0);
    ASSERT_EQ(pass.DownloadAllLists(), updater_result::kSuccess);

    const std::string alphaFile = repositoryFile("install/alpha-0-100.nup");
    const std::string betaFile = repositoryFile("v1/modules/beta.nup");
    expectFetchedInto(lists_[0], updateFiles_, alphaFile);
    expectFetchedInto(lists_[1], updateFiles_, betaFile);
    expectFetchedInto(lists_.continuous[0], updateFiles_ + "/continuous", alphaFile);
    expectFetchedInto(
        lists_.preliminary[0], updateFiles_ + "/preliminary",
        test_support::readFile(test_support::updateRepositoryFixturesDir() + "/notice.bin"));
    expectFetchedInto(lists_.reverse[0], updateFiles_ + "/reverse", betaFile);
    EXPECT_STRNE(lists_[0].file, lists_[1].file);
    EXPECT_STREQ(lists_[2].file, url("http", "/missing").c_str());
    EXPECT_EQ(lists_.local[0].flags & kComponentWithdrawn, kComponentWithdrawn);
    EXPECT_EQ(lists_.local[1].flags & kComponentWithdrawn, kComponentWithdrawn);
    // Two engine modules (main and continuous); the components do not count.
    EXPECT_EQ(pass.DownloadedEngineCount(), 2u);
    EXPECT_EQ(engine_.runFlags & kRunModuleDownloaded, kRunModuleDownloaded);
    EXPECT_EQ(server_->requests().size(), 4u * 2u);  // a HEAD before every GET

    // A second pass finds nothing left to fetch.
    server_->plan(servePlan());
    ModuleDownloadIterator again(engine_, context_, lists_);
    EXPECT_EQ(again.DownloadAllLists(), updater_result::kSuccess);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(again.DownloadedEngineCount(), 0u);
}

TEST_F(ModuleDownloadByList, AFailedListKeepsEarlierFilesAndSkipsTheRest) {
    const std::string alpha = url("http", "/install/alpha-0-100.nup");
    const auto served = static_cast<std::int32_t>(repositoryFile("install/alpha-0-100.nup").size());
    lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, alpha));
    lists_.continuous.push_back(entry("alpha", kCategoryEngine, kPrefixContinuous, alpha));
    lists_.continuous[0].size = served;
    lists_.preliminary.push_back(entry("beta", kCategoryComponent, kPrefixPreliminary, alpha));
    ModuleDownloadIterator pass(engine_, context_, lists_);
    EXPECT_EQ(pass.PendingDownloadSize(), served);

    // HEAD and GET of the main list, then the continuous GET breaks off and every later
    // request goes unanswered.
    server_->plan(
        servePlan(", \"replies\": [{}, {}, {}, {\"drop_after\": 900}, "
                  "{\"drop\": true}]"));
    EXPECT_EQ(pass.DownloadAllLists(), updater_result::kConnectionLost);
    expectFetchedInto(lists_[0], updateFiles_, repositoryFile("install/alpha-0-100.nup"));
    EXPECT_EQ(lists_.continuous[0].flags & kComponentDownloadFailed, kComponentDownloadFailed);
    EXPECT_FALSE(fs::exists(lists_.continuous[0].file));
    EXPECT_TRUE(fs::is_empty(updateFiles_ + "/continuous"));
    EXPECT_EQ(lists_.preliminary[0].flags, kComponentToFetch);
    EXPECT_STREQ(lists_.preliminary[0].file, alpha.c_str());
    EXPECT_FALSE(fs::exists(updateFiles_ + "/preliminary"));
    EXPECT_EQ(pass.DownloadedEngineCount(), 1u);

    // The broken part waits in the cache under the entry's description key.
    const std::vector<std::string> sections =
        iniSections((fs::path(root_.path()) / "cache" / "index.ini").string());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_TRUE(sections[0].starts_with("continuous-3-alpha-1-1033-4294967295-4100: file="))
        << sections[0];
    // The warning counts what came as the part the cache keeps.
    const std::string part = sections[0].substr(
        sections[0].find("file=") + 5, sections[0].find(", date=") - sections[0].find("file=") - 5);
    EXPECT_EQ(log_.messagesAt(ReportingLevelError),
              std::vector<std::string>{fmt::format(
                  "ModuleDownloadIterator: Warning: the update file {} could not be fetched "
                  "(0x2105): {} of its {} bytes came",
                  alpha, fs::file_size(part), served)});
}

// A failed download says what the server answered: the update files' road had no other trace
// of it than the run's result code.
TEST_F(ModuleDownloadByList, AFailedDownloadIsWarnedWithTheServersStatus) {
    const struct {
        const char* plan;
        const char* path;
        const char* line;
    } cases[] = {
        {", \"status\": 500, \"body\": \"down\"", "/install/alpha-0-100.nup",
         "(0x2104): the server answered 500"},
        {"", "/v1/modules/missing.nup", "(0x2103): the server answered 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        startRow(c.plan);
        const std::string address = url("http", c.path);
        lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, address));
        ModuleDownloadIterator pass(engine_, context_, lists_);
        EXPECT_NE(pass.DownloadAllLists(), updater_result::kSuccess);
        EXPECT_EQ(lists_[0].flags & kComponentDownloadFailed, kComponentDownloadFailed);
        EXPECT_EQ(log_.messagesAt(ReportingLevelError),
                  std::vector<std::string>{fmt::format(
                      "ModuleDownloadIterator: Warning: the update file {} could not be fetched {}",
                      address, c.line)});
    }
}

// A file whose size is not the one the version file names is refused as a failed download,
// with a line in the log; kept, every later run would find it different and fetch it again.
// A HEAD that states the file's size refuses it before it is fetched; one that states no
// length of the file itself (none at all, or that of the gzip encoding the GET will bring)
// decides nothing, and the file is fetched and checked as it came. A gzip body is refused as
// soon as it inflates past the size named, so its whole size is never known.
TEST_F(ModuleDownloadByList, AFileOfAnotherSizeThanNamedIsRefused) {
    const std::string alpha = url("http", "/install/alpha-0-100.nup");
    const auto served = static_cast<std::int32_t>(repositoryFile("install/alpha-0-100.nup").size());
    const std::string head = "HEAD /install/alpha-0-100.nup";
    const std::string get = "GET /install/alpha-0-100.nup";
    const std::string sizes = fmt::format(
        "ModuleDownloadIterator: refused the update file {}: it has {} bytes, the version file "
        "names {}",
        alpha, served, served - 325);
    const struct {
        const char* plan;
        std::vector<std::string> targets;
        std::string logged;
    } cases[] = {
        {"", {head, get, head}, sizes},
        {", \"routes\": [{\"method\": \"HEAD\", "
         "\"raw\": \"HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n\\r\\n\"}]",
         {head, get, head, get},
         sizes},
        {", \"gzip\": true",
         {head, get, head, get},
         fmt::format("ModuleDownloadIterator: Warning: the update file {} could not be fetched "
                     "(0x1101)",
                     alpha)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        startRow(c.plan);
        lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, alpha));
        lists_[0].size = served;
        lists_.continuous.push_back(entry("alpha", kCategoryEngine, kPrefixContinuous, alpha));
        lists_.continuous[0].size = served - 325;
        ModuleDownloadIterator pass(engine_, context_, lists_);
        EXPECT_EQ(pass.DownloadAllLists(), updater_result::kModuleFileRefused);
        expectFetchedInto(lists_[0], updateFiles_, repositoryFile("install/alpha-0-100.nup"));
        EXPECT_EQ(lists_.continuous[0].flags & kComponentDownloadFailed, kComponentDownloadFailed);
        EXPECT_FALSE(fs::exists(lists_.continuous[0].file));
        EXPECT_EQ(targets(), c.targets);
        EXPECT_EQ(log_.messagesAt(ReportingLevelError), std::vector<std::string>{c.logged});
    }
}

// An engine module's file that the install would refuse goes as it arrives, and the pass
// fetches nothing after it: an unsigned file from anyone who can write the version file can
// no longer fill the update-files folder with a chain of them.
TEST_F(ModuleDownloadByList, ARefusedFileGoesAtOnceAndNothingAfterItIsFetched) {
    const std::string unsigned_ = url("http", "/v1/modules/alpha.nup");
    lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, unsigned_));
    lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, unsigned_));
    lists_[1].level = 1;
    lists_.continuous.push_back(entry("alpha", kCategoryEngine, kPrefixContinuous,
                                      url("http", "/install/alpha-0-100.nup")));
    ModuleDownloadIterator pass(engine_, context_, lists_);
    EXPECT_EQ(pass.DownloadAllLists(), updater_result::kModuleFileRefused);
    EXPECT_EQ(targets(), (std::vector<std::string>{"HEAD /v1/modules/alpha.nup",
                                                   "GET /v1/modules/alpha.nup"}));
    EXPECT_EQ(lists_[0].flags & kComponentDownloadFailed, kComponentDownloadFailed);
    EXPECT_FALSE(fs::exists(lists_[0].file));
    EXPECT_TRUE(fs::is_empty(updateFiles_));
    EXPECT_EQ(lists_[1].flags, kComponentToFetch);
    EXPECT_EQ(lists_.continuous[0].flags, kComponentToFetch);
    EXPECT_EQ(pass.DownloadedCount(), 0u);
    const std::vector<std::string> lines = log_.messagesAt(ReportingLevelError);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ModuleDownloadIterator: refused the update file " +
                                     unsigned_ + ": its "))
        << lines[0];
}

// A pass fetches at most its limit of files; lists that name more fetch nothing at all.
TEST_F(ModuleDownloadByList, ListsNamingMoreFilesThanTheLimitFetchNothing) {
    const std::string alpha = url("http", "/install/alpha-0-100.nup");
    for (const std::size_t count : {3u, 2u}) {
        SCOPED_TRACE(count);
        startRow("");
        for (std::size_t i = 0; i + 1 < count; ++i)
            lists_.push_back(entry("alpha", kCategoryEngine, kPrefixNone, alpha));
        lists_.reverse.push_back(entry("alpha", kCategoryEngine, kPrefixReverse, alpha));
        ModuleDownloadIterator pass(engine_, context_, lists_, 2);
        if (count > 2) {
            EXPECT_EQ(pass.DownloadAllLists(), updater_result::kModuleFileRefused);
            EXPECT_TRUE(server_->requests().empty());
            EXPECT_EQ(log_.messagesAt(ReportingLevelError),
                      std::vector<std::string>{
                          "ModuleDownloadIterator: refused the update files of the version file: "
                          "3 to fetch, more than the 2 one run fetches"});
            // One list alone is held to what the pass has left.
            EXPECT_EQ(pass.DownloadListModules(lists_, updateFiles_.c_str(), "level"),
                      updater_result::kSuccess);
            EXPECT_EQ(pass.DownloadListModules(lists_.reverse, updateFiles_.c_str(), "reverse"),
                      updater_result::kModuleFileRefused);
            EXPECT_EQ(pass.DownloadedCount(), 2u);
        } else {
            EXPECT_EQ(pass.DownloadAllLists(), updater_result::kSuccess);
            EXPECT_EQ(pass.DownloadedCount(), 2u);
        }
    }
}

TEST(ModuleDownloadKeys, FormatsTheDescriptionKey) {
    _COMPONENT_INFO record{};
    record.categoryKind = kCategoryDylib;
    std::snprintf(record.type, sizeof record.type, "%s", "loader");
    record.platform = 3;
    record.language = 1031;
    record.base = 812;
    record.build = 5000000000ll;
    char key[128];
    ModuleDownloadIterator::DescriptionKey(record, "reverse", key, sizeof key);
    EXPECT_STREQ(key, "reverse-5-loader-3-1031-812-5000000000");
    // A long type is cut at 127 characters.
    std::memset(record.type, 't', sizeof record.type - 1);
    record.type[sizeof record.type - 1] = '\0';
    ModuleDownloadIterator::DescriptionKey(record, "preliminary-and-a-long-list-name-of-its-own",
                                           key, sizeof key);
    EXPECT_EQ(std::strlen(key), 127u);
}

}  // namespace
