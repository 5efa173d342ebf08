#pragma once
// Small stateless helpers that build and shape text: printf-style formatting,
// joining, version and byte-size text, trimming, cutting to a length, and letter
// case. None of them logs; all may be called from any thread.
//
// Letter case follows the C library's per-character mapping under the process's
// current C locale (LC_CTYPE), so "À" lower-cases only once a UTF-8 locale is set.
// Case-insensitive comparison elsewhere in the program is boost's iequals under the
// global C++ locale; nothing here replaces it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// printf rules, any length. Throws std::length_error when the C library reports an
// encoding error (for example a wide argument that the locale cannot represent).
std::string formatPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The texts joined in order with nothing between them.
std::string concatenate(const char* const* texts, std::size_t count);

// "a.b.c.d" from the two halves of each word, high word first.
std::wstring versionToString(std::uint32_t high, std::uint32_t low);

// "512B", "1.5KB", "1023.9KB", "1024TB": one decimal, cut off rather than rounded,
// no unit above T.
std::wstring formatByteSize(std::uint64_t bytes);

// True when lower-casing would leave every character unchanged.
bool isLowerCase(std::wstring_view text);

// The first min(size, maximum) characters.
template <typename CharT>
std::basic_string_view<CharT> truncate(std::basic_string_view<CharT> text, std::size_t maximum) {
    return text.substr(0, std::min(text.size(), maximum));
}
inline std::string_view truncate(const std::string& text, std::size_t maximum) {
    return truncate(std::string_view(text), maximum);
}
inline std::wstring_view truncate(const std::wstring& text, std::size_t maximum) {
    return truncate(std::wstring_view(text), maximum);
}

// Drops leading and trailing white space as the global C++ locale classifies it;
// the result views the input. Narrow bytes from 0x80 up are never white space, so
// a UTF-8 sequence is never cut.
std::string_view trim(std::string_view text);
std::wstring_view trim(std::wstring_view text);

// Whole-text case mapping. Narrow text maps each byte through tolower/toupper (the
// result kept to one byte); wide text maps each code point through towlower/towupper,
// glibc's per-character mapping over the whole code range.
std::wstring toLower(std::wstring text);
std::string toLower(std::string text);
// out = toLower(text) in one pass over the text, into out's own memory (text may be a part of
// out itself, then copied first).
void assignLower(std::wstring& out, std::wstring_view text);
std::wstring toUpper(std::wstring text);
std::string toUpper(std::string text);

}  // namespace utils
