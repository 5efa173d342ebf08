#include "ecs_management/events_storage/LevelDbRewindableStorage.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ecs_management/events_storage/EntrySizeLimit.h"
#include "ecs_management/events_storage/IncrementalKeysComparator.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace sfs = std::filesystem;

using events_storage::LevelDbRewindableStorage;

namespace {

constexpr std::uint64_t kIpcSize = 1000;  // records of up to 200 bytes with the default share

std::map<std::string, std::string> rawRecords(const sfs::path& folder) {
    leveldb::Options options;
    options.comparator = events_storage::incrementalKeysComparator();
    leveldb::DB* raw = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, folder.string(), &raw);
    EXPECT_TRUE(status.ok()) << status.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    std::map<std::string, std::string> records;
    if (!db) {
        return records;
    }
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator({}));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        records[it->key().ToString()] = it->value().ToString();
    }
    return records;
}

unsigned folderMode(const sfs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return info.st_mode & 07777;
}

struct Offered {
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

class StoreOnDiskTest : public ::testing::Test {
protected:
    sfs::path folder() const { return base / "ecs"; }

    std::unique_ptr<LevelDbRewindableStorage> open() {
        return events_storage::createEcsIndicatorsStorage(&log, nullptr, base, kIpcSize);
    }

    // Keys 0 to 11, values "r0" to "r11".
    std::unique_ptr<LevelDbRewindableStorage> openWithTwelve() {
        auto store = open();
        std::vector<std::string> records;
        for (int i = 0; i < 12; ++i) {
            records.push_back(fmt::format("r{}", i));
        }
        EXPECT_EQ(store->append(records), 12u);
        return store;
    }

    static Offered readAll(LevelDbRewindableStorage& store, std::uint64_t from,
                           bool* written = nullptr) {
        Offered offered;
        const bool ok = store.readNextBatch(from, [&](std::string_view key, std::string_view v) {
            offered.keys.emplace_back(key);
            offered.values.emplace_back(v);
            return true;
        });
        if (written != nullptr) {
            *written = ok;
        }
        return offered;
    }

    std::string diagnosticsLine(LevelDbRewindableStorage& store) {
        log.lines.clear();
        store.diagnostics();
        const auto lines = log.messagesAt(ReportingLevelInfo);
        return lines.empty() ? std::string() : lines.back();
    }

    test_support::TempDir temp;
    sfs::path base = temp.path() / "app";
    RecordingReporting log;
};

TEST(IncrementalKeysComparatorTest, NumbersInNumericOrderOthersBytewise) {
    const leveldb::Comparator* order = events_storage::incrementalKeysComparator();
    EXPECT_STREQ(order->Name(), "IncrementalKeysComparator");
    EXPECT_EQ(order, events_storage::incrementalKeysComparator());
    struct Row {
        const char* a;
        const char* b;
        int sign;
    };
    const std::vector<Row> rows = {
        {"9", "10", -1},
        {"10", "010", 0},
        {"007", "7", 0},
        {"next_key", "18446744073709551615", 1},
        {"abc", "10", 1},  // bytewise: 'a' follows '1'
        {"10", "abc", -1},
        {"18446744073709551616", "2", -1},  // beyond 64 bits: bytewise
        {"", "0", -1},
        {"5x", "10", -1},  // trailing text ignored
        {"99", "100", -1},
        {"100", "99", 1},
        {"123", "124", -1},
        {"0", "0", 0},
        {"0", "1", -1},
        {"1234567890123456789", "999", 1},
        {"9999999999999999999", "10000000000000000000", -1},
        {"18446744073709551615", "18446744073709551614", 1},
    };
    for (const auto& row : rows) {
        const int got = order->Compare(row.a, row.b);
        EXPECT_EQ((got > 0) - (got < 0), row.sign) << row.a << " vs " << row.b;
    }
    std::string key = "10";
    order->FindShortestSeparator(&key, "9");
    order->FindShortSuccessor(&key);
    EXPECT_EQ(key, "10");
}

TEST_F(StoreOnDiskTest, OutsideReaderSeesNumericOrderOnlyWithTheNamedComparator) {
    openWithTwelve().reset();
    const std::string script = fmt::format(R"(
import plyvel, re
def number(k):
    m = re.match(rb'[0-9]+', k)
    if not m:
        return None
    v = int(m.group(0))
    return v if v < 2**64 else None
def compare(a, b):
    x, y = number(a), number(b)
    if x is not None and y is not None:
        return (x > y) - (x < y)
    return (a > b) - (a < b)
db = plyvel.DB('{}', comparator=compare, comparator_name=b'IncrementalKeysComparator')
print(' '.join(k.decode() for k, _ in db))
print(db.get(b'next_key').decode())
db.close()
try:
    plyvel.DB('{}')
    print('default comparator accepted')
except plyvel.Error as e:
    print('refused')
)",
                                           folder().string(), folder().string());
    const auto lines = test_support::splitLines(test_support::runPython(script));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0 1 2 3 4 5 6 7 8 9 10 11 next_key");
    EXPECT_EQ(lines[1], "12");
    EXPECT_EQ(lines[2], "refused");
}

TEST_F(StoreOnDiskTest, AppendsNumberRecordsAndSkipOversizedOnes) {
    auto store = open();
    EXPECT_EQ(store->maxEntrySize(), 200u);
    EXPECT_EQ(store->append({}), 0u);  // still writes next_key
    EXPECT_EQ(store->append({"a", "b"}), 2u);
    EXPECT_EQ(store->append({std::string(201, 'x'), std::string(200, 'y'), "c"}), 4u);
    EXPECT_EQ(store->append({}), 4u);
    EXPECT_EQ(log.messagesAt(ReportingLevelError),
              std::vector<std::string>{
                  "ECS indicators storage: entry size (201 bytes) exceeds max value - discarding"});
    store.reset();
    const std::map<std::string, std::string> expected = {
        {"0", "a"}, {"1", "b"}, {"2", std::string(200, 'y')}, {"3", "c"}, {"next_key", "4"}};
    EXPECT_EQ(rawRecords(folder()), expected);
}

TEST_F(StoreOnDiskTest, ReadsFromAPositionDeleteWhatLiesBelowIt) {
    struct Row {
        std::uint64_t from;
        std::vector<std::string> offered;
        std::size_t left;  // records left after the read, next_key apart
        std::string nextKey;
    };
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) {
        all.push_back(std::to_string(i));
    }
    const std::vector<Row> rows = {
        {0, all, 12, "12"},
        {5, std::vector<std::string>(all.begin() + 5, all.end()), 7, "12"},
        {100, {}, 0, "100"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.from);
        base = temp.path() / fmt::format("from{}", row.from);
        auto store = openWithTwelve();
        bool written = false;
        const Offered offered = readAll(*store, row.from, &written);
        EXPECT_TRUE(written);
        EXPECT_EQ(offered.keys, row.offered);
        if (!offered.values.empty()) {
            EXPECT_EQ(offered.values.front(), "r" + row.offered.front());
        }
        const std::uint64_t expectedNext = std::stoull(row.nextKey);
        EXPECT_EQ(store->append({"late"}), expectedNext + 1);
        store.reset();
        auto records = rawRecords(folder());
        EXPECT_EQ(records["next_key"], std::to_string(expectedNext + 1));
        EXPECT_EQ(records[row.nextKey], "late");
        EXPECT_EQ(records.size(), row.left + 2);
    }
}

TEST_F(StoreOnDiskTest, DeclinedRecordStaysAndIsOfferedAgain) {
    auto store = openWithTwelve();
    std::vector<std::string> seen;
    EXPECT_TRUE(store->readNextBatch(3, [&](std::string_view key, std::string_view) {
        seen.emplace_back(key);
        return false;
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"3"});
    EXPECT_EQ(readAll(*store, 3).keys.front(), "3");
}

TEST_F(StoreOnDiskTest, ReopenedStoreOffersUnreadRecordsFromTheReadersOffset) {
    auto store = openWithTwelve();
    readAll(*store, 4);
    store.reset();
    store = open();
    const Offered offered = readAll(*store, 9);
    EXPECT_EQ(offered.keys, (std::vector<std::string>{"9", "10", "11"}));
    EXPECT_EQ(offered.values.front(), "r9");
    EXPECT_EQ(store->append({"after"}), 13u);
}

TEST_F(StoreOnDiskTest, DiagnosticsOfAnEmptyStore) {
    auto store = open();
    const std::string line = diagnosticsLine(*store);
    EXPECT_TRUE(std::regex_match(
        line, std::regex("ECS indicators storage diagnostics: estimated size: 0, live size: 0, "
                         "directory size: [1-9][0-9]*, first key: , next key: 0")))
        << line;
}

// Approximate sizes cover only table files: the store is closed and opened again, which
// writes the log into a table, before its sizes are read.
TEST_F(StoreOnDiskTest, PurgeEmptiesOnlyAboveTheLimitAndKeepsTheNextKey) {
    auto store = open();
    std::vector<std::string> records;
    for (int i = 0; i < 40; ++i) {
        std::string record;
        for (int j = 0; j < 200; ++j) {
            record.push_back(static_cast<char>((i * 7919 + j * 104729) % 251));
        }
        records.push_back(record);
    }
    EXPECT_EQ(store->append(records), 40u);
    readAll(*store, 10);
    store.reset();
    store = open();
    const std::string line = diagnosticsLine(*store);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match,
                                  std::regex("estimated size: [0-9]+, live size: ([0-9]+), .*"
                                             "first key: 10, next key: 40")))
        << line;
    const std::uint64_t live = std::stoull(match[1]);
    ASSERT_GT(live, 0u);

    store->purgeIfOverLimit(live);
    EXPECT_EQ(readAll(*store, 10).keys.size(), 30u);
    EXPECT_TRUE(log.messagesAt(ReportingLevelError).empty());

    store->purgeIfOverLimit(live - 1);
    EXPECT_EQ(
        log.messagesAt(ReportingLevelError),
        std::vector<std::string>{fmt::format(
            "ECS indicators live storage size ({} bytes) exceeded limit, starting purge", live)});
    EXPECT_TRUE(readAll(*store, 10).keys.empty());
    EXPECT_EQ(folderMode(folder()), 0700u);
    // The reader asks from 40 next: a new record must not fall below that and be lost.
    EXPECT_EQ(store->append({"new"}), 41u);
    store.reset();
    store = open();
    EXPECT_EQ(readAll(*store, 40).keys, std::vector<std::string>{"40"});
}

TEST_F(StoreOnDiskTest, FoldersAreTheOwnersAloneAfterCreationAndRepair) {
    for (auto create :
         {events_storage::createEcsIndicatorsStorage, events_storage::createEcsTelemetryStorage,
          events_storage::createRuleActionsStorage}) {
        create(&log, nullptr, base, kIpcSize).reset();
    }
    for (const char* name : {"ecs", "ecs_telemetry", "rmd"}) {
        EXPECT_EQ(folderMode(base / name), 0700u) << name;
    }
    // An existing folder that leveldb made with its own mode is narrowed too.
    sfs::permissions(folder(), sfs::perms::all);
    open().reset();
    EXPECT_EQ(folderMode(folder()), 0700u);

    // Beyond repair: leveldb cannot write a new CURRENT. The store is moved aside and the
    // new, empty one is protected as well.
    sfs::remove(folder() / "CURRENT");
    sfs::create_directories(folder() / "CURRENT" / "blocker");
    auto store = open();
    EXPECT_EQ(folderMode(folder()), 0700u);
    EXPECT_EQ(store->append({"x"}), 1u);
}

TEST(EntrySizeLimitTest, CoefficientTimesSizeSaturates) {
    struct Row {
        double coefficient;
        std::uint64_t size;
        std::uint64_t expected;
        bool logged;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Row> rows = {
        {0.2, 0x400000, 838860, false},
        {std::nan(""), 0x400000, 838860, true},
        {-1, 0x400000, 838860, true},
        {1e30, 0x400000, max, false},
        {0.2, max, static_cast<std::uint64_t>(0.2 * 18446744073709551616.0), false},
        {1.0, max, max, false},  // rounds up to 2^64 as a double
        {std::numeric_limits<double>::infinity(), 1, max, false},
        {0, 1000, 0, false},
    };
    for (const auto& row : rows) {
        RecordingReporting log;
        EXPECT_EQ(events_storage::maxEntrySize(&log, "Owner", row.coefficient, row.size),
                  row.expected)
            << row.coefficient;
        EXPECT_EQ(log.messagesAt(ReportingLevelError).size(), row.logged ? 1u : 0u);
    }
}

TEST(EntrySizeLimitTest, CoefficientComesFromTheEcsSection) {
    test_support::TempDir temp;
    test_support::writeFile(temp.path() / "main.ini", "[Ecs]\nMaxEntrySizeCoefficient=0.5\n");
    FakeEnvironment environment;
    RecordingReporting log;
    ConfigurationManager configuration(&log, ApplicationKind::Agent,
                                       (temp.path() / "main.ini").string(),
                                       (temp.path() / "policy.ini").string(), &environment);
    auto store = events_storage::createInMemoryStorage(&log, &configuration, 1000);
    EXPECT_EQ(store->maxEntrySize(), 500u);
    environment.values["HV_Ecs_MaxEntrySizeCoefficient"] = "-1";
    EXPECT_EQ(events_storage::maxEntrySize(&log, "Owner", &configuration, 1000), 200u);
    EXPECT_EQ(log.messagesAt(ReportingLevelError).size(), 1u);
}

TEST(InMemoryStoreTest, KeepsTheStoresRulesWithoutAFolder) {
    RecordingReporting log;
    auto store = events_storage::createInMemoryStorage(&log, nullptr, kIpcSize);
    EXPECT_EQ(store->append({"a", "b", "c"}), 3u);
    std::vector<std::string> keys;
    EXPECT_TRUE(store->readNextBatch(1, [&](std::string_view key, std::string_view) {
        keys.emplace_back(key);
        return true;
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "2"}));
    store->diagnostics();
    const auto info = log.messagesAt(ReportingLevelInfo);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("InMemoryEventsStorage storage diagnostics: "), std::string::npos);
    EXPECT_NE(info[0].find("directory size: 0, first key: 1, next key: 3"), std::string::npos);
    store->purgeIfOverLimit(0);
    EXPECT_EQ(store->append({"d"}), 4u);
}

}  // namespace
