#pragma once
// The filters of a stored-event read: each kind narrows the reader's one events query with
// joins, WHERE conditions and their bound values, or a row window (EventFilters.h lists the
// kinds, EventFilterBuilder.h turns a set into a prepared statement).
//
// Filters are immutable once built and shared through std::shared_ptr; a set keeps them in
// kind order, so a set gives the same statement whatever order its filters were added in.
// Neither takes a lock: a set is built by one thread and then only read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class EventFilterBuilder;
class ISqlStatementsHandler;

namespace dbc {
class Connection;
class PreparedStatement;
}  // namespace dbc

enum class EventFilterType : int {
    Id = 0,
    Date = 1,
    Group = 2,
    Opcode = 3,
    AccessibleMachines = 4,
    Module = 5,
    Process = 6,
    Path = 7,
    Range = 8,
    ProcessName = 9,
    ProcessUpToAlarmId = 10,
    IdsTableJoin = 11,
    RemovedMachines = 12,
};

namespace da {

class EventFilter {
public:
    explicit EventFilter(EventFilterType type) : type(static_cast<int>(type)) {}
    virtual ~EventFilter() = default;

    // Adds the kind's joins, conditions, binders or row window to `builder`. Kinds that query
    // while applying run their SQL on the builder's connection; its errors leave here.
    virtual void apply(EventFilterBuilder* builder) const = 0;
    // A statement that counts this filter's events alone, or none to let the builder count.
    virtual std::unique_ptr<dbc::PreparedStatement> createCountStatement(
        dbc::Connection* connection, const ISqlStatementsHandler* statements) const;
    // The most events the filter lets through; 0 for no bound.
    virtual int maxEventCount() const { return 0; }

    int type;
};

// The most rows a read reserves room for ahead, whatever its filters promise: a row window or
// an id range may promise billions, and the reader pages long reads anyway.
inline constexpr std::size_t kMaxReservedEvents = 100000;

class EventFilterSet {
public:
    using Filters = std::vector<std::shared_ptr<EventFilter>>;

    template <typename Filter>
    void add(Filter filter) {
        filters_.push_back(std::make_shared<Filter>(std::move(filter)));
        // Stable, so that two filters of one kind keep the order they were added in.
        std::stable_sort(filters_.begin(), filters_.end(),
                         [](const auto& a, const auto& b) { return a->type < b->type; });
    }

    // The largest bound of the filters, compared as unsigned 32-bit numbers; 0 when none has
    // one (or the set is empty).
    std::uint32_t maxEventCount() const;
    // How many rows a read of the set reserves room for: its bound, at most kMaxReservedEvents.
    std::size_t eventReservation() const;

    bool empty() const { return filters_.empty(); }
    std::size_t size() const { return filters_.size(); }
    Filters::const_iterator begin() const { return filters_.begin(); }
    Filters::const_iterator end() const { return filters_.end(); }
    const std::shared_ptr<EventFilter>& front() const { return filters_.front(); }

private:
    Filters filters_;
};

}  // namespace da
