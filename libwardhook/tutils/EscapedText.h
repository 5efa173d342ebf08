#pragma once
// Percent-escaped text. Conventions as in TextCopy.h; a length of -1 means "up to the
// NUL", and decoding never reads past a NUL.

#include <cstddef>

namespace tutils {

// Escapes '%' and every unit below 32 or above 127: up to 255 as "%" and two lower-case
// hex digits, larger as "%u" and four (the low 16 bits). Items go in whole or not at all.
// The units written; size 0 gives 0.
std::size_t EncodeEscapedStringA(const wchar_t* text, char* buffer, std::size_t size);
std::size_t EncodeEscapedStringW(const wchar_t* text, wchar_t* buffer, std::size_t count);

// Decodes "%" + 2 hex digits and "%u"/"%U" + 4 into wide units; any other '%' and the
// other units are copied (narrow input widened as signed bytes). The units written.
std::size_t DecodeEscapedStringA(const char* text, int length, wchar_t* buffer, std::size_t count);
std::size_t DecodeEscapedStringW(const wchar_t* text, int length, wchar_t* buffer,
                                 std::size_t count);
// "%" + 2 hex digits into bytes; the Form variant also turns '+' into a space.
std::size_t DecodeEscapedStringA2A(const char* text, int length, char* buffer, std::size_t size);
std::size_t DecodeEscapedStringA2AForm(const char* text, int length, char* buffer,
                                       std::size_t size);
// Both escape forms into code points written as UTF-8, stopping before one that does not
// fit; *decoded (when given) counts the escapes decoded. The bytes written.
std::size_t DecodeEscapedStringA2UTF8(const char* text, int length, char* buffer, std::size_t size,
                                      std::size_t* decoded);

}  // namespace tutils
