#pragma once
// How large one stored or exported record may be: a share of the largest IPC message the
// endpoint product accepts, the share being the setting Ecs.MaxEntrySizeCoefficient.

#include <cstdint>
#include <string_view>

class ConfigurationManager;
class IReporting;

namespace events_storage {

inline constexpr double kDefaultMaxEntrySizeCoefficient = 0.2;

// coefficient × size, saturated at the largest unsigned value. A NaN or negative coefficient
// counts as the default, with an Error line that begins with `owner`.
std::uint64_t maxEntrySize(IReporting* reporting, std::string_view owner, double coefficient,
                           std::uint64_t size);

// Ecs/MaxEntrySizeCoefficient as configured, unchecked (the default without a configuration).
double maxEntrySizeCoefficient(const ConfigurationManager* configuration);

// The same with the coefficient read from Ecs/MaxEntrySizeCoefficient (the default without a
// configuration).
std::uint64_t maxEntrySize(IReporting* reporting, std::string_view owner,
                           const ConfigurationManager* configuration, std::uint64_t size);

}  // namespace events_storage
