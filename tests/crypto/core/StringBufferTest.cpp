// StringBuffer: owned text, deep copies, reserve and assign.

#include "crypto/core/StringBuffer.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(StringBuffer, AssignGrowsOnlyWhenTheTextDoesNotFit) {
    StringBuffer buffer;
    EXPECT_EQ(buffer.text(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_FALSE(buffer.assign(nullptr));

    ASSERT_TRUE(buffer.assign("1.2.840.113549"));
    EXPECT_STREQ(buffer.text(), "1.2.840.113549");
    // The size counts the terminating null: 14 characters and 1 make 15.
    EXPECT_EQ(buffer.size(), 15u);
    ASSERT_TRUE(buffer.assign("2.5.4.3"));
    EXPECT_STREQ(buffer.text(), "2.5.4.3");
    EXPECT_EQ(buffer.size(), 15u);

    // Text that lies in the buffer itself.
    ASSERT_TRUE(buffer.assign(buffer.text() + 2));
    EXPECT_STREQ(buffer.text(), "5.4.3");
    // This text needs 17 bytes, more than the 15 held, so the buffer has to grow before it is
    // assigned to itself.
    ASSERT_TRUE(buffer.assign("0123456789abcdef"));
    ASSERT_TRUE(buffer.assign(buffer.text()));
    EXPECT_STREQ(buffer.text(), "0123456789abcdef");
}

TEST(StringBuffer, ReserveKeepsABufferThatIsLargeEnough) {
    StringBuffer buffer;
    ASSERT_TRUE(buffer.assign("abc"));
    // A request for 3 is below the 4 bytes that "abc" already takes, so nothing changes.
    ASSERT_TRUE(buffer.reserve(3));
    EXPECT_STREQ(buffer.text(), "abc");
    ASSERT_TRUE(buffer.reserve(32));
    EXPECT_EQ(buffer.size(), 32u);
    // Growing through reserve does not carry the old text over; the larger buffer starts with an
    // empty text.
    EXPECT_STREQ(buffer.text(), "");
}

TEST(StringBuffer, CopiesAreDeepAndEqualsNeedsBothTexts) {
    StringBuffer original;
    ASSERT_TRUE(original.reserve(20));
    ASSERT_TRUE(original.assign("2.5.29.37"));
    StringBuffer copy = original;
    // The copy takes over the reserved 20 bytes, not the 10 that the text needs.
    EXPECT_EQ(copy.size(), 20u);
    EXPECT_NE(copy.text(), original.text());
    EXPECT_TRUE(copy.equals("2.5.29.37"));
    copy.text()[0] = '1';
    EXPECT_TRUE(original.equals("2.5.29.37"));

    // Makes the next line a self-assignment, which must not release the text before it is copied.
    StringBuffer& self = copy;
    copy = self;
    EXPECT_TRUE(copy.equals("1.5.29.37"));
    copy = StringBuffer();
    EXPECT_EQ(copy.text(), nullptr);
    // A buffer without storage is not equal to the empty string.
    EXPECT_FALSE(copy.equals(""));
    EXPECT_FALSE(original.equals(nullptr));
    EXPECT_FALSE(original.equals("2.5.29"));
}

}  // namespace
