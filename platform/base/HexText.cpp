#include "platform/base/HexText.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform_base {

namespace {

const char* hexDigitsOf(bool lowerCase) {
    return lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
}

}  // namespace

std::string hexText(const void* bytes, std::size_t length, bool lowerCase, char separator) {
    std::string out;
    if (length == 0) {
        return out;
    }
    if (separator == 0) {
        appendHexText(out, bytes, length, lowerCase);
        return out;
    }
    const char* digits = hexDigitsOf(lowerCase);
    // Sized once and written by index: a push_back per digit was a third of the time of the
    // hash texts that every ECS record of a library writes (callgrind,
    // BM_EcsTelemetryRecordBuild<ProcessEvent>/200).
    out.resize(3 * length - 1);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    char* at = out.data();
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) {
            *at++ = separator;
        }
        *at++ = digits[in[i] >> 4];
        *at++ = digits[in[i] & 0x0F];
    }
    return out;
}

void appendHexText(std::string& out, const void* bytes, std::size_t length, bool lowerCase) {
    const std::size_t from = out.size();
    out.resize(from + 2 * length);
    writeHexText(out.data() + from, bytes, length, lowerCase);
}

char* writeHexText(char* out, const void* bytes, std::size_t length, bool lowerCase) {
    const char* digits = hexDigitsOf(lowerCase);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    char* at = out;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a library's block of an ECS record writes five digests' texts,
    // and digit by digit their digits took 177 k instructions of the 633 k that a record of a
    // process with 200 libraries took, 119 k of 575 k so (callgrind,
    // BM_EcsTelemetryRecordBuildOnArena<ProcessEvent>/200; most of the rest is the fields'
    // own allocations).
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    // From '0' + 10 to the first letter of the chosen case.
    const __m128i letterStep = _mm_set1_epi8(lowerCase ? 'a' - '0' - 10 : 'A' - '0' - 10);
    const auto asDigits = [&](__m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letterStep);
        return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
    };
    for (; i + 16 <= length; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(block, 4), lowNibbles);
        const __m128i low = _mm_and_si128(block, lowNibbles);
        // Each byte's high digit first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), asDigits(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16),
                         asDigits(_mm_unpackhi_epi8(high, low)));
        at += 32;
    }
#endif
    for (; i < length; ++i) {
        *at++ = digits[in[i] >> 4];
        *at++ = digits[in[i] & 0x0F];
    }
    return at;
}

std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace platform_base
