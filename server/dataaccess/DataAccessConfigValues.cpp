// The data-access operations over the stored configuration values, the policy values and the
// database's own identity records.

#include <memory>
#include <string>
#include <string_view>

#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The table whose id range has a statement of its own.
constexpr std::string_view kEventsTable = "events";

}  // namespace

// Table and column names cannot be bound as parameters, so they become part of the statement's
// text, column first and then table. For the events table the column argument is ignored, because
// its statement is fixed.
bool DataAccess::getMinMax(std::string_view table, std::string_view column, da::IdRange* range) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const SqlStatement statement =
            table == kEventsTable
                ? statementsHandler->getStatement(ESqlStatement::GET_FIRST_LAST_EVENT_ID)
                : formatStatement(statementsHandler, ESqlStatement::SELECT_OBJECT_ID_RANGE, column,
                                  table);
        const std::unique_ptr<dbc::ResultSet> rows =
            connection->createStatement()->executeQuery(statement);
        // Without a row the range keeps the caller's values and the result is still true, so set
        // it to a known value before the call.
        if (!resultSetAtEnd(rows)) {
            range->first = rows->getInt64(0);
            range->second = rows->getInt64(1);
        }
        return true;
    });
}

// A missing identity row is a failure here: the result is false and id is left untouched.
bool DataAccess::getDatabaseId(std::string* id) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
            statementsHandler->getStatement(ESqlStatement::GET_DATABASE_ID));
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *id = rows->getString(0);
        return true;
    });
}

bool DataAccess::getPolicyConfig(da::ConfigValues* values) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_POLICY_CONFIG));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // A retried attempt finds its earlier rows in the map already and keeps them.
        while (!resultSetAtEnd(rows)) {
            // emplace does not overwrite, so an entry the caller put in beforehand wins over the
            // stored one: a map holding mode=1 keeps it when the row says mode=2. This is also why
            // no clean-up is needed between attempts.
            values->emplace(rows->getString(0), rows->getString(1));
        }
        return true;
    });
}

// The policy flag chooses between two statements that take the same parameters. The result tells
// whether a row was changed, so false can mean simply that the key matched nothing.
bool DataAccess::setConfigValue(const std::string& key, const std::string& value, bool policy) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(policy ? ESqlStatement::UPDATE_POLICY_CONFIG_VALUE
                                                   : ESqlStatement::UPDATE_CONFIG_VALUE));
        // The value comes first and the key second, the reverse of the function's own parameters.
        // Both are strings, so the compiler would not notice a swap.
        statement->setString(0, value);
        statement->setString(1, key);
        return statement->executeUpdate() > 0;
    });
}

bool DataAccess::setPolicyConfigValue(const std::string& key, const std::string& value) {
    return setConfigValue(key, value, true);
}

// Removing a key that is not there gives false; a caller that just wants it gone should not treat
// that as an error.
bool DataAccess::removeConfigValue(const std::string& key, bool policy) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(policy ? ESqlStatement::REMOVE_POLICY_CONFIG_VALUE
                                                   : ESqlStatement::REMOVE_CONFIG_VALUE));
        statement->setString(0, key);
        return statement->executeUpdate() > 0;
    });
}

bool DataAccess::removePolicyConfigValue(const std::string& key) {
    return removeConfigValue(key, true);
}

// Reads the ordinary values; those of the policy come from getPolicyConfig. For an absent key the
// result is false and value is unchanged, so a default placed there beforehand survives.
bool DataAccess::getConfigValue(const std::string& key, std::string* value) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_CONFIG_VALUE));
        statement->setString(0, key);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *value = rows->getString(0);
        return true;
    });
}

// There are three outcomes: a stored version fills the output and gives true, no stored version
// gives true with the output untouched, and an SQLException gives false. A caller that starts with
// an empty string can thus tell "none recorded" from a failed query.
bool DataAccess::getLastCommittedServerVersion(std::string* version) {
    try {
        return retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_LAST_USED_SERVER_APP_VERSION));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            if (!resultSetAtEnd(rows)) {
                *version = rows->getString(0);
            }
            return true;
        });
    } catch (const dbc::SQLException&) {
        return false;
    }
}

// True means the statement ran without an exception; the number of rows it wrote is not checked.
bool DataAccess::commitLastServerVersion(const std::string& version) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(statementsHandler->getStatement(
                ESqlStatement::INSERT_UPDATE_LAST_USED_SERVER_APP_VERSION));
        statement->setString(0, version);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::addDbLogMessage(const std::string& message, da::DbLogCategory category) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_CATEGORY_MESSAGE_DEBUG_TABLE));
        statement->setString(0, message);
        // The category is stored as its number, so renumbering the enumerators would change the
        // meaning of rows already written.
        statement->setInt(1, static_cast<int>(category));
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::killConnection(const boost::uuids::uuid& /*id*/,
                                const da::ProcessIdSource& processId) {
    // On any other database this reports success without taking a connection or calling processId.
    if (getDbmsType() != EDbmsType::MySql) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        // Asked inside the lambda, so each attempt gets the current process id and not one
        // remembered from before. An empty answer means there is nothing to kill, which counts as
        // success.
        const std::optional<unsigned long> id = processId();
        if (!id) {
            return true;
        }
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::KILL_DATABASE_QUERY_BY_PID));
        // unsigned long has 64 bits on some platforms and 32 on others; the cast through uint32_t
        // keeps the low 32 bits on both.
        statement->setInt(0, static_cast<int>(static_cast<std::uint32_t>(*id)));
        statement->executeProcedure();
        return true;
    });
}
