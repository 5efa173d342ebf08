#include "libwardhook/util/SystemInfo.h"

#include <unistd.h>

namespace macOS_hips {

bool is_root() {
    return geteuid() == 0;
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
