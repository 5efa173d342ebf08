/*
 * Checks that the event and attribute name tables are strictly ascending, hence free of
 * duplicates, and pins their sizes.
 */
#include "libwardhook/tutils/RawPacketFormat.h"

#include <gtest/gtest.h>

TEST(RawPacketVocabulary, TablesAreSortedUniqueAndComplete) {
    EXPECT_TRUE(hv::isStrictlyAscending(hv::RawPacketEventNames));
    EXPECT_TRUE(hv::isStrictlyAscending(hv::RawPacketAttributeNames));
    EXPECT_EQ(std::size(hv::RawPacketEventNames), 111u);
    EXPECT_EQ(std::size(hv::RawPacketAttributeNames), 193u);
}
