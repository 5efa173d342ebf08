#include "ETWMonitorCommon/Utility/Hex.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "platform/base/HexText.h"

namespace utils {
namespace {

constexpr std::array<int8_t, 256> kDigitValues = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i) {
        table['0' + i] = static_cast<int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = static_cast<int8_t>(10 + i);
        table['A' + i] = static_cast<int8_t>(10 + i);
    }
    return table;
}();

[[noreturn]] void throwBadDigit(uint32_t code) {
    throw std::runtime_error(fmt::format("Hash byte incorrect. Its value: '{}'", code));
}

template <class Char>
uint8_t digitOrThrow(Char c) {
    const auto code = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    const int value = code < kDigitValues.size() ? kDigitValues[code] : -1;
    if (value < 0) {
        throwBadDigit(code);
    }
    return static_cast<uint8_t>(value);
}

// Decodes `pairs` pairs of digits, handing each byte to `out`; the first digit of a pair is
// checked before the second, so the error names the first bad character in the text.
template <class Char, class Out>
void decodePairs(const Char* text, size_t pairs, Out&& out) {
    for (size_t i = 0; i < pairs; ++i) {
        const uint8_t high = digitOrThrow(text[2 * i]);
        const uint8_t low = digitOrThrow(text[2 * i + 1]);
        out(static_cast<uint8_t>(high * 16 + low));
    }
}

template <class Char>
std::string decode(const Char* text, size_t length) {
    std::string out;
    out.reserve(length / 2 + 1);
    decodePairs(text, length / 2, [&out](uint8_t b) { out.push_back(static_cast<char>(b)); });
    return out;
}

}  // namespace

std::string toHex(const void* bytes, size_t length, bool lowerCase, char separator) {
    return platform_base::hexText(bytes, length, lowerCase, separator);
}

std::wstring toWideHex(const void* bytes, size_t length, bool lowerCase, char separator) {
    const std::string narrow = platform_base::hexText(bytes, length, lowerCase, separator);
    std::wstring wide(narrow.size(), L'\0');
    // Each character as its byte value: a separator above 0x7F is not sign-extended.
    std::transform(narrow.begin(), narrow.end(), wide.begin(),
                   [](char c) { return static_cast<wchar_t>(static_cast<unsigned char>(c)); });
    return wide;
}

std::string fromHex(const char* text, size_t length) {
    return decode(text, length);
}

std::string fromWideHex(const wchar_t* text, size_t length) {
    return decode(text, length);
}

size_t hexToBuffer(const char* text, size_t length, void* buffer, size_t capacity) {
    const size_t pairs = length / 2;
    // Validate everything before the first write, so a failure leaves the buffer as it was.
    decodePairs(text, pairs, [](uint8_t) {});
    if (length % 2 != 0) {
        digitOrThrow(text[length - 1]);
        throwBadDigit(0);
    }
    if (pairs > capacity) {
        throw std::runtime_error(
            fmt::format("Hex text of {} bytes does not fit a buffer of {} bytes", pairs, capacity));
    }
    auto* out = static_cast<uint8_t*>(buffer);
    decodePairs(text, pairs, [&out](uint8_t b) { *out++ = b; });
    return pairs;
}

int hexDigitValue(char c) {
    return kDigitValues[static_cast<unsigned char>(c)];
}

}  // namespace utils
