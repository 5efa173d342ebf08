#pragma once
// The Windows code pages that the host services convert text for (the table of
// OsCodePages.def) and the conversions between them and UTF-16 (little-endian units).
//
// A row is addressed by its index, 0 to 137. Lookups answer kOsCodePageNotFound when nothing
// matches. Conversions answer the units or bytes written with the terminator, or 0 with the
// calling thread's last error set to a layer code: 10 for a missing argument, 95 for an index
// above 137 or a row without a converter, 8 when the output does not fit, 1 for any other
// failure. Whether the C library can convert a row's character set is asked once per row and
// kept: a set it lacks is treated as a row without a converter. Reentrant.

#include <cstddef>
#include <cstdint>

struct OsCodePage {
    std::int32_t number;    // the Windows code-page number
    const char* name;       // null when absent
    const char* webName;    // always present
    const char* converter;  // the iconv name; null when the row cannot be converted
};

inline constexpr std::uint32_t kOsCodePageCount = 138;
inline constexpr std::uint32_t kOsCodePageNotFound = 0x7FFFFFFF;

// The row, or null for an index above 137.
const OsCodePage* OsCodePageAt(std::uint32_t index);

// The index of the first row with the number, converter or not.
std::uint32_t OsCodePageIndex(std::int32_t number);

// The first row one of whose three names equals `name` under ASCII case folding: its index
// when the row has a converter, else not found (a later row of the same name is not tried).
std::uint32_t OsCodePageIndexByName(const char* name);

// The text of the row's character set, to its terminator, into `buffer` of `size` units,
// skipping bytes that are not valid in the set. An empty text gives an empty string (1). On
// failure the buffer holds an empty string.
std::size_t OsCodePageToUtf16(std::uint32_t index, const char* text, char16_t* buffer,
                              std::size_t size);

// UTF-16 text, to its terminator, into the row's character set in `buffer` of `size` bytes,
// always terminated. A character the set lacks becomes '?' when `replace` is set; otherwise it
// fails the call (layer code 1) with what was converted left in the buffer. Other failures
// leave an empty string.
std::size_t OsUtf16ToCodePage(std::uint32_t index, const char16_t* text, char* buffer,
                              std::size_t size, int replace);
