#pragma once
// One alarm in the form in which the server hands it to its reporting of detections to the
// console: what the event writer's alarm reporter receives for every new rule alarm. Fields
// whose meaning only the reporting queries give are named after the query column they come
// from. A plain value, owned by whoever made it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class INode;
class RuleActivatedAlarmEvent;

namespace da {

struct AlarmReportingModule {
    UniqueModuleIdentifier identifier;
    std::string column8;
    std::string column9;
    std::string column13;
};

struct AlarmReportingInfo {
    // The alarm's score.
    std::int32_t column1 = 0;
    utils::TimePoint reportedTime{};
    // The rule's name, UTF-8.
    std::string column3;
    boost::uuids::uuid alarmUuid{};
    std::int64_t alarmId = 0;
    // The computer node's identifier.
    boost::uuids::uuid column5{};
    std::string column11;
    std::string column12;
    // The image of the alarm's process.
    AlarmReportingModule module;
    std::int64_t column10 = 0;
};

// The record of a rule alarm just stored as `alarmId` on the computer `node` (may be empty):
// its score, time, rule name and UUID, the node's identifier and the hashes of the process's
// image (none without a process or for placeholder hashes).
AlarmReportingInfo makeAlarmReportingInfo(const RuleActivatedAlarmEvent& event,
                                          std::int64_t alarmId, const std::shared_ptr<INode>& node);

}  // namespace da
