/*
 * Computes an entry size limit as a coefficient times a size, with the coefficient taken from the
 * configuration or, when that is null, from the default. A negative or NaN coefficient is logged
 * and replaced by the default, and a product too large for 64 bits becomes the largest value.
 */
#include "ecs_management/events_storage/EntrySizeLimit.h"

#include <cmath>
#include <limits>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"

namespace events_storage {

std::uint64_t maxEntrySize(IReporting* reporting, std::string_view owner, double coefficient,
                           std::uint64_t size) {
    if (std::isnan(coefficient) || coefficient < 0) {
        logFormatted(reporting, ReportingLevelError,
                     "{}: max entry size coefficient {} is not a non-negative number, using {}",
                     owner, coefficient, kDefaultMaxEntrySizeCoefficient);
        coefficient = kDefaultMaxEntrySizeCoefficient;
    }
    const double product = coefficient * static_cast<double>(size);
    // 2^64 is the first double that no longer converts: everything from there on saturates.
    constexpr double kBeyondRange = 18446744073709551616.0;
    // The negated test also catches NaN: an infinite coefficient passes the check above, and times
    // a size of 0 it gives NaN, whose conversion to an integer would be undefined.
    if (!(product < kBeyondRange)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // The fraction is cut off: 0.5 times 1001 gives 500.
    return static_cast<std::uint64_t>(product);
}

double maxEntrySizeCoefficient(const ConfigurationManager* configuration) {
    return configuration != nullptr ? configuration->getDouble(L"Ecs", L"MaxEntrySizeCoefficient",
                                                               kDefaultMaxEntrySizeCoefficient)
                                    : kDefaultMaxEntrySizeCoefficient;
}

std::uint64_t maxEntrySize(IReporting* reporting, std::string_view owner,
                           const ConfigurationManager* configuration, std::uint64_t size) {
    return maxEntrySize(reporting, owner, maxEntrySizeCoefficient(configuration), size);
}

}  // namespace events_storage
