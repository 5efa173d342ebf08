/*
 * Checks forward, backward, bounded and case-insensitive searches over narrow text, raw memory and
 * wide text. Results are turned into offsets, with -1 for null, so a failure shows where the match
 * was found. A bounded search must find the whole needle within its count. An empty needle has no
 * common rule: some searches return the start, others null, so its cases are pinned per function.
 */
#include "libwardhook/tutils/TextSearch.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/LocaleGuard.h"

namespace {

using namespace tutils;

// The offset of a result in its text, or -1 for null.
template <typename Char>
long at(const Char* text, const void* found) {
    // The cast comes before the subtraction so that the offset counts characters, not bytes, in
    // wide text.
    return found ? static_cast<long>(static_cast<const Char*>(found) - text) : -1;
}

TEST(TextSearch, NarrowSearches) {
    struct Case {
        const char* what;
        long found;
        long expected;
    };
    const char* t = "xabyab";
    const char* z = "ab\0ab";  // a NUL inside the first count units
    // In "xabyab" the letter 'a' stands at 1 and 4, so a count of 4 hides the second one. "by"
    // starts at 2 but ends past a count of 3, so it is not found.
    const Case cases[] = {
        {"strrstr last", at(t, strrstr(t, "ab")), 4},
        {"strrstr whole", at(t, strrstr(t, "xabyab")), 0},
        {"strrstr none", at(t, strrstr(t, "ba")), -1},
        {"strrstr empty", at(t, strrstr(t, "")), -1},
        {"strrstr null", at(t, strrstr(nullptr, "a")), -1},
        {"strnrchr", at(t, strnrchr(t, 4, 'a')), 1},
        {"strnrchr all", at(t, strnrchr(t, 100, 'a')), 4},
        {"strnrchr zero", at(t, strnrchr(t, 0, 'x')), -1},
        {"strnrchr stops at NUL", at(z, strnrchr(z, 5, 'a')), 0},
        {"strnrchr NUL", at(z, strnrchr(z, 5, '\0')), 2},
        {"strnstr within", at(t, strnstr_m(t, "ab", 3)), 1},
        {"strnstr not wholly within", at(t, strnstr_m(t, "by", 3)), -1},
        {"strnstr empty", at(t, strnstr_m(t, "", 0)), 0},
        {"ascii_strcasestr", at(t, ascii_strcasestr(t, "BYa")), 2},
        {"strcasestr_ascii empty", at(t, strcasestr_ascii(t, "")), 0},
        {"stricasestr within", at(t, stricasestr_ascii(t, "AB", 6)), 1},
        {"stricasestr outside", at(t, stricasestr_ascii(t, "YAB", 5)), -1},
        // ASCII folding only: É and é are different bytes.
        {"no accent folding", at("\xC3\x89", ascii_strcasestr("\xC3\x89", "\xC3\xA9")), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.found, c.expected) << c.what;
    }
}

TEST(TextSearch, MemorySearchesSeeNuls) {
    // Seven bytes without a final terminator: the searches must rely on the length given and go on
    // past the zeros at 1 and 4.
    const char block[] = {'a', '\0', 'B', 'c', '\0', 'b', 'C'};
    EXPECT_EQ(at(block, tutils::memmem(block, 7, "\0B", 2)), 1);
    EXPECT_EQ(at(block, tutils::memmem(block, 7, "", 0)), 0);
    EXPECT_EQ(at(block, tutils::memmem(block, 2, "aaa", 3)), -1);
    EXPECT_EQ(at(block, memstr(block, 7, "bC")), 5);
    // Ignoring case, "Bc" at 2 comes first. The exact search above passes it by and finds "bC" at
    // 5.
    EXPECT_EQ(at(block, memstri(block, 7, "bc")), 2);
    EXPECT_EQ(at(block, memstri(block, 4, "bcb")), -1);
    EXPECT_EQ(at(block, memstri(block, 7, "")), 1);  // the first zero byte
    EXPECT_EQ(at(block, memstri(block, 0, "")), 0);
    // These two bytes, 'B' and 'c', hold no zero, so an empty needle finds nothing.
    EXPECT_EQ(at(block + 2, memstri(block + 2, 2, "")), -1);
}

TEST(TextSearch, WideSearches) {
    LocaleGuard locale("en_US.UTF-8");
    const wchar_t* t = L"x\u00c9tude \u00e9TUDE";
    // The last two arguments are the lengths of text and needle, where 0 means up to the
    // terminator.
    EXPECT_EQ(at(t, wcsistr(t, L"\u00e9tude", 0, 0)), 1);   // first unit by the locale
    // The match would cover units 1 to 5, but a text length of 5 ends at unit 4.
    EXPECT_EQ(at(t, wcsistr(t, L"\u00e9tude", 5, 0)), -1);  // beyond the text length
    // A needle length of 5 leaves the final 'x' out of the comparison.
    EXPECT_EQ(at(t, wcsistr(t, L"\u00c9TUDEx", 0, 5)), 1);
    EXPECT_EQ(at(t, wcsistr(t, L"", 0, 0)), -1);
    EXPECT_EQ(at(t, wcsistr(t, L"tude \u00c9", 0, 0)), -1);  // the rest folds ASCII only
    EXPECT_EQ(at(t, wcsrstr(t, L"TUDE")), 8);
    EXPECT_EQ(at(t, wcsnrchr(t, 100, L'U')), 9);
    EXPECT_EQ(at(t, wcsnstr_m(t, L"tude", 6)), 2);
    // The accented letter is the same in text and needle, so ASCII folding of the other letters is
    // enough.
    EXPECT_EQ(at(t, wcscasestr_ascii(t, L"TuDe \u00e9")), 2);
}

}  // namespace
