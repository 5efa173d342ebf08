// The data-access operations over the database server's own settings, its locks and the
// maintenance facts of its tables.

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "localisation/LocalizedString.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/DbmsSettingsChecks.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// A server variable's name as the statement may carry it: formatted into the statement's
// text, anything beyond a plain identifier could end the literal and change the statement.
bool isPlainSettingName(std::string_view name) {
    return isPlainSqlIdentifier(name);
}

}  // namespace

// Every path returns true, so the result says nothing about whether the settings are good; what is
// found shows up only in the log. A nonzero skip ends the call before the check runs.
bool DataAccess::checkDbSettings(int skip) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    if (skip != 0) {
        return true;
    }
    std::vector<DbmsSettingWarning> warnings;
    // A check that could not be completed and a check that found nothing both end here without a
    // log entry. The error below is written only when the check succeeded and left at least one
    // warning.
    if (!verifyDbmsSettings(log(), connection.get(), statementsHandler, warnings) ||
        warnings.empty()) {
        return true;
    }
    std::string text =
        "Found improper settings of database, which may cause degradation of database "
        "performance:";
    // All warnings go into one text, each on its own line after the heading, so they reach the log
    // as a single entry: two warnings give three lines.
    for (const DbmsSettingWarning& warning : warnings) {
        LocalizedString message;
        addLocalizedMessage(message, warning.messageId);
        fmt::format_to(std::back_inserter(text), "\r\n- {}", message.defaultText());
    }
    // The text is passed as an argument to "{}" and not as the format itself, so a brace inside a
    // localized message is printed as it stands and not read as a placeholder.
    logFormatted(log(), ReportingLevelError, "{}", text);
    return true;
}

// Returns false for a refused name, for a server that returns no row and for a failed call, and
// *value is then left as it was. The name check has to come first because the name is formatted
// into the statement and not bound as a parameter.
bool DataAccess::getDbSetting(std::string_view name, std::string* value) {
    if (!isPlainSettingName(name)) {
        logFormatted(log(), ReportingLevelError, "Refused to read the database setting '{}'", name);
        return false;
    }
    const EDbmsType dbms = getDbmsType();
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
            formatStatement(statementsHandler, ESqlStatement::GET_VARIABLE, name));
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // Column indexes start at zero, and the two servers answer in different shapes: the value
        // is read from the second column on MySQL and from the first on SQL Server.
        if (dbms == EDbmsType::MySql) {
            *value = rows->getString(1);
        } else if (dbms == EDbmsType::MsSql) {
            *value = rows->getString(0);
        }
        return true;
    });
}

// The result tells whether the server answered, and *locked carries the answer. Callers must look
// at the result first, since *locked is not written when no row comes back.
bool DataAccess::testDbLock(std::wstring_view lockName, bool* locked) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::TEST_DB_LOCK));
        statement->setWString(0, lockName);
        statement->setBoolean(1, false);
        // This statement is run as a procedure, unlike the plain queries around it, yet its answer
        // is still read as the first column of a row.
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeProcedure();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *locked = rows->getBoolean(0);
        return true;
    });
}

// The id is read as a 64-bit number and then narrowed to unsigned, so an id above the signed
// 32-bit range, such as 3000000000, arrives intact. *processId is written only on success.
bool DataAccess::getSqlProcessId(unsigned int* processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_SQL_PROCESS_ID));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // A server that does not say (the id unreadable to it) gives NULL, which is no id.
        if (resultSetAtEnd(rows) || rows->isNull(0)) {
            return false;
        }
        *processId = static_cast<unsigned int>(rows->getInt64(0));
        return true;
    });
}

// The name follows from the kind of server alone, so no statement is run and no retry is needed.
bool DataAccess::getSqlProcessName(std::string* name) {
    switch (getDbmsType()) {
        case EDbmsType::MySql:
            *name = "mysqld";
            break;
        case EDbmsType::MsSql:
            *name = "sqlservr";
            break;
    }
    return true;
}

// The table name is bound as a parameter, so it needs no identifier check like the one in
// getDbSetting. A table for which the server returns no row gives false and leaves *step alone.
bool DataAccess::getGrowthStep(std::string_view table, unsigned int* step) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_GROWTH_STEP_GB_FOR_TABLE));
        statement->setString(0, table);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *step = rows->getUInt(0);
        return true;
    });
}

// Rows are handed over one at a time while the result set is still open, and the callback runs
// inside the retried call. No partitions at all is a success with no callback.
bool DataAccess::getPartitions(const std::function<void(const da::Partition&)>& callback) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_PARTITIONS));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // The loop has no other step, so resultSetAtEnd both moves to the next row and reports the
        // end. Call it exactly once per row; a second call in the body would skip rows.
        while (!resultSetAtEnd(rows)) {
            // When the third column has no value, the partition gets a text of two single quotes,
            // which is not the same as an empty string.
            callback(da::Partition{rows->getString(0), rows->getInt64(1),
                                   getOptionalStringColumn(rows.get(), 2).value_or("''")});
        }
        return true;
    });
}

// Works like getPartitions: one callback per row, with nothing collected here.
bool DataAccess::getDbTables(const std::function<void(const da::DbTable&)>& callback) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_TABLES));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            callback(da::DbTable{rows->getString(0), rows->getInt64(1)});
        }
        return true;
    });
}

bool DataAccess::getPartitionedEventTables(da::PartitionedEventTables* tables) {
    // Rows are appended straight to the caller's vector, so a failed attempt has to be undone
    // before the next one. Without the guard, a failure after three of five rows followed by a
    // full read would leave eight entries.
    const da::SqlSizeGuard guard(tables);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_PARTITIONED_EVENT_TABLES));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                tables->emplace_back(rows->getString(0), rows->getUInt(1));
            }
            return true;
        },
        guard.onRetry());
}
