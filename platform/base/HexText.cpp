#include "platform/base/HexText.h"

#include <cstdint>

namespace platform_base {

std::string hexText(const void* bytes, std::size_t length, bool lowerCase, char separator) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    if (length == 0) {
        return out;
    }
    out.reserve(separator != 0 ? 3 * length - 1 : 2 * length);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0 && separator != 0) {
            out.push_back(separator);
        }
        out.push_back(digits[in[i] >> 4]);
        out.push_back(digits[in[i] & 0x0F]);
    }
    return out;
}

}  // namespace platform_base
