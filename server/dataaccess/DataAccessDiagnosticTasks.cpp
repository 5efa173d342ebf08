// The data-access operations over diagnostic tasks: a task made for an analysis, the rule that
// carries it, its stored detections and report, and the old tasks that are purged. Whenever the
// task a rule carries changes, the rule takes the next rules revision so that the agents' change
// feed delivers it again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/DiagnosticTask.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

// The new id is asked for on the connection that did the insert, since the last inserted id
// belongs to a connection. If it cannot be obtained, the attempt counts as failed even though the
// insert was run.
bool DataAccess::insertNewDiagnosticTask(const boost::uuids::uuid& analysisUuid, int* taskId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_DIAGNOSTIC_TASK));
        setUuidParameter(statement, 0, analysisUuid, true);
        statement->executeUpdate();
        return connection->getLastInsertId(taskId);
    });
}

// Two updates in a fixed order: the task is disabled first, then the rule that carries it is
// stamped with a new revision. Without the second step the change feed would have no reason to
// deliver the rule again.
bool DataAccess::disableDiagnosticTask(int taskId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto disable = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::DISABLE_DIAGNOSTIC_TASK));
        disable->setInt(0, taskId);
        disable->executeUpdate();
        const auto stamp = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::SET_RULES_REVISION_BY_DIAGNOSTIC_TASK));
        // The revision is taken inside the attempt, so a repeated attempt stamps a fresh one. It
        // is parameter 0 and the task id parameter 1; both are integers, so swapping them would
        // still compile.
        stamp->setInt(0, da::nextRulesRevision(this));
        stamp->setInt(1, taskId);
        stamp->executeUpdate();
        return true;
    });
}

// A task that no rule carries gives false, the same result as a failed call, and ruleId is then
// not written.
bool DataAccess::getRuleAssociatedToDiagnosticTask(int taskId, int& ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_RULE_ASSOCIATED_TO_DIAGNOSTIC_TASK));
        statement->setInt64(0, taskId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        ruleId = rows->getInt(0);
        return true;
    });
}

// One statement sets the task and the revision together, so there is no separate stamping step as
// in disableDiagnosticTask. The parameters are task, revision, rule, which differs from the order
// of this method's arguments.
bool DataAccess::updateRuleDiagnosticTaskId(int ruleId, int taskId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::SET_RULE_DIAGNOSTIC_TASK_ID));
        statement->setInt(0, taskId);
        statement->setInt(1, da::nextRulesRevision(this));
        statement->setInt(2, ruleId);
        statement->executeUpdate();
        return true;
    });
}

// A rule without a task is a success, not a failure: the result is true and the optional is not
// touched. Pass in an empty optional, or an old value will look like the rule's task.
bool DataAccess::getDiagnosticTaskByRule(int ruleId, boost::optional<DiagnosticTask>& task) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_DIAGNOSTIC_TASK_BY_RULE));
        statement->setInt(0, ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            task.reset();
            task.emplace(DiagnosticTask{rows->getInt(0), rows->getBoolean(1)});
        }
        return true;
    });
}

// When no row comes back the result is still true and count keeps its earlier value, so callers
// should set it beforehand.
bool DataAccess::getDiagnosticTaskNumberOfStoredDetections(int taskId, int& count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::GET_DIAGNOSTIC_TASK_CURRENT_NUMBER_OF_DETECTIONS));
        statement->setInt(0, taskId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Keeping the low word means that a count of 4294967301, which is 2^32 + 5, would come out
        // as 5.
        if (!resultSetAtEnd(rows)) {
            // The count's callers take a 32-bit value: keep its low word.
            count = static_cast<int>(static_cast<std::uint32_t>(
                static_cast<std::uint64_t>(rows->getInt64(0)) & 0xFFFFFFFFU));
        }
        return true;
    });
}

// False covers both a missing report and a failed call. A report that is stored but empty gives
// true with an empty text, so the result and not the text tells whether there is one.
bool DataAccess::getDiagnosticReportContent(int taskId, std::string& report) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_DIAGNOSTIC_REPORT_BODY));
        statement->setInt64(0, taskId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        report = rows->getString(0);
        return true;
    });
}

// Finds the analysis that insertNewDiagnosticTask stored with the task. An unknown task gives
// false and leaves analysisUuid as it was.
bool DataAccess::getDiagnosticTaskAnalysisUuid(int taskId, boost::uuids::uuid& analysisUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_DIAGNOSTIC_TASK_ANALYSIS_UUID));
        statement->setInt64(0, taskId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        analysisUuid = getUuidColumn(rows, 0);
        return true;
    });
}

// Only collects ids and deletes nothing; each one can be passed on to purgeDiagnosticTaskData. The
// ids are added to the end of the vector, and finding none is a success.
bool DataAccess::getDiagnosticTasksToPurge(da::SystemTimePoint cutOff, std::vector<int>& taskIds) {
    // An attempt that failed after reading some rows must not leave them for the next one to
    // append again.
    const da::SqlSizeGuard guard(&taskIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_DIAGNOSTIC_TASKS_TO_PURGE));
            setTimePointParameter(statement.get(), 0, cutOff, false);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                taskIds.push_back(rows->getInt(0));
            }
            return true;
        },
        guard.onRetry());
}

// Taking the task away changes what the rule carries, so the same statement also writes a new
// revision. Here the revision comes first and the id second, unlike in updateRuleDiagnosticTaskId,
// where it is the middle parameter.
bool DataAccess::removeDiagnosticTaskFromRule(int id) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::REMOVE_DIAGNOSTIC_TASK_FROM_RULE));
        statement->setInt(0, da::nextRulesRevision(this));
        statement->setInt(1, id);
        statement->executeUpdate();
        return true;
    });
}

// Takes no revision, so this call alone does not make the feed deliver a rule again; that is left
// to removeDiagnosticTaskFromRule. The number of affected rows is not looked at, so a task with
// nothing to purge also gives true.
bool DataAccess::purgeDiagnosticTaskData(int taskId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::PURGE_DIAGNOSTIC_TASK_DATA));
        statement->setInt(0, taskId);
        statement->executeUpdate();
        return true;
    });
}
