#pragma once
// Bounded copying and joining of NUL-terminated text in caller buffers, the allocating
// copies, and length and comparison of UTF-16 text.
//
// Conventions of the whole text library (namespace tutils): a buffer size counts units of
// the buffer's type and includes the terminator; output is cut silently to fit and is
// always terminated when the size is not 0; nothing throws. Narrow text is `char`, wide
// text `wchar_t` (32-bit units) and UTF-16 text `char16_t`. The allocating copies take
// their memory from malloc(); the caller frees it with free().

#include <cstddef>

namespace tutils {

// Copies the source, or its first size - 1 units; size 0 writes nothing.
char* strcpymax(char* destination, const char* source, std::size_t size);
wchar_t* wcscpymax(wchar_t* destination, const wchar_t* source, std::size_t size);
char* strcpy_m(char* destination, std::size_t size, const char* source);
wchar_t* wcscpy_m(wchar_t* destination, std::size_t size, const wchar_t* source);
char16_t* wcscpy_m(char16_t* destination, std::size_t size, const char16_t* source);

// Appends what fits; nothing when the destination already fills the size.
char* strcatmax(char* destination, const char* source, std::size_t size);
wchar_t* wcscatmax(wchar_t* destination, const wchar_t* source, std::size_t size);
char* strcat_m(char* destination, std::size_t size, const char* source);
wchar_t* wcscat_m(wchar_t* destination, std::size_t size, const wchar_t* source);
char16_t* wcscat_m(char16_t* destination, std::size_t size, const char16_t* source);

// Copies at most `count` units (fewer when the size is smaller), zero-filling after a
// shorter source, and terminates.
char* strncpy_m(char* destination, std::size_t size, const char* source, std::size_t count);
wchar_t* wcsncpy_m(wchar_t* destination, std::size_t size, const wchar_t* source,
                   std::size_t count);
// Appends at most `count` units as strncpy_m does.
char* strncat_m(char* destination, std::size_t size, const char* source, std::size_t count);
wchar_t* wcsncat_m(wchar_t* destination, std::size_t size, const wchar_t* source,
                   std::size_t count);

// Copies the source to `destination`, a position inside the buffer that starts at
// `bufferStart` and has `bufferSize` units, bounded by the room left behind it.
char* strcatspec_m(char* bufferStart, std::size_t bufferSize, char* destination,
                   const char* source);
wchar_t* wcscatspec_m(wchar_t* bufferStart, std::size_t bufferSize, wchar_t* destination,
                      const wchar_t* source);

// Allocating copies; null when memory cannot be had (and for a null text).
char* strcopy(const char* text);
wchar_t* wcscopy(const wchar_t* text);
char* strjoin(const char* first, const char* second);
wchar_t* wcsjoin(const wchar_t* first, const wchar_t* second);
// At most `count` bytes, stopping at a NUL; always terminated.
char* strndup(const char* text, std::size_t count);
char16_t* wcsdup(const char16_t* text);

// UTF-16 text: units before the NUL; the same within `count`; 0 when equal, else 1 or -1
// by the first differing unit (unsigned).
std::size_t wcslen(const char16_t* text);
std::size_t wcsnlen_m(const char16_t* text, std::size_t count);
int wcscmp(const char16_t* first, const char16_t* second);
// Units before the first NUL within `count`, or `count`.
std::size_t strnlen_m(const char* text, std::size_t count);
std::size_t wcsnlen_m(const wchar_t* text, std::size_t count);

}  // namespace tutils
