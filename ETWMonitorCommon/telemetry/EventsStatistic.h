#pragma once
// Counts the events that pass through it, per kind of event, and keeps the times of the
// earliest and the latest counted event; renders them as the one-line statistics text that
// the log keeps and the statistics readers parse back.
//
// Which counter an event raises is decided by the visit operation of its class; an event of
// a class no counter follows changes nothing and `consume` answers false. The counters only
// grow, except through setCount and setStatisticsInfo; `flush` only marks the time range to
// restart with the next consumed event. The rate in the text is that of the current range:
// the events counted since the range restarted, over the range's duration, so that a line
// logged after a flush does not divide the running total by a short range. Module metadata and
// cloud reputation are counted once per module for the life of the object.
//
// No lock: one thread at a time; holders that share one guard it themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace telemetry {

inline constexpr std::size_t kStatisticsCounterCount = 28;

// The counters in index order, under the names the server data layer stores them by.
struct StatisticsInfo {
    StatisticsInfo();

    std::array<std::uint64_t, kStatisticsCounterCount> counts{};
    std::array<const char*, kStatisticsCounterCount> names{};

    // The names take no part.
    friend bool operator==(const StatisticsInfo& a, const StatisticsInfo& b) {
        return a.counts == b.counts;
    }
};

// 0.0 when `whole` is 0.
double percentOf(std::uint64_t part, std::uint64_t whole);

class EventsStatistic : public IEventsConsumer, public ConstVisitor {
public:
    // Indexes of the counters that are not raised by a single event class.
    static constexpr unsigned kTotal = 0;
    static constexpr unsigned kTrafficSize = 20;
    static constexpr unsigned kTrafficInterval = 21;
    static constexpr unsigned kExecutions = 22;
    static constexpr unsigned kSubprocesses = 23;
    static constexpr unsigned kConnections = 24;

    EventsStatistic() = default;
    explicit EventsStatistic(const StatisticsInfo& info);

    bool consume(BaseEvent* event) override;
    void flush() override;

    // The epoch while unset.
    utils::TimePoint getFrom() const;
    utils::TimePoint getTo() const;
    void setFrom(utils::TimePoint from);
    void setTo(utils::TimePoint to);

    // `index` below kStatisticsCounterCount, which the caller guarantees.
    std::uint64_t getCount(unsigned index) const { return info_.counts[index]; }
    void setCount(unsigned index, std::uint64_t value) { info_.counts[index] = value; }
    std::uint64_t getTotal() const { return info_.counts[kTotal]; }
    // The display name of counter `index`, as the statistics text writes it.
    static const char* getName(unsigned index);

    // Events lost on their way to this statistic (dropped by a full queue): not one of the
    // counters, which count what arrived, but told in the text when there are any.
    void addLostEvents(std::uint64_t count) { lostEvents_ += count; }
    std::uint64_t getLostEvents() const { return lostEvents_; }

    void incrementExecutions() { ++info_.counts[kExecutions]; }
    void incrementSubprocesses() { ++info_.counts[kSubprocesses]; }

    // Adds the other's counters and widens the time range to cover the other's.
    void merge(const EventsStatistic& other);

    // With `inPercent`, every counter as a whole percentage of the total (all 0 without
    // events).
    StatisticsInfo getStatisticsInfo(bool inPercent) const;
    void setStatisticsInfo(const StatisticsInfo& info) { info_ = info; }

    void clearTimeRange();
    // Widens the time range by the event's time; counts nothing.
    void updateTimeRange(const BaseEvent& event);

    // "Events Statistics, From:, ..., To:, ..., Duration (s):, ..., Events Per Second:, ..."
    // followed by ", <name>:, <count>" for every counter, the invalid-timestamp clause when the
    // latest event lies over a day ahead, and ", Lost Events:, <count>" when events were lost.
    std::string toString() const;
    // "<name><percent with two decimals> " for every counter.
    std::string toPercentString() const;

#define NORVS_STATISTIC_CLASS(Class, index) bool visit##Class(const Class* event) override;
#include "ETWMonitorCommon/telemetry/EventsStatisticClasses.def"
    bool visitTcpIpEvent(const TcpIpEvent* event) override;
    bool visitOutboundTrafficEvent(const OutboundTrafficEvent* event) override;
    bool visitMetadataEvent(const MetadataEvent* event) override;
    bool visitNimbraEvent(const NimbraEvent* event) override;

private:
    bool raise(unsigned index) {
        ++info_.counts[index];
        return true;
    }

    bool rangeRestartPending_ = false;
    std::int64_t from_ = INT64_MAX;  // microseconds since the epoch; unset
    std::int64_t to_ = INT64_MIN;
    // Counter 0 when the current range began; the rate counts only what came after.
    std::uint64_t rangeStartTotal_ = 0;
    StatisticsInfo info_;
    std::uint64_t lostEvents_ = 0;
    std::unordered_set<UniqueModuleIdentifier> metadataModules_;
    std::unordered_set<UniqueModuleIdentifier> nimbraModules_;
};

}  // namespace telemetry
