/*
 * Reads dotted version text into four 16-bit numbers and converts between bytes and units of 2^30
 * bytes, keeping no state between calls.
 */
#include "ETWMonitorCommon/Utility/VersionAndSize.h"

#include <stdexcept>
#include <vector>

#include "ETWMonitorCommon/Utility/SplitString.h"

namespace utils {

std::optional<FourPartVersion> parseVersion(const std::string& text) {
    std::uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t index = 0;
    for (const std::string& piece : splitString(text, '.')) {
        // A skipped piece takes no slot: "3..5767" puts 5767 in the second part, leaves the third
        // 0 and so gives an empty result.
        if (piece.empty()) {
            continue;
        }
        if (index == 4) {
            break;
        }
        int value = 0;
        try {
            value = std::stoi(piece);
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
        // Only the low 16 bits stay, so 65537 is stored as 1 and 65536 as 0.
        parts[index++] = static_cast<std::uint16_t>(value);
    }
    if (parts[0] == 0 || parts[2] == 0) {
        return std::nullopt;
    }
    return FourPartVersion{parts[0], parts[1], parts[2], parts[3]};
}

double bytesToGiB(std::int64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(1LL << 30);
}

std::int64_t gibToBytes(double gib) {
    return static_cast<std::int64_t>(gib * static_cast<double>(1LL << 30));
}

}  // namespace utils
