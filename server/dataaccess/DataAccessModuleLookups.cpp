// The data-access operations that find a module and answer small questions about it: between
// its id, its hashes and its uuid, the module of a process or of a module load, whether a group
// saw it, where it lies on each client, its file origin on one computer, the libraries a
// process loaded, and the ids and names of many modules at once. All of them only read.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/ModuleRows.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/records/ModuleHashMap.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

// Most lookups follow one pattern: prepare a statement for an id, run it through retrySqlCall, and
// return false when there is no row, so that for the caller "not found" and a failed call look
// alike. Those that return a value instead of a bool express both as an empty result. Lookups by
// many hashes and by popularity go through a table on the same connection, which has to be filled
// before it is read. The locations by client are the exception: that method takes its own
// connection, catches SQL errors itself and does not retry.
bool DataAccess::getModuleHash(std::int64_t moduleId, UniqueModuleIdentifier* id) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_MODULE_HASH_BY_MODULE_ID, moduleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *id = getModuleIdentifierColumns(rows, 0, 1);
        return true;
    });
}

bool DataAccess::getModuleIdByHash(const UniqueModuleIdentifier& id, std::int64_t* moduleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        *moduleId = da::findModuleIdByHash(this, connection, id);
        // An id of 0 stands for "no module with this hash", so here the output is written even
        // when the result is false.
        return *moduleId != 0;
    });
}

bool DataAccess::getModuleIdByUuid(const boost::uuids::uuid& uuid, std::int64_t* moduleId) {
    // The uuid carries the id; its type byte is not checked.
    const auto id = static_cast<std::int64_t>(utils::numberFromUuid(uuid));
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = prepareForId(connection, ESqlStatement::CHECK_MODULE_EXISTS, id);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // The statement answers with a flag, so there are three outcomes: no row leaves the output
        // untouched and gives false, a false flag sets it to 0 and gives false, and a true flag
        // hands back the id taken from the uuid.
        const bool exists = rows->getBoolean(0);
        *moduleId = exists ? id : 0;
        return exists;
    });
}

bool DataAccess::isModuleInGroup(std::int64_t moduleId, std::int32_t groupId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::IS_MODULE_IN_GROUP, moduleId);
        // prepareForId has already bound the module id as parameter 0, so the group is parameter
        // 1.
        statement->setInt(1, groupId);
        // Only the presence of a row counts; its columns are never read. A failed call also gives
        // false, so false is no proof that the group never saw the module.
        return !resultSetAtEnd(statement->executeQuery());
    });
}

// The output comes first here, unlike in getModuleIdByDllId. It is written only when a row is
// found.
bool DataAccess::getProcessModule(std::int64_t* moduleId, std::int64_t processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_MODULE_BY_PROCESS_ID, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *moduleId = rows->getInt64(0);
        return true;
    });
}

bool DataAccess::getModuleIdByDllId(std::int64_t dllId, std::int64_t* moduleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_MODULE_ID_BY_DLL_ID, dllId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *moduleId = rows->getInt64(0);
        return true;
    });
}

std::vector<da::ModuleCachedData> DataAccess::getLoadedLibrariesForProcess(std::int64_t processId) {
    std::vector<da::ModuleCachedData> libraries;
    retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_LOADED_MODULES_FOR_KYR, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Removes the libraries of an earlier run, as the vector is declared outside the lambda.
        libraries.clear();
        while (!resultSetAtEnd(rows)) {
            // The new element is created in the vector first and then filled in place, which saves
            // a copy of the record.
            da::readModuleCachedData(rows.get(), &libraries.emplace_back(), true, true);
        }
        return true;
    });
    return libraries;
}

// getModulesByHashCore supplies the connection and the name of a table, and this lambda only
// builds the query on it and reads the rows.
bool DataAccess::getModulesIdsAndNamesByHash(const std::vector<UniqueModuleIdentifier>& ids,
                                             ModuleHashMap<GenericObjectInfo>* out) {
    return getModulesByHashCore(ids, [&](dbc::Connection* connection, std::string_view table) {
        // The statement is built in two layers: the table name goes into the inner query, and the
        // text of that query goes into the outer one.
        const SqlStatement inner =
            formatStatement(statementsHandler, ESqlStatement::GET_MODULES_BY_HASHES, table);
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(formatStatement(
                statementsHandler, ESqlStatement::GET_MODULES_IDS_AND_NAMES, inner.text));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Gives every requested id an entry before the rows are read, so an id without a row stays
        // in the map with an empty GenericObjectInfo. emplace leaves an existing entry alone, so a
        // duplicate id does no harm.
        for (const UniqueModuleIdentifier& id : ids) {
            out->emplace(id, GenericObjectInfo{});
        }
        while (!resultSetAtEnd(rows)) {
            const auto found = out->find(getModuleIdentifierColumns(rows, 0, 1));
            // A row is expected to belong to one of the seeded ids. One that does not ends the
            // read with false, and the entries filled so far stay in the map.
            if (found == out->end()) {
                return false;
            }
            found->second.id = rows->getInt64(2);
            found->second.objectType = DatabaseObjectType::Module;
            found->second.name = rows->getString(3);
        }
        return true;
    });
}

// Combines two queries: the clients that saw the module, and its known locations. Every client of
// either query gets an entry, with an empty list when no location is known. When the result is
// false, the map may already hold part of the data.
bool DataAccess::getModuleLocationsByClient(std::int64_t moduleId,
                                            da::ModuleLocationsByClient* out) {
    try {
        const std::shared_ptr<dbc::Connection> connection = getConnection();
        std::set<std::int32_t> seen;
        {
            const auto statement = prepareForId(
                connection.get(), ESqlStatement::GET_CLIENTS_WHERE_MODULE_SEEN, moduleId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                seen.insert(rows->getInt(0));
            }
        }
        const auto statement = prepareForId(
            connection.get(), ESqlStatement::GET_MODULE_LOCATIONS_FOR_ALL_CLIENTS, moduleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            const std::int32_t client = rows->getInt(0);
            (*out)[client].emplace_back(rows->getUInt(1), rows->getString(2) + rows->getString(3));
            // What remains in the set after the loop are the clients without a location. A client
            // with several locations is erased at its first row, and erasing it again does
            // nothing.
            seen.erase(client);
        }
        // The index operator creates the missing entry. If clients 3, 5 and 8 saw the module and
        // only 3 and 8 have locations, client 5 gets an empty list here.
        for (const std::int32_t client : seen) {
            (*out)[client].clear();
        }
        return true;
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
        return false;
    }
}

// An empty result covers three cases: no row for this module and computer, a row whose origin is
// NULL, and a failed call.
std::optional<int> DataAccess::getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                                   int computerId) {
    std::optional<int> origin;
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_MODULE_ORIGIN_BY_HASH_AND_COMPUTER));
        // The parameters of the module identifier start at 0 and take the places before 3, where
        // the computer id follows.
        std::uint32_t index = 0;
        setModuleIdentifierParameters(statement, id, index);
        statement->setInt(3, computerId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        origin.reset();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // A NULL origin still counts as a successful lookup: the lambda returns true and origin
        // stays empty.
        if (!rows->isNull(0)) {
            origin = toOptionalUint32(rows->getInt(0));
        }
        return true;
    });
    return origin;
}

bool DataAccess::getModulesByPopularity(std::int32_t scopeId,
                                        std::vector<da::ModulesByPopularity>* out) {
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // The table has to exist before the next statement runs, and its object is kept until
            // the rows have been read.
            const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
                log(),
                statementsHandler->getStatement(ESqlStatement::MODULES_POPULARITY_COLUMNS).text,
                statementsHandler, connection, "net_nb_popularity", true);
            const std::unique_ptr<dbc::PreparedStatement> fill = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::PROC_MODULES_POPULARITY));
            // This statement is given only the scope, not the table's name, whereas the query
            // below gets it from table->name(). Whoever changes the name above must check the text
            // of this statement too.
            fill->setInt(0, scopeId);
            fill->executeUpdate();
            const std::unique_ptr<dbc::ResultSet> rows =
                connection->createStatement()->executeQuery(formatStatement(
                    statementsHandler, ESqlStatement::GET_MODULES_BY_POPULARITY, table->name()));
            while (!resultSetAtEnd(rows)) {
                out->push_back({rows->getUInt(0), rows->getUInt(1), rows->getUInt(2)});
            }
            return true;
        },
        guard.onRetry());
}
