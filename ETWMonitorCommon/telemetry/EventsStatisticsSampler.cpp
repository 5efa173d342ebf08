/*
 * Turns statistics lines of a log back into data points. The constructor opens the file and fills
 * a table from key text to a setter; each request for a point then scans forward to the next
 * marked line, splits it at the commas and lets the table fill a fresh point.
 */
#include "ETWMonitorCommon/telemetry/EventsStatisticsSampler.h"

#include <sstream>

#include "ETWMonitorCommon/Utility/DateTimeText.h"

namespace telemetry {

namespace {

// The calculator's own report has "Overall" after "Info:", so it does not match this mark and is
// not read back as a data point.
constexpr const char* kStatisticsLineMark = "Info: Events Statistics";
// Shorter lines cannot hold the mark.
constexpr std::size_t kShortestStatisticsLine = 23;

template <typename Number>
Number readStreamNumber(const std::string& text) {
    std::istringstream in(text);
    Number value = 0;
    in >> value;  // a failed extraction leaves 0
    return value;
}

}  // namespace

// Keys begin with a space because lines are joined by ", " and split at the comma alone. They must
// match the written text exactly, colon included.
EventsStatisticsSampler::EventsStatisticsSampler(const boost::filesystem::path& path)
    : file_(path.string()) {
    parsers_[" From:"] = [](EventsStatisticsDataPoint& point, const std::string& value) {
        point.statistic.setFrom(utils::parseDateTimeOrZero(value));
    };
    parsers_[" To:"] = [](EventsStatisticsDataPoint& point, const std::string& value) {
        point.statistic.setTo(utils::parseDateTimeOrZero(value));
    };
    parsers_[" Duration (s):"] = [](EventsStatisticsDataPoint& point, const std::string& value) {
        point.duration = readStreamNumber<std::int32_t>(value);
    };
    // Builds the keys from the same display names the statistics text uses, so a renamed counter
    // no longer matches lines logged under its old name.
    for (unsigned i = 0; i < kStatisticsCounterCount; ++i) {
        parsers_[std::string(" ") + EventsStatistic::getName(i) + ":"] =
            [i](EventsStatisticsDataPoint& point, const std::string& value) {
                point.statistic.setCount(i, std::stoull(value, nullptr, 10));
            };
    }
    parsers_[" Batch Size (bytes):"] = [](EventsStatisticsDataPoint& point,
                                          const std::string& value) {
        point.batchSize = readStreamNumber<std::int64_t>(value);
    };
}

std::optional<EventsStatisticsDataPoint> EventsStatisticsSampler::next() {
    const std::optional<std::string> line = findNextStatisticsLine();
    if (!line) {
        return std::nullopt;
    }
    return parse(*line);
}

std::optional<std::string> EventsStatisticsSampler::findNextStatisticsLine() {
    std::string line;
    while (std::getline(file_, line)) {
        if (line.size() >= kShortestStatisticsLine &&
            line.find(kStatisticsLineMark) != std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}

// For "..., Duration (s):, 60, ..." the field " Duration (s):" finds its setter, which takes the
// next field " 60" and stores 60. Keys missing from the line leave the point's defaults, and a
// repeated key overwrites the earlier value.
EventsStatisticsDataPoint EventsStatisticsSampler::parse(const std::string& line) const {
    EventsStatisticsDataPoint point;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) {
        const auto parser = parsers_.find(field);
        if (parser == parsers_.end()) {
            continue;
        }
        std::string value;
        std::getline(fields, value, ',');  // a key at the end of the line gets the empty value
        parser->second(point, value);
    }
    return point;
}

}  // namespace telemetry
