// The data-access operations on the safe flag of stored scripts (audited) and on the directory
// information of users: one user read and written at a time, the last-updated mark of many
// users at once, and the users whose information has grown stale.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The most sids one insert into the temporary table carries.
constexpr std::size_t kSidsPerInsert = 1000;

// Keeps a missing text apart from an empty one: nothing stays nothing, while "" becomes an empty
// wide string.
std::optional<std::wstring> wideOrNone(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return utils::utf8ToWide(*text);
}

// NULL has to be asked for before the text is read, so that a column without a value comes back as
// nothing and not as some text.
std::optional<std::string> userTextColumn(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getString(column);
}

}  // namespace

// Sets or clears the flag of one script and hands the matching history record to the audited call
// through the records list. The audit context is used without a null check, so the caller must
// supply one.
bool DataAccess::updateScriptWithSafe(long long scriptId, bool safe,
                                      audit_log::IAuditContext* auditContext) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // The operation recorded follows the requested value, not the stored one: setting a
            // flag that is already set is recorded as MarkedSafe again.
            records->emplace_back(scriptId, static_cast<std::uint32_t>(DatabaseObjectType::Script),
                                  safe ? ah::ActionHistoryOperation::MarkedSafe
                                       : ah::ActionHistoryOperation::MarkedNotSafe,
                                  0, auditContext->getUserUuid(), std::nullopt);
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_SCRIPTS_SAFE));
            statement->setBoolean(0, safe);
            statement->setInt64(1, scriptId);
            // No updated row counts as success too, as with an id that matches no script. Only an
            // update that touched more than one row is reported as a failure.
            return statement->executeUpdate() <= 1;
        },
        auditContext);
}

// The userId in the record is the input, and the other fields read here are the output. The result
// is true even when no user has that id; the record then stays as the caller passed it.
bool DataAccess::getUserInfo(da::ExtendedUserInfo* user) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_USER_INFO));
        statement->setInt(0, user->userId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            user->userSsid = rows->getString(0);
            user->userName = rows->getString(1);
            // The description comes first among the optional columns here, but setUserInfo binds
            // it last. The two orders belong to different statements and can't be copied from one
            // to the other.
            user->description = userTextColumn(rows.get(), 2);
            user->realName = userTextColumn(rows.get(), 3);
            user->jobPosition = userTextColumn(rows.get(), 4);
            user->orgPosition = userTextColumn(rows.get(), 5);
        }
        return true;
    });
}

// The user is named by the sid here, not by the userId that getUserInfo looks up. Optional fields
// without a value are passed on as missing, not as empty text.
bool DataAccess::setUserInfo(const da::ExtendedUserInfo& user) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::PROC_ADD_USER_INFO));
        statement->setString(0, user.userSsid);
        setOptionalWideStringParameter(statement.get(), 1, wideOrNone(user.realName), 100);
        setOptionalWideStringParameter(statement.get(), 2, wideOrNone(user.jobPosition), 200);
        setOptionalWideStringParameter(statement.get(), 3, wideOrNone(user.orgPosition), 200);
        setOptionalWideStringParameter(statement.get(), 4, wideOrNone(user.description), 200);
        // A procedure call: its trailing results are read off so the connection stays usable.
        statement->executeProcedure();
        return true;
    });
}

// The sids are first gathered in a temporary table, so that one update can mark all the users,
// however long the list is. An empty list inserts nothing, and the update then runs against an
// empty table.
bool DataAccess::setUsersLastUpdated(const std::vector<std::string>& sids) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // The table is made inside the retried call, so each attempt fills its own one on its own
        // connection. It has to live until the update at the end has run.
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting,
            statementsHandler->getStatement(ESqlStatement::TOUCH_USERS_TABLE_TEMP_COLUMNS).text,
            statementsHandler, connection, "temp_sids", true);
        const std::unique_ptr<dbc::Statement> inserts = connection->createStatement();
        // Passing "{}" as the values puts a placeholder back into the finished text. The table
        // name is thus filled in once, and each batch below only fills in its values.
        const SqlStatement insert =
            formatStatement(statementsHandler, ESqlStatement::INSERT_VALUES, table->name(), "{}");
        // With 2500 sids the batches are 0 to 999, 1000 to 1999 and 2000 to 2499; the min keeps
        // the last one from running past the end.
        for (std::size_t first = 0; first < sids.size(); first += kSidsPerInsert) {
            const std::size_t last = std::min(sids.size(), first + kSidsPerInsert);
            std::string values;
            for (std::size_t i = first; i < last; ++i) {
                if (i != first) {
                    values += ',';
                }
                // Quoted by the connection: a sid is outside input and may hold any character.
                values += '(' + connection->quoteString(sids[i], '\'') + ')';
            }
            inserts->execute(formatStatement(insert, values));
        }
        // Must come after the last batch and on the same connection, as it reads the sids from the
        // temporary table.
        const std::unique_ptr<dbc::PreparedStatement> touch = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::TOUCH_USERS, table->name()));
        touch->executeUpdate();
        return true;
    });
}

// Appends the sids to the caller's vector; the guard's hook takes care of rows left by a failed
// attempt.
bool DataAccess::getUsersWithStaleADInfo(std::chrono::microseconds maxAge,
                                         std::vector<std::string>* sids) {
    const da::SqlSizeGuard guard(sids);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_USERS_WITH_STALE_AD_INFO));
            // The age is sent in whole minutes, rounded down: 90 seconds become 1, and 59 seconds
            // become 0. The division comes before the narrowing to int because a single day is
            // 86400000000 microseconds, more than a 32-bit int holds.
            statement->setInt(0, static_cast<int>(maxAge.count() / 60000000));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                sids->push_back(rows->getString(0));
            }
            return true;
        },
        guard.onRetry());
}
