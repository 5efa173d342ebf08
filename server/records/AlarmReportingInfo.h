#pragma once
// One alarm in the form in which the server hands it to its reporting of detections to the
// console: what the event writer's alarm reporter receives for every new rule alarm. Fields
// whose meaning only the reporting queries give are named after the query column they come
// from. A plain value, owned by whoever made it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    friend bool operator==(const AlarmReportingModule&, const AlarmReportingModule&) = default;
};

// A stored number with the mark stored beside it (a hardware address and whether it is in
// EUI-64 form).
struct NumberWithFlag {
    std::uint64_t value = 0;
    bool flag = false;

    friend bool operator==(const NumberWithFlag&, const NumberWithFlag&) = default;
};

// An incident rule that an alarm took part in: its own uuid and the uuid published for its id.
struct AlarmIncidentRuleRef {
    boost::uuids::uuid uuid{};
    boost::uuids::uuid numericUuid{};

    friend bool operator==(const AlarmIncidentRuleRef&, const AlarmIncidentRuleRef&) = default;
};

// What the reporting of a rule alarm adds.
struct AlarmReportingKindOneDetail {
    boost::uuids::uuid column19{};
    boost::uuids::uuid column20{};
    boost::uuids::uuid column21{};
    std::optional<std::int32_t> column22;
    std::optional<std::int32_t> column23;
    std::optional<std::int32_t> column24;
    std::optional<std::int32_t> column25;
    bool column26 = false;
    std::int32_t column27 = 0;

    friend bool operator==(const AlarmReportingKindOneDetail&,
                           const AlarmReportingKindOneDetail&) = default;
};

// What the reporting of any other kind of alarm adds (the detection's own values).
struct AlarmReportingOtherKindDetail {
    std::optional<std::int32_t> column28;
    std::optional<std::string> column29;
    std::optional<std::int32_t> column30;
    bool column31 = false;
    bool column32 = false;
    std::optional<std::string> column33;
    std::optional<std::int32_t> column34;
    std::optional<std::int32_t> column35;
    std::optional<boost::uuids::uuid> column36;
    std::optional<std::string> column37;
    std::optional<std::string> column38;
    std::optional<std::string> column39;
    std::optional<std::int16_t> column40;
    std::optional<std::string> column41;
    std::optional<std::int16_t> column42;
    std::optional<NumberWithFlag> column43;
    std::optional<NumberWithFlag> column44;
    std::optional<NumberWithFlag> column45;
    std::optional<std::int32_t> column47;

    friend bool operator==(const AlarmReportingOtherKindDetail&,
                           const AlarmReportingOtherKindDetail&) = default;
};

// The extended reporting's block: the alarm's kind, which chooses its detail (none for 0, the
// rule detail for 1, the other detail for any other value), and the incident rules it is in.
struct AlarmReportingExtension {
    std::int32_t detailKind = 0;
    boost::uuids::uuid column15{};
    boost::uuids::uuid column16{};
    boost::uuids::uuid column17{};
    bool column18 = false;
    std::vector<AlarmIncidentRuleRef> incidentRules;
    std::optional<AlarmReportingKindOneDetail> kindOneDetail;
    std::optional<AlarmReportingOtherKindDetail> otherKindDetail;

    friend bool operator==(const AlarmReportingExtension&,
                           const AlarmReportingExtension&) = default;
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
    // Only the extended reporting batch sets it.
    std::optional<AlarmReportingExtension> extension;

    friend bool operator==(const AlarmReportingInfo&, const AlarmReportingInfo&) = default;
};

// The record of a rule alarm just stored as `alarmId` on the computer `node` (may be empty):
// its score, time, rule name and UUID, the node's identifier and the hashes of the process's
// image (none without a process or for placeholder hashes).
AlarmReportingInfo makeAlarmReportingInfo(const RuleActivatedAlarmEvent& event,
                                          std::int64_t alarmId, const std::shared_ptr<INode>& node);

}  // namespace da
