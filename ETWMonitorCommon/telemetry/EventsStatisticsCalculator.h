#pragma once
// Aggregates the data points that the sampler reads back from statistics lines into one
// overall statistic (whole time range, cumulated duration, averages per day and per second,
// every counter summed, bytes sent and the average batch size) and writes it as one text.
// calculateEventsStatistics runs it over a log file or every file of a folder and logs the
// result. Nothing in the agent calls it; it reads logs that the agent wrote.
//
// No lock: one thread at a time.

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/telemetry/EventsStatisticsSampler.h"

class IReporting;

namespace telemetry {

class EventsStatisticsCalculator {
public:
    EventsStatisticsCalculator();

    void add(const EventsStatisticsDataPoint& point);
    // "Info: Overall Events Statistics," followed by " <name>:, <value>" for every statistic,
    // joined by commas; " Log has no events" in their place before the first data point.
    std::string report() const;

private:
    // Registers one statistic: `getter` reads its input from a data point, `Accumulator`
    // collects it and writes its value text.
    template <typename Accumulator, typename Getter>
    void addStatistics(Getter getter, std::string name);

    std::vector<std::function<void(const EventsStatisticsDataPoint&)>> accumulators_;
    std::vector<std::function<std::string()>> printers_;
    bool empty_ = true;
};

// Feeds the log at `path`, or with `wholeFolder` every entry of that folder (not its
// sub-folders, in the order the file system lists them), to a calculator and logs its report
// at Info. False, with an error logged and no report, when the path does not exist or a log
// cannot be opened (in a folder, the logs before it were read but nothing is reported).
// Exceptions of the sampler (a counter that is no number) and of the file system reach the
// caller.
bool calculateEventsStatistics(IReporting* reporting, const boost::filesystem::path& path,
                               bool wholeFolder);

}  // namespace telemetry
