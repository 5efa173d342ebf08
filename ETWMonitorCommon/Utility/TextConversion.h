#pragma once
// The conversions every subsystem calls between narrow UTF-8, UTF-16 little-endian
// and wide UTF-32 text, with their optional and fixed-buffer forms, and the UTF-8
// locale used to read and write wide-character files.
//
// A text that cannot be converted as a whole becomes the empty string, never a
// partial one: for callers an empty result from a non-empty input means "not
// convertible". Nothing here throws for bad input.
//
// Thread safety: every function may be called from any thread. Each thread keeps
// its own converters (opened on its first conversion, closed when it ends), so
// calls share no state and no call opens iconv afresh.

#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace utils {

std::string wideToUtf8(std::wstring_view text);
std::string wideToUtf8(const wchar_t* text, std::size_t length);
// Text that is already narrow comes back as an unchanged copy.
std::string wideToUtf8(const std::string& text);
// Appends the UTF-8 form of one Unicode scalar value (not a surrogate, at most
// 0x10FFFF), as wideToUtf8 would convert it, without a converter: for readers that
// decode one escaped character at a time.
inline void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    char bytes[4];
    std::size_t length = 0;
    if (c < 0x800) {
        bytes[length++] = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        bytes[length++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
        bytes[length++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    out.append(bytes, length);
}
std::wstring utf8ToWide(std::string_view text);
std::wstring utf16ToWide(std::u16string_view text);
std::u16string wideToUtf16(std::wstring_view text);
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Each character below 128 as its byte and every other one as "*": the form in which
// setting paths become environment names and recorded keys.
std::string toAsciiWithStars(std::wstring_view text);

// Fixed-buffer forms; the capacity counts code units and includes the terminator.
// The buffer always ends up zero-terminated (after the units that were converted,
// also on failure) unless the capacity is 0. Returns the units written without the
// terminator, or -1 when the capacity is 0, the input is not convertible or it did
// not fit.
std::int32_t wideToUtf8Buffer(std::wstring_view text, char* buffer, std::size_t capacity);
std::int32_t utf8ToWideBuffer(std::string_view text, wchar_t* buffer, std::size_t capacity);
std::int32_t utf8ToUtf16Buffer(std::string_view text, char16_t* buffer, std::size_t capacity);

// Optional forms over std::optional or boost::optional alike. An absent input stays
// absent; a present but unconvertible one becomes a present empty string.
template <template <typename...> class Optional>
Optional<std::string> toUtf8Optional(const Optional<std::wstring>& text) {
    return text ? Optional<std::string>(wideToUtf8(*text)) : Optional<std::string>();
}
template <template <typename...> class Optional>
Optional<std::string> toUtf8Optional(const Optional<std::wstring_view>& text) {
    return text ? Optional<std::string>(wideToUtf8(*text)) : Optional<std::string>();
}
template <template <typename...> class Optional>
Optional<std::wstring> toWideOptional(const Optional<std::string>& text) {
    return text ? Optional<std::wstring>(utf8ToWide(*text)) : Optional<std::wstring>();
}
// As toUtf8Optional, but a present empty text counts as absent.
template <template <typename...> class Optional>
Optional<std::string> toUtf8NonEmpty(const Optional<std::wstring>& text) {
    return text && !text->empty() ? Optional<std::string>(wideToUtf8(*text))
                                  : Optional<std::string>();
}
template <template <typename...> class Optional>
Optional<std::string> toUtf8NonEmpty(const Optional<std::wstring_view>& text) {
    return text && !text->empty() ? Optional<std::string>(wideToUtf8(*text))
                                  : Optional<std::string>();
}

// A UTF-16 view of length / 2 code units over the same bytes (an odd last byte is
// left out). The bytes must be 2-byte aligned to be read through the view.
std::u16string_view asUtf16View(const void* bytes, std::size_t length);

// A copy of the global locale whose wchar_t/char codecvt facet speaks UTF-8. Strict:
// an undecodable byte fails the stream (its decoding throws std::ios_base::failure,
// which a stream turns into its bad state). Lenient: each broken sequence reads as one
// '?', the text around it is kept, and reading goes on.
std::locale makeUtf8Locale(bool lenient);

// The program's arguments as wide strings, and pointers to their characters in the
// same order (valid while the first vector lives and is not changed).
std::pair<std::vector<std::wstring>, std::vector<const wchar_t*>> toWideArguments(
    int argc, const char* const* argv);

}  // namespace utils
