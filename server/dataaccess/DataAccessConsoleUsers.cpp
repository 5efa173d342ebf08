// The data-access operations over what the server keeps of the management console's users:
// their names and details, their settings and presets grouped in named sections, and the list
// of web-console users with the class of reserved and system accounts.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "server/ConsoleUserRecords.h"
#include "server/ISqlStatementsHandler.h"
#include "server/WebConsoleUserEx.h"
#include "server/access/UsersConfiguration.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The uuids that count as system users: built once per process at the first listing of the
// web-console users and kept until the process ends.
struct ConsoleSystemUsers {
    // Guards `uuids`; to be held for reading as well as for building or dropping the list.
    std::mutex mutex;
    // No value means not built yet, which differs from a list that was built.
    std::optional<std::vector<boost::uuids::uuid>> uuids;
};

// A function-local static is constructed at the first call, and C++ makes that construction safe
// between threads. The listing and the reset for tests reach the same object through here.
ConsoleSystemUsers& consoleSystemUsers() {
    static ConsoleSystemUsers users;
    return users;
}

// Builds the list under the lock at the first call and hands out a copy, which the caller can use
// without the lock. `configuration` matters to the building call alone: later calls get the kept
// list, whatever configuration they pass, until it is reset.
std::vector<boost::uuids::uuid> systemUserUuids(const ConfigurationManager* configuration) {
    ConsoleSystemUsers& users = consoleSystemUsers();
    const std::lock_guard lock(users.mutex);
    if (!users.uuids) {
        // The nil uuid and the one with all bits set are in the list regardless of the
        // configuration.
        boost::uuids::uuid allOnes;
        std::fill(allOnes.begin(), allOnes.end(), 0xFF);
        std::vector<boost::uuids::uuid> uuids = {boost::uuids::uuid{}, allOnes};
        // Without a configuration the list consists of just these two.
        if (configuration != nullptr) {
            for (const zoa::UserUuid& user : zoa::listClientAccessRightsUsers(*configuration)) {
                uuids.push_back(user.value());
            }
        }
        // Stored when complete: if reading the configuration throws, the optional stays empty and
        // the next call tries again.
        users.uuids = std::move(uuids);
    }
    return *users.uuids;
}

// 1 for the reserved built-in user 00000000-0000-0000-7002-000000000002; 2 for any other of
// the reserved range 00000000-0000-0000-7002-0000000000xx and for the system users; else 0.
std::int32_t userSystemClassOf(const boost::uuids::uuid& uuid,
                               const std::vector<boost::uuids::uuid>& systemUsers) {
    // Fifteen of the sixteen bytes; the last one is left out because it tells the members of the
    // range apart.
    static constexpr std::uint8_t kReservedPrefix[15] = {0,    0,    0, 0, 0, 0, 0, 0,
                                                         0x70, 0x02, 0, 0, 0, 0, 0};
    // The range is tested before the list, so its member ending in 02 gives 1 even if the
    // configuration names it too. One ending in 03 gives 2 without being listed. The nil uuid
    // differs at byte 8 (0x70) and gets its 2 from the list.
    if (std::equal(std::begin(kReservedPrefix), std::end(kReservedPrefix), uuid.begin())) {
        return uuid.data[15] == 0x02 ? 1 : 2;
    }
    return std::find(systemUsers.begin(), systemUsers.end(), uuid) != systemUsers.end() ? 2 : 0;
}

// The section's id, creating the section when it is missing; none when it still cannot be
// found.
std::optional<std::int32_t> settingSectionId(const ISqlStatementsHandler* statements,
                                             dbc::Connection* connection,
                                             const std::string& section) {
    {
        // Runs on each call, also for a section that exists, so the statement has to accept a name
        // that is already there. Its count is ignored; the select below decides. The block closes
        // the insert before the select is prepared.
        const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
            statements->getStatement(ESqlStatement::INSERT_SETTING_SECTION));
        insert->setString(0, section);
        insert->executeUpdate();
    }
    const std::unique_ptr<dbc::PreparedStatement> select = connection->prepareStatement(
        statements->getStatement(ESqlStatement::GET_SETTING_SECTION_BY_NAME));
    select->setString(0, section);
    const std::unique_ptr<dbc::ResultSet> rows = select->executeQuery();
    if (resultSetAtEnd(rows)) {
        return std::nullopt;
    }
    return rows->getInt(0);
}

// Statement `id` prepared with the user (NULL for the nil uuid) and the section's id bound
// first, creating the section when it is missing; none when the section still cannot be found.
std::unique_ptr<dbc::PreparedStatement> prepareInUserSection(
    const ISqlStatementsHandler* statements, dbc::Connection* connection, ESqlStatement id,
    const da::UserUuid& user, const std::string& section) {
    // The lookup creates a missing section, so the reading operations that come through here can
    // write to the database as well.
    const std::optional<std::int32_t> sectionId = settingSectionId(statements, connection, section);
    if (!sectionId) {
        return nullptr;
    }
    std::unique_ptr<dbc::PreparedStatement> statement =
        connection->prepareStatement(statements->getStatement(id));
    // Positions 0 and 1 belong to this function; callers bind their own values from 2 on. The last
    // argument turns the nil uuid into NULL.
    setUuidParameter(statement, 0, user.value(), true);
    statement->setInt(1, *sectionId);
    return statement;
}

}  // namespace

// Drops the kept list, so that the next listing builds it from the configuration it is given.
// Copies handed out earlier are not affected.
void DataAccess::resetSystemUsersForTesting() {
    ConsoleSystemUsers& users = consoleSystemUsers();
    const std::lock_guard lock(users.mutex);
    users.uuids.reset();
}

// A missing setting is no failure: the call returns true and `*value` keeps what the caller put
// there. False comes from the lambda when the section could be neither found nor created.
bool DataAccess::getUserSettings(const da::UserUuid& user, const std::string& section,
                                 std::string* value) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = prepareInUserSection(
            statementsHandler, connection, ESqlStatement::GET_USER_SETTINGS, user, section);
        if (statement == nullptr) {
            return false;
        }
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            *value = rows->getString(0);
        }
        return true;
    });
}

// Stores `value` as the user's text for the section, creating the section on the way when it is
// missing.
bool DataAccess::setUserSettings(const da::UserUuid& user, const std::string& section,
                                 const std::string& value) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = prepareInUserSection(
            statementsHandler, connection, ESqlStatement::SET_USER_SETTINGS, user, section);
        if (statement == nullptr) {
            return false;
        }
        // The statement has two places for the text, so the same value is bound at both 2 and 3.
        statement->setString(2, value);
        statement->setString(3, value);
        statement->executeUpdate();
        return true;
    });
}

// Appends the settings of all users to `*settings`. The rows go straight into the caller's vector,
// which is why the guard is set up first and its onRetry() passed along.
bool DataAccess::getUsersSettings(std::vector<da::UserSetting>* settings) {
    const da::SqlSizeGuard guard(settings);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_USERS_SETTINGS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                settings->push_back(
                    {da::UserUuid(getUuidColumn(rows, 0)), rows->getString(1), rows->getString(2)});
            }
            return true;
        },
        guard.onRetry());
}

// Asks for the name and drops it: the answer is whether the lookup found a row, so a user stored
// with an empty name counts as existing.
bool DataAccess::checkIfZoaUsernameExists(const da::UserUuid& user) {
    std::string ignored;
    return getZoaUsername(user, &ignored);
}

// Stores the name together with two optional details. A detail that is not given is sent as NULL;
// whether a NULL overwrites a stored detail is up to the statement.
bool DataAccess::setZoaUserDetails(const da::UserUuid& user, const std::string& name,
                                   const da::OptionalNodeUuid& node,
                                   const boost::optional<bool>& flag) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::SET_ZOA_USERNAME));
        setUuidParameter(statement, 0, user.value(), true);
        statement->setString(1, name);
        // A node that is given is bound as it is, a nil one included (the last argument is false).
        // Just the missing one becomes NULL.
        if (node) {
            setUuidParameter(statement, 2, node->value(), false);
        } else {
            statement->setNullBinary(2);
        }
        if (flag) {
            // Three states go to the database: 1 for true, 0 for false and NULL for not given.
            // Testing `flag` alone tells whether it is given, not its value.
            statement->setInt(3, *flag ? 1 : 0);
        } else {
            statement->setNull(3);
        }
        statement->executeUpdate();
        return true;
    });
}

// Returns true exactly when a row was found, and writes `*name` in that case alone.
// checkIfZoaUsernameExists relies on this result.
bool DataAccess::getZoaUsername(const da::UserUuid& user, std::string* name) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ZOA_USERNAME));
        setUuidParameter(statement, 0, user.value(), true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *name = rows->getString(0);
        return true;
    });
}

// The reverse lookup, from name to uuid. If several rows matched, the first one the database
// returns would win; without a row `*user` is not written.
bool DataAccess::getZoaUserUuid(const std::string& name, da::UserUuid* user) {
    return retrySqlCall([&, name](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ZOA_USER_UUID));
        statement->setString(0, name);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *user = da::UserUuid(getUuidColumn(rows, 0));
        return true;
    });
}

// Appends the name and data of the user's presets in the section to `*presets`. No presets is a
// success with nothing added; false means that the section could be neither found nor created.
bool DataAccess::selectPresets(const da::UserUuid& user, const std::string& section,
                               std::vector<da::Preset>* presets) {
    const da::SqlSizeGuard guard(presets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = prepareInUserSection(
                statementsHandler, connection, ESqlStatement::SELECT_PRESETS, user, section);
            if (statement == nullptr) {
                return false;
            }
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                presets->push_back({rows->getString(0), rows->getString(1)});
            }
            return true;
        },
        guard.onRetry());
}

// Stores a preset under its name within the user's section, new or changed.
bool DataAccess::updatePreset(const da::UserUuid& user, const std::string& section,
                              const da::Preset& preset) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = prepareInUserSection(statementsHandler, connection,
                                                    ESqlStatement::UPDATE_PRESET, user, section);
        if (statement == nullptr) {
            return false;
        }
        // The name is bound once and the data twice, at 3 and 4, as the upsert needs the data both
        // for a new row and for a changed one.
        statement->setString(2, preset.name);
        statement->setString(3, preset.data);
        statement->setString(4, preset.data);
        // An upsert reports 1 for a new row, 2 for a changed one and 0 for an unchanged one.
        return statement->executeUpdate() < 3;
    });
}

// True when at least one row was deleted, so deleting a preset that does not exist returns false,
// the same answer as for a section that cannot be found. The lookup creates a missing section even
// here.
bool DataAccess::deletePreset(const da::UserUuid& user, const std::string& section,
                              const da::Preset& preset) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = prepareInUserSection(statementsHandler, connection,
                                                    ESqlStatement::DELETE_PRESET, user, section);
        if (statement == nullptr) {
            return false;
        }
        statement->setString(2, preset.name);
        return statement->executeUpdate() > 0;
    });
}

// Lists the presets of all users with their sections, four columns per row, appended to what
// `*presets` already holds.
bool DataAccess::getUsersPresets(std::vector<da::UserPreset>* presets) {
    const da::SqlSizeGuard guard(presets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_USERS_PRESETS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                presets->push_back({da::UserUuid(getUuidColumn(rows, 0)), rows->getString(1),
                                    rows->getString(2), rows->getString(3)});
            }
            return true;
        },
        guard.onRetry());
}

// Runs one prepared statement for pair after pair. A repeated attempt starts again at the first
// pair, so the statement must bear being run twice with the same values. If a uuid occurs twice,
// the later name is written last.
bool DataAccess::updateBrannockUserNames(const std::vector<zoa::UserUuidNamePair>& names) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_BRANNOCK_USER_NAME));
        for (const zoa::UserUuidNamePair& pair : names) {
            // The management server names real users only: the nil uuid is a key like any.
            setUuidParameter(statement, 0, pair.uuid, false);
            statement->setString(1, pair.name);
            statement->executeUpdate();
        }
        return true;
    });
}

// Unlike the listings above, this one replaces the content of `*users`. The system users are
// fetched before the SQL call, so the cache's lock is not held while the database is asked.
bool DataAccess::getWebConsoleUsers(std::vector<da::WebConsoleUserEx>* users) {
    const std::vector<boost::uuids::uuid> systemUsers = systemUserUuids(configurationManager);
    return retrySqlCall([&](dbc::Connection* connection) {
        // Cleared at the start of each attempt, so that rows of a failed one do not remain; this
        // takes the place of the size guard.
        users->clear();
        const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
            statementsHandler->getStatement(ESqlStatement::SELECT_WEB_CONSOLE_USERS));
        while (!resultSetAtEnd(rows)) {
            da::WebConsoleUserEx user;
            user.uuid = getUuidColumn(rows, 0);
            user.name = rows->getString(1);
            // Derived here from the uuid and not read from the database, so a change to the rules
            // shows up at the next listing.
            user.userSystemClass = userSystemClassOf(user.uuid, systemUsers);
            users->push_back(std::move(user));
        }
        return true;
    });
}
