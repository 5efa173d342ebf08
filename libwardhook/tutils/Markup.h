#pragma once
// Text and XML-like markup: escaping for markup and back, the lenient HTML reference
// decoder, stripping tags, and reading attribute values out of a tag.
// Conventions as in TextCopy.h. The results that say "written" count units without the
// terminator.

#include <cstddef>
#include <cstdint>

namespace tutils {

// Escapes for markup: '"' "&quot;", '&' "&amp;", '<' "&lt;", '>' "&gt;"; line feed,
// carriage return, apostrophe and every unit from 128 up as "&#x%X;"; others as one
// byte. Items go in whole or not at all. The bytes written.
std::size_t MakeTagStringFromUnicode(const wchar_t* text, char* buffer, std::size_t size);
// The same for narrow text in the locale's character set (an unconvertible text becomes
// empty).
std::size_t MakeTagStringFromAnsi(const char* text, char* buffer, std::size_t size);

// Decodes "&quot;", "&amp;", "&gt;", "&lt;", "&apos;", "&#x<hex>;" and "&#<decimal>;"
// (values that fit a signed 32-bit integer; the narrow form keeps the low byte); anything
// else is copied. The units written.
std::size_t MakeAnsiStringFromTag(const char* text, char* buffer, std::size_t size);
// Bytes outside references become wide units as signed bytes.
std::size_t MakeUnicodeStringFromTag(const char* text, wchar_t* buffer, std::size_t count);

// The lenient decoder: sixteen named references compared in ASCII case with an optional
// ';', and decimal or hexadecimal references up to 0xFFFF written as UTF-8; a reference
// followed by a letter or digit (in the locale) is left as it is. The bytes written.
std::size_t HtmlUnescape(const char* text, char* buffer, std::size_t size);

// The text without markup: every '<' ... '>' is dropped. The units written.
std::size_t RemoveTagA(const char* text, char* buffer, std::size_t size);
std::size_t RemoveTagW(const wchar_t* text, wchar_t* buffer, std::size_t size);

// The value of name="value" where the name starts the text or follows a tab, a space or
// '"'; cut to fit. True when the whole value fitted; false with an empty buffer when the
// attribute or its closing '"' is missing.
bool GetTagAttribTextA(const char* tag, const char* name, char* buffer, std::size_t size);
bool GetTagAttribTextW(const wchar_t* tag, const wchar_t* name, wchar_t* buffer, std::size_t size);
// The value as a number (decimal, "0x" hexadecimal or leading-zero octal); *value is
// 0xFFFFFFFF unless the result is true.
bool GetTagAttribValueA(const char* tag, const char* name, std::uint32_t* value);
bool GetTagAttribValueW(const wchar_t* tag, const wchar_t* name, std::uint32_t* value);

}  // namespace tutils
