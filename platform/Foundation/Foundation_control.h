#pragma once
// Test-only steering of the Foundation stand-ins. Not for production code.

#include <optional>
#include <string>

#include "platform/Foundation/NSProcessInfo.h"

namespace platform_control {

// Puts the file-system root at `root` (before NORVS_ROOT and the build default);
// std::nullopt returns to the usual choice.
void setFileSystemRoot(std::optional<std::string> root);

// Makes NSProcessInfo report `version`; std::nullopt returns to the fixed one.
void setOperatingSystemVersion(std::optional<platform::foundation::OperatingSystemVersion> version);

}  // namespace platform_control
