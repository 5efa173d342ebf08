#pragma once
// Test-only steering of the stand-in in dyld.h. Not for production code.

#include <optional>
#include <string>

namespace platform_control {

// Makes _NSGetExecutablePath report `path` instead of the real executable;
// std::nullopt returns to the real one. An empty text makes the lookup fail.
void setExecutablePath(std::optional<std::string> path);

}  // namespace platform_control
