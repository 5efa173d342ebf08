#pragma once
// The server's event counters, shared by the threads that handle events: each merges its own
// statistic in, anyone may read a copy, and `storeIfDue` writes the counters to the database
// at most once per store interval. The interval is taken before the attempt, so a failed
// store is tried again only after a further full interval.
//
// Any thread may call every operation. Two locks, never held together: one around the
// counters, one around the interval check; the database runs with neither held, so merges go
// on during a slow store. Neither pointer is owned.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "ETWMonitorCommon/telemetry/EventsStatistic.h"

class IReporting;

namespace da {
class IDataAccessFactory;
}

class ServerPerformanceRecorder {
public:
    using Clock = std::chrono::system_clock;

    // `storeInterval` in microseconds.
    ServerPerformanceRecorder(IReporting* reporting, da::IDataAccessFactory* dataAccessFactory,
                              const telemetry::StatisticsInfo& counters,
                              std::int64_t storeInterval);

    void add(const telemetry::EventsStatistic& statistic);
    telemetry::StatisticsInfo getStatistics(bool inPercent);
    // Stores when the interval has passed since the last attempt (at once the first time).
    // Database failures are logged, never thrown.
    void storeIfDue();

private:
    IReporting* reporting_;
    da::IDataAccessFactory* dataAccessFactory_;
    std::mutex statisticMutex_;
    telemetry::EventsStatistic statistic_;
    std::mutex storeMutex_;
    std::int64_t storeInterval_;
    // Microseconds since the epoch of the last attempt.
    std::int64_t lastStore_ = 0;
};
