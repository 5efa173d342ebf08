/*
 * Each flush marks the range to restart, then logs the figures, which the mark leaves intact.
 */
#include "ETWMonitorCommon/telemetry/EventsStatisticsWriter.h"

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace telemetry {

void EventsStatisticsWriter::flush() {
    statistic_.flush();
    logFormatted(reporting_, ReportingLevelInfo, "{}", statistic_.toString());
}

}  // namespace telemetry
