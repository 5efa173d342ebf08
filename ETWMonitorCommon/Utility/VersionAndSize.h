#pragma once
// Four-part version text ("3.0.5767.0") and byte counts in gibibytes. Pure, any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace utils {

struct FourPartVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;

    friend bool operator==(const FourPartVersion&, const FourPartVersion&) = default;
};

// The endpoint product's version (major, minor, patch, build); all zeros when unknown.
using NorvProductVersion = FourPartVersion;

// Dot-separated pieces (empty ones skipped), each read as a leading decimal number (0
// when there is none or it is out of range) and cut to 16 bits; missing pieces are 0
// and a fifth piece is ignored. Empty unless both major and build are non-zero.
std::optional<FourPartVersion> parseVersion(const std::string& text);

double bytesToGiB(std::int64_t bytes);
// Truncated toward zero.
std::int64_t gibToBytes(double gib);

}  // namespace utils

// "major.minor.build.revision", each part in decimal.
template <>
struct fmt::formatter<utils::FourPartVersion> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const utils::FourPartVersion& version, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}.{}.{}.{}", version.major, version.minor, version.build,
                              version.revision);
    }
};
