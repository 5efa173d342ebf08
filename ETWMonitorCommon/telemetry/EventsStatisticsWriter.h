#pragma once
// A pipeline consumer that counts every event it is lent and, at every flush, logs the
// statistics line of what it counted (an Info message, the text of EventsStatistic). The
// counters in successive lines are running totals since construction; the time range and
// the rate cover the events since the previous flush. A flush with no event since the
// previous one logs the same line again.
//
// No lock: the pipeline calls a consumer from one thread at a time. The log is borrowed.

#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"

class IReporting;

namespace telemetry {

class EventsStatisticsWriter : public IEventsConsumer {
public:
    explicit EventsStatisticsWriter(IReporting* reporting) : reporting_(reporting) {}

    // The statistic's answer: whether it counted the event.
    bool consume(BaseEvent* event) override { return statistic_.consume(event); }
    // Logs the range that was open before the flush; the next event starts a new one.
    void flush() override;
    bool finish() override { return statistic_.finish(); }

private:
    IReporting* reporting_;
    EventsStatistic statistic_;
};

}  // namespace telemetry
