#pragma once
// Text conversions of the legacy base library between UTF-8, UTF-16 (little-endian units),
// 32-bit wide text and the narrow character set of the current locale, into standard
// strings, and printf formatting into standard strings.
//
// They never report an error. The iconv paths (every conversion with UTF-16 or the locale's
// set on one side) skip what they cannot convert, one unit at a time (2 bytes of UTF-16, 1
// byte of narrow text), and stop at a sequence cut short by the end of the input. The 32-bit
// paths give an empty string for any invalid input. A null text gives an empty string; a
// length of -1 means up to the text's NUL. Allocation failures raise the standard exceptions.
// Reentrant; the locale's set is the calling thread's current one.

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-16 (length in units) to UTF-8 or to the locale's set.
std::string Utf16ToUtf8String(const char16_t* text, std::int64_t length = -1);
std::string Utf16ToLocaleString(const char16_t* text, std::int64_t length = -1);
// UTF-8 or the locale's set (length in bytes) to UTF-16.
std::u16string Utf8ToUtf16String(const char* text, std::int64_t length = -1);
std::u16string LocaleToUtf16String(const char* text, std::int64_t length = -1);
// Between the locale's set and UTF-8 (length in bytes).
std::string LocaleToUtf8String(const char* text, std::int64_t length = -1);
std::string Utf8ToLocaleString(const char* text, std::int64_t length = -1);

// UTF-8 to 32-bit wide text, up to the first NUL; empty when any of it is not UTF-8.
std::wstring Utf8ToWideString(const std::string& text);
std::wstring Utf8CStringToWideString(const char* text);
// 32-bit wide text, up to the first NUL, to UTF-8 (each unit as it stands, no surrogate check).
std::string WideToUtf8String(const std::wstring& text);
std::string WideToUtf8String(const wchar_t* text);

// The low byte of each character.
std::string Utf32ToLatin1String(const char32_t* characters, std::size_t count);

// printf into a new string; empty when nothing is written or the format fails.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatWString(const wchar_t* format, ...);
