// What a resolve-exclusions task keeps in the database while it works in steps: the detections
// it has still to re-evaluate (cached per task, read back grouped by rule, emptied when done),
// its mark on the alarms it handles, and the lookup of the task an exclusion already has.

#include <memory>
#include <vector>

#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/groups/GroupIdsTemporaryTable.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

bool DataAccess::cacheRuleDetectionsToReevaluate(
    int taskId, bool flag, int ruleValue, const std::vector<std::shared_ptr<INode>>& groups) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // Built anew by every attempt, so a retry never sees what a failed one left.
        const std::unique_ptr<TemporaryTable> subgroups =
            createGroupIdsTemporaryTable(log(), connection, statementsHandler, groups, true);
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(formatStatement(
                statementsHandler, ESqlStatement::INSERT_RESOLVE_EXCLUSIONS_TASK_TEMP_ALARMS,
                subgroups->name()));
        statement->setInt(0, taskId);
        statement->setBoolean(1, flag);
        statement->setInt(2, ruleValue);
        statement->setInt(3, ruleValue);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::fetchRuleDetectionsToReevaluate(int taskId, int selector,
                                                 da::ReevaluatedRules* rules) {
    // Read apart and merged only once read whole: an attempt that failed part way would
    // otherwise leave its detection ids in the caller's lists for the next one to add again.
    da::ReevaluatedRules read;
    const bool done = retrySqlCall([&](dbc::Connection* connection) {
        read.clear();
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::GET_RESOLVE_EXCLUSIONS_TASK_TEMP_ALARMS));
        statement->setInt(0, taskId);
        statement->setInt(1, selector);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            da::ReevaluatedRuleInfo& rule = read[rows->getInt(0)];
            rule.flag = rows->getBoolean(1);
            rule.detectionIds.push_back(rows->getInt(2));
        }
        return true;
    });
    if (!done) {
        return false;
    }
    for (auto& [ruleId, rule] : read) {
        da::ReevaluatedRuleInfo& entry = (*rules)[ruleId];
        entry.flag = rule.flag;
        entry.detectionIds.insert(entry.detectionIds.end(), rule.detectionIds.begin(),
                                  rule.detectionIds.end());
    }
    return true;
}

bool DataAccess::cleanRuleDetectionsCache(int taskId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::CLEAN_RESOLVE_EXCLUSIONS_TASK_TEMP_ALARMS));
        statement->setInt(0, taskId);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::getResolveExclusionsTaskByExclusionId(int exclusionId, int* taskId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::GET_RESOLVE_EXCLUSIONS_TASK_BY_EXCLUSION_ID));
        statement->setInt(0, exclusionId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return true;
        }
        *taskId = rows->getInt(0);
        return false;
    });
}

bool DataAccess::setResolveTaskIdForAlarms(int taskId, const std::vector<int>& alarmIds) {
    if (alarmIds.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::SET_RESOLVE_TASK_ID_FOR_ALARMS,
                            joinDecimalIds(alarmIds)));
        statement->setInt(0, taskId);
        statement->executeUpdate();
        return true;
    });
}
