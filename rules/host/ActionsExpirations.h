#pragma once
// How long a repeated response action against the same target stays suppressed, per action,
// read from "<Agent|Server>.ActionsExpirations": comma-separated pairs of an action name and
// a duration ("KillProcess,10m,All,2h"). "All" (exactly so) stands for every expirable
// action without an entry of its own; only expirable actions may be named.

#include <cstdint>
#include <string_view>
#include <unordered_map>

class ConfigurationManager;
class IReporting;

namespace rules {

// Action bit (or the expirable group's mask for "All") to microseconds.
using ActionsExpirations = std::unordered_map<std::int32_t, std::uint64_t>;

// KillProcess and KillParentProcess 30 minutes, All 1 hour.
ActionsExpirations defaultActionsExpirations();

// Throws std::runtime_error for an odd number of items, an unknown or non-expirable action
// or a duration that does not parse (blanks included). Empty text gives an empty table; a
// key given twice keeps its later duration.
ActionsExpirations parseActionsExpirations(std::string_view text);

// The configured table; without an "All" entry the defaults fill the actions it lacks. A
// value that does not parse is logged and the defaults are returned.
ActionsExpirations loadActionsExpirations(const ConfigurationManager& configuration,
                                          IReporting* reporting);

// 0 for an action outside the expirable group; else its own entry, else "All", else 0.
std::uint64_t actionExpiration(const ActionsExpirations& expirations, std::int32_t action);

}  // namespace rules
