#pragma once
// Whether the database server is set up the way the data layer needs it: for MySQL eleven
// server variables and the redo-log size that the server's version uses, for SQL Server the
// database's recovery model. Each setting is read with one GET_VARIABLE query and judged by a
// fixed rule; a setting that breaks its rule becomes a warning naming the built-in localized
// message that tells the administrator what to change. Nothing on the server is changed.
//
// Stateless: the checks run on the caller's thread and connection. SQL errors, and a version
// text that does not start with numbers, pass through to the caller.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "server/ISqlStatementsHandler.h"

class IReporting;

namespace dbc {
class Connection;
class ResultSet;
}  // namespace dbc

struct DbmsSettingWarning {
    std::int32_t kind;
    bool flag;
    // A message number of the built-in catalogue (localisation/Messages.h).
    std::int32_t messageId;
    // Static text.
    const char* settingName;
    // Names compare by their text.
    friend bool operator==(const DbmsSettingWarning& a, const DbmsSettingWarning& b) {
        return a.kind == b.kind && a.flag == b.flag && a.messageId == b.messageId &&
               std::string_view(a.settingName) == std::string_view(b.settingName);
    }
};

struct DbmsSettingCheck {
    std::int32_t kind;
    bool flag;
    ESqlStatement statement;
    const char* settingName;
    // Given the result on its first row; true when the value is acceptable.
    std::function<bool(dbc::ResultSet&)> rule;
    std::int32_t messageId;
};

// Major, minor, patch.
using DbmsVersion = std::array<std::uint16_t, 3>;

// True when every setting of the handler's dialect was read, `warnings` then holding one
// warning per broken rule in check order; false, after an Error "Unable to get setting of
// '<name>'", when a setting gave no row: the settings after it are not read, and the warnings
// of those before it stay. A dialect other than MySQL and SQL Server checks nothing.
bool verifyDbmsSettings(IReporting* reporting, dbc::Connection* connection,
                        const ISqlStatementsHandler* handler,
                        std::vector<DbmsSettingWarning>& warnings);

// Runs `checks` in order as verifyDbmsSettings describes; true for an empty list.
bool runSettingChecks(IReporting* reporting, dbc::Connection* connection,
                      const ISqlStatementsHandler* handler,
                      const std::vector<DbmsSettingCheck>& checks,
                      std::vector<DbmsSettingWarning>& warnings);

// The first three non-empty pieces of `text` split at `separator`, each read by its leading
// decimal digits ("35-log" is 35); missing pieces are 0. A piece without a leading digit
// throws std::invalid_argument, one above 65535 std::out_of_range.
DbmsVersion parseDbmsVersion(std::string_view text, std::string_view separator = ".");
