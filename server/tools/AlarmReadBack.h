#pragma once
// The stored alarms read back through the data access as the console and its services read
// them: the full alarm, the reporting batch, the connect service's detection and the
// exclusion template made from the alarm. What each read returned is kept side by side, so
// that a check can hold every read against what the agent sent, not only the first.

#include <cstdint>
#include <string>
#include <vector>

namespace da {
class IDataAccess;
}

namespace server_tools {

struct AlarmReadBack {
    std::int32_t id = 0;
    // getAlarm
    std::int32_t ruleId = 0;
    std::string ruleName;
    std::int32_t severity = 0;
    std::int32_t priority = 0;
    std::string processPath;
    std::string commandLine;
    // The reporting batch: whether the alarm was in it, and the process path it carried.
    bool reported = false;
    std::string reportedProcessPath;
    // The connect service's detection, by the alarm's uuid: its process path and user.
    bool connectFound = false;
    std::string connectProcessPath;
    std::string user;
    // The exclusion template of the alarm: the process's command lines and users.
    std::vector<std::string> exclusionCommandLines;
    std::vector<std::string> exclusionUsers;
};

// Every stored alarm that the reporting batch gives (those with a uuid), in id order. A read
// that fails throws std::runtime_error naming it.
std::vector<AlarmReadBack> readAlarmsBack(da::IDataAccess& access);

// "alarm 3: rule 1 (Demo probe started), severity 2, process /bin/sh, command line "sh -c x",
// user root, priority 0".
std::string alarmLine(const AlarmReadBack& alarm);

// One JSON object on one line, with every value above under its member's name.
std::string alarmJson(const AlarmReadBack& alarm);

}  // namespace server_tools
