#pragma once
// What the cloud reputation service says about one module. The four members are independent:
// the service may answer any of them, and an absent member is unknown, not zero. A plain
// value, copied freely.

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FormatSpecIgnored.h"

class ISerializer;

namespace cloudutils {

// The service's verdict code; its numbers come from the service.
enum class CloudDetectionStatus : std::int32_t {};

struct CloudData {
    // Age of the module in the service, in days.
    std::optional<std::uint32_t> age;
    // Raw rating, 0 to 15.
    std::optional<std::uint32_t> reputation;
    std::optional<CloudDetectionStatus> status;
    // Prevalence, a power of ten.
    std::optional<std::uint64_t> volume;

    CloudData() = default;
    // Plain values make all four members present; holders of partial answers may pass
    // absent ones.
    CloudData(std::optional<std::uint32_t> age, std::optional<std::uint32_t> reputation,
              std::optional<CloudDetectionStatus> status, std::optional<std::uint64_t> volume)
        : age(age), reputation(reputation), status(status), volume(volume) {}

    // What the agent records for a module the service does not describe: age 0, rating 7,
    // status 0, volume 1.
    static CloudData defaultRecord() { return CloudData(0, 7, CloudDetectionStatus{0}, 1); }

    // The agent's reputation scale: nothing unless both rating and status are known; 1 for
    // the blocked verdicts 128 and 129, 9 for the clean verdict 1, otherwise 10 minus the
    // rating (negative for ratings above 10).
    std::optional<std::int32_t> hvReputation() const {
        if (!reputation || !status) {
            return std::nullopt;
        }
        const auto verdict = static_cast<std::int32_t>(*status);
        if (verdict == 128 || verdict == 129) {
            return 1;
        }
        if (verdict == 1) {
            return 9;
        }
        return 10 - static_cast<std::int32_t>(*reputation);
    }

    // The prevalence as a rank: 0 for volume 0, 1 for 1, 2 for 10, ... 10 for 10^9; any other
    // volume (no power of ten, or above 10^9) is 11. Nothing without a volume.
    std::optional<std::int32_t> hvPopularity() const {
        if (!volume) {
            return std::nullopt;
        }
        if (*volume == 0) {
            return 0;
        }
        std::uint64_t power = 1;
        for (std::int32_t rank = 1; rank <= 10; ++rank, power *= 10) {
            if (*volume == power) {
                return rank;
            }
        }
        return 11;
    }

    // The service has not seen the module yet. An absent age counts as 0, as the service's
    // own answers for unknown modules carry age 0.
    bool isUnrecognized() const { return age.value_or(0) == 0; }

    friend bool operator==(const CloudData&, const CloudData&) = default;
};

// One JSON object {"age", "reputation", "status", "volume"}, each the number or null.
void writeCloudData(ISerializer& serializer, const CloudData& data);

}  // namespace cloudutils

// The verdict code in decimal; any format options are ignored.
template <>
struct fmt::formatter<cloudutils::CloudDetectionStatus> : utils::FormatSpecIgnored {
    template <typename FormatContext>
    auto format(cloudutils::CloudDetectionStatus status, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", static_cast<std::int32_t>(status));
    }
};

// "age = {}, reputation = {}, status = {}, volume = {}, hvReputation = {}, hvPopularity = {}",
// an absent value as "NONE".
template <>
struct fmt::formatter<cloudutils::CloudData> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const cloudutils::CloudData& data,
                                         fmt::format_context& ctx) const;
};
