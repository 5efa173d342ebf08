// Attribute lists in a caller's buffer: the byte layout of inserts and removals, the room an
// insert needs, and the result codes of the editing calls.

#include "legacy/OsAttrList.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One record as the layout says: id and length, little-endian 32-bit, then the value.
std::string attrRecord(std::uint32_t id, const std::string& value) {
    std::string bytes;
    for (const std::uint32_t word : {id, static_cast<std::uint32_t>(value.size())}) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>(word >> (8 * i));
        }
    }
    return bytes + value;
}

const std::string kAttrEnd(8, '\0');

std::string attrBytes(const unsigned char* list) {
    return std::string(reinterpret_cast<const char*>(list), OsAttrListSize(list));
}

TEST(OsAttrList, AnEmptyListIsEightBytesAndARecordNeedsEightMore) {
    unsigned char buffer[32];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(OsAttrListInit(buffer, 7), 7009u);
    ASSERT_EQ(OsAttrListInit(buffer, 8), 0u);
    EXPECT_EQ(OsAttrListSize(buffer), 8u);
    EXPECT_EQ(OsAttrListSize(nullptr), 0u);
    // A record without a value: 16 bytes with the end record.
    EXPECT_EQ(OsAttrListInsert(buffer, 15, 5, nullptr, 0), 7009u);
    EXPECT_EQ(attrBytes(buffer), kAttrEnd);
    ASSERT_EQ(OsAttrListInsert(buffer, 16, 5, nullptr, 0), 0u);
    EXPECT_EQ(attrBytes(buffer), attrRecord(5, "") + kAttrEnd);
    EXPECT_EQ(buffer[16], 0xAA);  // nothing written past the list
}

TEST(OsAttrList, InsertsGoInFrontAndRemovalsCloseTheGap) {
    unsigned char buffer[64];
    ASSERT_EQ(OsAttrListInit(buffer, sizeof buffer), 0u);
    ASSERT_EQ(OsAttrListInsert(buffer, sizeof buffer, 1, "abc", 3), 0u);
    ASSERT_EQ(OsAttrListInsert(buffer, sizeof buffer, 2, "", 0), 0u);
    ASSERT_EQ(OsAttrListInsert(buffer, sizeof buffer, 3, "wxyz", 4), 0u);
    EXPECT_EQ(attrBytes(buffer),
              attrRecord(3, "wxyz") + attrRecord(2, "") + attrRecord(1, "abc") + kAttrEnd);
    // 39 bytes used: a record of 12 more does not fit 50.
    ASSERT_EQ(OsAttrListSize(buffer), 39u);
    EXPECT_EQ(OsAttrListInsert(buffer, 50, 4, "1234", 4), 7009u);
    EXPECT_EQ(OsAttrListInsert(buffer, 51, 4, "1234", 4), 0u);
    EXPECT_EQ(OsAttrListRemove(buffer, 4), 0u);

    const void* value = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(OsAttrListFind(buffer, 1, &value, &length), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(value), length), "abc");
    EXPECT_TRUE(OsAttrListContains(buffer, 2));
    EXPECT_EQ(OsAttrListFind(buffer, 9, &value, &length), 7016u);

    ASSERT_EQ(OsAttrListRemove(buffer, 2), 0u);
    EXPECT_EQ(attrBytes(buffer), attrRecord(3, "wxyz") + attrRecord(1, "abc") + kAttrEnd);
    ASSERT_EQ(OsAttrListRemove(buffer, 3), 0u);
    ASSERT_EQ(OsAttrListRemove(buffer, 1), 0u);
    EXPECT_EQ(attrBytes(buffer), kAttrEnd);
    EXPECT_EQ(OsAttrListRemove(buffer, 1), 7016u);
}

TEST(OsAttrList, MissingArgumentsAndTheEndIdAreRefused) {
    unsigned char buffer[32];
    ASSERT_EQ(OsAttrListInit(buffer, sizeof buffer), 0u);
    const void* value = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(OsAttrListInit(nullptr, 8), 7010u);
    EXPECT_EQ(OsAttrListFind(nullptr, 1, &value, &length), 7010u);
    EXPECT_EQ(OsAttrListFind(buffer, 1, nullptr, &length), 7010u);
    EXPECT_EQ(OsAttrListRemove(nullptr, 1), 7010u);
    EXPECT_EQ(OsAttrListInsert(nullptr, 32, 1, "a", 1), 7010u);
    EXPECT_EQ(OsAttrListInsert(buffer, sizeof buffer, 0, "a", 1), 7010u);
    EXPECT_EQ(OsAttrListInsert(buffer, sizeof buffer, 1, nullptr, 1), 7010u);
    EXPECT_EQ(OsAttrListRemove(buffer, 0), 7016u);
    EXPECT_EQ(attrBytes(buffer), kAttrEnd);
}

}  // namespace
