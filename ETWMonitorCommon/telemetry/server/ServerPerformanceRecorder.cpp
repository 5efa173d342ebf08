/*
 * Gathers event statistics from many threads into one total and writes a snapshot of it to the
 * database from time to time. add and getStatistics work on the shared total, while storeIfDue
 * first claims the interval, then takes its snapshot through getStatistics and stores it.
 */
#include "ETWMonitorCommon/telemetry/server/ServerPerformanceRecorder.h"

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/IDataAccess.h"
#include "server/sql/TemporaryTable.h"

ServerPerformanceRecorder::ServerPerformanceRecorder(IReporting* reporting,
                                                     da::IDataAccessFactory* dataAccessFactory,
                                                     const telemetry::StatisticsInfo& counters,
                                                     std::int64_t storeInterval)
    : reporting_(reporting),
      dataAccessFactory_(dataAccessFactory),
      statistic_(counters),
      storeInterval_(storeInterval) {}

void ServerPerformanceRecorder::add(const telemetry::EventsStatistic& statistic) {
    std::lock_guard lock(statisticMutex_);
    statistic_.merge(statistic);
}

telemetry::StatisticsInfo ServerPerformanceRecorder::getStatistics(bool inPercent) {
    std::lock_guard lock(statisticMutex_);
    return statistic_.getStatisticsInfo(inPercent);
}

void ServerPerformanceRecorder::storeIfDue() {
    {
        std::lock_guard lock(storeMutex_);
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
                .count();
        // The comparison is strict: with a last attempt at 1000 and an interval of 500, a call at
        // 1500 returns and one at 1501 stores.
        if (now <= lastStore_ + storeInterval_) {
            return;
        }
        // Set before the lock is released, so a second thread arriving now sees the interval as
        // taken and does not store too.
        lastStore_ = now;
    }
    try {
        const telemetry::StatisticsInfo counters = getStatistics(false);
        // The data access is a temporary and is let go at the end of this statement.
        const bool stored = dataAccessFactory_->create()->storeServerPerformanceInfo(counters);
        if (!stored && reporting_ != nullptr) {
            logFormatted(reporting_, ReportingLevelError,
                         "Cannot store server performance information in database");
        }
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting_, error);
    }
}
