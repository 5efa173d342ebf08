#pragma once
// Stored events as display rows. EventsGenerator appends one da::EventDescription per event of
// the classes that have a description (process, file, registry, network, user activity, WMI,
// service, task, mount and the other observed-activity classes) and returns true; alarms,
// rule actions, metadata and the remaining classes add no row and return false. A process
// creation is shown under the creating process, every other event under its own. An event
// whose time has no calendar form is skipped, still answered with true.
//
// EventsGeneratorWrapper lends each consumed event to a const visitor and answers its result.
// Both borrow what they are given (the row vector, the visitor) and live for one read.

#include <cstdint>
#include <vector>

#include "ETWMonitorCommon/events/EventDescription.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "server/records/StatisticsRecords.h"

class EventsGenerator : public ConstVisitor {
public:
    explicit EventsGenerator(std::vector<da::EventDescription>* out) : out_(out) {}

#define NORVS_DESCRIBED_EVENT_CLASS(Class) bool visit##Class(const Class* event) override;
#include "server/dataaccess/DescribedEventClasses.def"

protected:
    // Appends the row unless the time has no calendar form; `process` may be null.
    void appendRow(const BaseEvent& event, const ProcessInfo* process, std::uint8_t operation,
                   ::EventDescription arguments);

private:
    std::vector<da::EventDescription>* out_;
};

class EventsGeneratorWrapper : public IEventsConsumer {
public:
    explicit EventsGeneratorWrapper(ConstVisitor* visitor) : visitor_(visitor) {}
    bool consume(BaseEvent* event) override {
        return static_cast<const BaseEvent*>(event)->accept(*visitor_);
    }

private:
    ConstVisitor* visitor_;
};
