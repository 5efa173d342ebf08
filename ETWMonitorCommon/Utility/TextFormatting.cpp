#include "ETWMonitorCommon/Utility/TextFormatting.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <locale>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

namespace utils {

std::string formatPrintf(const char* format, ...) {
    constexpr std::size_t kFirstTry = 1024;
    std::string result(kFirstTry, '\0');

    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    const int length = std::vsnprintf(result.data(), result.size(), format, args);
    va_end(args);

    if (length >= 0 && static_cast<std::size_t>(length) < kFirstTry) {
        va_end(retry);
        result.resize(static_cast<std::size_t>(length));
        return result;
    }
    if (length < 0) {
        va_end(retry);
        throw std::length_error("formatPrintf: the text could not be formatted");
    }
    result.resize(static_cast<std::size_t>(length));
    // The string keeps room for its terminator, so size() + 1 bytes may be written.
    std::vsnprintf(result.data(), result.size() + 1, format, retry);
    va_end(retry);
    return result;
}

std::string concatenate(const char* const* texts, std::size_t count) {
    if (count == 0) {
        return {};
    }
    return fmt::to_string(fmt::join(texts, texts + count, ""));
}

std::wstring versionToString(std::uint32_t high, std::uint32_t low) {
    return fmt::format(L"{}.{}.{}.{}", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
}

std::wstring formatByteSize(std::uint64_t bytes) {
    constexpr std::wstring_view kUnits = L"KMGT";
    unsigned unit = 0;
    if (bytes != 0) {
        unit = std::min(4u, static_cast<unsigned>(std::log2(static_cast<double>(bytes))) / 10);
    }
    const double scaled = static_cast<double>(bytes) / std::ldexp(1.0, static_cast<int>(10 * unit));
    const double shown = static_cast<std::int32_t>(scaled * 10) / 10.0;
    const std::wstring_view letter = unit == 0 ? std::wstring_view() : kUnits.substr(unit - 1, 1);
    return fmt::format(L"{}{}B", shown, letter);
}

bool isLowerCase(std::wstring_view text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) {
        return static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c))) == c;
    });
}

namespace {

template <typename CharT, typename IsSpace>
std::basic_string_view<CharT> trimWhere(std::basic_string_view<CharT> text, IsSpace isSpace) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string_view trim(std::string_view text) {
    const std::locale locale;
    return trimWhere(text, [&locale](char c) {
        return static_cast<unsigned char>(c) < 0x80 && std::isspace(c, locale);
    });
}

std::wstring_view trim(std::wstring_view text) {
    const std::locale locale;
    return trimWhere(text, [&locale](wchar_t c) { return std::isspace(c, locale); });
}

namespace {

template <typename Map>
std::wstring mapWide(std::wstring text, Map map) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(map(static_cast<std::wint_t>(c)));
    }
    return text;
}

template <typename Map>
std::string mapNarrow(std::string text, Map map) {
    for (char& c : text) {
        c = static_cast<char>(map(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

namespace {

// Folds size characters of from into to, which may be from itself.
void lowerInto(const wchar_t* from, std::size_t size, wchar_t* to) {
    // ASCII folded in place, towlower asked only past it: the locales the agent runs in (C,
    // C.UTF-8, en_US.UTF-8, set by setupGlobalLocale) map A-Z to a-z and leave the rest of
    // ASCII, and the C library's call for each character was two thirds of folding the paths'
    // texts (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: toLower 4.88 M to 1.39 M
    // instructions over 8,472 texts, the delivering thread 63.1 M to 59.4 M, the whole path 221.5 M
    // to 216.3 M).
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four characters at a time while they are all below 0x80, then one at a time from the
    // first group that holds one: paths are ASCII almost throughout (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the normaliser's 908 folds 163 k instructions
    // to 123 k, all callers' 253 k to 206 k; the delivering thread 18.22 M to 18.18 M).
    static_assert(sizeof(wchar_t) == 4, "four characters to a group");
    const __m128i beyondAscii = _mm_set1_epi32(0x7F);
    const __m128i beforeUpper = _mm_set1_epi32(L'A' - 1);
    const __m128i afterUpper = _mm_set1_epi32(L'Z' + 1);
    const __m128i caseBit = _mm_set1_epi32(L'a' - L'A');
    for (; size - i >= 4; i += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(c, beyondAscii)) != 0) {
            break;
        }
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi32(c, beforeUpper), _mm_cmplt_epi32(c, afterUpper));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_add_epi32(c, _mm_and_si128(upper, caseBit)));
    }
#endif
    for (; i < size; ++i) {
        const wchar_t c = from[i];
        if (c >= L'A' && c <= L'Z') {
            to[i] = static_cast<wchar_t>(c - L'A' + L'a');
        } else if (c >= 0x80) {
            to[i] = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
        } else {
            to[i] = c;
        }
    }
}

}  // namespace

std::wstring toLower(std::wstring text) {
    lowerInto(text.data(), text.size(), text.data());
    return text;
}

void assignLower(std::wstring& out, std::wstring_view text) {
    const std::less<const wchar_t*> before;
    if (!text.empty() && !before(text.data(), out.data()) &&
        before(text.data(), out.data() + out.size() + 1)) {
        // Out's own text: resizing it would overwrite or free what is still to be read.
        out = toLower(std::wstring(text));
        return;
    }
    out.resize(text.size());
    lowerInto(text.data(), text.size(), out.data());
}

std::string toLower(std::string text) {
    return mapNarrow(std::move(text), [](int c) { return std::tolower(c); });
}

std::wstring toUpper(std::wstring text) {
    return mapWide(std::move(text), [](std::wint_t c) { return std::towupper(c); });
}

std::string toUpper(std::string text) {
    return mapNarrow(std::move(text), [](int c) { return std::toupper(c); });
}

}  // namespace utils
