#include "libwardhook/engine/Configuration.h"

namespace macOS_hips {

Configuration::Configuration() {
    options_.try_emplace(unixhips::ComputeSha1, true);
    options_.try_emplace(unixhips::ComputeSha256, false);
    options_.try_emplace(unixhips::UseEndpointSecurity, false);
    options_.try_emplace(unixhips::UseAuditPipe, false);
}

bool Configuration::get_bool_option(std::uint32_t option) const {
    const auto found = options_.find(option);
    return found != options_.end() && found->second.load();
}

bool Configuration::set_bool_option(std::uint32_t option, bool value) {
    const auto found = options_.find(option);
    if (found == options_.end()) {
        return false;
    }
    found->second.store(value);
    return true;
}

}  // namespace macOS_hips
