/*
 * Answers version questions from one mutex-guarded value: the override when one is set, else
 * 13.0.0. The comparison takes a single locked copy and works on that, so an override changed
 * meanwhile cannot mix two versions.
 */
#include "platform/Foundation/NSProcessInfo.h"

#include <mutex>
#include <optional>
#include <tuple>

#include "platform/Foundation/Foundation_control.h"

namespace {

std::mutex versionMutex;
std::optional<platform::foundation::OperatingSystemVersion> versionOverride;

}  // namespace

namespace platform::foundation {

OperatingSystemVersion operatingSystemVersion() {
    std::lock_guard lock(versionMutex);
    return versionOverride.value_or(OperatingSystemVersion{13, 0, 0});
}

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) {
    const OperatingSystemVersion running = operatingSystemVersion();
    // Tuples compare left to right, so 13.0.0 is at least 12.7.9: the major numbers decide and the
    // rest is not looked at.
    return std::tie(running.majorVersion, running.minorVersion, running.patchVersion) >=
           std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

}  // namespace platform::foundation

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setOperatingSystemVersion(
    std::optional<platform::foundation::OperatingSystemVersion> version) {
    std::lock_guard lock(versionMutex);
    versionOverride = version;
}

}  // namespace platform_control
#endif
