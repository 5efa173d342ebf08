/*
 * Filters the event stream by dynamic type and stores clones, so the caller keeps its own event.
 */
#include "ETWMonitorCommon/events/AlarmsCollector.h"

#include <utility>

#include "ETWMonitorCommon/events/AlarmEvents.h"

AlarmsCollector::AlarmsCollector() = default;
AlarmsCollector::~AlarmsCollector() = default;

bool AlarmsCollector::consume(BaseEvent* event) {
    auto* alarm = dynamic_cast<RuleActivatedAlarmEvent*>(event);
    if (alarm == nullptr) {
        return true;
    }
    std::unique_ptr<BaseEvent> copy = alarm->clone();
    if (!copy) {
        return false;
    }
    // The cast relies on clone returning the same dynamic type as its source, which the
    // dynamic_cast above has established.
    alarms_.push_back(std::unique_ptr<RuleActivatedAlarmEvent>(
        static_cast<RuleActivatedAlarmEvent*>(copy.release())));
    return true;
}

std::vector<std::unique_ptr<RuleActivatedAlarmEvent>> AlarmsCollector::takeAlarms() {
    return std::exchange(alarms_, {});
}
