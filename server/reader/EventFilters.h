#pragma once
// The kinds of stored-event filter. Each holds the values it was built with and, in apply,
// adds its joins, conditions and binders or its row window to an EventFilterBuilder; every
// value that comes from the caller is bound, never written into the SQL text. The SQL refers
// to the events table and its neighbours (processes, modules, modules_file, mount_points,
// directories, files, alarms, clients, background_task_search_access).
//
// Two kinds query while they apply, on the builder's connection: a process filter with
// descendants reads the process tree, and a group filter fills a temporary table with the
// group's ids. Their SQL errors leave apply.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/reader/EventFilter.h"
#include "server/sql/OperationCode.h"

class INode;

namespace da {

// Events after `firstId`, or from `firstId` to `lastId` inclusive.
class IdEventFilter : public EventFilter {
public:
    explicit IdEventFilter(std::uint64_t firstId);
    IdEventFilter(std::uint64_t firstId, std::uint64_t lastId);
    void apply(EventFilterBuilder* builder) const override;
    // lastId - firstId for a range, at most INT32_MAX; 0 (no bound) without a last id and for
    // a range whose last id is below its first, which holds no events at all.
    int maxEventCount() const override;

    std::uint64_t firstId;
    std::optional<std::uint64_t> lastId;
};

// Events between two calendar times (UTC). A bound whose fields are all zero counts as absent;
// one that is not a valid calendar time is not used.
class DateEventFilter : public EventFilter {
public:
    // The whole day: 00:00:00 to 23:59:59.
    explicit DateEventFilter(const std::tm& day);
    // Only a lower bound (`isFrom`) or only an upper one.
    DateEventFilter(const std::tm& bound, bool isFrom);
    DateEventFilter(std::optional<std::tm> from, std::optional<std::tm> to);
    void apply(EventFilterBuilder* builder) const override;

    std::optional<std::tm> from;
    std::optional<std::tm> to;
};

// Events of one computer, or of every computer in a group and the groups below it.
class GroupEventFilter : public EventFilter {
public:
    explicit GroupEventFilter(std::shared_ptr<INode> node);
    void apply(EventFilterBuilder* builder) const override;

    std::shared_ptr<INode> node;
};

// Events with (or, with `include` false, without) one of the codes.
class OpcodeEventFilter : public EventFilter {
public:
    // The codes are sorted and each kept once.
    OpcodeEventFilter(std::vector<EOperationCode> opcodes, bool include = true);
    void apply(EventFilterBuilder* builder) const override;

    std::vector<EOperationCode> opcodes;
    bool include;
};

// Events of the computers that a background search task may read.
class AccessibleMachinesEventFilter : public EventFilter {
public:
    explicit AccessibleMachinesEventFilter(std::int32_t taskId);
    void apply(EventFilterBuilder* builder) const override;

    std::int32_t taskId;
};

// Events of processes of one module.
class ModuleEventFilter : public EventFilter {
public:
    explicit ModuleEventFilter(std::int64_t moduleId);
    void apply(EventFilterBuilder* builder) const override;

    std::int64_t moduleId;
};

// Events of one process, and with `withDescendants` of every process below it. Process 0 adds
// nothing.
class ProcessEventFilter : public EventFilter {
public:
    ProcessEventFilter(std::int64_t processId, bool withDescendants);
    void apply(EventFilterBuilder* builder) const override;

    std::int64_t processId;
    bool withDescendants;
};

// Events whose full path contains (or, with `matches` false, does not contain) the pattern as
// literal text.
class PathEventFilter : public EventFilter {
public:
    PathEventFilter(const std::string& pattern, bool matches);
    void apply(EventFilterBuilder* builder) const override;

    std::string pattern;
    bool matches;
};

// A window of `count` rows from `offset`; `order` 0 ascending, 1 descending, any other value
// the server's order.
class RangeEventFilter : public EventFilter {
public:
    RangeEventFilter(std::uint64_t offset, std::uint64_t count, int order);
    void apply(EventFilterBuilder* builder) const override;
    // The low 32 bits of `count`.
    int maxEventCount() const override;

    std::uint64_t offset;
    std::uint64_t count;
    int order;
};

// Events of processes whose file name contains (or not) `name` as literal text. An empty name
// adds nothing.
class ProcessNameEventFilter : public EventFilter {
public:
    ProcessNameEventFilter(std::string name, bool matches);
    void apply(EventFilterBuilder* builder) const override;

    std::string name;
    bool matches;
};

// The events of an alarm's process up to the alarm's own event (with `alarmEventOnly`: the
// alarm's event and the process's creation records), and the process's exec records; with
// `extraEventsTable`, also the event ids listed in that table.
class ProcessUpToAlarmIdEventFilter : public EventFilter {
public:
    ProcessUpToAlarmIdEventFilter(std::int32_t alarmId, bool alarmEventOnly,
                                  std::optional<std::string> extraEventsTable);
    void apply(EventFilterBuilder* builder) const override;

    std::int32_t alarmId;
    bool alarmEventOnly;
    std::optional<std::string> extraEventsTable;
};

// The events whose ids a table of the caller lists (in `columnName`).
class IdsTableJoinEventFilter : public EventFilter {
public:
    IdsTableJoinEventFilter(std::string tableName, std::string columnName);
    void apply(EventFilterBuilder* builder) const override;

    std::string tableName;
    std::string columnName;
};

// Leaves out the events of computers marked removed.
class SqlRemovedMachinesFilter : public EventFilter {
public:
    SqlRemovedMachinesFilter();
    void apply(EventFilterBuilder* builder) const override;
};

}  // namespace da
