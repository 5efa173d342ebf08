#pragma once
// The names of the predicates that hold for an SQL error, in the interface's order, so that a
// test compares the whole classification at once.

#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/SQLException.h"

namespace server_test {

// "connection" (without the immediate errors), "connection+immediate", "immediate",
// "interrupted", "lock", "deadlock", "tooLong", "diskFull", "tableFull", "duplicate",
// "timeout", "tablespace".
inline std::vector<std::string> holdingPredicates(const dbc::SQLException& error) {
    const std::pair<const char*, bool> all[] = {
        {"connection", error.isConnectionError(false)},
        {"connection+immediate", error.isConnectionError(true)},
        {"immediate", error.isConnectionImmediateError()},
        {"interrupted", error.isQueryInterrupted()},
        {"lock", error.isLockError()},
        {"deadlock", error.isDeadlock()},
        {"tooLong", error.isDataTooLong()},
        {"diskFull", error.isDiskFull()},
        {"tableFull", error.isTableFull()},
        {"duplicate", error.isDuplicateEntry()},
        {"timeout", error.isQueryTimeout()},
        {"tablespace", error.isTablespaceMissing()},
    };
    std::vector<std::string> names;
    for (const auto& [name, holds] : all) {
        if (holds) {
            names.emplace_back(name);
        }
    }
    return names;
}

}  // namespace server_test
