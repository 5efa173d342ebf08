#pragma once
// Stand-ins for operating-system services this platform does not offer.
//
// Thread names: macOS lets a thread name only itself, and the agent has never relied
// on names being visible, so naming is a deliberate no-op. Callers still compute the
// names they would give, which keeps them in one place should that ever change.

#include <string>

namespace utils {

inline void setCurrentThreadName(const char* /*name*/) {}
inline void setCurrentThreadName(const std::string& /*name*/) {}

}  // namespace utils
