/*
 * Folds the data points read from statistics logs into running aggregates and prints them as one
 * line of text. The constructor pairs an accumulating closure with a printing closure for every
 * statistic, both holding the same small aggregate object. Adding a point runs the accumulating
 * closures, and the report runs the printing ones in the order they were registered. The free
 * function at the end drives this for a file or a folder, with one calculator for all logs.
 */
#include "ETWMonitorCommon/telemetry/EventsStatisticsCalculator.h"

#include <cstdint>
#include <locale>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/FormatTimestamp.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace telemetry {

namespace {

// Numbers as a plain output stream writes them (six significant digits for doubles:
// 1.5e+06), without any grouping a global locale might add, since commas separate the
// report's fields.
template <typename Number>
std::string statisticStreamText(Number value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// The events of one data point and the range they cover.
struct EventsAtTimePeriod {
    std::uint64_t count = 0;
    utils::TimePoint from;
    utils::TimePoint to;
};

// One template serves both extremes. The optional tells "no time yet" from a real early time, so
// the first time added is taken whatever it is; an equal later time changes nothing.
template <bool kLargest>
class StatisticExtremeTime {
public:
    using value_type = utils::TimePoint;
    void add(utils::TimePoint time) {
        if (!time_ || (kLargest ? time > *time_ : time < *time_)) {
            time_ = time;
        }
    }
    // The time's own texts come back: the lines' local times were read as UTC.
    std::string text() const {
        return formatTimestamp(time_.value_or(utils::TimePoint{}), "{:%Y-%m-%d %H:%M:%S}", false,
                               false);
    }

private:
    std::optional<utils::TimePoint> time_;
};
using StatisticMinimumTime = StatisticExtremeTime<false>;
using StatisticMaximumTime = StatisticExtremeTime<true>;

// Integer sums print in full, so 1500000 stays 1500000 here, while the averages, which are
// doubles, print it as 1.5e+06.
template <typename Number>
class StatisticSum {
public:
    using value_type = Number;
    void add(Number value) { sum_ += value; }
    std::string text() const { return statisticStreamText(sum_); }

private:
    Number sum_ = 0;
};

class StatisticAverage {
public:
    using value_type = std::int64_t;
    void add(std::int64_t value) {
        sum_ += value;
        ++count_;
    }
    // Divides by the number of points, so it needs at least one. That holds in a report, which
    // returns before any printer runs while no point has been added.
    std::string text() const {
        return statisticStreamText(static_cast<double>(sum_) /
                                   static_cast<double>(static_cast<std::uint64_t>(count_)));
    }

private:
    std::int64_t sum_ = 0;
    std::int64_t count_ = 0;
};

// Events per distinct UTC calendar day that a data point's range touches.
class StatisticDayAverage {
public:
    using value_type = EventsAtTimePeriod;
    // Inserts the day of the range's start and the day of its end; the set drops repeats, so
    // several points within one day count as a single day.
    void add(const EventsAtTimePeriod& period) {
        total_ += period.count;
        days_.insert(dayKey(period.from));
        days_.insert(dayKey(period.to));
    }
    std::string text() const {
        const std::uint64_t days = days_.size();
        // The division is done on integers and drops the fraction: 1000 events over 3 days give
        // 333.
        return statisticStreamText(static_cast<double>(days == 0 ? 0 : total_ / days));
    }

private:
    // Names a day by the instant the following day starts, which is the same for all times within
    // that day. Times for which that instant cannot be computed share the key 0.
    static std::int64_t dayKey(utils::TimePoint time) {
        utils::TimePoint next;
        if (!utils::startOfNextDay(time, next, false)) {
            return 0;
        }
        return next.time_since_epoch().count();
    }

    std::uint64_t total_ = 0;
    std::set<std::int64_t> days_;
};

// Events over seconds, both summed over the data points.
class StatisticWeighedAverage {
public:
    using value_type = std::pair<std::uint64_t, std::uint64_t>;
    // Sums both sides before dividing, so long points weigh more: 100 events in 10 s and 100 in 90
    // s give 200 / 100 = 2 per second, not the mean of 10 and 1.11.
    void add(const value_type& value) {
        events_ += value.first;
        seconds_ += value.second;
    }
    std::string text() const {
        return statisticStreamText(
            seconds_ == 0 ? 0.0 : static_cast<double>(events_) / static_cast<double>(seconds_));
    }

private:
    std::uint64_t events_ = 0;
    std::uint64_t seconds_ = 0;
};

// Only a log that cannot be opened answers false; one without statistics lines adds nothing and
// still answers true.
bool processStatisticsLog(IReporting* reporting, EventsStatisticsCalculator& calculator,
                          const boost::filesystem::path& path) {
    EventsStatisticsSampler sampler(path);
    if (!sampler.isOpen()) {
        logFormatted(reporting, ReportingLevelError, "Couldn't open log file {}!",
                     path.filename().string());
        return false;
    }
    while (const std::optional<EventsStatisticsDataPoint> point = sampler.next()) {
        calculator.add(*point);
    }
    return true;
}

}  // namespace

// The aggregate is held by a shared pointer because both closures must reach the same object, and
// std::function may copy them. The order of the calls fixes the order of the fields in the report.
template <typename Accumulator, typename Getter>
void EventsStatisticsCalculator::addStatistics(Getter getter, std::string name) {
    auto state = std::make_shared<Accumulator>();
    accumulators_.push_back([state, getter](const EventsStatisticsDataPoint& point) {
        // The explicit conversion lets a getter return the data point's own type while the
        // accumulator chooses the type it adds up in.
        state->add(typename Accumulator::value_type(getter(point)));
    });
    printers_.push_back(
        [state, name = std::move(name)] { return fmt::format(" {}:, {},", name, state->text()); });
}

EventsStatisticsCalculator::EventsStatisticsCalculator() {
    using Point = EventsStatisticsDataPoint;
    addStatistics<StatisticMinimumTime>([](const Point& p) { return p.statistic.getFrom(); },
                                        "From");
    addStatistics<StatisticMaximumTime>([](const Point& p) { return p.statistic.getTo(); }, "To");
    addStatistics<StatisticSum<int>>([](const Point& p) { return p.duration; },
                                     "Cumulated Duration (s)");
    addStatistics<StatisticDayAverage>(
        [](const Point& p) {
            return EventsAtTimePeriod{p.statistic.getTotal(), p.statistic.getFrom(),
                                      p.statistic.getTo()};
        },
        "Average Events Per Day");
    addStatistics<StatisticWeighedAverage>(
        [](const Point& p) {
            return std::make_pair(p.statistic.getTotal(), static_cast<std::uint64_t>(p.duration));
        },
        "Average Events Per Second");
    for (unsigned i = 0; i < kStatisticsCounterCount; ++i) {
        addStatistics<StatisticSum<unsigned long long>>(
            [i](const Point& p) { return p.statistic.getCount(i); }, EventsStatistic::getName(i));
    }
    // A point without a batch size holds 0 and still counts in the average: sizes 1000 and 0
    // average to 500.
    addStatistics<StatisticSum<long long>>([](const Point& p) { return p.batchSize; },
                                           "Bytes Sent");
    addStatistics<StatisticAverage>([](const Point& p) { return p.batchSize; },
                                    "Average Batch Size (bytes)");
}

// Hands the point to all accumulators before clearing the empty mark, so the printers never meet
// an aggregate without input.
void EventsStatisticsCalculator::add(const EventsStatisticsDataPoint& point) {
    for (const auto& accumulate : accumulators_) {
        accumulate(point);
    }
    empty_ = false;
}

// Changes no state, so points may be added after a report and a later report covers them too.
std::string EventsStatisticsCalculator::report() const {
    std::string text = "Info: Overall Events Statistics,";
    if (empty_) {
        return text + " Log has no events";
    }
    for (const auto& print : printers_) {
        text += print();
    }
    text.pop_back();  // the comma after the last value
    return text;
}

bool calculateEventsStatistics(IReporting* reporting, const boost::filesystem::path& path,
                               bool wholeFolder) {
    if (!boost::filesystem::exists(boost::filesystem::status(path))) {
        logFormatted(reporting, ReportingLevelError, "Couldn't find log!");
        return false;
    }
    EventsStatisticsCalculator calculator;
    if (wholeFolder) {
        for (const boost::filesystem::directory_entry& entry :
             boost::filesystem::directory_iterator(path)) {
            if (!processStatisticsLog(reporting, calculator, entry.path())) {
                return false;
            }
        }
    } else if (!processStatisticsLog(reporting, calculator, path)) {
        return false;
    }
    // The report goes in as an argument, not as the format string, so braces in it would not be
    // read as placeholders.
    logFormatted(reporting, ReportingLevelInfo, "{}", calculator.report());
    return true;
}

}  // namespace telemetry
