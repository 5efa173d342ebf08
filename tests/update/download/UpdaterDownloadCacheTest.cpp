/*
 * Checks how broken-off downloads are kept, resumed and thrown away. The transfer tests run
 * CachedTransfer against the loopback server, whose plan cuts replies short, and then compare the
 * recorded requests, the destination file, the cached parts and index.ini. The other tests call
 * the cache functions directly on a temporary folder, with OpenCache before any store, lookup,
 * purge or clear. The state that outlives a cache object is its folder, the index and the part
 * files it names, so several tests open a second object on the same folder to see what a later run
 * would find.
 */
#include "update/download/UpdaterDownloadCache.h"

#include <string>

#include <gtest/gtest.h>

#include "update/download/DownloadTestSupport.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

using update_download_test::DownloadServerSuite;
using update_download_test::iniSections;
using update_download_test::repositoryFile;
using update_download_test::servePlan;
namespace fs = std::filesystem;

// The cache's clock and the date= values in the index count seconds, so offsets in days are
// multiplied by this.
constexpr std::int64_t kCacheTestDay = 86400;

// "eula-" and a document hash as an unsigned manifest can carry it, its JSON escapes decoded:
// saved as it stands, it would close its section and add one of its own naming the victim.
std::string forgedCacheKey(const fs::path& victim) {
    // Written raw between brackets, this would read as a section [eula-ab] with the victim as its
    // file and a date of 0, old enough to be purged, followed by a section [cd] closed by the
    // writer's own bracket.
    return "eula-ab]\r\nfile=" + victim.string() + "\r\ndate=0\r\n[cd";
}

class UpdaterDownloadCacheTransfer : public DownloadServerSuite {
protected:
    // Each call builds a new request with the same destination, so what carries over between two
    // fetches of one test is context_ and the cache folder.
    std::uint32_t fetch(const std::string& address, const char* key) {
        CachedTransferRequest request;
        request.url = address.c_str();
        request.destination = destination_.c_str();
        request.settings = &settings_;
        // Addresses of the DATA_ kind are decoded from this version file instead of being
        // requested from the server.
        request.embeddedDataFile = embedded_.c_str();
        request.localRoot = root_.path().c_str();
        request.key = key;
        request.secondOption = true;
        return CachedTransfer(context_, request);
    }
    std::size_t cachedFiles() const {
        std::size_t count = 0;
        // The index lies in the same folder, so only names with the prefix of the part files
        // count. The iterator throws if the folder does not exist.
        for (const auto& entry : fs::directory_iterator(fs::path(root_.path()) / "cache"))
            count += entry.path().filename().string().starts_with("qzn") ? 1 : 0;
        return count;
    }

    update_download_test::RecordingReporting reporting_;
    std::string destination_ = (fs::path(root_.path()) / "updfiles" / "qzn00000001.nup").string();
    std::string embedded_ = test_support::updateRepositoryFixturesDir() + "/repository/v1/upd.ver";
    std::string index_ = (fs::path(root_.path()) / "cache" / "index.ini").string();
};

// Entries seen by the transports' progress reports, that is while an attempt runs.
std::int64_t countEntriesDuringTransfer(std::uint32_t code, void*, std::uintptr_t context) {
    // The highest count is kept because the entry is gone once the transfer completes; a count
    // taken afterwards would be 0 whether or not a part had ever been stored.
    auto* seen = reinterpret_cast<std::pair<UPDATER_DOWNLOAD_CACHE*, std::size_t>*>(context);
    if (code == updater_callback::kItemProgress)
        seen->second = std::max(seen->second, CacheEntryCount(*seen->first));
    return 0;
}

TEST_F(UpdaterDownloadCacheTransfer, ResumesAcrossGrowingBreaksAndForgetsTheCompleteFile) {
    std::pair<UPDATER_DOWNLOAD_CACHE*, std::size_t> seen{&context_.cache, 0};
    settings_.stateCallback = &countEntriesDuringTransfer;
    settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&seen);
    // With an http address parsed first, even the first attempt may use the cache. After a file
    // address it may not, as FirstAttemptAfterAFileAddressRunsWithoutTheCache shows.
    ParseUpdateUrl(context_, url("http", "/").c_str());
    // The replies are used in order, one per request: two that break off, the second later than
    // the first, and one that is served normally.
    server_->plan(
        servePlan(", \"replies\": [{\"drop_after\": 15000}, {\"drop_after\": 30000}, {}]"));
    ASSERT_EQ(fetch(url("http", "/v1/modules/alpha.nup"), "level-3-alpha-1-0-0-4100"),
              updater_result::kSuccess);
    EXPECT_EQ(test_support::readFile(destination_), repositoryFile("v1/modules/alpha.nup"));
    const std::vector<std::string> requests = targets();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "GET /v1/modules/alpha.nup");
    // Each attempt continues from the part the one before kept.
    ASSERT_TRUE(requests[1].starts_with("GET /v1/modules/alpha.nup bytes="));
    ASSERT_TRUE(requests[2].starts_with("GET /v1/modules/alpha.nup bytes="));
    // The number after "bytes=" is where the request resumes, and stoul stops at the first
    // character that is no digit, so "bytes=15000-" gives 15000. The third request must start
    // further on than the second.
    EXPECT_LT(std::stoul(requests[1].substr(requests[1].find('=') + 1)),
              std::stoul(requests[2].substr(requests[2].find('=') + 1)));
    // All attempts share one key, so a newer part takes the place of the older one and the count
    // never passes 1.
    EXPECT_EQ(seen.second, 1u);
    // Success must clear all three traces: the entry, the part file and the section in the index.
    EXPECT_EQ(CacheEntryCount(context_.cache), 0u);
    EXPECT_EQ(cachedFiles(), 0u);
    EXPECT_TRUE(iniSections(index_).empty());
}

TEST_F(UpdaterDownloadCacheTransfer, KeepsTheEntryWhenAnAttemptMakesNoProgress) {
    ParseUpdateUrl(context_, url("http", "/").c_str());
    // The second attempt's reply promises the rest and ends after its head.
    server_->plan(
        servePlan(", \"replies\": [{\"drop_after\": 15000}, {\"raw\": \"HTTP/1.1 206 Partial\\r\\n"
                  "Content-Range: bytes 1-2/3\\r\\nContent-Length: 50000\\r\\n\\r\\n\"}]"));
    // The key has the form that ModuleDownloadIterator::DescriptionKey builds: list name, category
    // 3, type alpha, platform 1, language 0, base 0 and build 4100.
    const char* key = "level-3-alpha-1-0-0-4100";
    // Retrying goes on only while attempts bring new bytes. The second one brings none, so the
    // transfer ends after two requests with the code for a lost connection.
    EXPECT_EQ(fetch(url("http", "/v1/modules/alpha.nup"), key), updater_result::kConnectionLost);
    EXPECT_EQ(server_->requests().size(), 2u);
    const std::vector<std::string> sections = iniSections(index_);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_TRUE(sections[0].starts_with(std::string(key) + ": file=")) << sections[0];
    char kept[1024];
    ASSERT_EQ(LookupCacheEntry(context_.cache, key, kept, sizeof kept), 0u);
    const std::string part = test_support::readFile(kept);
    // An empty part would pass the comparison below, since the first 0 bytes of any file are equal
    // to it.
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(part, repositoryFile("v1/modules/alpha.nup").substr(0, part.size()));

    // An attempt that gets no reply at all leaves nothing to keep: the earlier part stays.
    server_->plan("{\"drop\": true}");
    EXPECT_EQ(fetch(url("http", "/v1/modules/alpha.nup"), key), updater_result::kConnectionLost);
    ASSERT_EQ(LookupCacheEntry(context_.cache, key, kept, sizeof kept), 0u);
    EXPECT_EQ(test_support::readFile(kept), part);
}

TEST_F(UpdaterDownloadCacheTransfer, FirstAttemptAfterAFileAddressRunsWithoutTheCache) {
    ASSERT_TRUE(ParseUpdateUrl(context_, "\\\\fileserver\\share\\upd.ver"));
    server_->plan(servePlan(", \"replies\": [{\"drop_after\": 15000}, {}]"));
    ASSERT_EQ(fetch(url("http", "/v1/modules/alpha.nup"), "level-3-alpha-1-0-0-4100"),
              updater_result::kSuccess);
    // The broken first attempt was not kept, so the repetition starts over.
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET /v1/modules/alpha.nup", "GET /v1/modules/alpha.nup"}));
    EXPECT_EQ(test_support::readFile(destination_), repositoryFile("v1/modules/alpha.nup"));
}

// Such a name runs as a document without a hash does: the broken-off part is neither kept nor
// continued, and the refusal is told once, the name's line breaks escaped.
TEST_F(UpdaterDownloadCacheTransfer, ANameTheIndexCannotHoldRunsWithoutTheCache) {
    context_.reporting = &reporting_;
    const fs::path victim = fs::path(root_.path()) / "victim";
    // The victim exists with known content, so both deleting and overwriting it would show at the
    // end.
    test_support::writeFile(victim, "keep me");
    ParseUpdateUrl(context_, url("http", "/").c_str());
    server_->plan(servePlan(", \"replies\": [{\"drop_after\": 15000}, {}]"));
    ASSERT_EQ(fetch(url("http", "/v1/modules/alpha.nup"), forgedCacheKey(victim).c_str()),
              updater_result::kSuccess);
    // targets() appends the Range header when one was sent, so two bare GET lines also prove that
    // the second attempt started from the beginning.
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET /v1/modules/alpha.nup", "GET /v1/modules/alpha.nup"}));
    EXPECT_EQ(test_support::readFile(destination_), repositoryFile("v1/modules/alpha.nup"));
    EXPECT_EQ(cachedFiles(), 0u);
    EXPECT_TRUE(iniSections(index_).empty());
    EXPECT_EQ(test_support::readFile(victim), "keep me");
    // Other messages may be logged too, so only those about the index are counted. A single one
    // after two attempts shows that the refusal is told per transfer and not per attempt.
    std::vector<std::string> told;
    for (const std::string& message : reporting_.messages)
        if (message.find("cannot be kept in the cache index") != std::string::npos)
            told.push_back(message);
    ASSERT_EQ(told.size(), 1u);
    // The doubled backslashes match the visible characters \r\n in the message, not real line
    // breaks.
    EXPECT_NE(told[0].find("\"eula-ab]\\r\\nfile="), std::string::npos) << told[0];
    EXPECT_EQ(told[0].find('\n'), std::string::npos) << told[0];
}

TEST_F(UpdaterDownloadCacheTransfer, DecodesDataAddressesFromTheVersionFile) {
    // This test makes the destination's folder itself, which the tests over http do not do.
    fs::create_directories(fs::path(destination_).parent_path());
    ASSERT_EQ(fetch("DATA_NOTICE", "level-1-x-1-0-0-1"), updater_result::kSuccess);
    EXPECT_EQ(test_support::readFile(destination_),
              test_support::readFile(test_support::updateRepositoryFixturesDir() + "/notice.bin"));
    EXPECT_TRUE(server_->requests().empty());
}

TEST(UpdaterDownloadCache, OpeningMakesTheFolderTheAgentsAlone) {
    test_support::TempDir root;
    const fs::path old = fs::path(root.path()) / "old";
    fs::create_directories(old);
    // The existing folder starts open to everyone (0777) and must end as 0700. The other path also
    // lacks its parent, so OpenCache has to create both levels.
    fs::permissions(old, fs::perms::all);
    for (const fs::path& folder : {old, fs::path(root.path()) / "new" / "cache"}) {
        UPDATER_DOWNLOAD_CACHE cache;
        OpenCache(cache, folder.c_str());
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
}

// The round trip of a forged key: stored as a broken-off part, then the next run opens the
// cache, purges it and asks for the key. Nothing was kept, so nothing outside the cache goes.
TEST(UpdaterDownloadCache, AForgedKeyIsNoKeyAndTheFileItNamesSurvives) {
    test_support::TempDir root;
    const fs::path folder = fs::path(root.path()) / "cache";
    const fs::path victim = fs::path(root.path()) / "outside" / "victim";
    const fs::path partial = fs::path(root.path()) / "broken-off.part";
    fs::create_directories(victim.parent_path());
    test_support::writeFile(victim, "keep me");
    test_support::writeFile(partial, "broken off");
    const std::string key = forgedCacheKey(victim);
    {
        // The inner scope ends this object before the next one opens the folder, as between two
        // runs.
        UPDATER_DOWNLOAD_CACHE cache;
        OpenCache(cache, folder.c_str());
        std::int64_t size = -1;
        // Both store functions report a key they will not take as kOutOfMemory, so that code does
        // not by itself mean that memory ran out.
        EXPECT_EQ(StoreCacheEntry(cache, key.c_str(), partial.c_str(), &size),
                  updater_result::kOutOfMemory);
        EXPECT_EQ(StoreCacheEntryFromMemory(cache, key.c_str(), "part", 4),
                  updater_result::kOutOfMemory);
        EXPECT_EQ(test_support::readFile(partial), "broken off") << "nothing was moved";
    }
    UPDATER_DOWNLOAD_CACHE next;
    OpenCache(next, folder.c_str());
    EXPECT_EQ(PurgeCacheEntries(next), 0u);
    EXPECT_EQ(CacheEntryCount(next), 0u);
    // Besides the whole key, the name before its first bracket is asked for, because that is the
    // section a raw write would have left behind.
    for (const std::string& asked : {key, std::string("eula-ab")}) {
        // The buffer starts with text so that the check for an empty string proves that a failed
        // lookup clears it.
        char found[1024] = "untouched";
        EXPECT_EQ(LookupCacheEntry(next, asked.c_str(), found, sizeof found),
                  updater_result::kFileReadFailed)
            << asked;
        EXPECT_STREQ(found, "");
    }
    EXPECT_EQ(test_support::readFile(victim), "keep me");
}

// An index that an older version wrote from such a key, or that was edited: a file it names
// outside the cache folder is neither handed over nor deleted; the cache's own files are.
TEST(UpdaterDownloadCache, HandsOverAndDeletesOnlyFilesOfItsOwnFolder) {
    test_support::TempDir root;
    const fs::path folder = fs::path(root.path()) / "cache";
    const fs::path victim = fs::path(root.path()) / "victim";
    const fs::path own = folder / "qzn0000000A.nup";
    const fs::path deeper = folder / "sub" / "qzn0000000B.nup";
    fs::create_directories(deeper.parent_path());
    test_support::writeFile(victim, "keep me");
    test_support::writeFile(own, "part");
    test_support::writeFile(deeper, "part");
    // "dots" reaches the victim through the parent folder, "deeper" lies in a subfolder, "folder"
    // ends in a slash and so names no file, and "quoted" is the parent folder's name with two
    // quote characters after it. Only "own" names a file directly inside the cache folder.
    const struct {
        const char* key;
        std::string file;
        bool handed;
    } entries[] = {
        {"eula-ab", victim.string(), false},
        {"dots", (folder / ".." / "victim").string(), false},
        {"deeper", deeper.string(), false},
        {"folder", (folder / "").string(), false},
        {"quoted", (folder / "..\"\"").string(), false},
        {"own", own.string(), true},
    };
    std::string index;
    for (const auto& entry : entries)
        index += std::string("[") + entry.key + "]\r\nfile=" + entry.file + "\r\ndate=0\r\n";
    // The index is written by hand before OpenCache, so the entries come from disk without passing
    // the key check of the store functions.
    test_support::writeFile(folder / "index.ini", index);

    UPDATER_DOWNLOAD_CACHE cache;
    OpenCache(cache, folder.c_str());
    for (const auto& entry : entries) {
        char found[1024];
        // A return of 0 means that the path was handed over, so one comparison covers the accepted
        // and the refused entries.
        EXPECT_EQ(LookupCacheEntry(cache, entry.key, found, sizeof found) == 0, entry.handed)
            << entry.key;
    }
    // With a date of 0 all entries are overdue. Each loses its section, but only "own" loses its
    // file too.
    ASSERT_EQ(PurgeCacheEntries(cache), 0u);
    EXPECT_EQ(CacheEntryCount(cache), 0u);
    EXPECT_EQ(test_support::readFile(victim), "keep me");
    EXPECT_TRUE(fs::exists(deeper));
    EXPECT_FALSE(fs::exists(own));
}

TEST(UpdaterDownloadCache, PurgesEntriesMoreThanFourteenDaysAway) {
    test_support::TempDir folder;
    UPDATER_DOWNLOAD_CACHE cache;
    OpenCache(cache, folder.path().c_str());
    // A fixed present makes the dates predictable: 13 days are 1123200 seconds, so "recent" must
    // be dated 1758876800.
    const std::int64_t now = 1760000000;
    struct Entry {
        const char* key;
        std::int64_t offsetDays;
        bool kept;
    };
    // The limit applies in both directions: 15 days in the past or in the future is too far from
    // the present, 13 days is not.
    const Entry entries[] = {{"old", -15, false}, {"recent", -13, true}, {"future", 15, false}};
    for (const Entry& e : entries) {
        // An entry is dated by the cache's clock when it is stored, so the clock is set before
        // each store.
        cache.clock = [&] { return now + e.offsetDays * kCacheTestDay; };
        ASSERT_EQ(StoreCacheEntryFromMemory(cache, e.key, "part", 4), 0u);
    }
    std::vector<std::string> files;
    // The paths are collected before the purge, because a purged key can no longer be looked up.
    // They keep the order of entries, so files[1] belongs to "recent".
    for (const Entry& e : entries) {
        char path[1024];
        ASSERT_EQ(LookupCacheEntry(cache, e.key, path, sizeof path), 0u);
        files.push_back(path);
    }
    cache.clock = [&] { return now; };
    ASSERT_EQ(PurgeCacheEntries(cache), 0u);

    // The index as configparser reads it, reopened from disk, and the files.
    UPDATER_DOWNLOAD_CACHE reopened;
    OpenCache(reopened, folder.path().c_str());
    const std::vector<std::string> sections =
        iniSections((fs::path(folder.path()) / "index.ini").string());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_TRUE(sections[0].starts_with("recent: file=" + files[1] +
                                        ", date=" + std::to_string(now - 13 * kCacheTestDay)))
        << sections[0];
    EXPECT_EQ(CacheEntryCount(reopened), 1u);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(fs::exists(files[i]), entries[i].kept) << entries[i].key;

    // Stored input must not be empty; clearing removes every entry and file.
    EXPECT_EQ(StoreCacheEntryFromMemory(cache, "empty", "", 0), updater_result::kEmptyFile);
    EXPECT_EQ(ClearCacheEntries(cache), 0u);
    EXPECT_EQ(CacheEntryCount(cache), 0u);
    // This is the one file the purge had spared, so its absence is the work of ClearCacheEntries.
    EXPECT_FALSE(fs::exists(files[1]));
}

}  // namespace
