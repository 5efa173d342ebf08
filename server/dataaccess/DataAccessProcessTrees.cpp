// The data-access operations that read a stored process in the context of its tree: its
// ancestors, its descendants level by level and the alarms raised on each, the ancestry and
// children that detections telemetry describes, and the ids of a process's children. All of
// them only read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Keeps a NULL column apart from a stored 0, which getUInt alone would not show.
std::optional<std::uint32_t> treeNullableUInt32(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getUInt(column);
}

// The row of GET_PROCESS_TREE_NODE_PARENT_INFO and GET_PROCESS_TREE_CHILD_NODES.
da::ProcessTreeNodeInfo readTreeNodeRow(dbc::ResultSet* row) {
    // Columns are read by position, so both statements that use this reader must select the same
    // fourteen columns in the same order.
    da::ProcessTreeNodeInfo node;
    node.id = row->getInt64(0);
    node.pid = row->getInt(1);
    dbc::readColumn(row, 2, node.startTime);
    node.name = row->getString(3);
    node.parentId = row->getInt64(4);
    // A missing parent becomes the largest 32-bit value. It serves only as an input to the UUID
    // made below and is not kept in the node, so changing it would alter what that UUID is made
    // from.
    const std::uint32_t parentPid = row->isNull(5) ? 0xFFFFFFFFU : row->getUInt(5);
    node.depth = row->getInt(6);
    node.status = row->getInt(7);
    node.terminated = row->getInt64(8) != 0;
    node.moduleHash = getModuleIdentifierColumns(row, 9, 10);
    node.subprocessesCount = row->getUInt64(11);
    node.integrityLevel = treeNullableUInt32(row, 12);
    // A stored UUID wins. Without one it is made from the pid, the start time, the module's SHA-1
    // and the parent's pid, so those fields have to be filled in before this line.
    node.processUuid = row->isNull(13) ? makeProcessUuid(static_cast<std::uint32_t>(node.pid),
                                                         node.startTime.time_since_epoch().count(),
                                                         node.moduleHash.sha1(), parentPid)
                                       : getUuidColumn(row, 13);
    return node;
}

// Both 0 and -1 stand for no process. The walk up the parents sets -1 itself when a process is not
// stored, so that one test covers both ends.
bool isNoProcessId(long long id) {
    return id == 0 || id == -1;
}

// Makes the list for the query of one tree level: {4, 9} becomes "4,9". The caller must not pass
// an empty vector, as the result would leave the list in the statement empty.
std::string joinedProcessIds(const std::vector<long long>& ids) {
    std::string joined;
    for (const long long id : ids) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += std::to_string(id);
    }
    return joined;
}

// base is the first of five consecutive columns. The children's query starts at 0, while the
// ancestry query starts at 1 because its column 0 holds the id of the next process to read.
da::DetectionProcessTelemetryInfo telemetryProcessFrom(dbc::ResultSet* row, int base) {
    da::DetectionProcessTelemetryInfo info;
    info.module = getModuleIdentifierColumns(row, base, base + 1);
    info.path = row->getString(base + 2);
    // The hash is read as a signed number and turned back into its unsigned form, so a stored -1
    // becomes 4294967295.
    info.cmdLineHash = static_cast<std::uint32_t>(row->getInt(base + 3));
    info.cmdLine = row->getString(base + 4);
    return info;
}

}  // namespace

// The two flags say which condition to leave out: true widens the result. With both false only
// global alarms that are not silent are returned.
std::vector<da::ProcessTreeAlarmInfo> DataAccess::readProcessTreeAlarms(dbc::Connection* connection,
                                                                        long long processId,
                                                                        bool skipGlobalFilter,
                                                                        bool skipSilentFilter,
                                                                        std::optional<int> limit) {
    // A limit always comes with an order by event id, so that it is defined which alarms are kept.
    // Without a limit neither is added.
    const std::string ordering =
        limit
            ? fmt::format(" ORDER BY a.eventId {}",
                          formatStatement(statementsHandler, ESqlStatement::LIMIT, 0, *limit).text)
            : std::string();
    // The ordering has to be the last part, after the conditions. With both flags false and a
    // limit of 5 the text is "AND a.isGlobal = 1 AND a.isSilent = 0 ORDER BY a.eventId", followed
    // by the limit.
    const std::string filter = fmt::format("{}{}{}", skipGlobalFilter ? "" : "AND a.isGlobal = 1",
                                           skipSilentFilter ? "" : " AND a.isSilent = 0", ordering);
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        formatStatement(statementsHandler, ESqlStatement::GET_PROCESS_TREE_ALARM_INFO, filter));
    // The language is not a parameter of this method: it belongs to the data-access object and is
    // the same for all callers.
    statement->setInt(0, static_cast<int>(language));
    statement->setInt64(1, processId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    std::vector<da::ProcessTreeAlarmInfo> alarms;
    while (!resultSetAtEnd(rows)) {
        da::ProcessTreeAlarmInfo alarm;
        alarm.id = rows->getInt(0);
        alarm.uuid = getUuidColumn(rows, 1);
        alarm.userType = rows->getInt(2);
        alarm.threatType = rows->getInt(3);
        // The severity fields are a base class of the alarm record. The cast assigns just that
        // part from the one stored number and leaves the other fields alone.
        static_cast<da::SeverityPair&>(alarm) = da::makeSeverity(rows->getInt(4));
        alarm.ruleFamilyName = rows->getString(5);
        alarm.threatName = rows->getString(6);
        alarm.blockedUrl = rows->getString(7);
        alarm.description = rows->getString(8);
        alarms.push_back(std::move(alarm));
    }
    return alarms;
}

// Applies the same two conditions as readProcessTreeAlarms, here without the "a." prefix. The two
// have to change together, or count and list disagree. No limit applies here, so 12 alarms may be
// counted where only 5 are listed.
std::uint64_t DataAccess::countProcessTreeAlarms(dbc::Connection* connection, long long processId,
                                                 bool skipGlobalFilter, bool skipSilentFilter) {
    const std::string filter = fmt::format("{}{}", skipGlobalFilter ? "" : " AND isGlobal = 1",
                                           skipSilentFilter ? "" : " AND isSilent = 0");
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        formatStatement(statementsHandler, ESqlStatement::GET_PROCESS_TREE_ALARM_COUNT, filter));
    statement->setInt64(0, processId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    return resultSetAtEnd(rows) ? 0 : static_cast<std::uint64_t>(rows->getInt64(0));
}

// Climbs from a process to its parents, one query for each step, and adds what it finds to the
// nodes.
void DataAccess::collectProcessAncestors(dbc::Connection* connection, da::ProcessTreeNodes* nodes,
                                         long long startId, int levels) {
    // A negative number of levels adds nothing at all, while 0 still adds the process itself.
    if (levels < 0 || isNoProcessId(startId)) {
        return;
    }
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::GET_PROCESS_TREE_NODE_PARENT_INFO));
    long long current = startId;
    // The process itself, then at most `levels` ancestors: the bound also ends a cycle in the
    // stored parents.
    for (int i = 0;; ++i) {
        statement->setInt64(0, current);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            // A process that is not stored ends the walk through the shared test at the bottom of
            // the loop.
            current = -1;
        } else {
            da::ProcessTreeNodeInfo node = readTreeNodeRow(rows.get());
            // The next id is taken while the node is still whole, before it is moved into the map.
            // emplace keeps an entry that is already there, so coming back to a process changes
            // nothing.
            current = node.parentId;
            nodes->nodes.emplace(node.id, std::move(node));
        }
        // Tested after the read, so the loop reads one process more than there are levels. With 2
        // levels from 50, whose parents are 40 and then 30, passes 0, 1 and 2 add 50, 40 and 30.
        if (i >= levels || isNoProcessId(current)) {
            return;
        }
    }
}

// Goes down the tree one level at a time, with one query for all parents of a level. The starting
// process is not added here, and the number of levels is what ends a cycle among the stored
// children.
void DataAccess::collectProcessDescendants(dbc::Connection* connection, da::ProcessTreeNodes* nodes,
                                           long long startId, int levels,
                                           std::optional<int> totalCap,
                                           std::optional<int> perLevelLimit) {
    std::vector<long long> frontier{startId};
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    // Counts the rows taken, including nodes that were reached before, so the total cap applies to
    // rows and not to different processes.
    long long taken = 0;
    for (int level = 1; level <= levels; ++level) {
        std::optional<int> limit = perLevelLimit;
        if (totalCap) {
            const long long remaining = *totalCap - taken;
            if (remaining <= 0) {
                return;
            }
            // The smaller of both bounds applies. With a total cap of 10, 6 rows taken and 5
            // allowed for each level, the next query may return 4. Without a bound for each level,
            // all that remains may be used.
            limit = perLevelLimit ? std::min<long long>(*perLevelLimit, remaining) : remaining;
        }
        // As with the alarms, the limit brings an order with it, here by process id, so the lowest
        // ids are kept.
        const std::string ordering =
            limit ? fmt::format(
                        " ORDER BY processes.processId {}",
                        formatStatement(statementsHandler, ESqlStatement::LIMIT, 0, *limit).text)
                  : std::string();
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
            formatStatement(statementsHandler, ESqlStatement::GET_PROCESS_TREE_CHILD_NODES,
                            joinedProcessIds(frontier), ordering));
        // May be cleared only now, since the query's text was built from the ids of the level
        // above.
        frontier.clear();
        while (!resultSetAtEnd(rows)) {
            da::ProcessTreeNodeInfo node = readTreeNodeRow(rows.get());
            // A node reached again keeps its first form but still leads the next level.
            frontier.push_back(node.id);
            nodes->nodes.emplace(node.id, std::move(node));
        }
        // Without children there is no next level, and going on would put an empty list into the
        // query.
        if (frontier.empty()) {
            return;
        }
        taken += static_cast<long long>(frontier.size());
    }
}

// A process that is not stored also gives true, with the caller's record left as it was. The
// caller has to tell that case by a value it set before.
bool DataAccess::getProcessTreeParentInfo(da::ProcessTreeParentInfo* info, long long processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_TREE_PARENT_INFO, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return true;
        }
        info->id = rows->getInt64(0);
        info->pid = rows->getInt(1);
        info->name = rows->getString(2);
        info->parentId = rows->getInt64(3);
        info->status = rows->getInt(4);
        info->terminated = rows->getInt64(5) != 0;
        info->moduleHash = getModuleIdentifierColumns(rows, 6, 7);
        info->subprocessesCount = rows->getUInt64(8);
        info->integrityLevel = treeNullableUInt32(rows.get(), 9);
        return true;
    });
}

// Reads one process with its children and alarms in a single retried body. As with the parent
// info, an unknown process gives true and leaves the record unchanged.
bool DataAccess::getProcessTreeNodeInfo(da::ProcessTreeNodeInfo* info, long long processId,
                                        bool includeNonGlobalAlarms, int childrenParameter,
                                        int maxAlarms) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_TREE_NODE_PARENT_INFO, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return true;
        }
        da::ProcessTreeNodeInfo node = readTreeNodeRow(rows.get());
        const std::unique_ptr<dbc::PreparedStatement> children = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_PROCESS_TREE_CHILD_INFO));
        children->setInt64(0, node.id);
        // Bound as it is; its effect is decided by the statement alone.
        children->setInt(1, childrenParameter);
        const std::unique_ptr<dbc::ResultSet> childRows = children->executeQuery();
        while (!resultSetAtEnd(childRows)) {
            da::ProcessTreeNode child;
            child.id = childRows->getInt64(0);
            child.pid = childRows->getInt(1);
            child.name = childRows->getString(2);
            child.status = childRows->getInt(3);
            child.terminated = childRows->getInt64(4) != 0;
            child.moduleHash = getModuleIdentifierColumns(childRows, 5, 6);
            child.subprocessesCount = childRows->getUInt64(7);
            child.integrityLevel = treeNullableUInt32(childRows.get(), 8);
            node.children.push_back(std::move(child));
        }
        // The flag goes in as the one that skips the global condition, so true adds alarms that
        // are not global. Silent alarms are left out in both calls, and the same flags are passed
        // twice so that list and count match.
        node.alarms =
            readProcessTreeAlarms(connection, node.id, includeNonGlobalAlarms, false, maxAlarms);
        node.alarmsCount =
            countProcessTreeAlarms(connection, node.id, includeNonGlobalAlarms, false);
        // Replaced whole only once everything is read, so a failed attempt leaves no half.
        *info = std::move(node);
        return true;
    });
}

// Builds the whole neighbourhood of a process in a fixed order: nodes first, then their alarms,
// then the links between parents and children.
bool DataAccess::getProcessTreeNodes(da::ProcessTreeNodes* nodes, long long processId,
                                     int ancestorLevels, int descendantLevels, int maxAlarms,
                                     boost::optional<int> childrenPerLevel) {
    // The interface takes a boost optional and the helper a standard one, so the value is carried
    // over; an empty one stays empty and means no limit for a level.
    const std::optional<int> perLevel =
        childrenPerLevel ? std::optional<int>(*childrenPerLevel) : std::nullopt;
    return retrySqlCall([&](dbc::Connection* connection) {
        // Both maps are emptied inside the body, so neither earlier contents nor the nodes of a
        // failed attempt are mixed into the result.
        nodes->nodes.clear();
        nodes->childrenByParent.clear();
        // Only this call adds the process itself, so a negative number of ancestor levels leaves
        // it out of the nodes while its descendants are still read.
        collectProcessAncestors(connection, nodes, processId, ancestorLevels);
        collectProcessDescendants(connection, nodes, processId, descendantLevels, std::nullopt,
                                  perLevel);
        for (auto& [id, node] : nodes->nodes) {
            node.alarmsCount = countProcessTreeAlarms(connection, id, false, false);
            // The count is read for every node, the alarms only where there are some and the
            // caller wants them. With a maximum of 0 the nodes carry counts alone.
            if (maxAlarms > 0 && node.alarmsCount != 0) {
                node.alarms = readProcessTreeAlarms(connection, id, false, false, maxAlarms);
            }
        }
        for (const auto& [id, node] : nodes->nodes) {
            // Links only parents that are among the nodes. With 30, 40 and 50 read and 20 as the
            // parent of 30, the links are 30 to 40 and 40 to 50, and 20 gets no entry. All nodes
            // must have been collected before this test makes sense.
            if (!isNoProcessId(node.parentId) && nodes->nodes.count(node.parentId) != 0) {
                nodes->childrenByParent[node.parentId].push_back(id);
            }
        }
        return true;
    });
}

// Reads the same nodes as getProcessTreeNodes but no alarms and no links; childrenByParent is
// neither filled nor cleared. The descendants are bounded by one total over all levels, not by a
// number for each level.
bool DataAccess::getProcessTreeForKyr(da::ProcessTreeNodes* nodes, long long processId,
                                      int ancestorLevels, int descendantLevels,
                                      int maxDescendants) {
    return retrySqlCall([&](dbc::Connection* connection) {
        nodes->nodes.clear();
        collectProcessAncestors(connection, nodes, processId, ancestorLevels);
        collectProcessDescendants(connection, nodes, processId, descendantLevels, maxDescendants,
                                  std::nullopt);
        return true;
    });
}

// Reads the children first and then the ancestry, which starts with the process itself. When the
// children cannot be read, the ancestry is not begun.
bool DataAccess::getProcessTreeForTelemetry(
    std::vector<da::DetectionProcessTelemetryInfo>* ancestry,
    std::vector<da::DetectionProcessTelemetryInfo>* children, long long processId) {
    const da::SqlSizeGuard childrenGuard(children);
    const bool childrenRead = retrySqlTransaction(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = prepareForId(
                connection, ESqlStatement::GET_PROCESS_CHILDREN_FOR_TELEMETRY, processId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                children->push_back(telemetryProcessFrom(rows.get(), 0));
            }
            return true;
        },
        childrenGuard.onRetry());
    if (!childrenRead) {
        return false;
    }
    // The ids looked up so far. A stored parent that points back into the chain is noticed by them
    // before it is read again.
    std::unordered_set<long long> visited;
    long long current = processId;
    bool more = true;
    int steps = 0;
    while (more && !isNoProcessId(current)) {
        // Stops at an id seen before or when the allowed number of lookups is used up, and keeps
        // what was gathered. With 7 as the child of 5 and 5 as the child of 7, the ancestry has
        // two entries when 7 comes up again.
        if (!visited.insert(current).second || steps == kTelemetryAncestryDepth) {
            logFormatted(
                log(), ReportingLevelError,
                "DataAccess: the stored ancestry of process {} stops at process {}: {}", processId,
                current,
                steps == kTelemetryAncestryDepth ? "too deep" : "its parents form a cycle");
            break;
        }
        ++steps;
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                prepareForId(connection, ESqlStatement::GET_PROCESS_FOR_TELEMETRY, current);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // No row means that the chain has left the stored processes, which ends the loop
            // quietly and without a log entry.
            more = !resultSetAtEnd(rows);
            if (more) {
                ancestry->push_back(telemetryProcessFrom(rows.get(), 1));
                // Column 0 leads to the next process; a value of 0 or -1 ends the loop at its next
                // test.
                current = rows->getInt64(0);
            }
            return true;
        });
    }
    // False when not even the process itself was found, although its children may have been filled
    // in. The ancestry is not cleared on entry, so the caller should pass an empty list for this
    // answer to mean anything.
    return !ancestry->empty();
}

// Keeps failure and emptiness apart: none says that the read failed, an empty list that the
// process has no stored children.
boost::optional<std::vector<long long>> DataAccess::getProcessChildProcesses(long long processId) {
    std::vector<long long> ids;
    const bool completed = retrySqlCall([&](dbc::Connection* connection) {
        // The list outlives the attempts, so each one starts by emptying it; otherwise a repeated
        // read would give the same ids twice.
        ids.clear();
        const std::unique_ptr<dbc::PreparedStatement> statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_CHILDREN_IDS, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            ids.push_back(rows->getInt64(0));
        }
        return true;
    });
    if (!completed) {
        return boost::none;
    }
    return ids;
}
