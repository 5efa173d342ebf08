#pragma once
// Blocks that several event families share: the identity of an alarm (TriggeredAlarmContext,
// second base of every alarm) and the identity and circumstances of a rule match
// (TriggeredRule = TriggeredRuleInfo + TriggeredRuleContext, second base of every rule
// action and of the rule alarm). They are plain structures without virtual operations.
//
// Copies share the process record, the triggering event and the rule description, copy the
// optional members as they are (absent stays absent) and copy the signer name deeply. The
// rules engine builds a TriggeredRule by value and moves it into the event it produces; the
// moved-from rule is left without pointers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "rules/engine/RuleDescription.h"

class BaseEvent;
class ProcessInfo;

struct TriggeredAlarmContext {
    // The score as given.
    TriggeredAlarmContext(std::int32_t severityScore, const boost::uuids::uuid& alarmUuid);
    // The score of a severity level (1 low, 2 medium, 3 high; 0 for any other level).
    static TriggeredAlarmContext fromSeverity(std::int32_t severity,
                                              const boost::uuids::uuid& alarmUuid);
    // Severity level 3.
    explicit TriggeredAlarmContext(const boost::uuids::uuid& alarmUuid);

    // 20, 55 or 85 for the levels 1, 2 and 3, 0 otherwise.
    std::int32_t severityScore;
    // Every record and action about the alarm refers to it by this UUID.
    boost::uuids::uuid alarmUuid;
};

struct TriggeredRuleInfo {
    std::int32_t ruleId = -1;
    // Writers take the rule's name, category and GUID (when not nil) from it.
    std::shared_ptr<rules::RuleDescription> description;
};

struct TriggeredRuleContext {
    // The process the rule matched on; rule-action events take it as their own process.
    std::shared_ptr<ProcessInfo> matchedProcess;
    // The event whose evaluation made the rule match.
    std::shared_ptr<const BaseEvent> triggeringEvent;
    // The alarm the match raised; every rule-action record carries it.
    std::optional<boost::uuids::uuid> alarmUuid;
    // Reputation of the matched module at match time.
    std::optional<cloudutils::CloudData> cloudData;
    std::optional<std::uint32_t> processSignType;
    std::optional<std::wstring> processSignerName;
    std::optional<bool> isOperationEvaluated;
    bool allowMultipleAlarmsPerProcess = false;
};

struct TriggeredRule : TriggeredRuleInfo, TriggeredRuleContext {};

// Descriptions of rules rebuilt from stored records (the rules engine builds its own). The
// GUID is the nil UUID when the rule has none; the silent flag is false.
std::shared_ptr<rules::RuleDescription> makeRuleDescription(std::wstring name,
                                                            std::int32_t severity,
                                                            std::wstring category,
                                                            std::wstring explanation,
                                                            const boost::uuids::uuid& guid);
// Empty category and explanation, nil GUID.
std::shared_ptr<rules::RuleDescription> makeRuleDescriptionFromName(std::wstring name,
                                                                    std::int32_t severity);
