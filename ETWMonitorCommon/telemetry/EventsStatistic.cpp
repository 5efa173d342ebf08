#include "ETWMonitorCommon/telemetry/EventsStatistic.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FormatTimestamp.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace telemetry {

namespace {

// Index, record name and display name of every counter; readers of the log find the
// counters again by the display names.
struct StatisticsCounterName {
    const char* record;
    const char* display;
};

constexpr std::array<StatisticsCounterName, kStatisticsCounterCount> kStatisticsCounterNames{{
    {"Total", "Events"},
    {"File", "File"},
    {"Registry", "Registry"},
    {"Tcp", "TcpIp"},
    {"Http", "Http"},
    {"Dns", "Dns"},
    {"Process", "Process"},
    {"CodeInjection", "Injections"},
    {"Dll", "Dll"},
    {"Traffic", "Traffic"},
    {"Info", "Info"},
    {"Metadata", "Metadata"},
    {"Nimbra", "Nimbra"},
    {"OriginUrl", "OriginUrl"},
    {"Alarm", "Alarms"},
    {"UserActivity", "UserActivity"},
    {"Wmi", "Wmi"},
    {"AmsiTrigger", "Scripts"},
    {"ModuleDrop", "ExeDrops"},
    {"OpenProcess", "OpenProcess"},
    {"TrafficSize", "TrafficSize"},
    {"TrafficInterval", "TrafficInterval"},
    {"Execution", "Executions"},
    {"Subprocess", "Subprocesses"},
    {"Connection", "Connections"},
    {"LoadUnloadDriver", "LoadUnloadDriver"},
    {"SystemApiCall", "SystemApiCall"},
    {"MultipleFilesChanged", "MultipleFilesChanged"},
}};

// Counters of the classes visited apart from the table of EventsStatisticClasses.def.
constexpr unsigned kTcpCounter = 3;
constexpr unsigned kTrafficCounter = 9;
constexpr unsigned kMetadataCounter = 11;
constexpr unsigned kNimbraCounter = 12;

constexpr std::uint32_t kTcpIpConnectOperation = 12;
constexpr std::uint32_t kTcpIpAcceptOperation = 15;
constexpr std::int64_t kUnsetFrom = INT64_MAX;
constexpr std::int64_t kUnsetTo = INT64_MIN;
constexpr std::int64_t kPlausibleFutureMicroseconds = 86'400'000'000;

std::int64_t microsecondsOf(utils::TimePoint time) {
    return time.time_since_epoch().count();
}

}  // namespace

StatisticsInfo::StatisticsInfo() {
    for (std::size_t i = 0; i < kStatisticsCounterCount; ++i) {
        names[i] = kStatisticsCounterNames[i].record;
    }
}

double percentOf(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0.0;
    }
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

EventsStatistic::EventsStatistic(const StatisticsInfo& info) : info_(info) {}

bool EventsStatistic::consume(BaseEvent* event) {
    if (rangeRestartPending_) {
        clearTimeRange();
    }
    const bool counted = event->accept(static_cast<ConstVisitor&>(*this));
    if (counted) {
        ++info_.counts[kTotal];
        updateTimeRange(*event);
    }
    return counted;
}

void EventsStatistic::flush() {
    rangeRestartPending_ = true;
}

utils::TimePoint EventsStatistic::getFrom() const {
    return utils::toTimePoint(from_ == kUnsetFrom ? 0 : from_);
}

utils::TimePoint EventsStatistic::getTo() const {
    return utils::toTimePoint(to_ == kUnsetTo ? 0 : to_);
}

void EventsStatistic::setFrom(utils::TimePoint from) {
    from_ = microsecondsOf(from);
}

void EventsStatistic::setTo(utils::TimePoint to) {
    to_ = microsecondsOf(to);
}

const char* EventsStatistic::getName(unsigned index) {
    return kStatisticsCounterNames[index].display;
}

void EventsStatistic::merge(const EventsStatistic& other) {
    for (std::size_t i = 0; i < kStatisticsCounterCount; ++i) {
        info_.counts[i] += other.info_.counts[i];
    }
    from_ = std::min(from_, other.from_);
    to_ = std::max(to_, other.to_);
    // The other's events before its own range began stay out of this range's rate too.
    rangeStartTotal_ += other.rangeStartTotal_;
    lostEvents_ += other.lostEvents_;
}

StatisticsInfo EventsStatistic::getStatisticsInfo(bool inPercent) const {
    StatisticsInfo copy = info_;
    if (!inPercent) {
        return copy;
    }
    const std::uint64_t total = info_.counts[kTotal];
    for (std::size_t i = 0; i < kStatisticsCounterCount; ++i) {
        copy.counts[i] = total == 0
                             ? 0
                             : static_cast<std::uint64_t>(static_cast<double>(info_.counts[i]) *
                                                          100.0 / static_cast<double>(total));
    }
    return copy;
}

void EventsStatistic::clearTimeRange() {
    rangeRestartPending_ = false;
    from_ = kUnsetFrom;
    to_ = kUnsetTo;
    rangeStartTotal_ = info_.counts[kTotal];
}

void EventsStatistic::updateTimeRange(const BaseEvent& event) {
    const std::int64_t time = microsecondsOf(event.timestamp);
    from_ = std::min(from_, time);
    to_ = std::max(to_, time);
}

std::string EventsStatistic::toString() const {
    const std::int64_t from = from_ == kUnsetFrom ? 0 : from_;
    const std::int64_t to = to_ == kUnsetTo ? 0 : to_;
    const std::int64_t span = to - from;
    const std::int64_t wholeMilliseconds = span / 1000;
    // setCount and setStatisticsInfo may lower the total below the range's start.
    const std::uint64_t total = info_.counts[kTotal];
    const std::uint64_t inRange = total > rangeStartTotal_ ? total - rangeStartTotal_ : 0;
    const double perSecond = wholeMilliseconds == 0 ? 0.0
                                                    : static_cast<double>(inRange) * 1000.0 /
                                                          static_cast<double>(wholeMilliseconds);
    std::string text = fmt::format(
        "Events Statistics, From:, {}, To:, {}, Duration (s):, {}, Events Per Second:, {:.3f}",
        formatTimestamp(utils::toTimePoint(from), "{:%Y-%m-%d %H:%M:%S}", false, true),
        formatTimestamp(utils::toTimePoint(to), "{:%Y-%m-%d %H:%M:%S}", false, true),
        span / 1'000'000, perSecond);
    for (unsigned i = 0; i < kStatisticsCounterCount; ++i) {
        text += fmt::format(", {}:, {}", getName(i), info_.counts[i]);
    }
    if (to > microsecondsOf(utils::systemNow()) + kPlausibleFutureMicroseconds) {
        text += fmt::format(
            ", Encountered invalid event timestamp: {}.{:06}",
            formatTimestamp(utils::toTimePoint(to), "{:%Y-%m-%d %H:%M:%S}", false, false),
            to % 1'000'000);
    }
    // Readers take the fields before it by position, and the batch size the offline writer
    // appends by its place at the end: the pair goes between the two.
    if (lostEvents_ != 0) {
        text += fmt::format(", Lost Events:, {}", lostEvents_);
    }
    return text;
}

std::string EventsStatistic::toPercentString() const {
    std::string text;
    for (unsigned i = 0; i < kStatisticsCounterCount; ++i) {
        text +=
            fmt::format("{}{:.2f} ", getName(i), percentOf(info_.counts[i], info_.counts[kTotal]));
    }
    return text;
}

#define NORVS_STATISTIC_CLASS(Class, index)            \
    bool EventsStatistic::visit##Class(const Class*) { \
        return raise(index);                           \
    }
#include "ETWMonitorCommon/telemetry/EventsStatisticClasses.def"

bool EventsStatistic::visitTcpIpEvent(const TcpIpEvent* event) {
    if (event->type == kTcpIpConnectOperation || event->type == kTcpIpAcceptOperation) {
        raise(kConnections);
    }
    return raise(kTcpCounter);
}
bool EventsStatistic::visitOutboundTrafficEvent(const OutboundTrafficEvent* event) {
    if (event->timeInterval.count() != 0 || event->dataSize != 0) {
        info_.counts[kTrafficSize] += event->dataSize;
        info_.counts[kTrafficInterval] += static_cast<std::uint64_t>(event->timeInterval.count());
    }
    return raise(kTrafficCounter);
}
bool EventsStatistic::visitMetadataEvent(const MetadataEvent* event) {
    // Metadata without its record names no module, so there is nothing to count it under.
    if (!event->metadata || !metadataModules_.insert(event->metadata->identifier).second) {
        return false;
    }
    return raise(kMetadataCounter);
}
bool EventsStatistic::visitNimbraEvent(const NimbraEvent* event) {
    if (!nimbraModules_.insert(event->umid).second) {
        return false;
    }
    return raise(kNimbraCounter);
}

}  // namespace telemetry
