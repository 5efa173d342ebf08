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

constexpr std::size_t kGroupIdsPerInsert = 1000;

// The node's id and, with `recursive`, those of all nodes below it; a node met twice (a
// child listed under two parents) is walked once.
void collectGroupIds(const std::shared_ptr<INode>& node, bool recursive, std::set<int>& ids,
                     std::set<const INode*>& walked) {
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
    std::set<int> ids;
    std::set<const INode*> walked;
    collectGroupIds(node, recursive, ids, walked);
    auto table = createTemporaryTable(reporting, "groupId INT PRIMARY KEY", statements, connection,
                                      "subgroups", true);
    const SqlStatement insert =
        formatStatement(statements, ESqlStatement::INSERT_VALUES, table->name(), "{}");
    const auto statement = connection->createStatement();
    std::vector<std::string> rows;
    const auto flush = [&] {
        statement->execute(formatStatement(insert, fmt::join(rows, ",")));
        rows.clear();
    };
    for (const int id : ids) {
        rows.push_back(fmt::format("({})", id));
        if (rows.size() == kGroupIdsPerInsert) {
            flush();
        }
    }
    if (!rows.empty()) {
        flush();
    }
    return table;
}
