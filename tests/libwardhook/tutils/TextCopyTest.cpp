/*
 * Checks bounded copying and appending, length and comparison helpers, and copies made on the
 * heap. The size passed to a bounded call is the capacity of the whole buffer, terminator
 * included, even when appending. The narrow cases run through a helper that exposes the bytes
 * written, while the wide test reuses one buffer, so its order matters. Heap copies belong to the
 * caller, who releases them with free.
 */
#include "libwardhook/tutils/TextCopy.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tutils;

// Runs `body` over a 16-byte buffer filled with '#' and returns the bytes before the first
// '#' that is left, which shows both what was written and that nothing went past the size.
template <typename Body>
std::string in16(Body body) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    body(buffer);
    // The first '#' marks where writing ended, so the texts used in the cases must not contain
    // that character. Without any mark all 16 bytes are returned.
    const char* mark = static_cast<const char*>(std::memchr(buffer, '#', sizeof buffer));
    return std::string(buffer, mark ? static_cast<std::size_t>(mark - buffer) : sizeof buffer);
}

// Takes the length explicitly, because a string built from a plain literal would end at the first
// NUL and lose the terminators being checked.
std::string z(const char* text, std::size_t size) {
    return std::string(text, size);
}

TEST(TextCopy, CapacityRulesOfTheNarrowFamily) {
    const std::pair<std::string, std::string> table[] = {
        {in16([](char* b) { strcpymax(b, "abcdef", 4); }), z("abc\0", 4)},
        {in16([](char* b) { strcpymax(b, "abc", 4); }), z("abc\0", 4)},
        {in16([](char* b) { strcpymax(b, "abc", 0); }), ""},
        {in16([](char* b) { strcpy_m(b, 3, "xyz"); }), z("xy\0", 3)},
        {in16([](char* b) { strcpy_m(b, 1, "xyz"); }), z("\0", 1)},
        {in16([](char* b) {
             strcpy(b, "ab");
             // Capacity 4 less the 2 characters present and the terminator leaves room for one
             // more, 'd'.
             strcatmax(b, "def", 4);
         }),
         z("abd\0", 4)},
        {in16([](char* b) {
             strcpy(b, "abc");
             strcatmax(b, "d", 4);
         }),
         z("abc\0", 4)},
        {in16([](char* b) {
             strcpy(b, "ab");
             strcat_m(b, 6, "cdefg");
         }),
         z("abcde\0", 6)},
        {in16([](char* b) {
             strcpy(b, "ab");
             // Text that fits is not padded: 4 characters and a terminator are written, and the
             // remaining bytes keep their '#'.
             strcat_m(b, 9, "cd");
         }),
         z("abcd\0", 5)},
        {in16([](char* b) { strncpy_m(b, 10, "abcdef", 2); }), z("ab\0", 3)},
        {in16([](char* b) { strncpy_m(b, 4, "abcdef", 10); }), z("abc\0", 4)},
        {in16([](char* b) { strncpy_m(b, 10, "a", 4); }), z("a\0\0\0\0", 5)},
        {in16([](char* b) { strncpy_m(b, 0, "a", 4); }), ""},
        {in16([](char* b) {
             strcpy(b, "ab");
             strncat_m(b, 10, "cdef", 2);
         }),
         z("abcd\0", 5)},
        {in16([](char* b) {
             strcpy(b, "ab");
             // The capacity wins over the count: 5 less 2 present and 1 terminator admits "cd",
             // although 9 units were allowed.
             strncat_m(b, 5, "cdef", 9);
         }),
         z("abcd\0", 5)},
        {in16([](char* b) {
             strcpy(b, "ab");
             strncat_m(b, 5, "cdef", 0);
         }),
         z("ab\0", 3)},
        {in16([](char* b) {
             strcpy(b, "ab");
             strncat_m(b, 3, "cdef", 2);
         }),
         z("ab\0", 3)},
        {in16([](char* b) {
             strcpy(b, "ab");
             // A source shorter than the count is padded with NULs up to it: 'c' and two NULs make
             // 3, then the terminator follows. strncpy_m pads in the same way.
             strncat_m(b, 10, "c", 3);
         }),
         z("abc\0\0\0", 6)},
        {in16([](char* b) {
             strcpy(b, "ab");
             // The third argument is the place to write at, while the capacity still counts from
             // the start of the buffer: 6 - 2 leaves 3 characters and a terminator.
             strcatspec_m(b, 6, b + 2, "wxyz");
         }),
         z("abwxy\0", 6)},
        {in16([](char* b) {
             strcpy(b, "ab");
             // The write position already lies at the end of the capacity, so nothing is written
             // and the terminator seen is the one from strcpy.
             strcatspec_m(b, 2, b + 2, "wxyz");
         }),
         z("ab\0", 3)},
    };
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(table[i].first, table[i].second) << "case " << i;
    }
}

TEST(TextCopy, WideAndUtf16FamiliesFollowTheSameRules) {
    wchar_t wide[8];
    EXPECT_EQ(std::wstring(wcscpymax(wide, L"abcdef", 4)), L"abc");
    // Appends to the "abc" left by the line above. The calls below build on each other in the same
    // way, up to "hello!".
    EXPECT_EQ(std::wstring(wcscatmax(wide, L"xyz", 6)), L"abcxy");
    EXPECT_EQ(std::wstring(wcsncpy_m(wide, 8, L"hello", 3)), L"hel");
    EXPECT_EQ(std::wstring(wcsncat_m(wide, 5, L"lo!", 3)), L"hell");
    EXPECT_EQ(std::wstring(wcscat_m(wide, 8, L"o!")), L"hello!");
    // Two units remain from position 6, enough for one '?' and the terminator. The result points
    // at the write position, not at the start of the buffer.
    EXPECT_EQ(std::wstring(wcscatspec_m(wide, 8, wide + 6, L"??")), L"?");

    char16_t utf16[4];
    EXPECT_EQ(std::u16string(wcscpy_m(utf16, 4, u"abcdef")), u"abc");
    EXPECT_EQ(std::u16string(wcscpy_m(utf16, 4, u"a")), u"a");
    EXPECT_EQ(std::u16string(wcscat_m(utf16, 4, u"bcd")), u"abc");
    EXPECT_EQ(wcslen(u"abc"), 3u);
    EXPECT_EQ(wcsnlen_m(u"abc", 2), 2u);
    EXPECT_EQ(wcsnlen_m(u"abc", 9), 3u);
    EXPECT_EQ(strnlen_m("abc", 2), 2u);
    EXPECT_EQ(wcsnlen_m(L"abc", 9), 3u);
    EXPECT_EQ(wcscmp(u"abc", u"abc"), 0);
    EXPECT_EQ(wcscmp(u"ab", u"abc"), -1);
    EXPECT_EQ(wcscmp(u"\xFFFF", u"a"), 1);  // units compare unsigned
}

TEST(TextCopy, AllocatingCopies) {
    // Takes ownership of the copy and frees it. A null copy ends the lambda at the assertion,
    // before it is read.
    auto check = [](char* copy, const char* expected) {
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, expected);
        std::free(copy);
    };
    check(strcopy("abc"), "abc");
    EXPECT_EQ(strcopy(nullptr), nullptr);
    check(strjoin("ab", "cd"), "abcd");
    check(strjoin(nullptr, "cd"), "cd");
    // The qualifier is needed because the C library declares a strndup too, which would make the
    // plain name ambiguous.
    check(tutils::strndup("abcdef", 3), "abc");
    check(tutils::strndup("ab", 9), "ab");
    wchar_t* wide = wcsjoin(L"a", L"b");
    EXPECT_EQ(std::wstring(wide), L"ab");
    std::free(wide);
    wide = wcscopy(L"xy");
    EXPECT_EQ(std::wstring(wide), L"xy");
    std::free(wide);
    char16_t* utf16 = wcsdup(u"xyz");
    EXPECT_EQ(std::u16string(utf16), u"xyz");
    std::free(utf16);
}

}  // namespace
