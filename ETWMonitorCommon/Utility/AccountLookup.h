#pragma once
// Account lookups of the operating system's account database. This platform offers none
// to the agent: every lookup yields nothing, and callers keep what their packets carry.

#include <optional>
#include <string>

namespace utils {

// The user principal name of an account.
inline std::optional<std::wstring> lookupPrincipalName(const std::wstring& /*accountName*/) {
    return std::nullopt;
}

}  // namespace utils
