#pragma once
// Helpers shared by the agent's raw-packet handling. So far: the names of the values of
// the Agent/ProcessDlls setting, which says for which processes loaded modules are
// reported. Stateless; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace utils::rawpackets {

// Setting text and mode value, in the order the setting's reader tries the names.
inline constexpr std::array<std::pair<std::wstring_view, int>, 3> ProcessDllsStringToEnum = {{
    {L"None", 0},
    {L"All", 1},
    {L"Untrusted", 2},
}};

// The table's name for 0, 1 or 2 as UTF-8; nothing for any other value.
std::optional<std::string> processDllsName(int value);

}  // namespace utils::rawpackets
