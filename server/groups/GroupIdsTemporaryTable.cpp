/*
 * Collects the ids of the given nodes in memory first and only then writes them to the database.
 * The overloads for one node and for own ids only pass on to the overload for several nodes, which
 * walks the trees, creates the table and inserts a row for each id. The ids go through a set, so
 * nodes that share an id cannot break the table's primary key.
 */
#include "server/groups/GroupIdsTemporaryTable.h"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The node's id and, with `recursive`, those of all nodes below it; a node met twice (a
// child listed under two parents) is walked once.
void collectGroupIds(const std::shared_ptr<INode>& node, bool recursive, std::set<int>& ids,
                     std::set<const INode*>& walked) {
    // An empty pointer adds no id. The walk is tracked by node address, so it also ends if the
    // child links form a loop.
    if (!node || !walked.insert(node.get()).second) {
        return;
    }
    ids.insert(node->getId());
    if (!recursive) {
        return;
    }
    for (const auto& [key, child] : node->getChildren()) {
        collectGroupIds(child, recursive, ids, walked);
    }
}

}  // namespace

std::unique_ptr<TemporaryTable> createGroupIdsTemporaryTable(
    IReporting* reporting, dbc::Connection* connection, const ISqlStatementsHandler* statements,
    const std::shared_ptr<INode>& node, bool recursive) {
    return createGroupIdsTemporaryTable(reporting, connection, statements,
                                        std::vector<std::shared_ptr<INode>>{node}, recursive);
}

std::unique_ptr<TemporaryTable> createGroupIdsTemporaryTable(
    IReporting* reporting, dbc::Connection* connection, const ISqlStatementsHandler* statements,
    const std::vector<std::shared_ptr<INode>>& nodes, bool recursive) {
    std::set<int> ids;
    std::set<const INode*> walked;
    for (const auto& node : nodes) {
        collectGroupIds(node, recursive, ids, walked);
    }
    auto table = createTemporaryTable(reporting, "groupId INT PRIMARY KEY", statements, connection,
                                      "subgroups", true);
    std::vector<std::string> rows;
    rows.reserve(ids.size());
    // The set yields ascending ids: nodes with the ids 7, 3 and 7 give the rows "(3)" and "(7)".
    for (const int id : ids) {
        rows.push_back(fmt::format("({})", id));
    }
    // If this throws, `table` ends here, which empties the table again.
    insertTemporaryTableRows(statements, connection, table->name(), rows);
    return table;
}

std::unique_ptr<TemporaryTable> createGroupIdsTemporaryTable(
    IReporting* reporting, dbc::Connection* connection, const ISqlStatementsHandler* statements,
    const std::vector<std::shared_ptr<INode>>& nodes) {
    return createGroupIdsTemporaryTable(reporting, connection, statements, nodes, false);
}
