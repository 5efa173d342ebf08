#pragma once
// NSProcessInfo's operating-system version. There is no macOS underneath, so the
// version is a fixed one (13.0.0) unless a test sets another (Foundation_control.h).
// Safe from any thread.

namespace platform::foundation {

struct OperatingSystemVersion {
    long majorVersion = 0;
    long minorVersion = 0;
    long patchVersion = 0;
};

OperatingSystemVersion operatingSystemVersion();

// isOperatingSystemAtLeastVersion: compares major, then minor, then patch.
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

}  // namespace platform::foundation
