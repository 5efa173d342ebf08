#pragma once
// Keeps a clone of every rule detection (RuleActivatedAlarmEvent) it consumes, in arrival
// order, until its owner takes them; every other event is let pass untouched. The rules host
// collects the detections of a batch with it to run them through the extended incident rules
// once more. Not locked: one thread at a time.

#include <memory>
#include <vector>

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class RuleActivatedAlarmEvent;

class AlarmsCollector : public IEventsConsumer {
public:
    AlarmsCollector();
    AlarmsCollector(const AlarmsCollector&) = delete;
    AlarmsCollector& operator=(const AlarmsCollector&) = delete;
    ~AlarmsCollector() override;

    // True; false only when a detection gave no clone.
    bool consume(BaseEvent* event) override;

    // The gathered detections in arrival order; the collector is left empty.
    std::vector<std::unique_ptr<RuleActivatedAlarmEvent>> takeAlarms();
    bool isEmpty() const { return alarms_.empty(); }

private:
    std::vector<std::unique_ptr<RuleActivatedAlarmEvent>> alarms_;
};
