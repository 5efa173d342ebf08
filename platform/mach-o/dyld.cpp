#include "platform/mach-o/dyld.h"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mach-o/dyld_control.h"

namespace {

std::mutex dyldOverrideMutex;
std::optional<std::string> pathOverride;

// readlink neither terminates nor says how long a cut-off target was, so grow
// the buffer until the target fits with room to spare.
std::optional<std::string> readExecutableLink() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        if (buffer.size() >= (std::size_t{1} << 20)) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> executablePath() {
    {
        std::lock_guard lock(dyldOverrideMutex);
        if (pathOverride) {
            if (pathOverride->empty()) {
                return std::nullopt;
            }
            return pathOverride;
        }
    }
    return readExecutableLink();
}

}  // namespace

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
    if (bufsize == nullptr) {
        return -1;
    }
    const std::optional<std::string> path = executablePath();
    if (!path || path->size() >= std::numeric_limits<uint32_t>::max()) {
        *bufsize = 0;
        return -1;
    }
    const auto needed = static_cast<uint32_t>(path->size() + 1);
    if (buf == nullptr || *bufsize < needed) {
        *bufsize = needed;
        return -1;
    }
    std::memcpy(buf, path->c_str(), needed);
    return 0;
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setExecutablePath(std::optional<std::string> path) {
    std::lock_guard lock(dyldOverrideMutex);
    pathOverride = std::move(path);
}

}  // namespace platform_control
#endif
