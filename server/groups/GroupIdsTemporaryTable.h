#pragma once
// A temporary table of group ids ("subgroups", one column "groupId INT PRIMARY KEY") for
// queries that select the events or computers of a group: the node's own id and, when asked,
// the ids of every node below it, each once.

#include <memory>
#include <vector>

class INode;
class IReporting;
class ISqlStatementsHandler;
class TemporaryTable;

namespace dbc {
class Connection;
}

// Creates the table on the connection unless it exists and fills it, at most 1000 rows per
// INSERT. The table is emptied when the result ends (unless released). SQL errors are thrown
// as dbc::SQLException; `reporting` (may be null) receives the errors of the emptying.
std::unique_ptr<TemporaryTable> createGroupIdsTemporaryTable(
    IReporting* reporting, dbc::Connection* connection, const ISqlStatementsHandler* statements,
    const std::shared_ptr<INode>& node, bool recursive);

// The same for several nodes, each with (when asked) every node below it; the ids each once.
std::unique_ptr<TemporaryTable> createGroupIdsTemporaryTable(
    IReporting* reporting, dbc::Connection* connection, const ISqlStatementsHandler* statements,
    const std::vector<std::shared_ptr<INode>>& nodes, bool recursive);
// The nodes' own ids only.
std::unique_ptr<TemporaryTable> createGroupIdsTemporaryTable(
    IReporting* reporting, dbc::Connection* connection, const ISqlStatementsHandler* statements,
    const std::vector<std::shared_ptr<INode>>& nodes);
