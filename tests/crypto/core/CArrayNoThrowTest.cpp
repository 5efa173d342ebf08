// The growth rule of CArrayNoThrow, its element life cycle and copyRange.

#include "crypto/core/CArrayNoThrow.h"

#include <string>

#include <gtest/gtest.h>

#include "CountedProbe.h"
#include "crypto/core/CountedPtr.h"

namespace {

using Bytes64 = CArrayNoThrow<unsigned char, unsigned char const&>;

TEST(CArrayNoThrow, GrowsByTheStepOfItsRule) {
    struct Case {
        const char* name;
        int64_t startSize;  // reached from an empty array with step 0: capacity = size
        int64_t newSize;
        int64_t growBy;
        int64_t capacity;
    };
    // A growing buffer gets the larger of the new size and the old capacity plus a step. Without a
    // given step that is an eighth of the size, held between 4 and 1024: 100 / 8 = 12 gives 112,
    // 10 / 8 = 1 is raised to 4 and gives 14, and 16000 / 8 = 2000 is cut to 1024 and gives 17024.
    // For 300 the step would reach 112, so the size itself is used.
    const Case cases[] = {
        {"size / 8 from 100", 100, 101, -1, 112},
        {"the first buffer holds exactly the size", 0, 1, -1, 1},
        {"at most 1024", 16000, 16001, -1, 17024},
        {"at least 4", 10, 11, -1, 14},
        {"a given step", 100, 101, 50, 150},
        {"a size past the step", 100, 300, -1, 300},
        {"a first buffer of the step", 0, 5, 20, 20},
        {"shrinking keeps the buffer", 100, 50, -1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes64 array;
        ASSERT_TRUE(array.setSize(c.startSize, 0));
        // The expected capacities are worked out from a full buffer, so a start with spare room
        // would make the rows below meaningless.
        ASSERT_EQ(array.capacity(), c.startSize);
        ASSERT_TRUE(array.setSize(c.newSize, c.growBy));
        EXPECT_EQ(array.size(), c.newSize);
        EXPECT_EQ(array.capacity(), c.capacity);
    }
}

TEST(CArrayNoThrow, ResizingToZeroFreesAndANegativeSizeFails) {
    Bytes64 array;
    ASSERT_TRUE(array.setSize(40));
    ASSERT_TRUE(array.setSize(0));
    EXPECT_EQ(array.size(), 0);
    EXPECT_EQ(array.capacity(), 0);
    EXPECT_EQ(array.data(), nullptr);

    ASSERT_TRUE(array.setSize(3));
    // A negative size is refused before anything is stored: the step 7 is not kept, unlike the
    // step 9 in the oversized request below.
    EXPECT_FALSE(array.setSize(-1, 7));
    EXPECT_EQ(array.size(), 3);
    EXPECT_EQ(array.growBy(), 0);

    // More elements than an address space holds fail before memory is asked for; the step
    // given with them is kept all the same.
    CArrayNoThrow<CountedPtr<CountedProbe>, CountedPtr<CountedProbe> const&> pointers;
    EXPECT_FALSE(pointers.setSize(INT64_MAX / 8, 9));
    EXPECT_EQ(pointers.size(), 0);
    EXPECT_EQ(pointers.growBy(), 9);
}

TEST(CArrayNoThrow, ElementsThatComeBackWithinTheCapacityAreZero) {
    Bytes64 array;
    ASSERT_TRUE(array.setSize(10));
    for (unsigned char& byte : array) {
        byte = 0xFF;
    }
    ASSERT_TRUE(array.setSize(1));
    ASSERT_TRUE(array.setSize(30));
    // Element 0 stayed in the array and keeps its value. Places 1 to 9 held 0xFF before the shrink
    // and must not show it again.
    EXPECT_EQ(array[0], 0xFF);
    for (int64_t i = 1; i < array.size(); ++i) {
        ASSERT_EQ(array[i], 0) << "element " << i;
    }
}

TEST(CArrayNoThrow, ClassElementsAreConstructedAndReleasedWithTheirPlaces) {
    // The counters are static and shared by the tests of the program, so they start from 0 here.
    // The inner block ends the array's life before the final counts are read.
    CountedProbe::resetCounts();
    {
        CArrayNoThrow<CountedPtr<CountedProbe>, CountedPtr<CountedProbe> const&> array;
        ASSERT_TRUE(array.setSize(3));
        for (const CountedPtr<CountedProbe>& element : array) {
            EXPECT_TRUE(element.isNull());
        }
        for (int i = 0; i < 3; ++i) {
            array[i] = RefCountObj<CountedProbe>::create(i);
        }
        // Shrinking releases the pointers in places 1 and 2, each the last owner of its probe, so
        // two probes are destroyed at once and not when the buffer goes.
        ASSERT_TRUE(array.setSize(1));
        EXPECT_EQ(CountedProbe::destroyed, 2);
        // Adding an element of the array itself while the buffer moves (capacity 3 is full
        // after two more).
        ASSERT_TRUE(array.add(array[0]));
        ASSERT_TRUE(array.add(array[0]));
        // The argument refers to an element in the buffer that add has to replace, so the pointer
        // must be copied before the old place is released.
        ASSERT_TRUE(array.add(array[2]));
        ASSERT_EQ(array.size(), 4);
        EXPECT_GT(array.capacity(), 3);
        EXPECT_EQ(array[3].get(), array[0].get());
        // All four elements now share the first probe. A count of 4 also shows that moving the
        // buffer neither lost a reference nor left one behind.
        EXPECT_EQ(array[0].holder()->useCount(), 4);
    }
    EXPECT_EQ(CountedProbe::constructed, 3);
    EXPECT_EQ(CountedProbe::destroyed, 3);
}

TEST(CArrayNoThrow, CopyRangeChecksItsBoundsAndGrowsTheTarget) {
    struct Case {
        const char* name;
        int64_t sourceIndex;
        int64_t targetIndex;
        int64_t count;
        bool copied;
        const char* target;  // afterwards; the target starts as "abcd"
    };
    // Copying 3 bytes to index 2 of a 4-byte target makes it 5 long: "ab" and then "345". Starting
    // at index 4, the target's end, is refused, and a refused copy leaves the target unchanged.
    const Case cases[] = {
        {"count 0 with any indexes", 9, 9, 0, true, "abcd"},
        {"within the target", 1, 1, 2, true, "a12d"},
        {"past the target's end", 3, 2, 3, true, "ab345"},
        {"past the source's end", 4, 0, 3, false, "abcd"},
        {"starting at the target's end", 0, 4, 1, false, "abcd"},
        {"negative count", 0, 0, -1, false, "abcd"},
        {"negative source index", -1, 0, 2, false, "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes64 source;
        Bytes64 target;
        ASSERT_TRUE(source.setSize(6));
        ASSERT_TRUE(target.setSize(4, 0));
        for (int i = 0; i < 6; ++i) {
            source[i] = static_cast<unsigned char>('0' + i);
        }
        for (int i = 0; i < 4; ++i) {
            target[i] = static_cast<unsigned char>('a' + i);
        }
        EXPECT_EQ(Bytes64::copyRange(source, c.sourceIndex, target, c.targetIndex, c.count),
                  c.copied);
        EXPECT_EQ(std::string(target.begin(), target.end()), c.target);
    }
}

TEST(CArrayNoThrow, CopyRangeWithinOneArrayThatMustGrow) {
    Bytes64 array;
    ASSERT_TRUE(array.setSize(4, 0));
    for (int i = 0; i < 4; ++i) {
        array[i] = static_cast<unsigned char>('a' + i);
    }
    // Source places 0 to 3 and target places 2 to 5 overlap. Copying byte by byte from the front
    // would read places already overwritten and give "ababab".
    ASSERT_TRUE(Bytes64::copyRange(array, 0, array, 2, 4));
    EXPECT_EQ(std::string(array.begin(), array.end()), "ababcd");
}

}  // namespace
