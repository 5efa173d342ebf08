#pragma once
// Searching text and memory. Results point into the searched text; null when not found.
// "ASCII folding" maps only 'A'..'Z' to 'a'..'z'; every other unit is compared as it is.
// Conventions as in TextCopy.h.

#include <cstddef>

namespace tutils {

// The last occurrence; null when either is null or the pattern is empty.
const char* strrstr(const char* text, const char* pattern);
const wchar_t* wcsrstr(const wchar_t* text, const wchar_t* pattern);

// The last `character` among the first `count` units; the scan ends after a NUL, and a
// NUL character matches that NUL. Null when count is 0.
const char* strnrchr(const char* text, std::size_t count, char character);
const wchar_t* wcsnrchr(const wchar_t* text, std::size_t count, wchar_t character);

// The first occurrence lying wholly within the first `count` units; the text itself for
// an empty pattern.
const char* strnstr_m(const char* text, const char* pattern, std::size_t count);
const wchar_t* wcsnstr_m(const wchar_t* text, const wchar_t* pattern, std::size_t count);

// The first occurrence of a pattern of bytes; the block itself for an empty pattern.
const void* memmem(const void* block, std::size_t size, const void* pattern,
                   std::size_t patternSize);
const void* memstr(const void* block, std::size_t size, const char* pattern);
// As memstr under ASCII folding. An empty pattern yields the block when size is 0 and
// otherwise the first zero byte of the block (null when there is none).
const void* memstri(const void* block, std::size_t size, const char* pattern);

// The first case-insensitive occurrence: the pattern's first unit matches by its locale
// upper- and lower-case forms, the others under ASCII folding. A length of 0 means up to
// the NUL. Null for an empty pattern.
const wchar_t* wcsistr(const wchar_t* text, const wchar_t* pattern, std::size_t textLength,
                       std::size_t patternLength);

// The first occurrence under ASCII folding; the text for an empty pattern.
const char* ascii_strcasestr(const char* text, const char* pattern);
const char* strcasestr_ascii(const char* text, const char* pattern);
const wchar_t* wcscasestr_ascii(const wchar_t* text, const wchar_t* pattern);
// The same, lying wholly within the first `count` units.
const char* stricasestr_ascii(const char* text, const char* pattern, std::size_t count);

}  // namespace tutils
