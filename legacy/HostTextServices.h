#pragma once
// Host services of loaded modules for text: conversions between narrow text and UTF-16
// (little-endian units) by code page, ASCII letter case, case-insensitive comparison, and the
// code-page table (OsCodePages.h).
//
// Each answers a host result code (HostResultCodes.h) and writes its results through out
// pointers; an out pointer that the comment calls optional may be null. Lengths of UTF-16
// text count 16-bit units, lengths of narrow text bytes. Reentrant; runs on the calling
// module's thread.

#include <cstdint>

// A length of all ones stands for the text up to and including its terminator.
inline constexpr std::uint64_t kHostWholeText = ~std::uint64_t{0};

// Code pages of services 600 and 601: 0 the locale's character set, 1 and 437 "CP437", 65001
// "UTF-8". Any other answers 7028 with a length of 0.
//
// Narrow text of `length` bytes to UTF-16 (600). A buffer size of 0 asks for the size: the
// text's length plus 1. Otherwise the text is converted, skipping invalid bytes, only when the
// buffer holds at least `length` units (else nothing is, with success); `written` (optional)
// receives the units written. 7010 for a null text.
std::uint32_t HostMultiByteToUtf16(const char* text, std::uint64_t length, char16_t* buffer,
                                   std::uint64_t size, std::uint32_t codePage,
                                   std::uint64_t* written);
// UTF-16 text of `length` units to narrow text (601). A buffer size of 0 asks for a size that
// always suffices: the length times the most bytes a character takes in the code page, plus
// 32. Otherwise converted, skipping what the code page lacks, only when the buffer holds at
// least `length` bytes; `written` (optional) receives the bytes written. 7010 for a null text.
std::uint32_t HostUtf16ToMultiByte(const char16_t* text, std::uint64_t length, char* buffer,
                                   std::uint64_t size, std::uint32_t codePage,
                                   std::uint64_t* written);

// 'A'-'Z' to 'a'-'z' (602, 604) and back (603, 605); every other value unchanged. A null out
// pointer answers 0xFFFFFFFF.
std::uint32_t HostCharToLower(std::uint32_t character, std::uint32_t* out, std::uint32_t ignored);
std::uint32_t HostCharToUpper(std::uint32_t character, std::uint32_t* out, std::uint32_t ignored);
std::uint32_t HostWCharToLower(std::uint32_t character, std::uint32_t* out);
std::uint32_t HostWCharToUpper(std::uint32_t character, std::uint32_t* out);

// At most `count` characters compared with ASCII letters folded to lower case (606 narrow,
// 607 UTF-16); `order` (optional) receives the difference of the first differing folded
// characters, 0 when equal. 7010 for a null text.
std::uint32_t HostStrNICmp(const char* first, const char* second, std::uint64_t count,
                           std::uint32_t ignored, std::int32_t* order);
std::uint32_t HostWcsNICmp(const char16_t* first, const char16_t* second, std::uint64_t count,
                           std::int32_t* order);

// The table index of a code-page number (608) or of a name (609, OsCodePageIndexByName): 7028
// with 0x7FFFFFFF stored when there is none; 7010 for a null name or out pointer.
std::uint32_t HostCodePageIndex(std::uint32_t number, std::uint32_t* index);
std::uint32_t HostCodePageIndexByName(const char* name, std::uint32_t* index);

// Narrow text in the character set of the table row to UTF-16, to its terminator (610), and
// back (611, with '?' for characters the set lacks when `replace` is set); `written`
// (optional) receives the units or bytes written with the terminator, 0 on failure. 7010 for
// a missing text, buffer or size; 7028 for an index without a converter; 7009 when the output
// does not fit; 7013 for any other failure, also an unconvertible character without
// `replace`.
std::uint32_t HostCodePageToUtf16(std::uint32_t index, const char* text, char16_t* buffer,
                                  std::uint64_t size, std::uint64_t* written);
std::uint32_t HostUtf16ToCodePage(std::uint32_t index, const char16_t* text, char* buffer,
                                  std::uint64_t size, std::uint32_t replace, std::uint32_t ignored,
                                  std::uint64_t* written);
