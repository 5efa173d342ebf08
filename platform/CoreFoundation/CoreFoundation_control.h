#pragma once
// Test-only steering of the CoreFoundation stand-in. Not for production code.

#include <optional>

namespace platform_control {

// true: every string offers its UTF-8 storage directly; false: none does;
// std::nullopt: only pure ASCII strings do (the usual behaviour).
void setCFStringDirectAccess(std::optional<bool> available);

}  // namespace platform_control
