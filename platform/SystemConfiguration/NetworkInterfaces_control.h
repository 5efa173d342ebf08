#pragma once
// Test-only steering of the stand-in in NetworkInterfaces.h. Not for production code.

#include <optional>
#include <string>
#include <vector>

#include "platform/SystemConfiguration/NetworkInterfaces.h"

namespace platform_control {

// Makes copyNetworkInterfaces report `interfaces` (or fail, when `readable` is false)
// instead of the machine's own; std::nullopt returns to the machine's interfaces.
void setNetworkInterfaces(std::optional<std::vector<platform::NetworkInterface>> interfaces,
                          bool readable = true);

// Makes the machine's interfaces take their kind and built-in flag from `folder` (laid out
// as /sys/class/net) instead of /sys/class/net; std::nullopt returns to it.
void setNetworkClassFolder(std::optional<std::string> folder);

}  // namespace platform_control
