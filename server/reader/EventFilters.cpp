#include "server/reader/EventFilters.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/SqlLikePattern.h"
#include "server/groups/GroupIdsTemporaryTable.h"
#include "server/groups/INode.h"
#include "server/reader/EventFilterBuilder.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace da {

namespace {

using Binder = EventFilterBuilder::ParameterBinder;

// The running index's value, advanced past it.
std::uint32_t nextIndex(int& index) {
    return static_cast<std::uint32_t>(index++);
}

template <typename Value>
Binder bindingOf(Value value) {
    return [value](dbc::PreparedStatement* statement, int& index) {
        dbc::bindParameter(statement, nextIndex(index), value);
    };
}

Binder bindingOfText(std::string text) {
    return [text = std::move(text)](dbc::PreparedStatement* statement, int& index) {
        dbc::bindParameter(statement, nextIndex(index), text.data(), text.size());
    };
}

// "%" + the text matched literally + "%".
std::string containsPattern(std::string_view text) {
    return "%" + sql_common::escapeLikePattern(text) + "%";
}

// A bound that is there and not all zero.
bool isPresent(const std::optional<std::tm>& bound) {
    return bound && !utils::isZeroTm(*bound);
}

bool isUsable(const std::optional<std::tm>& bound) {
    return isPresent(bound) && utils::isValidTm(*bound);
}

// The ids of a GET_PROCESS_CHILDREN row: decimal numbers separated by ",". The text comes from
// the database and goes into the next statement, so anything else is refused rather than
// passed on. (One id a row: a list joined on the server would be cut silently at the
// session's group_concat_max_len.)
std::vector<std::int64_t> parseProcessIds(std::string_view text) {
    std::vector<std::int64_t> ids;
    if (text.empty()) {
        return ids;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part =
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), id);
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
            throw std::runtime_error(
                fmt::format("ProcessEventFilter: the children of a process are not a list of "
                            "process ids: '{}'",
                            text));
        }
        ids.push_back(id);
        if (comma == std::string_view::npos) {
            return ids;
        }
        start = comma + 1;
    }
}

// The ids joined by ",".
std::string idList(const std::vector<std::int64_t>& ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// The process and every process below it, generation by generation, each once: stored parent
// links may loop back, and a process seen before ends its branch.
std::string processAndDescendants(EventFilterBuilder* builder, std::int64_t processId) {
    std::set<std::int64_t> seen{processId};
    std::vector<std::int64_t> generation{processId};
    std::string list = std::to_string(processId);
    while (!generation.empty()) {
        const auto statement = builder->connection()->createStatement();
        const auto rows = statement->executeQuery(formatStatement(
            builder->statementsHandler(), ESqlStatement::GET_PROCESS_CHILDREN, idList(generation)));
        std::vector<std::int64_t> children;
        while (rows && rows->next()) {
            if (!rows->isNull(0)) {
                const std::vector<std::int64_t> ids = parseProcessIds(rows->getString(0));
                children.insert(children.end(), ids.begin(), ids.end());
            }
        }
        generation.clear();
        for (const std::int64_t child : children) {
            if (seen.insert(child).second) {
                generation.push_back(child);
            }
        }
        if (!generation.empty()) {
            list += "," + idList(generation);
        }
    }
    return list;
}

constexpr std::string_view kProcessesJoin =
    "LEFT JOIN processes ON events.process = processes.processId";

}  // namespace

IdEventFilter::IdEventFilter(std::uint64_t firstId)
    : EventFilter(EventFilterType::Id), firstId(firstId) {}

IdEventFilter::IdEventFilter(std::uint64_t firstId, std::uint64_t lastId)
    : EventFilter(EventFilterType::Id), firstId(firstId), lastId(lastId) {}

void IdEventFilter::apply(EventFilterBuilder* builder) const {
    if (lastId) {
        builder->addCondition("events.eventId BETWEEN ? AND ?",
                              [this](dbc::PreparedStatement* statement, int& index) {
                                  dbc::bindParameter(statement, nextIndex(index), firstId);
                                  dbc::bindParameter(statement, nextIndex(index), *lastId);
                              });
    } else {
        builder->addCondition("events.eventId > ?", bindingOf(firstId));
    }
}

int IdEventFilter::maxEventCount() const {
    if (!lastId || *lastId < firstId) {
        return 0;
    }
    return static_cast<int>(
        std::min<std::uint64_t>(*lastId - firstId, std::numeric_limits<std::int32_t>::max()));
}

DateEventFilter::DateEventFilter(const std::tm& day)
    : EventFilter(EventFilterType::Date), from(day), to(day) {
    from->tm_hour = from->tm_min = from->tm_sec = 0;
    to->tm_hour = 23;
    to->tm_min = 59;
    to->tm_sec = 59;
}

DateEventFilter::DateEventFilter(const std::tm& bound, bool isFrom)
    : EventFilter(EventFilterType::Date) {
    (isFrom ? from : to) = bound;
}

DateEventFilter::DateEventFilter(std::optional<std::tm> from, std::optional<std::tm> to)
    : EventFilter(EventFilterType::Date), from(std::move(from)), to(std::move(to)) {}

void DateEventFilter::apply(EventFilterBuilder* builder) const {
    const bool fromOk = isUsable(from);
    if (isPresent(to)) {
        const bool toOk = utils::isValidTm(*to);
        if (fromOk && toOk) {
            if (utils::tmEquals(*from, *to)) {
                builder->addCondition("events.timestamp = ?", bindingOf(*from));
            } else {
                builder->addCondition("events.timestamp BETWEEN ? AND ?",
                                      [this](dbc::PreparedStatement* statement, int& index) {
                                          dbc::bindParameter(statement, nextIndex(index), *from);
                                          dbc::bindParameter(statement, nextIndex(index), *to);
                                      });
            }
        } else if (!fromOk) {
            if (toOk) {
                builder->addCondition("events.timestamp < ?", bindingOf(*to));
            }
        } else {
            builder->addCondition("events.timestamp > ?", bindingOf(*from));
        }
    } else if (fromOk) {
        builder->addCondition("events.timestamp > ?", bindingOf(*from));
    }
}

GroupEventFilter::GroupEventFilter(std::shared_ptr<INode> node)
    : EventFilter(EventFilterType::Group), node(std::move(node)) {}

void GroupEventFilter::apply(EventFilterBuilder* builder) const {
    if (!node->isGroup()) {
        builder->addCondition("events.client = ?",
                              [this](dbc::PreparedStatement* statement, int& index) {
                                  dbc::bindParameter(statement, nextIndex(index),
                                                     static_cast<std::int64_t>(node->getId()));
                              });
        return;
    }
    auto table = createGroupIdsTemporaryTable(nullptr, builder->connection(),
                                              builder->statementsHandler(), node, true);
    builder->addJoin(table->name(),
                     fmt::format("INNER JOIN {0} ON {0}.groupId = events.client", table->name()));
    // The rows serve the events query; the builder hands the table to the statement, which
    // empties it when released.
    builder->keepTemporaryTable(std::move(table));
}

OpcodeEventFilter::OpcodeEventFilter(std::vector<EOperationCode> opcodes, bool include)
    : EventFilter(EventFilterType::Opcode), opcodes(std::move(opcodes)), include(include) {
    std::sort(this->opcodes.begin(), this->opcodes.end());
    this->opcodes.erase(std::unique(this->opcodes.begin(), this->opcodes.end()),
                        this->opcodes.end());
}

void OpcodeEventFilter::apply(EventFilterBuilder* builder) const {
    if (opcodes.empty()) {
        return;
    }
    std::vector<unsigned> codes;
    for (const EOperationCode code : opcodes) {
        codes.push_back(static_cast<unsigned>(code));
    }
    if (codes.size() == 1) {
        builder->addCondition(fmt::format("events.opcode {} {}", include ? "=" : "<>", codes[0]),
                              {});
    } else {
        builder->addCondition(
            fmt::format("events.opcode {}IN ({})", include ? "" : "NOT ", fmt::join(codes, ",")),
            {});
    }
}

AccessibleMachinesEventFilter::AccessibleMachinesEventFilter(std::int32_t taskId)
    : EventFilter(EventFilterType::AccessibleMachines), taskId(taskId) {}

void AccessibleMachinesEventFilter::apply(EventFilterBuilder* builder) const {
    constexpr std::string_view table = "background_task_search_access";
    builder->addJoin(table,
                     fmt::format("INNER JOIN {0} ON events.client = {0}.bgts_groupId", table));
    builder->addCondition(fmt::format("{}.bgts_taskId = ?", table), bindingOf(taskId));
}

ModuleEventFilter::ModuleEventFilter(std::int64_t moduleId)
    : EventFilter(EventFilterType::Module), moduleId(moduleId) {}

void ModuleEventFilter::apply(EventFilterBuilder* builder) const {
    builder->addJoin("processes", kProcessesJoin);
    builder->addJoin("modules", "LEFT JOIN modules ON processes.moduleId = modules.moduleId");
    builder->addCondition("modules.moduleId = ?", bindingOf(moduleId));
}

ProcessEventFilter::ProcessEventFilter(std::int64_t processId, bool withDescendants)
    : EventFilter(EventFilterType::Process),
      processId(processId),
      withDescendants(withDescendants) {}

void ProcessEventFilter::apply(EventFilterBuilder* builder) const {
    if (processId == 0) {
        return;
    }
    if (!withDescendants) {
        builder->addCondition("events.process = ?", bindingOf(processId));
        return;
    }
    builder->addCondition("events.process IN (" + processAndDescendants(builder, processId) + ")",
                          {});
}

PathEventFilter::PathEventFilter(const std::string& pattern, bool matches)
    : EventFilter(EventFilterType::Path), pattern(pattern), matches(matches) {}

void PathEventFilter::apply(EventFilterBuilder* builder) const {
    builder->addJoin("mountpoints",
                     "LEFT JOIN mount_points ON events.mountpoint = mount_points.mountpointId");
    builder->addJoin("directories", "INNER JOIN directories ON events.dirId = directories.dirId");
    builder->addJoin("files", "INNER JOIN files ON events.fileId = files.fileId");
    // HTTP events keep their URL without a mount point. A known folder that no mount point row
    // names (none does in a new database) counts as empty text: its NULL would otherwise make
    // every path under it match neither the pattern nor its negation.
    builder->addCondition(
        fmt::format(
            "(opcode != {0} AND CONCAT(COALESCE(mount_points.mountpointname, ''), "
            "directories.dirName, files.fileName) {1}LIKE ? ESCAPE '{2}') OR (opcode = {0} AND "
            "CONCAT(directories.dirName, files.fileName) {1}LIKE ? ESCAPE '{2}')",
            static_cast<unsigned>(EOperationCode::HttpRequest), matches ? "" : "NOT ",
            sql_common::kLikeEscapeCharacter),
        [text = containsPattern(pattern)](dbc::PreparedStatement* statement, int& index) {
            dbc::bindParameter(statement, nextIndex(index), text.data(), text.size());
            dbc::bindParameter(statement, nextIndex(index), text.data(), text.size());
        });
}

RangeEventFilter::RangeEventFilter(std::uint64_t offset, std::uint64_t count, int order)
    : EventFilter(EventFilterType::Range), offset(offset), count(count), order(order) {}

void RangeEventFilter::apply(EventFilterBuilder* builder) const {
    builder->setLimit(offset, count, order == 0 ? "ASC" : order == 1 ? "DESC" : "");
}

int RangeEventFilter::maxEventCount() const {
    return static_cast<int>(static_cast<std::uint32_t>(count));
}

ProcessNameEventFilter::ProcessNameEventFilter(std::string name, bool matches)
    : EventFilter(EventFilterType::ProcessName), name(std::move(name)), matches(matches) {}

void ProcessNameEventFilter::apply(EventFilterBuilder* builder) const {
    if (name.empty()) {
        return;
    }
    builder->addJoin("processes", kProcessesJoin);
    builder->addJoin("modules_file",
                     "LEFT JOIN modules_file ON processes.fileId = modules_file.mfId");
    builder->addCondition(fmt::format("modules_file.mfName {}LIKE ? ESCAPE '{}'",
                                      matches ? "" : "NOT ", sql_common::kLikeEscapeCharacter),
                          bindingOfText(containsPattern(name)));
}

ProcessUpToAlarmIdEventFilter::ProcessUpToAlarmIdEventFilter(
    std::int32_t alarmId, bool alarmEventOnly, std::optional<std::string> extraEventsTable)
    : EventFilter(EventFilterType::ProcessUpToAlarmId),
      alarmId(alarmId),
      alarmEventOnly(alarmEventOnly),
      extraEventsTable(std::move(extraEventsTable)) {}

void ProcessUpToAlarmIdEventFilter::apply(EventFilterBuilder* builder) const {
    static const std::string kUpToAlarm = "events.eventId <= alarms.eventId";
    static const std::string kAlarmAndCreation =
        fmt::format("events.eventId = alarms.eventId OR events.opcode IN ({},{})",
                    static_cast<unsigned>(EOperationCode::ProcessCreated),
                    static_cast<unsigned>(EOperationCode::ProcessDCCreated));
    const std::string extra =
        extraEventsTable ? fmt::format("UNION SELECT * FROM {}", *extraEventsTable) : std::string();
    const std::string join = fmt::format(
        "RIGHT JOIN (SELECT events.eventId FROM events LEFT JOIN alarms ON (alarms.process = "
        "events.process AND alarms.groupId = events.client) WHERE alarms.alarmId = ? AND ({}) "
        "UNION SELECT events.eventId FROM events LEFT JOIN alarms ON (alarms.eventId = "
        "events.eventId) WHERE alarms.alarmId = ? AND events.opcode = {} {} ) E ON (E.eventId = "
        "events.eventId)",
        alarmEventOnly ? kAlarmAndCreation : kUpToAlarm,
        static_cast<unsigned>(EOperationCode::ProcessPosixExec), extra);
    // A second filter of this kind finds the join taken: its markers are not in the text, so
    // binding its values would bind past the statement's markers.
    if (builder->addJoin("alarms", join)) {
        builder->addParameters({bindingOf(alarmId), bindingOf(alarmId)});
    }
}

IdsTableJoinEventFilter::IdsTableJoinEventFilter(std::string tableName, std::string columnName)
    : EventFilter(EventFilterType::IdsTableJoin),
      tableName(std::move(tableName)),
      columnName(std::move(columnName)) {}

void IdsTableJoinEventFilter::apply(EventFilterBuilder* builder) const {
    builder->addJoin(tableName, fmt::format("INNER JOIN {0} ON {0}.{1} = events.eventId", tableName,
                                            columnName));
}

SqlRemovedMachinesFilter::SqlRemovedMachinesFilter()
    : EventFilter(EventFilterType::RemovedMachines) {}

void SqlRemovedMachinesFilter::apply(EventFilterBuilder* builder) const {
    constexpr std::string_view alias = "clients_removed";
    builder->addJoin(
        alias, fmt::format("INNER JOIN clients AS {0} ON {0}.groupId = events.client", alias));
    builder->addCondition(fmt::format("{}.removed = 0", alias), {});
}

}  // namespace da
