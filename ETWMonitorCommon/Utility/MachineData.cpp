#include "ETWMonitorCommon/Utility/MachineData.h"

#include <array>
#include <limits>
#include <utility>

namespace machine_data {

namespace {

// A piece with an optional sign and decimal digits whose value fits in 32 bits; a leading
// '-' negates the value modulo 2^32.
std::optional<std::uint32_t> readPart(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    const auto part = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - part) : part;
}

}  // namespace

OsVersion::OsVersion(std::string text) : text_(std::move(text)) {
    std::optional<std::uint32_t>* const parts[] = {&major_, &minor_, &patch_};
    std::string_view rest = text_;
    for (std::optional<std::uint32_t>* part : parts) {
        const std::size_t end = rest.find_first_of(" .");
        *part = readPart(rest.substr(0, end));
        if (!*part || end == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(end + 1);
    }
}

std::string_view osFamilyName(OsFamily family) {
    static constexpr std::array<std::string_view, 4> kNames{"Windows", "OSX", "Linux", "Any"};
    return family >= 0 && family < static_cast<OsFamily>(kNames.size())
               ? kNames[static_cast<std::size_t>(family)]
               : std::string_view();
}

}  // namespace machine_data
