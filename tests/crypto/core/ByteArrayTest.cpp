// ByteArray: shared views, slices, the writing operations and their offset-0 rule, and the
// comparisons.

#include "crypto/core/ByteArray.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The view's bytes as text ("" without storage).
std::string viewText(const ByteArray& array) {
    // data() points at the start of the view, not of the storage, and the bytes have no
    // terminator, so the length must be passed along. Missing storage and an empty view both give
    // empty text; tests that need the difference ask isNull().
    const auto* bytes = reinterpret_cast<const char*>(array.data());
    return bytes != nullptr ? std::string(bytes, static_cast<size_t>(array.length())) : "";
}

ByteArray byteArrayOf(std::string_view text) {
    ByteArray array;
    // The text must not be empty, because assignBytes refuses a count of 0 and this check would
    // then fail.
    EXPECT_TRUE(array.assignBytes(static_cast<int64_t>(text.size()), text.data()));
    return array;
}

// Storage "0123456789abcdef": a byte's value shows its place in the storage.
ByteArray sixteenPlaces() {
    return byteArrayOf("0123456789abcdef");
}

TEST(ByteArray, ANewArrayHasNoStorage) {
    const ByteArray array;
    // No storage and no bytes are different states: a new array is in both, while setLength(0, 64)
    // further down leaves an array that is empty but not null.
    EXPECT_TRUE(array.isNull());
    EXPECT_TRUE(array.isEmpty());
    EXPECT_EQ(array.data(), nullptr);
    EXPECT_EQ(array.offset(), 0);
}

TEST(ByteArray, CopiesShareTheStorageWithoutCopyOnWrite) {
    ByteArray original = byteArrayOf("abc");
    const ByteArray copy = original;
    ByteArray assigned;
    assigned.assign(original);
    // Assigning an array to itself must not drop its storage; the checks below would then find
    // assigned empty.
    assigned.assign(assigned);
    *original.itemAt(1) = 'X';
    EXPECT_EQ(viewText(copy), "aXc");
    EXPECT_EQ(viewText(assigned), "aXc");
    EXPECT_EQ(copy.data(), original.data());
}

TEST(ByteArray, AssignSliceCountsFromTheSourceViewTheSliceConstructorFromTheStorage) {
    const ByteArray storage = sixteenPlaces();
    const ByteArray source(storage, 5, 8);
    ASSERT_EQ(viewText(source), "56789abc");

    ByteArray assigned;
    // The offset counts from the view: source starts at place 5, so offset 2 is place 7 and three
    // bytes give "789". offset() then reports the place in the storage, 7, not the 2 passed in.
    ASSERT_TRUE(assigned.assignSlice(source, 2, 3));
    EXPECT_EQ(viewText(assigned), "789");
    EXPECT_EQ(assigned.offset(), 7);
    // The same arguments give another result here, since the constructor ignores where the
    // source's view starts: place 2 of the storage, hence "234".
    const ByteArray constructed(source, 2, 3);
    EXPECT_EQ(viewText(constructed), "234");

    // A slice of itself keeps the storage and moves the view.
    ASSERT_TRUE(assigned.assignSlice(assigned, 1, 2));
    EXPECT_EQ(viewText(assigned), "89");
}

TEST(ByteArray, AssignSliceRefusesRangesOutsideTheSourceAndChangesNothing) {
    struct Case {
        const char* name;
        bool sourceHasStorage;
        int64_t offset;
        int64_t length;
    };
    // The bounds are those of the source's view, not of its storage. The view covers places 5 to
    // 12, so offset 6 with length 3 is refused (9 is more than 8) although the storage reaches
    // place 15. Offset -1 is refused although place 4 exists.
    const Case cases[] = {
        {"negative length", true, 0, -1},
        {"negative offset", true, -1, 2},
        {"past the source's end", true, 6, 3},
        {"source without storage", false, 0, 0},
    };
    const ByteArray storage = sixteenPlaces();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteArray source = c.sourceHasStorage ? ByteArray(storage, 5, 8) : ByteArray();
        ByteArray target(storage, 1, 2);
        EXPECT_FALSE(target.assignSlice(source, c.offset, c.length));
        EXPECT_EQ(viewText(target), "12");
    }
}

TEST(ByteArray, WritingOperationsKeepTheFirstBytesOfTheStorageAndViewFromOffsetZero) {
    const ByteArray storage = sixteenPlaces();
    ByteArray slice(storage, 7, 3);
    // The view showed "789", but setLength does not extend it: the view goes back to place 0 and
    // shows the first five bytes of the storage.
    ASSERT_TRUE(slice.setLength(5));
    EXPECT_EQ(slice.offset(), 0);
    EXPECT_EQ(viewText(slice), "01234");

    ByteArray appended(byteArrayOf("0123456789"), 7, 3);
    // The view's length, 3, decides how many bytes stay, but they are taken from place 0: "012" is
    // kept, not "789", and "XY" follows it.
    ASSERT_TRUE(appended.appendBytes(2, "XY"));
    EXPECT_EQ(viewText(appended), "012XY");
}

TEST(ByteArray, SetLengthZeroWithAStepMakesStorageThatAppendStorageCanGrow) {
    ByteArray bare;
    const ByteArray other(sixteenPlaces(), 3, 2);
    // An array without storage has nothing to append to and stays null. The 0 returned here equals
    // the result of a successful append to an empty array, so 0 alone does not prove that bytes
    // were added.
    EXPECT_EQ(bare.appendStorage(other), 0);
    EXPECT_TRUE(bare.isNull());

    ByteArray built;
    ASSERT_TRUE(built.setLength(0, 64));
    EXPECT_FALSE(built.isNull());
    EXPECT_TRUE(built.isEmpty());
    // The whole of the other storage, not only its view.
    EXPECT_EQ(built.appendStorage(other), 0);
    EXPECT_EQ(viewText(built), "0123456789abcdef");
    // The result is the place where the appended bytes start, which is the old length: 16 here,
    // and 0 for the first append.
    EXPECT_EQ(built.appendStorage(byteArrayOf("gh")), 16);
    EXPECT_EQ(viewText(built), "0123456789abcdefgh");
}

TEST(ByteArray, AppendStorageLeavesAnArrayAloneWhenItCannotAppend) {
    ByteArray array = byteArrayOf("abc");
    EXPECT_EQ(array.appendStorage(ByteArray()), 3);
    const ByteArray sharing(array, 1, 1);
    // Storage cannot be appended to itself, whether through another view of it or through the same
    // array; -1 sets this apart from the harmless case above, which returns the unchanged length
    // 3.
    EXPECT_EQ(array.appendStorage(sharing), -1);
    EXPECT_EQ(array.appendStorage(array), -1);
    EXPECT_EQ(viewText(array), "abc");
}

TEST(ByteArray, AssignAndAppendBytesRefuseNothingToWrite) {
    ByteArray array = byteArrayOf("abc");
    EXPECT_FALSE(array.assignBytes(0, "x"));
    EXPECT_FALSE(array.assignBytes(1, nullptr));
    EXPECT_FALSE(array.appendBytes(0, "x"));
    EXPECT_FALSE(array.appendBytes(-1, "x"));
    EXPECT_FALSE(array.appendBytes(ByteArray()));
    EXPECT_EQ(viewText(array), "abc");
}

TEST(ByteArray, BytesFromItsOwnStorageSurviveTheStorageMoving) {
    // A first buffer of exactly the size, so that each write below reallocates it.
    ByteArray array = byteArrayOf("abcd");
    // The source bytes lie in the buffer being replaced, so they have to be read before that
    // buffer is freed.
    ASSERT_TRUE(array.appendBytes(array));
    EXPECT_EQ(viewText(array), "abcdabcd");
    // Place 5 of "abcdabcd" starts "bcd". In the longer text that results, place 7 starts "dbcd",
    // which the next write moves to the front.
    ASSERT_TRUE(array.appendBytes(3, array.itemAt(5)));
    EXPECT_EQ(viewText(array), "abcdabcdbcd");
    ASSERT_TRUE(array.assignBytes(4, array.itemAt(7)));
    EXPECT_EQ(viewText(array), "dbcd");
}

TEST(ByteArray, DeepCopiesGetStorageOfTheirOwn) {
    const ByteArray storage = sixteenPlaces();
    const ByteArray source(storage, 4, 3);

    ByteArray copy;
    // copyFrom keeps the view's offset 4 in the new storage, whereas copyTail below starts its
    // copy at offset 0.
    ASSERT_TRUE(copy.copyFrom(source));
    EXPECT_EQ(viewText(copy), "456");
    EXPECT_EQ(copy.offset(), 4);
    *copy.itemAt(0) = 'X';
    EXPECT_EQ(viewText(source), "456");
    EXPECT_FALSE(copy.copyFrom(ByteArray()));
    EXPECT_EQ(viewText(copy), "X56");

    ByteArray tail;
    ASSERT_TRUE(tail.copyTail(source, 1));
    EXPECT_EQ(viewText(tail), "56");
    EXPECT_EQ(tail.offset(), 0);
    // A start equal to the length, 3, is refused like a negative one, so copyTail does not produce
    // an empty tail.
    EXPECT_FALSE(tail.copyTail(source, 3));
    EXPECT_FALSE(tail.copyTail(source, -1));
    // A source without storage succeeds for a start of 5 and leaves the target as it was, so true
    // does not mean that bytes were copied.
    EXPECT_TRUE(tail.copyTail(ByteArray(), 5));
    EXPECT_EQ(viewText(tail), "56");

    ByteStorage raw;
    ASSERT_TRUE(raw.setSize(2));
    raw[0] = 'p';
    raw[1] = 'q';
    ByteArray fromRaw;
    ASSERT_TRUE(fromRaw.copyArray(raw));
    raw[0] = 'r';
    EXPECT_EQ(viewText(fromRaw), "pq");
}

TEST(ByteArray, AttachTakesOwnershipOfAHeapArray) {
    ByteArray array = byteArrayOf("old");
    const ByteArray keeper = array;
    EXPECT_FALSE(array.attach(nullptr));
    EXPECT_EQ(viewText(array), "old");

    auto* bytes = new ByteStorage;
    ASSERT_TRUE(bytes->setSize(3));
    (*bytes)[0] = 'n';
    (*bytes)[1] = 'e';
    (*bytes)[2] = 'w';
    // After a successful attach the array owns the heap object, and the caller must not delete it.
    // The buffer is taken over without a copy, and keeper still holds the old storage.
    ASSERT_TRUE(array.attach(bytes));
    EXPECT_EQ(viewText(array), "new");
    EXPECT_EQ(array.data(), bytes->data());
    EXPECT_EQ(viewText(keeper), "old");
    // Freed with the last view; the leak check at exit would name it otherwise.
    const ByteArray second(array, 1, 2);
    array.clear();
    EXPECT_TRUE(array.isNull());
    EXPECT_EQ(viewText(second), "ew");
}

TEST(ByteArray, CopyToChecksBoundsAndGrowsItsTarget) {
    struct Case {
        const char* name;
        int64_t sourceIndex;
        int64_t targetIndex;
        int64_t count;
        bool copied;
        const char* target;  // the target starts as "wxyz"
    };
    // A count of 0 succeeds whatever the indexes are. A copy may run past the target's end, as 4
    // bytes from index 3 make it 7 long, but it may not start at the end: index 4 of "wxyz" is
    // refused, so copyTo cannot serve as a plain append.
    const Case cases[] = {
        {"count 0", 99, 99, 0, true, "wxyz"},
        {"within", 0, 1, 2, true, "wABz"},
        {"growing", 1, 3, 4, true, "wxyBCDE"},
        {"past the source", 4, 0, 2, false, "wxyz"},
        {"target index at its end", 0, 4, 1, false, "wxyz"},
        {"negative target index", 0, -1, 1, false, "wxyz"},
    };
    const ByteArray source = byteArrayOf("ABCDE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteArray target = byteArrayOf("wxyz");
        EXPECT_EQ(source.copyTo(c.sourceIndex, target, c.targetIndex, c.count), c.copied);
        EXPECT_EQ(viewText(target), c.target);
    }

    // Source and target on one storage that must grow.
    ByteArray whole = byteArrayOf("abcd");
    const ByteArray front(whole, 0, 2);
    // Two bytes written from index 3 need length 5. front reads from the storage that whole is
    // growing, so "ab" must survive the move.
    ASSERT_TRUE(front.copyTo(0, whole, 3, 2));
    EXPECT_EQ(viewText(whole), "abcab");
}

TEST(ByteArray, EqualityAndOrder) {
    const ByteArray abc = byteArrayOf("abc");
    const ByteArray abd = byteArrayOf("abd");
    const ByteArray abcde = byteArrayOf("abcde");
    const ByteArray empty;
    ByteArray emptyWithStorage;
    ASSERT_TRUE(emptyWithStorage.setLength(0));

    EXPECT_TRUE(empty.equals(emptyWithStorage));
    EXPECT_TRUE(abc.equals(ByteArray(abcde, 0, 3)));
    EXPECT_FALSE(abc.equals(abd));
    EXPECT_TRUE(abc.equalsBytes(3, "abc"));
    // The count must equal the array's whole length; a matching prefix is not equality.
    EXPECT_FALSE(abc.equalsBytes(2, "ab"));
    EXPECT_FALSE(abc.equalsBytes(3, nullptr));

    struct Case {
        const char* name;
        const ByteArray* first;
        const ByteArray* second;
        int32_t result;  // compared by sign when neither is missing and the lengths agree
    };
    // A missing array gives -2 on either side, so swapping the arguments does not flip the sign
    // there. The result is therefore no sort order for lists that may hold null pointers.
    const Case cases[] = {
        {"first missing", nullptr, &abc, -2},
        {"second missing", &abc, nullptr, -2},
        {"lengths 3 and 5", &abc, &abcde, -2},
        {"lengths 5 and 3", &abcde, &abc, 2},
        {"equal", &abc, &abc, 0},
        {"both empty", &empty, &emptyWithStorage, 0},
        {"smaller byte", &abc, &abd, -1},
        {"larger byte", &abd, &abc, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t result = ByteArray::compare(c.first, c.second);
        // For equal lengths the table fixes the sign and not the size of the result. Both checks
        // are needed: a result of 0 would satisfy the first one when a negative value is expected.
        if (c.result == -1 || c.result == 1) {
            EXPECT_EQ(result > 0, c.result > 0);
            EXPECT_NE(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST(ByteArray, CopyToTextNeedsRoomForTheTerminator) {
    const ByteArray array(sixteenPlaces(), 2, 4);
    // Four characters and the terminator need exactly 5 places. The '#' filling shows that the
    // refused call with room for 4 writes nothing, not even a shortened text.
    std::vector<char> buffer(5, '#');
    EXPECT_EQ(array.copyToText(buffer.data(), 4), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "#####");
    EXPECT_EQ(array.copyToText(nullptr, 5), 0);
    EXPECT_EQ(array.copyToText(buffer.data(), 5), 4);
    EXPECT_STREQ(buffer.data(), "2345");
}

TEST(ByteArray, ReverseTurnsOnlyTheView) {
    struct Case {
        int64_t offset;
        int64_t length;
        const char* storage;  // afterwards, from "0123456789abcdef"
    };
    // In the third row places 2 to 5, "2345", become "5432" and their neighbours stay. The last
    // row has an odd length, so its middle byte 'c' keeps its place.
    const Case cases[] = {
        {0, 0, "0123456789abcdef"},
        {3, 1, "0123456789abcdef"},
        {2, 4, "0154326789abcdef"},
        {10, 5, "0123456789edcbaf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage);
        ByteArray storage = sixteenPlaces();
        ByteArray view(storage, c.offset, c.length);
        view.reverse();
        // The result is read through storage, not view, because bytes changed outside the view
        // would not show in the view.
        EXPECT_EQ(viewText(storage), c.storage);
    }
    ByteArray none;
    none.reverse();
    EXPECT_TRUE(none.isNull());
}

}  // namespace
