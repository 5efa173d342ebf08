#include "ETWMonitorCommon/Utility/InMemoryDatabase.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LevelDbTestSupport.h"
#include "support/MockReporting.h"

using utils::levelDb::Batch;
using utils::levelDb::InMemoryDatabase;

namespace {

std::vector<std::string> keysOf(InMemoryDatabase& db) {
    std::vector<std::string> keys;
    db.forEachRecord([&](std::string_view key, std::string_view) { keys.emplace_back(key); });
    return keys;
}

}  // namespace

TEST(InMemoryDatabase, OrdersKeysByTheGivenComparator) {
    RecordingReporting log;
    const test_support::NumericComparator numeric;
    InMemoryDatabase numericDb(&log, &numeric);
    InMemoryDatabase bytewiseDb(&log, nullptr);
    for (const char* key : {"10", "2", "1"}) {
        numericDb.putKeyValue(key, "v");
        bytewiseDb.putKeyValue(key, "v");
    }
    EXPECT_EQ(keysOf(numericDb), (std::vector<std::string>{"1", "2", "10"}));
    EXPECT_EQ(keysOf(bytewiseDb), (std::vector<std::string>{"1", "10", "2"}));

    std::vector<std::string> seen;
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
    EXPECT_TRUE(log.lines.empty());
}

TEST(InMemoryDatabase, DestroyAndOpenForgetEverything) {
    RecordingReporting log;
    InMemoryDatabase db(&log, nullptr);
    db.putKeyValue("a", "1");
    db.destroy();
    EXPECT_TRUE(keysOf(db).empty());
    db.putKeyValue("a", "1");
    db.open();
    EXPECT_TRUE(keysOf(db).empty());
}
