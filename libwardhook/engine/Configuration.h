#pragma once
// The engine's four boolean options, by number. The keys are fixed at construction, so
// lookups need no lock; values are atomic because the host may change the digest options
// while the event thread reads them.

#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace unixhips {

enum Options : std::uint32_t {
    ComputeSha1 = 1,
    ComputeSha256 = 2,
    UseEndpointSecurity = 3,
    UseAuditPipe = 4,
};

}  // namespace unixhips

namespace macOS_hips {

class Configuration {
public:
    Configuration();

    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // False for a number that is no option.
    bool get_bool_option(std::uint32_t option) const;
    // Stores the value only for a known option and says whether it did.
    bool set_bool_option(std::uint32_t option, bool value);

private:
    std::unordered_map<std::uint32_t, std::atomic<bool>> options_;
};

}  // namespace macOS_hips
