#pragma once
// What the cloud reputation service says about one module. The four members are independent:
// the service may answer any of them, and an absent member is unknown, not zero. A plain
// value, copied freely.

#include <cstdint>
#include <optional>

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

    friend bool operator==(const CloudData&, const CloudData&) = default;
};

}  // namespace cloudutils
