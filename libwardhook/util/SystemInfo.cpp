#include "libwardhook/util/SystemInfo.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/sysctl/sysctl.h"

namespace macOS_hips {

bool is_root() {
    return geteuid() == 0;
}

std::optional<std::pair<std::int32_t, std::int32_t>> query_macos_version() {
    const int name[] = {platform::CTL_KERN, platform::KERN_OSRELEASE};
    std::size_t length = 0;
    if (platform::sysctl(name, 2, nullptr, &length, nullptr, 0) != 0) {
        return std::nullopt;
    }
    std::vector<char> release(length + 1, '\0');
    if (platform::sysctl(name, 2, release.data(), &length, nullptr, 0) != 0) {
        return std::nullopt;
    }
    release.back() = '\0';
    int major = 0;
    int minor = 0;
    std::sscanf(release.data(), "%d.%d", &major, &minor);
    return std::pair{major, minor};
}

std::optional<std::string> extract_kcsuffix(const std::string& boot_arguments) {
    constexpr std::string_view key = "kcsuffix";
    if (boot_arguments.size() < 10 || boot_arguments.compare(0, key.size(), key) != 0 ||
        boot_arguments[key.size()] != '=') {
        return std::nullopt;
    }
    const std::size_t end = boot_arguments.find_first_of(" \t\n", key.size());
    const std::size_t start = key.size() + 1;
    return boot_arguments.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace macOS_hips
