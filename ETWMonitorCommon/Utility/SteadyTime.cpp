#include "ETWMonitorCommon/Utility/SteadyTime.h"

namespace utils::steady_time {

namespace {
constinit const RealTimeProvider realProvider;
}  // namespace

TimePoint RealTimeProvider::now() const {
    return std::chrono::steady_clock::now();
}

const ITimeProvider& providerOrDefault(const ITimeProvider* provider) {
    return provider != nullptr ? *provider : realProvider;
}

}  // namespace utils::steady_time
