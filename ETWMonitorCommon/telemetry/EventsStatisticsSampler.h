#pragma once
// Reads a log forward and turns every statistics line in it (a line holding
// "Info: Events Statistics", as the statistics writer and the offline batch writer log them)
// back into a data point: the counters, the time range, the duration and the batch size.
//
// A line is read as fields separated by commas; a field that names a known key (" From:",
// " Events:", " Batch Size (bytes):", ...) takes the next field as its value, every other
// field is passed over. The times are read as UTC, whatever zone wrote them, so that a
// report of them writes back the texts it read.
//
// Errors: a file that cannot be opened gives a sampler whose `next` answers none at once
// (the caller tells by isOpen). A counter value without digits throws std::invalid_argument,
// one beyond 64 bits std::out_of_range, out of `next`; a time that does not parse reads as
// the epoch, a duration or batch size that does not parse as 0.
//
// No lock: one thread at a time.

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/telemetry/EventsStatistic.h"

namespace telemetry {

struct EventsStatisticsDataPoint {
    EventsStatistic statistic;
    std::int32_t duration = 0;   // seconds; 0 when the line has none
    std::int64_t batchSize = 0;  // bytes; 0 when the line has none
};

class EventsStatisticsSampler {
public:
    explicit EventsStatisticsSampler(const boost::filesystem::path& path);

    bool isOpen() const { return file_.is_open(); }
    // The data point of the next statistics line; none once the rest holds none.
    std::optional<EventsStatisticsDataPoint> next();

private:
    using Parser = std::function<void(EventsStatisticsDataPoint&, const std::string&)>;

    std::optional<std::string> findNextStatisticsLine();
    EventsStatisticsDataPoint parse(const std::string& line) const;

    std::ifstream file_;
    std::map<std::string, Parser> parsers_;
};

}  // namespace telemetry
