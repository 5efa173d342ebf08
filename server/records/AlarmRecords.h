#pragma once
// The server's alarm records: the full alarm as the console shows it, the objects around one
// alarm (its computer, process, parent process and event), the resolved and unresolved
// counts, and the daily counts of timelines. Plain values, each with its JSON writer; the
// full alarm's fields, writer and equality are made from AlarmRecords.def.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "rules/engine/RuleLanguage.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/records/StatisticsRecords.h"

class ISerializer;

namespace da {

// One alarm with what the console shows beside it. "processNote", "moduleNote" and
// "alarmNote" are always written empty: nothing stands behind them. The module hashes are
// written flat ("moduleSha1", "moduleSha256", and the child's), each null when absent or zero.
struct Alarm : SeverityPair {
#define NORVS_ALARM_FIELD(name, type, field) type field{};
#define NORVS_ALARM_FIELD_SET(name, type, field, init) type field = init;
#define NORVS_ALARM_STORED(type, field) type field{};
#include "server/records/AlarmRecords.def"

    // Every field, the severity pair included; times by their calendar fields.
    friend bool operator==(const Alarm& a, const Alarm& b);
};

// A process of an alarm's surroundings. JSON "processId", "systemProcessId", "processName",
// "moduleId", "moduleName", "moduleStatus", "moduleSha1", "moduleSha256",
// "moduleNbReputation", "moduleSignatureType".
struct AlarmRelatedProcess {
    std::int64_t processId = 0;
    std::int32_t systemProcessId = 0;
    std::string processName;
    std::int64_t moduleId = 0;
    std::string moduleName;
    std::int32_t moduleStatus = 0;
    UniqueModuleIdentifier moduleHash;
    std::optional<std::int32_t> moduleNbReputation;
    std::optional<std::int32_t> moduleSignatureType;

    friend bool operator==(const AlarmRelatedProcess&, const AlarmRelatedProcess&) = default;
};

// The computer, the process that raised an alarm, its parent and the event. JSON "alarmId",
// "computerId", "computerName", "computerStatus", "computerOsFamily",
// "supportsNetworkIsolation", "maliciousProcess" (as UTF-8), "current", "parent", "event".
struct AlarmRelatedObjectsInfo {
    std::int32_t alarmId = 0;
    std::int32_t computerId = 0;
    std::string computerName;
    std::int32_t computerStatus = 0;
    machine_data::OsFamily computerOsFamily = 0;
    bool supportsNetworkIsolation = false;
    std::wstring maliciousProcess;
    AlarmRelatedProcess current;
    AlarmRelatedProcess parent;
    AlarmTriggeringEvent event;

    friend bool operator==(const AlarmRelatedObjectsInfo&,
                           const AlarmRelatedObjectsInfo&) = default;
};

struct ResolvedUnresolvedAlarms {
    std::uint32_t resolvedAlarms = 0;
    std::uint32_t unresolvedAlarms = 0;
    std::uint32_t computersCount = 0;

    friend bool operator==(const ResolvedUnresolvedAlarms&,
                           const ResolvedUnresolvedAlarms&) = default;
};

// A count of objects on one day; the day as the server's query gives it. JSON "count", "day".
struct DailyObjects {
    std::int64_t count = 0;
    std::string day;

    friend bool operator==(const DailyObjects&, const DailyObjects&) = default;
};

// A named series of daily counts. JSON "key", "values".
struct DailyObjectsSeries {
    std::string key;
    std::vector<DailyObjects> values;
};

ISerializer& operator<<(ISerializer& serializer, const Alarm& record);
ISerializer& operator<<(ISerializer& serializer, const AlarmRelatedProcess& record);
ISerializer& operator<<(ISerializer& serializer, const AlarmRelatedObjectsInfo& record);
ISerializer& operator<<(ISerializer& serializer, const ResolvedUnresolvedAlarms& record);
ISerializer& operator<<(ISerializer& serializer, const DailyObjects& record);
ISerializer& operator<<(ISerializer& serializer, const DailyObjectsSeries& record);

}  // namespace da
