#include "platform/base/HexText.h"

#include <cstdint>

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
    const char* digits = hexDigitsOf(lowerCase);
    const std::size_t from = out.size();
    out.resize(from + 2 * length);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    char* at = out.data() + from;
    for (std::size_t i = 0; i < length; ++i) {
        *at++ = digits[in[i] >> 4];
        *at++ = digits[in[i] & 0x0F];
    }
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
