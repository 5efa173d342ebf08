/*
 * Builds the alarm identity and the rule descriptions that several event families share, and the
 * common base of rule actions. The shorter factories and constructors delegate to the fuller ones,
 * so defaults are filled in at one place each. A rule action passes its process to BaseEvent,
 * takes over the rule by move and draws a fresh UUID for itself.
 */
#include "ETWMonitorCommon/events/EventParts.h"

#include <utility>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"

TriggeredAlarmContext::TriggeredAlarmContext(std::int32_t severityScore,
                                             const boost::uuids::uuid& alarmUuid)
    : severityScore(severityScore), alarmUuid(alarmUuid) {}

TriggeredAlarmContext TriggeredAlarmContext::fromSeverity(std::int32_t severity,
                                                          const boost::uuids::uuid& alarmUuid) {
    // The level is converted here because the constructor stores its first argument unchanged:
    // level 2 arrives there as 55.
    return TriggeredAlarmContext(scoreFromSeverity(severity), alarmUuid);
}

// Delegates with the score of level 3, which is 85.
TriggeredAlarmContext::TriggeredAlarmContext(const boost::uuids::uuid& alarmUuid)
    : TriggeredAlarmContext(scoreFromSeverity(3), alarmUuid) {}

std::shared_ptr<rules::RuleDescription> makeRuleDescription(std::wstring name,
                                                            std::int32_t severity,
                                                            std::wstring category,
                                                            std::wstring explanation,
                                                            const boost::uuids::uuid& guid) {
    // The values are matched to the members by position, so their order must follow the
    // declaration of RuleDescription.
    return std::make_shared<rules::RuleDescription>(rules::RuleDescription{
        std::move(name), severity, std::move(category), std::move(explanation), guid, false});
}

std::shared_ptr<rules::RuleDescription> makeRuleDescriptionFromName(std::wstring name,
                                                                    std::int32_t severity) {
    // The braces value-initialise the UUID to all zeros, which is the nil UUID.
    return makeRuleDescription(std::move(name), severity, {}, {}, boost::uuids::uuid{});
}

// The abstract base of the rule actions is made of the parts above; it lives with them.
RuleActionEvent::RuleActionEvent(const std::shared_ptr<ProcessInfo>& process,
                                 const Timestamp& timestamp, TriggeredRule&& rule)
    : BaseEvent(process, timestamp),
      TriggeredRule(std::move(rule)),
      actionUuid(utils::generateUuid()) {}
