/*
 * Checks the CF wrappers by passing text, bytes and paths in through constructors and reading them
 * back through getters. A wrapper given the wrong type, null or malformed UTF-8 must become
 * invalid, and its getters then give empty results instead of failing. Sharing is checked by
 * letting the original owner go out of scope before the copy is read.
 */
#include "platform/CFPP/CFPP.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(CFPP, StringsRoundTripUtf8) {
    // The last string has a two-byte character and a four-byte one, which needs a surrogate pair
    // in UTF-16.
    for (const std::string text : {"", "com.example.agent", "Z\xC3\xBCrich \xF0\x9D\x84\x9E"}) {
        const CF::String string(text);
        ASSERT_TRUE(string.IsValid()) << text;
        EXPECT_EQ(string.GetValue(), text);
    }
    // 0xC3 opens a two-byte sequence that never ends.
    const CF::String broken(std::string_view("\xC3", 1));
    EXPECT_FALSE(broken.IsValid());
    EXPECT_EQ(broken.GetValue(), "");
}

TEST(CFPP, TypedWrappersHoldOnlyTheirType) {
    // The explicit length keeps the zero byte, where a plain literal would stop.
    const CF::Data data(std::string_view("a\0b", 3));
    ASSERT_TRUE(data.IsValid());
    EXPECT_EQ(data.GetLength(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.GetBytePtr()), 3),
              std::string("a\0b", 3));
    EXPECT_FALSE(CF::String(data).IsValid());
    EXPECT_FALSE(CF::Dictionary(data).IsValid());
    EXPECT_FALSE(CF::URL(data).IsValid());
    EXPECT_FALSE(CF::Data(static_cast<CFTypeRef>(nullptr)).IsValid());
    EXPECT_EQ(CF::Dictionary(data)["Label"], nullptr);
    EXPECT_EQ(CF::Data(CF::String("x")).GetLength(), 0u);
    EXPECT_EQ(CF::URL(data).GetFileSystemPath(), std::nullopt);
}

TEST(CFPP, CopiesShareAndOutliveTheOriginal) {
    CF::Data copy(static_cast<CFTypeRef>(nullptr));
    {
        // The created reference is released with `owner`; the copies keep their own.
        const CF::AutoPointer owner(
            CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("xyz"), 3));
        const CF::Data typed(owner);
        copy = typed;
        EXPECT_EQ(copy.GetCFObject(), owner.GetCFObject());
    }
    EXPECT_EQ(copy.GetLength(), 3u);
    CF::Data moved(std::move(copy));
    EXPECT_FALSE(copy.IsValid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.GetLength(), 3u);
}

TEST(CFPP, FileSystemUrls) {
    for (const std::string& path :
         {std::string("/usr/bin/true"), std::string("relative/x"), "/" + std::string(5000, 'p')}) {
        const CF::URL url = CF::URL::FileSystemURL(path);
        ASSERT_TRUE(url.IsValid());
        EXPECT_EQ(url.GetFileSystemPath(), path);
    }
    EXPECT_FALSE(CF::URL::FileSystemURL("").IsValid());
    // The byte 0xFF occurs nowhere in valid UTF-8.
    EXPECT_FALSE(CF::URL::FileSystemURL(std::string_view("/\xFF", 2)).IsValid());
}

}  // namespace
