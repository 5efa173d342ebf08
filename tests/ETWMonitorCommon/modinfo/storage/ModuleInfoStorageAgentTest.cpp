// The agent's module store on real leveldb databases in a scratch folder: the bytes on disk
// read back with leveldb itself and protoc, the alias rules, the refresh intervals under an
// injected clock, the batch updates and concurrent use.

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoRecords.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using cloudutils::CloudData;
using cloudutils::CloudDetectionStatus;
using test_support::sha1Of;
using test_support::sha256Of;

// The injected clock and the stored times count microseconds, so an hour is 3600 times 1'000'000.
constexpr std::int64_t kStoreTestHour = 3'600'000'000;
constexpr std::int64_t kStoreTestDay = 24 * kStoreTestHour;
constexpr std::int64_t kStoreTestStart = 1'700'000'000'000'000;

// The first three name the same module by both hashes or by one of them, which is how the tests
// reach one record through different keys. The last shares no hash with them.
const UniqueModuleIdentifier kStoredBoth(sha1Of(1), sha256Of(100));
const UniqueModuleIdentifier kStoredSha1Only(sha1Of(1), Sha256Hash());
const UniqueModuleIdentifier kStoredSha256Only(Sha1Hash(), sha256Of(100));
const UniqueModuleIdentifier kStoredOther(sha1Of(50), sha256Of(150));

// Database keys are the raw hash bytes, not hex text: 20 bytes for a SHA-1 and 32 for a SHA-256.
std::string storedKeyBytes(const Sha1Hash& hash) {
    return std::string(reinterpret_cast<const char*>(hash.buffer().data()), 20);
}
std::string storedKeyBytes(const Sha256Hash& hash) {
    return std::string(reinterpret_cast<const char*>(hash.buffer().data()), 32);
}

// Every record of one database, read by leveldb itself (the store must be closed).
std::map<std::string, std::string> leveldbRecords(const std::filesystem::path& path) {
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    // A non-fatal check, since the fatal ones cannot be used in a function that returns a value;
    // the null test below does the early exit. The default options do not create a database, so a
    // missing one is reported here.
    EXPECT_TRUE(leveldb::DB::Open(options, path.string(), &db).ok()) << path;
    std::map<std::string, std::string> records;
    if (db == nullptr) {
        return records;
    }
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        records[it->key().ToString()] = it->value().ToString();
    }
    // leveldb requires iterators to be released before their database is deleted.
    it.reset();
    delete db;
    return records;
}

// Plants a record as raw bytes for the store to find when it opens. Needs the store closed too,
// since leveldb locks a database for one opener.
void leveldbPut(const std::filesystem::path& path, const std::string& key,
                const std::string& value) {
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    options.create_if_missing = true;
    // leveldb creates the database's own folder but not the ones above it.
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(leveldb::DB::Open(options, path.string(), &db).ok());
    EXPECT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
    delete db;
}

// The reputation is the stored form, which the cases below rate as 10 minus the value: 2 is rated
// eight and 12 is rated -2.
CloudData storedCloudOf(std::uint32_t reputation, std::int32_t status,
                        std::optional<std::uint64_t> volume) {
    return CloudData(10, reputation, CloudDetectionStatus{status}, volume);
}

// The store is declared last and so destroyed first, while the folder, the log and the clock it
// uses still exist. Tests that look at the disk close it, read the records and open it again on
// the same folder.
class ModuleStore : public ::testing::Test {
protected:
    ModuleStore() { open(); }

    // Call close() first when a store is open: the new one is built before the old pointer is
    // replaced, and it would find the databases still locked.
    void open() {
        store = std::make_unique<ModuleInfoStorageAgent>(&reporting, dir.path().string(), [this] {
            return utils::TimePoint(std::chrono::microseconds(now.load()));
        });
    }
    void close() { store.reset(); }
    std::filesystem::path db(const char* name) const { return dir.path() / "cache" / name; }

    // The time is when the data was obtained and can differ from the clock. The 77 is a steady
    // time that does not survive on disk: after a reopen it reads as 0.
    void storeCloud(const UniqueModuleIdentifier& id, const CloudData& data, std::int64_t time) {
        store->storeNimbra(
            id, TimedCloudData{data, utils::TimePoint(std::chrono::microseconds(time)), 77}, true);
    }
    // Not a pure query: finding a low-rated module due also raises its refresh count in memory,
    // which lengthens its next interval.
    std::unordered_set<UniqueModuleIdentifier> stale() {
        std::unordered_set<UniqueModuleIdentifier> out;
        store->getModulesWithStaleNimbraInfo(&out);
        return out;
    }

    test_support::TempDir dir;
    RecordingReporting reporting;
    std::atomic<std::int64_t> now{kStoreTestStart};
    std::unique_ptr<ModuleInfoStorageAgent> store;
};

// Metadata with both hashes is written once, under the SHA-256, and the SHA-1 key holds only an
// alias to it. With the tags version that makes three records.
TEST_F(ModuleStore, KeysAndValuesAsLeveldbAndProtocReadThem) {
    ModuleMetadata metadata(kStoredBoth);
    metadata.safeFlag = true;
    metadata.fileSize = 4096;
    store->storeMetadata(kStoredBoth, metadata);
    storeCloud(kStoredSha1Only, storedCloudOf(3, 0, 1000), kStoreTestStart);
    store->updateModulesTags({-12, {}});
    close();

    const auto meta = leveldbRecords(db("metadata"));
    ASSERT_EQ(meta.size(), 3u);
    ASSERT_EQ(meta.count(storedKeyBytes(kStoredBoth.sha256())), 1u);
    EXPECT_EQ(meta.at(storedKeyBytes(kStoredBoth.sha1())),
              "sha256:" + storedKeyBytes(kStoredBoth.sha256()));
    // Versions are kept as decimal text beside the module records in the metadata database.
    EXPECT_EQ(meta.at("modulesTagsVersion"), "-12");
    const std::string decoded = test_support::runProtoc(
        "--decode=pbEvents.EventLog", meta.at(storedKeyBytes(kStoredBoth.sha256())));
    EXPECT_NE(decoded.find("fileSize: 4096"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("safeFlag: true"), std::string::npos) << decoded;

    const auto cloud = leveldbRecords(db("nimbra"));
    // Stored by SHA-1 alone, the cloud data sits directly under that key, with no alias.
    ASSERT_EQ(cloud.size(), 1u);
    const std::string decodedCloud = test_support::runProtoc(
        "--decode=pbEvents.EventLog", cloud.at(storedKeyBytes(kStoredSha1Only.sha1())));
    EXPECT_NE(decodedCloud.find("reputation: 3"), std::string::npos) << decodedCloud;
    EXPECT_NE(decodedCloud.find("volume: 1000"), std::string::npos) << decodedCloud;
    // A first store writes no refresh count, so this database stays empty until a module has been
    // due and was stored again.
    EXPECT_TRUE(leveldbRecords(db("nimbraCounters")).empty());

    open();
    const auto info = store->load(kStoredBoth);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->metadata, metadata);
    // The cloud record lives under the shared SHA-1 alone: found once the SHA-256 misses.
    ASSERT_TRUE(info->cloud);
    EXPECT_EQ(info->cloud->data, storedCloudOf(3, 0, 1000));
    EXPECT_EQ(store->modulesTagsVersion(), -12);
}

// A record first known by SHA-1 alone must not linger once the SHA-256 is learned, or the two keys
// could give different answers. Storing with both hashes writes the new data under the SHA-256 and
// turns the old record into an alias.
TEST_F(ModuleStore, ShaOneRecordMovesUnderItsShaTwoFiftySix) {
    ModuleMetadata early(kStoredSha1Only);
    early.packerName.emplace(L"upx");
    store->storeMetadata(kStoredSha1Only, early);
    // Both hashes: the SHA-256 key misses, the SHA-1 record is found.
    ASSERT_TRUE(store->load(kStoredBoth));
    EXPECT_EQ(store->load(kStoredBoth)->metadata.packerName, L"upx");

    ModuleMetadata later(kStoredBoth);
    later.packerName = L"mpress";
    store->storeMetadata(kStoredBoth, later);
    for (const auto& id : {kStoredSha1Only, kStoredSha256Only, kStoredBoth}) {
        const auto info = store->load(id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->metadata.packerName, L"mpress");
    }
    close();
    const auto meta = leveldbRecords(db("metadata"));
    // An alias is the 7 characters of its prefix plus the 32 raw bytes of the SHA-256, 39 in all.
    EXPECT_EQ(meta.at(storedKeyBytes(kStoredBoth.sha1())).size(), 39u);
    EXPECT_EQ(meta.size(), 2u);
}

// Damaged or incomplete databases must read as nothing stored. The alias here names a SHA-256 that
// has no record, and the metadata value has an alias's length but not its prefix.
TEST_F(ModuleStore, AliasWithoutItsTargetReadsAsAbsent) {
    close();
    leveldbPut(db("nimbra"), storedKeyBytes(kStoredBoth.sha1()),
               "sha256:" + storedKeyBytes(kStoredOther.sha256()));
    // A 39-byte value that is no alias is a record (here an unreadable one).
    leveldbPut(db("metadata"), storedKeyBytes(kStoredBoth.sha1()), std::string(39, 'x'));
    open();
    EXPECT_FALSE(store->load(kStoredSha1Only));
    // An identifier without hashes has no key: loading finds nothing, and the store call after it
    // writes nothing although its metadata names both hashes.
    EXPECT_FALSE(store->load(UniqueModuleIdentifier()));
    store->storeMetadata(UniqueModuleIdentifier(), ModuleMetadata(kStoredBoth));
    close();
    // Only the planted record is there; the unreadable value was neither removed nor replaced.
    EXPECT_EQ(leveldbRecords(db("metadata")).size(), 1u);
}

// Either database may know a module that the other does not. With cloud data only, load() returns
// it with blank metadata that carries the identifier asked for, here the SHA-1 alone, and not the
// one it was stored with.
TEST_F(ModuleStore, CloudDataAloneAndReopenKeepsEverything) {
    storeCloud(kStoredBoth, storedCloudOf(2, 1, 10), kStoreTestStart - 5);
    ModuleMetadata other(kStoredOther);
    other.tags = {utils::ciwstring(L"kept")};
    store->storeMetadata(kStoredOther, other);
    store->updateSafeFlags({9, {}});
    close();
    open();

    const auto info = store->load(kStoredSha1Only);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->metadata, ModuleMetadata(kStoredSha1Only));
    ASSERT_TRUE(info->cloud);
    EXPECT_EQ(info->cloud->data, storedCloudOf(2, 1, 10));
    EXPECT_EQ(info->cloud->time.time_since_epoch().count(), kStoreTestStart - 5);
    EXPECT_EQ(info->cloud->steadyTime, 0);

    // The unknown module in the middle is skipped, and the others come back in the order asked.
    const auto both = store->loadMultiple(
        {kStoredOther, UniqueModuleIdentifier(sha1Of(9), Sha256Hash()), kStoredBoth});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].metadata.tags, other.tags);
    EXPECT_TRUE(both[1].cloud);
    EXPECT_EQ(store->safeFlagVersion(), 9);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The interval is in microseconds.
struct StoreStaleCase {
    const char* name;
    CloudData data;
    std::int64_t interval;
};

class ModuleStoreStaleByPopularity : public ModuleStore,
                                     public ::testing::WithParamInterface<StoreStaleCase> {};

// At exactly the interval the record is still fresh, and one microsecond later it is due. The
// first scan finds nothing due and so leaves the refresh count as it was.
TEST_P(ModuleStoreStaleByPopularity, DueExactlyAfterTheInterval) {
    storeCloud(kStoredBoth, GetParam().data, kStoreTestStart);
    now = kStoreTestStart + GetParam().interval;
    EXPECT_TRUE(stale().empty());
    now = kStoreTestStart + GetParam().interval + 1;
    EXPECT_EQ(stale(), std::unordered_set<UniqueModuleIdentifier>{kStoredBoth});
}

// For a clean status the volume decides: up to a handful of sightings means a day, 100 a week, and
// a very large or unknown volume 30 days. Otherwise a rating of eight gives a week, and a low or
// missing one starts at 8 hours.
INSTANTIATE_TEST_SUITE_P(
    Reputations, ModuleStoreStaleByPopularity,
    ::testing::Values(
        StoreStaleCase{"CleanRare", storedCloudOf(0, 1, 1), kStoreTestDay},
        StoreStaleCase{"CleanUnseen", storedCloudOf(0, 1, 0), kStoreTestDay},
        StoreStaleCase{"CleanSome", storedCloudOf(0, 1, 100), 7 * kStoreTestDay},
        StoreStaleCase{"CleanCommon", storedCloudOf(0, 1, 10'000'000), 30 * kStoreTestDay},
        StoreStaleCase{"CleanNoVolume", storedCloudOf(0, 1, std::nullopt), 30 * kStoreTestDay},
        StoreStaleCase{"RatedEight", storedCloudOf(2, 0, 10), 7 * kStoreTestDay},
        // Reputation -2 read unsigned counts as high.
        StoreStaleCase{"Negative", storedCloudOf(12, 0, 10), 7 * kStoreTestDay},
        StoreStaleCase{"LowNoCount", storedCloudOf(7, 0, 1), 8 * kStoreTestHour},
        StoreStaleCase{"NoReputation", CloudData(0, std::nullopt, std::nullopt, 1),
                       8 * kStoreTestHour}),
    [](const auto& info) { return std::string(info.param.name); });

// The interval doubles with the refresh count: counts 1 to 5 give 8, 16, 32, 64 and 128 hours, and
// the count stops at 5. Each round needs both steps, the scan that finds the module due and raises
// the count, and the store that restarts its time.
TEST_F(ModuleStore, LowReputationIntervalStretchesWithEachRefresh) {
    std::int64_t stored = kStoreTestStart;
    storeCloud(kStoredBoth, storedCloudOf(7, 0, 1), stored);
    for (const std::int64_t hours : {8, 16, 32, 64, 128, 128, 128}) {
        now = stored + hours * kStoreTestHour;
        EXPECT_TRUE(stale().empty()) << hours;
        now = stored + hours * kStoreTestHour + 1;
        EXPECT_EQ(stale().size(), 1u) << hours;
        stored = now;
        storeCloud(kStoredBoth, storedCloudOf(7, 0, 1), stored);
    }
    close();
    // Seven refreshes leave 5, because the last two rounds no longer raise it.
    EXPECT_EQ(leveldbRecords(db("nimbraCounters")).at(storedKeyBytes(kStoredBoth.sha256())), "5");
    open();
    // A future record is never due.
    storeCloud(kStoredOther, storedCloudOf(7, 0, 1), now + 200 * kStoreTestHour);
    EXPECT_EQ(stale().count(kStoredOther), 0u);
}

// A raised count is saved only together with new cloud data, so a refresh that was due but never
// completed does not lengthen the interval across a restart. Had the 2 been saved, the interval
// after reopening would be 16 hours and the record, 9 hours old, would not be due.
TEST_F(ModuleStore, CountReachesTheDatabaseOnlyWithFreshData) {
    storeCloud(kStoredSha1Only, storedCloudOf(7, 0, 1), kStoreTestStart);
    now = kStoreTestStart + 9 * kStoreTestHour;
    EXPECT_EQ(stale().size(), 1u);  // count 2 in memory, not stored
    close();
    EXPECT_TRUE(leveldbRecords(db("nimbraCounters")).empty());
    open();
    EXPECT_EQ(stale().size(), 1u);  // 8 hours again: the count restarted at 1
    storeCloud(kStoredSha1Only, storedCloudOf(7, 0, 1), now);
    close();
    EXPECT_EQ(leveldbRecords(db("nimbraCounters")).at(storedKeyBytes(kStoredSha1Only.sha1())), "2");
}

// The update names the module by SHA-1 only and reaches the SHA-256 record through the alias. Its
// flag is already true, so the bytes must stay the same while the version moves on to 4.
TEST_F(ModuleStore, UnchangedSafeFlagsWriteOnlyTheVersion) {
    ModuleMetadata safe(kStoredBoth);
    safe.safeFlag = true;
    store->storeMetadata(kStoredBoth, safe);
    close();
    const std::string before =
        leveldbRecords(db("metadata")).at(storedKeyBytes(kStoredBoth.sha256()));
    open();
    store->updateSafeFlags({3, {{kStoredSha1Only, true}}});
    store->updateSafeFlags({4, {{kStoredOther, false}}});  // not stored: created with the flag
    close();
    const auto after = leveldbRecords(db("metadata"));
    EXPECT_EQ(after.at(storedKeyBytes(kStoredBoth.sha256())), before);
    EXPECT_EQ(after.at("safeFlagVersion"), "4");
    open();
    ModuleMetadata created(kStoredOther);
    created.safeFlag = false;
    // The created record holds the identifier and the flag, and nothing else.
    EXPECT_EQ(store->load(kStoredOther)->metadata, created);

    // A real change, from true to false, does rewrite the shared record, so it is seen when
    // loading by both hashes.
    store->updateSafeFlags({5, {{kStoredSha256Only, false}}});
    EXPECT_EQ(store->load(kStoredBoth)->metadata.safeFlag, false);
}

// A reset takes true back to unknown, not to false, and keeps an explicit false. The version
// returns to 0 as well.
TEST_F(ModuleStore, ResetSafeFlagsUnsetsOnlyTrueFlags) {
    ModuleMetadata safe(kStoredBoth);
    safe.safeFlag = true;
    store->storeMetadata(kStoredBoth, safe);
    ModuleMetadata unsafe(kStoredOther);
    unsafe.safeFlag = false;
    store->storeMetadata(kStoredOther, unsafe);
    store->updateSafeFlags({6, {}});
    store->resetSafeFlags();
    EXPECT_EQ(store->safeFlagVersion(), 0);
    EXPECT_EQ(store->load(kStoredSha1Only)->metadata.safeFlag, std::nullopt);
    EXPECT_EQ(store->load(kStoredOther)->metadata.safeFlag, false);
    EXPECT_EQ(reporting.messages().back(), "Safe flags has been successfully reset");
}

// In a tag change the flag after the name means removal: Signed is added and Old, which was never
// there, is removed without effect.
TEST_F(ModuleStore, TagsAreCaseInsensitiveAndNoOpsRewriteNothing) {
    using Tag = da::ModuleTagChange;
    store->updateModulesTags(
        {1, {{kStoredBoth, {Tag{"Signed", false, {}}, Tag{"Old", true, {}}}}}});
    EXPECT_EQ(store->load(kStoredBoth)->metadata.tags,
              (std::set<utils::ciwstring>{utils::ciwstring(L"signed")}));
    close();
    const std::string before =
        leveldbRecords(db("metadata")).at(storedKeyBytes(kStoredBoth.sha256()));
    open();
    // Adding the same tag in capitals and removing an absent one change nothing, so the stored
    // bytes keep their first form; only the version advances.
    store->updateModulesTags(
        {2, {{kStoredBoth, {Tag{"SIGNED", false, {}}, Tag{"gone", true, {}}}}}});
    close();
    EXPECT_EQ(leveldbRecords(db("metadata")).at(storedKeyBytes(kStoredBoth.sha256())), before);
    open();
    EXPECT_EQ(store->modulesTagsVersion(), 2);
    // The removal matches the tag in another case and finds the record through the SHA-1 alias.
    store->updateModulesTags({3, {{kStoredSha1Only, {Tag{"signed", true, {}}}}}});
    EXPECT_TRUE(store->load(kStoredBoth)->metadata.tags.empty());
}

TEST_F(ModuleStore, ResetDatabasesEmptiesAllThree) {
    store->storeMetadata(kStoredBoth, ModuleMetadata(kStoredBoth));
    storeCloud(kStoredOther, storedCloudOf(7, 0, 1), kStoreTestStart);
    // Past the first 8-hour interval, so that the scan raises the count and the next store writes
    // it. Without these steps the counter database would be empty before the reset and its check
    // would prove nothing.
    now = kStoreTestStart + 9 * kStoreTestHour;
    stale();
    storeCloud(kStoredOther, storedCloudOf(7, 0, 1), now);
    store->updateSafeFlags({3, {}});
    store->updateModulesTags({4, {}});
    store->resetDatabases();
    EXPECT_FALSE(store->load(kStoredBoth));
    EXPECT_FALSE(store->load(kStoredOther));
    EXPECT_EQ(store->safeFlagVersion(), 0);
    EXPECT_EQ(store->modulesTagsVersion(), 0);
    EXPECT_EQ(reporting.messages().back(), "Module info databases has been successfully reset");
    close();
    // The databases still exist after the reset, since opening a missing one would fail, but hold
    // no records, not even the versions.
    for (const char* name : {"metadata", "nimbra", "nimbraCounters"}) {
        EXPECT_TRUE(leveldbRecords(db(name)).empty()) << name;
    }
}

// Text after the number is ignored, so 12abc reads as 12. A value that does not start with a
// number reads as 0 and is reported.
TEST_F(ModuleStore, VersionTextsReadAsTheirLeadingNumber) {
    close();
    leveldbPut(db("metadata"), "safeFlagVersion", "12abc");
    leveldbPut(db("metadata"), "modulesTagsVersion", "abc");
    open();
    EXPECT_EQ(store->safeFlagVersion(), 12);
    EXPECT_EQ(store->modulesTagsVersion(), 0);
    EXPECT_EQ(reporting.messages().back(), "AbstractDatabase: value conversion failed for abc");
}

// The dump opens the databases itself, which leveldb refuses while the store holds them. It must
// then fail, write nothing, and leave the running store usable.
TEST_F(ModuleStore, DumpsNeedAFolderNoStoreHolds) {
    ModuleMetadata metadata(kStoredBoth);
    store->storeMetadata(kStoredBoth, metadata);
    storeCloud(kStoredBoth, storedCloudOf(7, 0, 1), kStoreTestStart);
    store->updateSafeFlags({2, {}});

    JsonSerializer held(true, "");
    EXPECT_FALSE(dumpMetadataDatabase(&reporting, dir.path().string(), &held));
    EXPECT_EQ(held.str(), "");
    EXPECT_TRUE(store->load(kStoredBoth));  // the store's folder was left alone
    close();

    JsonSerializer meta(true, "");
    ASSERT_TRUE(dumpMetadataDatabase(&reporting, dir.path().string(), &meta));
    ASSERT_NO_THROW(parseJsonText(meta.str(), true)) << meta.str();
    // The two versions come ahead of the entries, with 0 for the tags version that was never set.
    EXPECT_NE(meta.str().find(R"("safeFlagVersion": 2,"modulesTagsVersion": 0,"entries": [")"),
              std::string::npos)
        << meta.str();
    JsonSerializer cloud(true, "");
    ASSERT_TRUE(dumpNimbraDatabase(&reporting, dir.path().string(), &cloud));
    // The cloud database has no versions, so its dump starts with the entries.
    EXPECT_NE(cloud.str().find(R"({"entries": [")"), std::string::npos) << cloud.str();
}

// Four writers use separate ranges of 25 modules, starting at 0, 30, 60 and 90, so each can check
// its own records while a fifth thread scans. The highest index is 114, which fits the byte given
// to sha1Of.
TEST_F(ModuleStore, ConcurrentStoresLoadsAndScans) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &failed] {
            for (int i = 0; i < 25; ++i) {
                const UniqueModuleIdentifier id(sha1Of(static_cast<std::uint8_t>(t * 30 + i)),
                                                Sha256Hash());
                ModuleMetadata metadata(id);
                metadata.fileSize = static_cast<std::uint64_t>(i);
                store->storeMetadata(id, metadata);
                // Older than the longest interval, whatever count the scans leave.
                storeCloud(id, storedCloudOf(7, 0, 1), kStoreTestStart - 200 * kStoreTestHour);
                const auto info = store->load(id);
                // Each thread reads back what it has just stored, so a lost or mixed-up write
                // shows at once; the result goes into an atomic flag that is checked after the
                // join.
                if (!info || info->metadata.fileSize != static_cast<std::uint64_t>(i) ||
                    !info->cloud) {
                    failed = true;
                }
            }
        });
    }
    threads.emplace_back([this] {
        for (int i = 0; i < 10; ++i) {
            // The result is not used: the scan is there to read the records and change the refresh
            // counts while the writers are busy.
            stale();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
    // 4 times 25 modules, each due because its data is 200 hours old and the longest low-rating
    // interval is 128.
    EXPECT_EQ(stale().size(), 100u);
}

}  // namespace
