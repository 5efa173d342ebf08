#include "ETWMonitorCommon/Utility/Base64.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 128> kSextets = [] {
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    table['='] = 0;
    return table;
}();

template <class OutChar>
std::basic_string<OutChar> encodeBytes(const uint8_t* in, size_t length, bool padding,
                                       const char* alphabet) {
    std::basic_string<OutChar> out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(static_cast<OutChar>(alphabet[(group >> 18) & 0x3F]));
        out.push_back(static_cast<OutChar>(alphabet[(group >> 12) & 0x3F]));
        out.push_back(static_cast<OutChar>(alphabet[(group >> 6) & 0x3F]));
        out.push_back(static_cast<OutChar>(alphabet[group & 0x3F]));
    }
    const size_t rest = length - i;
    if (rest == 0) {
        return out;
    }
    const uint32_t group = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out.push_back(static_cast<OutChar>(alphabet[(group >> 18) & 0x3F]));
    out.push_back(static_cast<OutChar>(alphabet[(group >> 12) & 0x3F]));
    if (rest == 2) {
        out.push_back(static_cast<OutChar>(alphabet[(group >> 6) & 0x3F]));
    }
    if (padding) {
        out.append(3 - rest, static_cast<OutChar>('='));
    }
    return out;
}

// Gathers 6-bit values most significant bit first and cuts them into units of the output's
// width. Leftover bits shorter than one character are the zero fill of the last group and are
// dropped; a whole character left over belongs to no unit, so the text was cut short.
template <class Unit, class InChar>
std::basic_string<Unit> decodeUnits(const InChar* text, size_t length) {
    using UnsignedIn = std::make_unsigned_t<InChar>;
    constexpr unsigned kUnitBits = sizeof(Unit) * 8;
    static_assert(kUnitBits <= 32, "the accumulator holds one unit plus one character");
    while (length > 0 && text[length - 1] == static_cast<InChar>('=')) {
        --length;
    }
    std::basic_string<Unit> out;
    out.reserve(length * 6 / kUnitBits + 1);
    uint64_t bits = 0;
    unsigned bitCount = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto code = static_cast<uint32_t>(static_cast<UnsignedIn>(text[i]));
        const int value = code < kSextets.size() ? kSextets[code] : -1;
        if (value < 0) {
            throw decode_error("attempt to decode a value not in base64 char set");
        }
        bits = (bits << 6) | static_cast<uint64_t>(value);
        bitCount += 6;
        if (bitCount >= kUnitBits) {
            bitCount -= kUnitBits;
            out.push_back(static_cast<Unit>(static_cast<uint32_t>(bits >> bitCount)));
            bits &= (uint64_t{1} << bitCount) - 1;
        }
    }
    if (bitCount >= 6) {
        throw decode_error("base64 text ends inside a unit: a trailing character is incomplete");
    }
    return out;
}

}  // namespace

std::string encode(const void* bytes, size_t length, bool padding) {
    return encodeBytes<char>(static_cast<const uint8_t*>(bytes), length, padding, kAlphabet);
}

std::wstring encode(const wchar_t* text, size_t count, bool padding) {
    std::vector<uint8_t> bigEndian;
    bigEndian.reserve(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const auto unit = static_cast<uint32_t>(text[i]);
        for (int shift = 24; shift >= 0; shift -= 8) {
            bigEndian.push_back(static_cast<uint8_t>(unit >> shift));
        }
    }
    return encodeBytes<wchar_t>(bigEndian.data(), bigEndian.size(), padding, kAlphabet);
}

std::string decode(const char* text, size_t length) {
    return decodeUnits<char>(text, length);
}

std::wstring decode(const wchar_t* text, size_t length) {
    return decodeUnits<wchar_t>(text, length);
}

std::u16string decode(const char16_t* text, size_t length) {
    return decodeUnits<char16_t>(text, length);
}

int symbolValue(char c) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= kSextets.size() || c == '=') {
        return -1;
    }
    return kSextets[code];
}

std::string encodeUrl(const void* bytes, size_t length) {
    return encodeBytes<char>(static_cast<const uint8_t*>(bytes), length, false, kUrlAlphabet);
}

std::string decodeUrl(const char* text, size_t length) {
    std::string standard(text, length);
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    return decode(standard.data(), standard.size());
}

}  // namespace base64

namespace utils {
namespace {

// XOR is its own inverse, so the same pass scrambles and unscrambles.
template <class Unit>
void applyXor(std::basic_string<Unit>& data, std::string_view key) {
    if (key.empty()) {
        throw std::invalid_argument("The base64-with-xor key must not be empty");
    }
    for (size_t i = 0; i < data.size(); ++i) {
        const auto k = static_cast<uint32_t>(static_cast<unsigned char>(key[i % key.size()]));
        data[i] = static_cast<Unit>(static_cast<uint32_t>(data[i]) ^ k);
    }
}

}  // namespace

std::string encodeBase64WithXor(const void* bytes, size_t length, bool padding,
                                std::string_view key) {
    std::string data(static_cast<const char*>(bytes), length);
    applyXor(data, key);
    return base64::encode(data.data(), data.size(), padding);
}

std::wstring encodeBase64WithXor(const wchar_t* text, size_t count, bool padding,
                                 std::string_view key) {
    std::wstring data(text, count);
    applyXor(data, key);
    return base64::encode(data.data(), data.size(), padding);
}

std::string decodeBase64WithXor(const char* text, size_t length, std::string_view key) {
    std::string data = base64::decode(text, length);
    applyXor(data, key);
    return data;
}

std::wstring decodeBase64WithXor(const wchar_t* text, size_t length, std::string_view key) {
    std::wstring data = base64::decode(text, length);
    applyXor(data, key);
    return data;
}

std::u16string decodeBase64WithXor(const char16_t* text, size_t length, std::string_view key) {
    std::u16string data = base64::decode(text, length);
    applyXor(data, key);
    return data;
}

}  // namespace utils
