/*
 * Runs the Database wrapper on real leveldb stores in temporary folders, first in ordinary use and
 * then on stores whose files were damaged on purpose. For the damage tests a store is built and
 * closed with leveldb itself, a table is cut short or CURRENT is blocked, and a Database opened on
 * the folder must repair it, move it aside or throw. The log given to each Database shows which of
 * these happened. leveldb locks an open store, so a test has to close one before opening the same
 * folder again, which is why some databases live in inner scopes.
 */
#include "ETWMonitorCommon/Utility/Database.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "LevelDbTestSupport.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace fs = std::filesystem;
using utils::levelDb::Batch;
using utils::levelDb::Database;
using utils::levelDb::Error;

namespace {

std::vector<std::string> letters(char first, char last) {
    std::vector<std::string> keys;
    for (char c = first; c <= last; ++c) {
        keys.emplace_back(1, c);
    }
    return keys;
}

// Directory order is unspecified. leveldb numbers its tables upwards with padded digits, so
// sorting by name gives the order in which they were written.
std::vector<fs::path> tableFiles(const fs::path& directory) {
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() == ".ldb") {
            tables.push_back(entry.path());
        }
    }
    std::sort(tables.begin(), tables.end());
    return tables;
}

// Builds, with leveldb itself, a closed store whose keys a..m and n..z lie in two table
// files of the same level, so a scan opens the second file only after it has handed out
// the first half. Returns the two files in that order.
std::vector<fs::path> makeTwoTableStore(const fs::path& directory) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(options, directory.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    for (const auto& key : letters('a', 'm')) {
        db->Put({}, key, std::string(100, key[0]));
    }
    // Moves a..m from memory into a table before the other keys arrive. Without it, all 26 small
    // records would end up in one table.
    db->CompactRange(nullptr, nullptr);
    for (const auto& key : letters('n', 'z')) {
        db->Put({}, key, std::string(100, key[0]));
    }
    db->CompactRange(nullptr, nullptr);
    // Closing releases leveldb's lock, so the caller can damage the files and open the folder
    // again.
    db.reset();
    auto tables = tableFiles(directory);
    EXPECT_EQ(tables.size(), 2u);
    return tables;
}

// A table keeps its index and footer at the end of the file, so the remaining half cannot be
// opened as a table.
void truncateToHalf(const fs::path& file) {
    fs::resize_file(file, fs::file_size(file) / 2);
}

// Damage that leveldb can neither open nor repair: its repair cannot write a new CURRENT.
void makeUnrepairable(const fs::path& directory) {
    // leveldb installs CURRENT by renaming a file onto that name. A folder there makes the rename
    // fail, and its content keeps it from being removed like an empty one.
    fs::remove(directory / "CURRENT");
    fs::create_directories(directory / "CURRENT" / "blocker");
}

// Looks in the parent folder, because a store that is moved aside becomes a sibling of the
// original.
std::vector<fs::path> damagedCopies(const fs::path& parent) {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

// Both the level and the whole text must match. The lock is taken because reports can come from
// other threads.
bool hasLine(const RecordingReporting& log, int level, const std::string& text) {
    std::lock_guard lock(log.mutex);
    return std::find(log.lines.begin(), log.lines.end(), RecordingReporting::Line{level, text}) !=
           log.lines.end();
}

// A failed read gives its status in angle brackets, so a failing comparison shows the reason
// instead of an empty value.
std::string valueOf(Database& db, const std::string& key) {
    std::string value;
    const leveldb::Status status = db.getKey(key, &value);
    return status.ok() ? value : "<" + status.ToString() + ">";
}

// Databases are locals of the test bodies, so they are closed before the log they report to and
// the folder they live in are destroyed.
class DatabaseTest : public ::testing::Test {
protected:
    test_support::TempDir temp;
    RecordingReporting log;
};

TEST_F(DatabaseTest, CreatesMissingParentsAndStartsEmpty) {
    const fs::path path = temp.path() / "a" / "b" / "db";
    Database db(&log, path, true);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(db.getPath(), path);
    int calls = 0;
    db.forEachRecord([&](std::string_view, std::string_view) { ++calls; });
    db.whileTrue([&](std::string_view, std::string_view) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    std::string value;
    EXPECT_TRUE(db.getKey("absent", &value).IsNotFound());
    EXPECT_TRUE(log.lines.empty());
}

// The store's files are created readable by all; its folder is the owner's only, also when an
// older version left it open.
TEST_F(DatabaseTest, FolderIsTheOwnersOnly) {
    const fs::path fresh = temp.path() / "fresh";
    const fs::path older = temp.path() / "older";
    fs::create_directories(older);
    fs::permissions(older, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // `fresh` checks the rights given on creation, `older` that opening an existing 0755 folder
    // narrows it to 0700.
    for (const fs::path& path : {fresh, older}) {
        Database db(&log, path, true);
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
    }
}

TEST_F(DatabaseTest, WritesReadsAndKeepsDataAcrossReopen) {
    const fs::path path = temp.path() / "store";
    {
        Database db(&log, path, true);
        ASSERT_TRUE(db.putKeyValue("b", "2").ok());
        Batch batch;
        batch.put("a", "1");
        batch.put("c", "3");
        // Operations in a batch apply in order, so the later removal wins and "gone" never shows
        // up in the store.
        batch.put("gone", "x");
        batch.remove("gone");
        ASSERT_TRUE(db.writeBatch(batch));

        std::vector<std::string> seen;
        // Returning false ends the scan after the first record. That record is "a" although "b"
        // was written earlier, because scans follow key order.
        db.whileTrue([&](std::string_view key, std::string_view) {
            seen.emplace_back(key);
            return false;
        });
        EXPECT_EQ(seen, std::vector<std::string>{"a"});
    }
    Database db(&log, path, true);
    std::vector<std::string> records;
    db.forEachRecord([&](std::string_view key, std::string_view value) {
        records.push_back(std::string(key) + "=" + std::string(value));
    });
    EXPECT_EQ(records, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    // Opening an open database again keeps it usable and needs no repair.
    db.open();
    EXPECT_EQ(valueOf(db, "c"), "3");
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(DatabaseTest, OwnComparatorOrdersRecordsOnDisk) {
    // The databases keep using this object through its address, so it is declared ahead of them
    // and outlives both.
    const test_support::NumericComparator numeric;
    const fs::path path = temp.path() / "ecs";
    {
        Database db(&log, path, true, &numeric);
        for (const char* key : {"10", "2", "1", "300"}) {
            ASSERT_TRUE(db.putKeyValue(key, "v").ok());
        }
    }
    // leveldb stores the comparator's name and refuses to open the store with a different one.
    Database db(&log, path, true, &numeric);
    std::vector<std::string> keys;
    db.forEachRecord([&](std::string_view key, std::string_view) { keys.emplace_back(key); });
    // Bytewise order would give 1, 10, 2, 300.
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "10", "300"}));
}

TEST_F(DatabaseTest, DestroyEmptiesTheStoreAndKeepsItUsable) {
    const fs::path path = temp.path() / "rules";
    Database db(&log, path, true);
    ASSERT_TRUE(db.putKeyValue("version", "7").ok());
    // The same object goes on working afterwards: the folder is still there, reads find nothing
    // and writes succeed without a new open().
    db.destroy();
    std::string value;
    EXPECT_TRUE(db.getKey("version", &value).IsNotFound());
    EXPECT_TRUE(fs::is_directory(path));
    ASSERT_TRUE(db.putKeyValue("version", "8").ok());
    EXPECT_EQ(valueOf(db, "version"), "8");
}

TEST_F(DatabaseTest, ApproximateSizeCoversFlushedRecords) {
    const fs::path path = temp.path() / "sized";
    {
        Database db(&log, path, true);
        std::string value(1000, '\0');
        // A fixed seed gives the same bytes on every run. It must not be zero, since this xorshift
        // generator would then produce nothing but zeros.
        std::uint32_t state = 2463534242u;
        for (int i = 0; i < 2000; ++i) {
            // Values that do not compress, so the table really holds ~2 MB.
            for (auto& c : value) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                c = static_cast<char>(state);
            }
            ASSERT_TRUE(db.putKeyValue(fmt::format("k{:05}", i), value).ok());
        }
    }
    Database db(&log, path, true);  // the reopen writes the log into a table
    // leveldb estimates sizes from its table files and leaves out records still in memory, hence
    // the reopen. The range k to l covers all 2000 keys, and the limit of half the 2 MB written
    // leaves room for the estimate.
    EXPECT_GT(db.getApproximateSize("k", "l"), 1000000u);
    EXPECT_EQ(db.getApproximateSize("x", "y"), 0u);
}

TEST_F(DatabaseTest, DamagedTableIsRepairedOnceAndTheReadRetried) {
    const fs::path path = temp.path() / "modules";
    const auto tables = makeTwoTableStore(path);
    // The second table holds n..z, so the keys a..m survive the repair.
    truncateToHalf(tables[1]);

    Database db(&log, path, true);
    std::string value;
    // n..z were in the damaged file: repaired away, so the retried read finds nothing.
    EXPECT_TRUE(db.getKey("q", &value).IsNotFound());
    EXPECT_TRUE(
        hasLine(log, ReportingLevelInfo, "Trying to repair database " + path.string() + "..."));
    EXPECT_TRUE(
        hasLine(log, ReportingLevelInfo, "Database " + path.string() + " successfully repaired"));
    // leveldb's repair moves files it cannot use into a folder named "lost", and none may be left
    // behind.
    EXPECT_FALSE(fs::exists(path / "lost"));

    // A second damage in the life of the same object is not repaired again: the second
    // failure reaches the caller, here through the typed accessor.
    for (const auto& table : tableFiles(path)) {
        truncateToHalf(table);
    }
    // Leaves only the messages of the second failure to be counted below.
    log.lines.clear();
    const leveldb::Status status = db.getKey("b", &value);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.IsNotFound());
    // The typed accessor has no status to return, so a read error comes back as nullopt, with the
    // reason in the log.
    EXPECT_EQ(db.readValue<std::string>("b"), std::nullopt);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0].second,
                ::testing::StartsWith("AbstractDatabase: error while reading from the database. "));
}

TEST_F(DatabaseTest, RetriedScanResumesAfterTheLastDeliveredRecord) {
    // Both scan functions have to resume after a repair. Each gets its own store, because the
    // first pass leaves its store already repaired.
    for (const bool useWhileTrue : {false, true}) {
        SCOPED_TRACE(useWhileTrue ? "whileTrue" : "forEachRecord");
        const fs::path path = temp.path() / (useWhileTrue ? "scan2" : "scan1");
        const auto tables = makeTwoTableStore(path);
        truncateToHalf(tables[1]);

        Database db(&log, path, true);
        std::vector<std::string> keys;
        if (useWhileTrue) {
            db.whileTrue([&](std::string_view key, std::string_view) {
                keys.emplace_back(key);
                return true;
            });
        } else {
            db.forEachRecord([&](std::string_view key, std::string_view value) {
                // Each value repeats its key's letter, so a record paired with the wrong value
                // would be noticed.
                EXPECT_EQ(value, std::string(100, key[0]));
                keys.emplace_back(key);
            });
        }
        // The scan failed after a..m, the repair dropped the damaged n..z, and the second
        // pass delivered nothing it had delivered already.
        EXPECT_EQ(keys, letters('a', 'm'));
        EXPECT_TRUE(hasLine(log, ReportingLevelInfo,
                            "Database " + path.string() + " successfully repaired"));
    }
}

TEST_F(DatabaseTest, FailedRepairMovesTheStoreAsideAndCarriesOnEmpty) {
    const fs::path path = temp.path() / "cache";
    makeTwoTableStore(path);
    makeUnrepairable(path);

    Database db(&log, path, true);  // neither aborts nor throws

    const auto copies = damagedCopies(temp.path());
    ASSERT_EQ(copies.size(), 1u);
    // Both tables must have moved along with the rest of the store.
    EXPECT_EQ(tableFiles(copies[0]).size(), 2u) << "the damaged files are kept for diagnosis";
    EXPECT_TRUE(fs::is_directory(copies[0] / "CURRENT"));
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith(
                              "Leveldb cache: Database repair failed. IO error: ")));
    EXPECT_THAT(messages, ::testing::Contains("Leveldb cache: Damaged database moved to " +
                                              copies[0].string()));

    std::string value;
    // "a" was in the store that was moved away, so NotFound shows that the new one at the old path
    // starts empty.
    EXPECT_TRUE(db.getKey("a", &value).IsNotFound());
    ASSERT_TRUE(db.putKeyValue("a", "fresh").ok());
    EXPECT_EQ(valueOf(db, "a"), "fresh");
}

TEST_F(DatabaseTest, FailedRepairThrowsWhenNotFailHard) {
    const fs::path path = temp.path() / "events";
    makeTwoTableStore(path);
    makeUnrepairable(path);
    try {
        // With false as the third argument the constructor itself throws, and the error is also
        // logged with the same text.
        Database db(&log, path, false);
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Leveldb events: Database repair failed. "));
        EXPECT_TRUE(hasLine(log, ReportingLevelError, e.what()));
    }
    // The store stays where it was with both tables, and no copy is set aside.
    EXPECT_EQ(tableFiles(path).size(), 2u);
    EXPECT_TRUE(damagedCopies(temp.path()).empty());
}

TEST_F(DatabaseTest, StoreThatCannotBeOpenedThrowsNotOpened) {
    // A plain file stands where the parent folder would have to be, so the store's folder cannot
    // be created. The constructor does not throw here; the failure surfaces at each later use.
    std::ofstream(temp.path() / "file") << "not a folder";
    Database db(&log, temp.path() / "file" / "db", true);
    std::string value;
    EXPECT_THROW(
        {
            try {
                db.getKey("a", &value);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Leveldb db: Database is not opened");
                // Passed on so that the surrounding EXPECT_THROW can check the type, while the
                // text was checked here.
                throw;
            }
        },
        Error);
    EXPECT_THROW(db.getApproximateSize("a", "b"), Error);
    EXPECT_TRUE(hasLine(log, ReportingLevelError, "Leveldb db: Database is not opened"));
}

TEST_F(DatabaseTest, ConcurrentReadersAndWriters) {
    Database db(&log, temp.path() / "shared", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it. `db` can be a reference,
        // since all threads are joined before it is destroyed.
        threads.emplace_back([&db, t] {
            for (int i = 0; i < 200; ++i) {
                // The thread number leads the key, so no thread overwrites another's records and
                // each can read back its own write at once.
                const std::string key = fmt::format("{}-{:03}", t, i);
                EXPECT_TRUE(db.putKeyValue(key, key).ok());
                std::string value;
                EXPECT_TRUE(db.getKey(key, &value).ok());
                // Gives four full scans per thread while the other threads may be writing.
                if (i % 50 == 0) {
                    db.forEachRecord([](std::string_view, std::string_view) {});
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int count = 0;
    db.forEachRecord([&](std::string_view, std::string_view) { ++count; });
    // 4 threads with 200 distinct keys each. The count runs after the joins, so every write is in.
    EXPECT_EQ(count, 800);
}

}  // namespace
