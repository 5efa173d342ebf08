// MITRE ATT&CK techniques of rules, and the status rows of rules.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Rows per multi-row insert.
constexpr std::size_t kTechniquesPerStatement = 1000;

// The next status row of `rows`; nothing when there is none left.
std::optional<da::RuleStatusAndFlags> readRuleStatusRow(
    const std::unique_ptr<dbc::ResultSet>& rows) {
    // The test also moves on to the next row, so it must be called once per row. Calling this
    // function again reads the following row.
    if (resultSetAtEnd(rows)) {
        return std::nullopt;
    }
    da::RuleStatusAndFlags status;
    // The cast assigns only the base part of the record, so both severity fields come from the
    // single number in column 5 and the other fields are left for the lines below.
    static_cast<da::SeverityPair&>(status) = da::makeSeverity(rows->getInt(5));
    status.id = rows->getInt(0);
    status.guid = getUuidColumn(rows, 1);
    status.value1 = rows->getInt(2);
    status.value2 = rows->getInt(3);
    status.value3 = rows->getInt(4);
    status.flag = rows->getBoolean(6);
    return status;
}

}  // namespace

// Sends the techniques in multi-row inserts of limited size, so that a long list does not end up
// in one huge statement. An empty list succeeds without touching the database.
bool DataAccess::updateMitreTechniques(const std::vector<da::MitreField>& techniques) {
    if (techniques.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const SqlStatement& insert =
            statementsHandler->getStatement(ESqlStatement::INSERT_VALUES_INTO_MITRE_TECHNIQUES);
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // With 2500 techniques the batches cover the indexes 0 to 999, 1000 to 1999 and 2000 to
        // 2499; std::min shortens the last one. A repeated run of the lambda starts again with the
        // first batch.
        for (std::size_t first = 0; first < techniques.size(); first += kTechniquesPerStatement) {
            const std::size_t last = std::min(techniques.size(), first + kTechniquesPerStatement);
            std::string values;
            for (std::size_t index = first; index < last; ++index) {
                // A comma goes before every row of the batch but its first. The test compares with
                // first and not with 0, since later batches begin at 1000, 2000 and so on.
                if (index != first) {
                    values += ',';
                }
                // The values become part of the SQL text instead of being bound, so both must pass
                // through quoteString. The format adds no quotes of its own.
                values +=
                    fmt::format("({},{})", connection->quoteString(techniques[index].id, '\''),
                                connection->quoteString(techniques[index].name, '\''));
            }
            statement->executeUpdate(formatStatement(insert, values));
        }
        return true;
    });
}

// Supplies a connection and the retry for linkMitreIdsOn, for callers that have no connection
// open.
bool DataAccess::newMitreIdWithRuleId(int ruleId, const std::vector<std::string>& mitreIds) {
    if (mitreIds.empty()) {
        return true;
    }
    return retrySqlCall(
        [&](dbc::Connection* connection) { return linkMitreIdsOn(connection, ruleId, mitreIds); });
}

// Runs on the connection it is given and has no retry or exception handling of its own, so it can
// be one step of a larger piece of work, whose caller deals with a failure.
bool DataAccess::linkMitreIdsOn(dbc::Connection* connection, int ruleId,
                                const std::vector<std::string>& mitreIds) {
    // Repeated here because this method can be called directly; it saves preparing two statements
    // for nothing.
    if (mitreIds.empty()) {
        return true;
    }
    const std::unique_ptr<dbc::PreparedStatement> technique = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::INSERT_MITRE_TECHNIQUE_WITHOUT_NAME));
    const std::unique_ptr<dbc::PreparedStatement> link = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::INSERT_MITRE_ID_WITH_RULE_ID));
    // The rule id is the same for every link, so it is bound once and keeps its value over the
    // executions; the loop changes only parameter 0.
    link->setInt(1, ruleId);
    for (const std::string& id : mitreIds) {
        // Empty ids are skipped without an error, so a list made up only of them also returns
        // true.
        if (id.empty()) {
            continue;
        }
        // The technique is inserted before the link, so that the link has a technique to refer to
        // even when the id was not known until now.
        technique->setString(0, id);
        technique->executeUpdate();
        link->setString(0, id);
        link->executeUpdate();
    }
    return true;
}

bool DataAccess::getMitreNames(int id, std::vector<da::MitreField>* techniques) {
    // Names are appended to the caller's vector. The guard's callback is given to the retry helper
    // so that a repeated run does not add to the rows of the one before.
    const da::SqlSizeGuard guard(techniques);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_MITRE_NAMES));
            statement->setInt(0, id);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                techniques->push_back(da::MitreField{rows->getString(0), rows->getString(1)});
            }
            return true;
        },
        guard.onRetry());
}

// An empty result can mean no detections, no techniques or a failed call; the caller cannot tell
// these apart.
std::vector<da::MitreTechniqueCount> DataAccess::getMitreTechniquesForDetections(
    const std::vector<boost::uuids::uuid>& detections) {
    std::vector<da::MitreTechniqueCount> counts;
    // Without detections there would be no literals to put into the statement's list, so the query
    // is not run at all.
    if (detections.empty()) {
        return counts;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            connection
                ->prepareStatement(formatStatement(
                    statementsHandler, ESqlStatement::GET_MITRE_TECHNIQUES_FOR_DETECTIONS,
                    joinSqlHexLiterals(detections)))
                ->executeQuery();
        // The vector lives outside the lambda, so rows from an earlier run are dropped before the
        // new ones are read.
        counts.clear();
        while (!resultSetAtEnd(rows)) {
            da::MitreTechniqueCount count;
            count.count = rows->getInt64(0);
            count.mitreId = rows->getString(1);
            count.name = rows->getString(2);
            counts.push_back(std::move(count));
        }
        return true;
    });
    return counts;
}

bool DataAccess::getRuleStatus(int ruleId, da::RuleStatusAndFlags* status) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_RULE_STATUS));
        statement->setInt(0, ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        std::optional<da::RuleStatusAndFlags> row = readRuleStatusRow(rows);
        // An unknown rule gives false, as a failure does, and the caller's status is left
        // unchanged.
        if (!row) {
            return false;
        }
        *status = *row;
        return true;
    });
}

// Shared by the two methods below, which differ only in their statement. A statement passed here
// must return the seven columns in the order that readRuleStatusRow expects.
bool DataAccess::getRulesStatusWorker(ESqlStatement statement,
                                      std::vector<da::RuleStatusAndFlags>* statuses) {
    const da::SqlSizeGuard guard(statuses);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                connection->prepareStatement(statementsHandler->getStatement(statement))
                    ->executeQuery();
            // The condition tests whether a row was read, not what it holds, so a row full of
            // zeros does not end the loop.
            while (std::optional<da::RuleStatusAndFlags> row = readRuleStatusRow(rows)) {
                statuses->push_back(*row);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getInternalRulesStatus(std::vector<da::RuleStatusAndFlags>* statuses) {
    return getRulesStatusWorker(ESqlStatement::GET_INTERNAL_RULES_STATUS, statuses);
}

bool DataAccess::getActiveRulesStatus(std::vector<da::RuleStatusAndFlags>* statuses) {
    return getRulesStatusWorker(ESqlStatement::GET_ACTIVE_RULES_STATUS, statuses);
}
