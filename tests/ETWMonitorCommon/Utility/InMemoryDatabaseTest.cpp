/*
 * Checks that the in-memory database behaves like an ordered key-value store: iteration order,
 * batches, missing keys and clearing. Two orders are used, a numeric comparator passed by pointer
 * and the bytewise one that a null pointer selects. The last test replays lists of writes and
 * erasures on both the database and a std::map with the same comparator and compares all entries
 * after every step, so a wrong insertion position shows at the write that caused it.
 */
#include "ETWMonitorCommon/Utility/InMemoryDatabase.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LevelDbTestSupport.h"
#include "support/MockReporting.h"

using utils::levelDb::Batch;
using utils::levelDb::InMemoryDatabase;

namespace {

// The views handed to the callback own nothing, so the keys are copied into strings that can
// outlive the iteration.
std::vector<std::string> keysOf(InMemoryDatabase& db) {
    std::vector<std::string> keys;
    db.forEachRecord([&](std::string_view key, std::string_view) { keys.emplace_back(key); });
    return keys;
}

}  // namespace

TEST(InMemoryDatabase, OrdersKeysByTheGivenComparator) {
    RecordingReporting log;
    // The database receives only a pointer, so the comparator is declared first and is therefore
    // destroyed after it.
    const test_support::NumericComparator numeric;
    InMemoryDatabase numericDb(&log, &numeric);
    InMemoryDatabase bytewiseDb(&log, nullptr);
    for (const char* key : {"10", "2", "1"}) {
        numericDb.putKeyValue(key, "v");
        bytewiseDb.putKeyValue(key, "v");
    }
    EXPECT_EQ(keysOf(numericDb), (std::vector<std::string>{"1", "2", "10"}));
    // Bytewise, "10" comes before "2" because only the first differing byte counts, and '1' is
    // less than '2'.
    EXPECT_EQ(keysOf(bytewiseDb), (std::vector<std::string>{"1", "10", "2"}));

    std::vector<std::string> seen;
    // The record for which the callback returns false has already been delivered: "1" continues,
    // "2" makes the size 2 and stops, and "10" is not visited.
    numericDb.whileTrue([&](std::string_view key, std::string_view) {
        seen.emplace_back(key);
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
    // Numeric order decides the range too: [2, 10) holds only the key 2.
    EXPECT_EQ(numericDb.getApproximateSize("2", "10"), 2u);
}

TEST(InMemoryDatabase, BatchReplaysInOrderAndAbsentKeysAreNotFound) {
    RecordingReporting log;
    InMemoryDatabase db(&log, nullptr);
    db.putKeyValue("kept", "old");
    Batch batch;
    // The key is put and then removed within one batch, so it must end up absent. Replaying the
    // two in the other order would leave it stored.
    batch.put("k", "v");
    batch.remove("k");
    batch.put("kept", "new");
    ASSERT_TRUE(db.writeBatch(batch));
    std::string value;
    const leveldb::Status missing = db.getKey("k", &value);
    EXPECT_TRUE(missing.IsNotFound());
    EXPECT_EQ(missing.ToString(), "NotFound: Key not found");
    ASSERT_TRUE(db.getKey("kept", &value).ok());
    EXPECT_EQ(value, "new");
    EXPECT_EQ(db.getPath().string(), "Memory");
    // Neither the batch nor the lookup of a missing key is worth a log line; the caller learns of
    // the miss from the status alone.
    EXPECT_TRUE(log.lines.empty());
}

TEST(InMemoryDatabase, DestroyAndOpenForgetEverything) {
    RecordingReporting log;
    InMemoryDatabase db(&log, nullptr);
    db.putKeyValue("a", "1");
    // The database stays usable after destroy, as the write that follows shows without an open in
    // between.
    db.destroy();
    EXPECT_TRUE(keysOf(db).empty());
    db.putKeyValue("a", "1");
    // Opening a database that already holds data starts it empty, since nothing is kept outside
    // memory.
    db.open();
    EXPECT_TRUE(keysOf(db).empty());
}

// Writes start their search from the entry written last: whatever the order of the writes and
// the erasures between them, the entries are those of a map written from the root, and a key
// that only compares equal to a stored one rewrites that entry's value under its first bytes.
TEST(InMemoryDatabase, WritesInAnyOrderKeepTheEntriesOfAPlainMap) {
    struct Step {
        const char* key;
        const char* value;  // null: erase the key through a batch
    };
    struct Case {
        const char* name;
        bool numeric;
        std::vector<Step> steps;
    };
    // The first list jumps between growing number keys and "next_key", which sorts after them. The
    // second writes on both sides of the previous entry and overwrites or erases in between. In
    // the third, "7", "07" and "007" are one key to the comparator, so a single entry "7" with
    // value "d" remains, and removing "08" erases "8".
    const std::vector<Case> cases = {
        {"store appends",
         false,
         {{"1", "a"},
          {"next_key", "2"},
          {"2", "b"},
          {"next_key", "3"},
          {"1", nullptr},
          {"3", "c"},
          {"next_key", "4"},
          {"3", nullptr},
          {"4", "d"},
          {"next_key", "5"}}},
        {"descending and back",
         false,
         {{"m", "1"},
          {"k", "2"},
          {"a", "3"},
          {"z", "4"},
          {"m", "5"},
          {"b", "6"},
          {"a", nullptr},
          {"b", "7"},
          {"c", "8"},
          {"z", nullptr},
          {"y", "9"}}},
        {"equal under the comparator",
         true,
         {{"7", "a"},
          {"07", "b"},
          {"8", "c"},
          {"007", "d"},
          {"10", "e"},
          {"9", "f"},
          {"08", nullptr},
          {"8", "g"},
          {"010", "h"}}},
    };
    RecordingReporting log;
    const test_support::NumericComparator numeric;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const leveldb::Comparator* comparator =
            c.numeric ? static_cast<const leveldb::Comparator*>(&numeric)
                      : leveldb::BytewiseComparator();
        // Two keys count as the same when neither is less than the other, which matches a
        // comparison result of 0, so the map merges exactly the keys the comparator calls equal.
        const auto less = [comparator](const std::string& a, const std::string& b) {
            return comparator->Compare(a, b) < 0;
        };
        std::map<std::string, std::string, decltype(less)> expected(less);
        // For the bytewise cases the database gets null while the map uses BytewiseComparator, so
        // this also checks that null means that order.
        InMemoryDatabase db(&log, c.numeric ? &numeric : nullptr);
        for (const Step& step : c.steps) {
            if (step.value == nullptr) {
                Batch batch;
                batch.remove(step.key);
                ASSERT_TRUE(db.writeBatch(batch));
                expected.erase(step.key);
            } else {
                db.putKeyValue(step.key, step.value);
                // insert_or_assign replaces only the value and keeps the stored key, so after "07"
                // is written the entry is still found under "7".
                expected.insert_or_assign(step.key, step.value);
            }
            std::vector<std::pair<std::string, std::string>> entries;
            db.forEachRecord([&](std::string_view key, std::string_view value) {
                entries.emplace_back(key, value);
            });
            EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>(expected.begin(),
                                                                                 expected.end())))
                << "after " << step.key;
        }
    }
}
