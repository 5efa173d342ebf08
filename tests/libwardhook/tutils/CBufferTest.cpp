/*
 * Checks a growable byte buffer through its contents, length, capacity and return values:
 * appending raw bytes and terminated strings, editing in place, reading from the front, handing
 * blocks over and writing attributes with an eight-byte header. Appending calls return the offset
 * where the new bytes begin, or -1 on failure. A subclass overrides the buffer's allocation
 * methods to make them fail on demand, which shows that failed calls leave earlier bytes
 * untouched.
 */
#include "libwardhook/tutils/CBuffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/LocaleGuard.h"

namespace {

// A buffer whose allocations can be made to fail, counting what it was asked for.
class FlakyBuffer : public CBuffer {
public:
    // Counts failed tries too. A refused request never reaches the base class, so the old block
    // stays valid, just as when realloc itself fails.
    void* Realloc(void* pointer, std::size_t size) override {
        ++reallocs;
        return failRealloc ? nullptr : CBuffer::Realloc(pointer, size);
    }
    void* Malloc(std::size_t size) override { return failMalloc ? nullptr : CBuffer::Malloc(size); }

    bool failRealloc = false;
    bool failMalloc = false;
    int reallocs = 0;
};

// Built from the length and not up to the first NUL, so terminators and zero bytes inside the data
// are compared as well.
std::string contents(const CBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.GetData()),
                       static_cast<std::size_t>(buffer.GetLength()));
}

// The new capacity is the larger of the bytes needed and one and a half times the old capacity,
// rounded up to a multiple of 4096. Appending nothing to an empty buffer allocates nothing.
TEST(CBuffer, GrowsByHalfInPageSteps) {
    struct Case {
        std::uint64_t first;   // bytes appended first
        std::uint64_t second;  // then these
        std::uint64_t capacity;
    };
    const Case cases[] = {
        {1, 0, 4096},        // first append
        {4096, 1, 8192},     // 4097 > 4096: max(4097, 6144) rounded up
        {8192, 808, 12288},  // 9000 in a block of 8192: 12288 already a multiple
        {20000, 0, 20480},   // one large append: needed rounded up
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        CBuffer buffer;
        const std::string first(static_cast<std::size_t>(c.first), 'x');
        const std::string second(static_cast<std::size_t>(c.second), 'y');
        buffer.AddToBuffer(first.data(), first.size());
        buffer.AddToBuffer(second.data(), second.size());
        EXPECT_EQ(buffer.GetCapacity(), c.capacity) << c.first << "+" << c.second;
        EXPECT_EQ(buffer.GetLength(), c.first + c.second);
    }
}

// Each append first drops the terminator already there, then writes its text with a new one. "cd"
// therefore lands at offset 2, over the old NUL. Offsets are in bytes for wide text too, so u"b"
// also starts at 2.
TEST(CBuffer, AppendsKeepOneTerminatedString) {
    CBuffer narrow;
    EXPECT_EQ(narrow.AppendStringToBuffer("ab"), 0);
    EXPECT_EQ(narrow.AppendStringToBuffer("cd"), 2);
    EXPECT_EQ(contents(narrow), std::string("abcd\0", 5));

    CBuffer wide;
    EXPECT_EQ(wide.AppendWStringToBuffer(u"a"), 0);
    EXPECT_EQ(wide.AppendWStringToBuffer(u"b"), 2);
    EXPECT_EQ(contents(wide), std::string("a\0b\0\0\0", 6));

    // A last unit of U+0100 ends in a zero byte but is no terminator.
    CBuffer unit;
    unit.AddToBuffer("\x00\x01", 2);
    EXPECT_EQ(unit.AppendWStringToBuffer(u"c"), 2);
    // The literal is split because c is a hex digit: written together, \x01c would be read as one
    // escape.
    EXPECT_EQ(contents(unit), std::string("\x00\x01"
                                          "c\0\0\0",
                                          6));

    CBuffer counted;
    counted.AppendStringToBuffer("ab");
    EXPECT_EQ(counted.AppendTStringToBuffer("xyz", 2), 2);  // "xy" and a NUL
    // The counted text brings its own NUL, so no second one is added: four bytes kept plus two
    // make six.
    EXPECT_EQ(counted.AppendTStringToBuffer("q\0", 2), 4);  // already terminated
    EXPECT_EQ(contents(counted), std::string("abxyq\0", 6));
    EXPECT_EQ(counted.AppendTStringToBuffer("", 0), 5);  // drops the NUL, adds nothing
    EXPECT_EQ(contents(counted), "abxyq");
}

TEST(CBuffer, WidensNarrowTextFromTheLocale) {
    // Narrow text is decoded by the current locale, so the UTF-8 bytes below need a UTF-8 locale
    // to become single characters.
    LocaleGuard locale("en_US.UTF-8");
    CBuffer buffer;
    EXPECT_EQ(buffer.AddWStringToBuffer("a\xC3\xA9"), 0);
    EXPECT_EQ(contents(buffer), std::string("a\0\xE9\0\0\0", 6));
    // The three bytes are U+20AC, stored as AC 20. The text goes in at offset 4, where the earlier
    // terminator stood.
    EXPECT_EQ(buffer.AppendWStringToBuffer("\xE2\x82\xAC"), 4);
    EXPECT_EQ(contents(buffer), std::string("a\0\xE9\0\xAC\x20\0\0", 8));
}

TEST(CBuffer, WritesInPlace) {
    CBuffer buffer;
    buffer.AddToBuffer("abcd", 4);
    // Writing at offset 10 of a 4-byte buffer fills bytes 4 to 9 with zeros and makes the length
    // 12.
    EXPECT_TRUE(buffer.InsertToBuffer("XY", 2, 10));
    EXPECT_EQ(contents(buffer), std::string("abcd\0\0\0\0\0\0XY", 12));
    EXPECT_TRUE(buffer.InsertToBuffer("Q", 1, 1));  // overwrites, never shifts
    EXPECT_EQ(contents(buffer).substr(0, 4), "aQcd");

    // 10 + 3 is past the length of 12, so the call is refused whole and does not trim to the two
    // bytes that exist.
    EXPECT_FALSE(buffer.DeleteFromBuffer(10, 3));
    EXPECT_EQ(buffer.GetLength(), 12u);
    EXPECT_TRUE(buffer.DeleteFromBuffer(1, 9));
    EXPECT_EQ(contents(buffer), "aXY");

    // Gives room after the current bytes without changing the length. Only ReleaseBuffer makes the
    // written bytes count: 3 + 100 = 103.
    void* room = buffer.LockBufferForAdd(100);
    ASSERT_NE(room, nullptr);
    std::memset(room, 'z', 100);
    EXPECT_TRUE(buffer.ReleaseBuffer(100));
    EXPECT_EQ(buffer.GetLength(), 103u);
    // A whole capacity on top of 103 bytes cannot fit in the block, so the length stays as it was.
    EXPECT_FALSE(buffer.ReleaseBuffer(buffer.GetCapacity()));
    EXPECT_EQ(buffer.GetLength(), 103u);
}

TEST(CBuffer, ReadsFromTheFrontAndCompactsBeforeGrowing) {
    CBuffer buffer;
    buffer.AddToBuffer("ab", 2);
    char out[4] = {};
    // Goes in as the number wanted and comes back as the number read: 3 wanted, 2 there. It has to
    // be set again before the next read.
    std::uint64_t count = 3;
    EXPECT_TRUE(buffer.ReadFromBuffer(out, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_FALSE(buffer.ReadFromBuffer(out, &count));

    buffer.AddToBuffer("hello", 5);
    count = 2;
    // A null destination skips the bytes without copying them.
    EXPECT_TRUE(buffer.ReadFromBuffer(nullptr, &count));
    EXPECT_EQ(contents(buffer), "llo");
    // Offsets count from the first unread byte, so after two of five bytes are read the new one is
    // at 3 and not 5.
    EXPECT_EQ(buffer.AddToBuffer("!", 1), 3);
    EXPECT_EQ(contents(buffer), "llo!");

    char copy[4];
    // Copying is all or nothing: room for three does not hold four bytes, and no shortened copy is
    // made as a read would do. Exactly four is enough.
    EXPECT_FALSE(buffer.CopyTo(copy, 3));
    EXPECT_TRUE(buffer.CopyTo(copy, 4));
    EXPECT_EQ(std::string(copy, 4), "llo!");
    EXPECT_TRUE(buffer.CopyTo(copy, 4, 2));
    EXPECT_FALSE(buffer.CopyTo(copy, 4, 5));
    EXPECT_FALSE(buffer.CopyTo(nullptr, 4, 2));
}

TEST(CBuffer, OwnershipMovesAndDetaches) {
    CBuffer empty;
    // Starts at 99 to show that Detach writes the length even when there is no block.
    std::uint64_t length = 99;
    EXPECT_EQ(empty.Detach(&length), nullptr);
    EXPECT_EQ(length, 0u);

    // The buffer takes this block over and may resize it later, so it has to come from malloc.
    auto* block = static_cast<char*>(std::malloc(3));
    std::memcpy(block, "abc", 3);
    CBuffer adopted(block, 3);
    CBuffer target;
    target.AddToBuffer("old", 3);
    // Assignment moves the block: the source is left empty with no data, so the two never own the
    // same memory.
    target = adopted;
    EXPECT_EQ(contents(target), "abc");
    EXPECT_EQ(adopted.GetLength(), 0u);
    EXPECT_EQ(adopted.GetData(), nullptr);

    target.AddToBuffer("de", 2);
    // The block now belongs to the caller, who frees it; the buffer is back to no capacity.
    void* detached = target.Detach(&length);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(static_cast<char*>(detached), 5), "abcde");
    EXPECT_EQ(target.GetCapacity(), 0u);
    std::free(detached);

    CBuffer shrinking;
    shrinking.AddToBuffer("xy", 2);
    EXPECT_TRUE(shrinking.ReleaseExtra());
    // Shrinking goes to the exact length and not to a page multiple. With no bytes left, the block
    // itself is given up.
    EXPECT_EQ(shrinking.GetCapacity(), 2u);
    shrinking.Empty();
    EXPECT_TRUE(shrinking.ReleaseExtra());
    EXPECT_EQ(shrinking.GetData(), nullptr);

    CBuffer reserved;
    EXPECT_TRUE(reserved.Reserve(5000));
    EXPECT_EQ(reserved.GetCapacity(), 8192u);
    // A smaller request never shrinks what is already reserved.
    EXPECT_TRUE(reserved.Reserve(10));
    EXPECT_EQ(reserved.GetCapacity(), 8192u);
}

// A shrink that fails keeps the block and the bytes in it; a failed growth changes
// nothing, not even a terminator that the append had dropped.
TEST(CBuffer, FailedAllocationsLoseNothing) {
    FlakyBuffer buffer;
    buffer.AppendStringToBuffer("payload");
    const std::uint64_t capacity = buffer.GetCapacity();
    buffer.failRealloc = true;
    EXPECT_FALSE(buffer.ReleaseExtra());
    EXPECT_EQ(contents(buffer), std::string("payload\0", 8));
    EXPECT_EQ(buffer.GetCapacity(), capacity);

    // As long as the whole capacity, so with eight bytes already stored any append of it must
    // grow.
    const std::string large(static_cast<std::size_t>(capacity), 'L');
    EXPECT_EQ(buffer.AppendStringToBuffer(large.c_str()), -1);
    EXPECT_EQ(buffer.AddToBuffer(large.data(), large.size()), -1);
    // The last two bytes are d and NUL, which is no wide terminator, so nothing is dropped and the
    // text starts at 8. Its four bytes are removed again below to restore the state for the next
    // failure.
    EXPECT_EQ(buffer.AppendWStringToBuffer(u"x"), 8);  // fits without growing
    buffer.DeleteFromBuffer(8, 4);
    EXPECT_EQ(buffer.AppendTStringToBuffer(large.data(), large.size()), -1);
    EXPECT_EQ(contents(buffer), std::string("payload\0", 8));

    std::uint64_t length = 0;
    void* detached = buffer.Detach(&length);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(detached), 8), std::string("payload\0", 8));
    std::free(detached);

    FlakyBuffer noTemporary;
    // The string attribute needs a temporary block here; when that cannot be had, it fails before
    // anything is written.
    noTemporary.failMalloc = true;
    EXPECT_FALSE(noTemporary.AddRawAttributeStringA(hv::ATT_PROCESS_PATH, "x"));
    EXPECT_EQ(noTemporary.GetLength(), 0u);
}

// An attribute is written whole or not at all: when the header would fit but the value
// needs a growth that fails, nothing is written (no header without its value), and the
// same attribute goes in once memory is there again.
TEST(CBuffer, FailedAttributeLeavesNoHeader) {
    FlakyBuffer buffer;
    // 4088 bytes in a block of 4096. A header written before checking room for its value would fit
    // and be left behind, which is the case the calls below look for.
    const std::string front(4096 - 8, 'f');  // room left for exactly one header
    ASSERT_EQ(buffer.AddToBuffer(front.data(), front.size()), 0);
    ASSERT_EQ(buffer.GetCapacity(), 4096u);
    buffer.failRealloc = true;
    EXPECT_FALSE(buffer.AddRawAttributeDWORD(0x104, 0x01020304));
    EXPECT_FALSE(buffer.AddRawAttributeULONGLONG(0x205, 1));
    EXPECT_FALSE(buffer.AddRawAttributePTR(0x206, &buffer));
    EXPECT_FALSE(buffer.AddRawAttributeStringW(0x20002, u"ab"));
    EXPECT_FALSE(buffer.AddRawAttributeStringA(0x20002, "ab"));
    EXPECT_FALSE(buffer.AddRawAttribute(0x207, "x", 1));
    EXPECT_EQ(buffer.GetLength(), front.size());  // the front bytes and nothing after them
    EXPECT_TRUE(contents(buffer) == front);
    EXPECT_EQ(buffer.GetCapacity(), 4096u);

    // An empty value needs only its header, which fits without growing.
    const int reallocs = buffer.reallocs;
    EXPECT_TRUE(buffer.AddRawAttribute(0x208, nullptr, 0));
    EXPECT_EQ(buffer.reallocs, reallocs);
    EXPECT_EQ(contents(buffer).substr(front.size()),
              std::string("\x08\x02\x00\x00\x00\x00\x00\x00", 8));
    buffer.DeleteFromBuffer(front.size(), 8);

    buffer.failRealloc = false;
    EXPECT_TRUE(buffer.AddRawAttributeDWORD(0x104, 0x01020304));
    EXPECT_EQ(contents(buffer).substr(front.size()),
              std::string("\x04\x01\x00\x00\x04\x00\x00\x00\x04\x03\x02\x01", 12));

    // One growth for header and value together.
    FlakyBuffer fresh;
    // 8 + 5000 bytes need a block of 8192. Growing for the header first would take one page and
    // then a second call, so the count of 1 shows that the full size is asked for at once.
    const std::string value(5000, 'v');
    EXPECT_TRUE(fresh.AddRawAttribute(0x209, value.data(), value.size()));
    EXPECT_EQ(fresh.reallocs, 1);
    EXPECT_EQ(fresh.GetLength(), 5008u);
    EXPECT_TRUE(contents(fresh).substr(8) == value);
}

// Lengths are 32-bit on the wire: a longer value is refused before anything is written
// (the data pointer is never read).
TEST(CBuffer, RefusesAttributesBeyondThe32BitRange) {
    FlakyBuffer buffer;
    const char byte = 'x';
    // 2^32 is the first length that no longer fits in 32 bits. UINT64_MAX would wrap round to 7
    // once the header's eight bytes were added, so the length has to be checked before that sum.
    EXPECT_FALSE(buffer.AddRawAttribute(hv::ATT_AMSI_CONTENT, &byte, 0x100000000ULL));
    EXPECT_FALSE(buffer.AddRawAttribute(hv::ATT_AMSI_CONTENT, &byte, UINT64_MAX));
    EXPECT_EQ(buffer.GetLength(), 0u);
    EXPECT_EQ(buffer.reallocs, 0);
    EXPECT_TRUE(buffer.AddRawAttribute(hv::ATT_AMSI_CONTENT, &byte, 1));
    EXPECT_EQ(contents(buffer), std::string("\x03\x00\x15\x00\x01\x00\x00\x00x", 9));
}

TEST(CBuffer, WritesRawAttributesLittleEndian) {
    CBuffer buffer;
    EXPECT_TRUE(buffer.AddRawAttributeDWORD(0x104, 0x01020304));
    EXPECT_TRUE(buffer.AddRawAttributeULONGLONG(0x205, 0x1122334455667788ULL));
    // The length covers the terminator: two characters and a NUL at two bytes each give 6. The
    // three attributes take 12 + 16 + 14 = 42 bytes.
    EXPECT_TRUE(buffer.AddRawAttributeStringW(0x20002, u"ab"));
    EXPECT_EQ(contents(buffer), std::string("\x04\x01\x00\x00\x04\x00\x00\x00\x04\x03\x02\x01"
                                            "\x05\x02\x00\x00\x08\x00\x00\x00"
                                            "\x88\x77\x66\x55\x44\x33\x22\x11"
                                            "\x02\x00\x02\x00\x06\x00\x00\x00"
                                            "a\0b\0\0\0",
                                            42));
}

// Unique means that no whole string in the NUL-separated list equals the given one, so an empty
// buffer answers true.
TEST(CBuffer, UniqueStringsCompareInAsciiCase) {
    CBuffer empty;
    EXPECT_TRUE(empty.IsUniqueString("x"));
    CBuffer buffer;
    buffer.AddToBuffer("abc\0DEF\0gh", 10);  // the last string is not terminated
    EXPECT_FALSE(buffer.IsUniqueString("def"));
    EXPECT_FALSE(buffer.IsUniqueString("ABC"));
    EXPECT_FALSE(buffer.IsUniqueString("GH"));
    // A mere prefix is no match: "de" differs from "DEF", and "ghi" from the last entry, which
    // ends where the buffer ends.
    EXPECT_TRUE(buffer.IsUniqueString("de"));
    EXPECT_TRUE(buffer.IsUniqueString("ghi"));
}

}  // namespace
