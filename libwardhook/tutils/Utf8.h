#pragma once
// UTF-8 in the 31-bit form of RFC 2279 (sequences of up to 6 bytes; overlong forms and
// surrogates are not rejected; bit 31 of a code point is ignored), and removal of
// invisible characters. Conventions as in TextCopy.h.

#include <cstddef>
#include <cstdint>

namespace tutils {

// Bytes needed for a code point: 1 to 6.
std::size_t UTF8Len(std::uint32_t codePoint);
// Writes the sequence and returns its length; 0 (nothing written) when it needs more
// than `room` bytes.
std::size_t EncodeWideCharToUTF8(std::uint32_t codePoint, char* buffer, std::size_t room);
// The code point of the sequence at `text` and its length in bytes: NUL gives 0 and 0; a
// byte below 0x80 or a stray continuation byte gives itself and 1; an FE or FF lead, or a
// lead followed by a non-continuation byte, gives U+FFFD and 1. Reads no further than
// the first byte that ends the sequence, so never past a NUL.
std::uint32_t DecodeUTF8Char(const char* text, std::size_t* length);

// 0 for null; otherwise the bytes that are not continuation bytes, plus one.
std::size_t UTF8StrLen(const char* text);
// 0 for null; otherwise the characters the text decodes to (an invalid sequence counts
// one per byte), plus one.
std::size_t UTF8WchartLen(const char* text);
// 0 for null; otherwise strlen + 1.
std::size_t UTF8ByteLen(const char* text);
// One plus the UTF-8 length of every unit; 0 for null.
std::size_t GetUTF8LenW(const wchar_t* text);
// False for an empty text; true when every lead byte is valid and followed by its
// continuation bytes.
bool IsValidUTF8String(const char* text);

// Removes in place U+200B, U+200C, U+200D, U+FEFF and U+FF10 (as UTF-8), then tabs, line
// feeds and carriage returns; the text lies within `size` bytes. Returns 0.
int RemoveZwspCharacters(char* text, std::size_t size);

}  // namespace tutils
