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

    friend bool operator==(const CloudData&, const CloudData&) = default;
};

}  // namespace cloudutils
