// The data-access operations that read one stored process (its record, statistics, loaded
// modules, working directory and connect-service summary) and that translate between database
// process ids and the external store's process identifiers. All of them only read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FormatTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "server/ISqlStatementsHandler.h"
#include "server/ProcessLookupRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/ProcessRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

std::optional<std::uint32_t> processNullableUInt32(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getUInt(column);
}

std::optional<std::int32_t> processNullableInt32(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getInt(column);
}

std::optional<std::string> processNullableString(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getString(column);
}

// An unsigned 32-bit pid column, 0xFFFFFFFF (no parent) for NULL.
std::uint32_t parentPidColumn(dbc::ResultSet* rows, int column) {
    return rows->isNull(column) ? 0xFFFFFFFFU : rows->getUInt(column);
}

std::uint32_t littleEndianWord(const boost::uuids::uuid& uuid, int offset) {
    const std::uint8_t* b = uuid.data + offset;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The start second that a derived process uuid keeps in its first word.
std::int64_t derivedStartSecond(const boost::uuids::uuid& uuid) {
    return littleEndianWord(uuid, 0) & 0x7FFFFFFFU;
}

boost::uuids::uuid derivedProcessUuid(std::uint32_t pid, utils::TimePoint start,
                                      const UniqueModuleIdentifier& image,
                                      std::uint32_t parentPid) {
    return makeProcessUuid(pid, start.time_since_epoch().count(), image.sha1(), parentPid);
}

// The identifier that the columns from `base` give: pid, start, SHA-1, SHA-256, the parent's
// pid, the machine and the stored process uuid (derived from the others when NULL).
kyr::ProcessIdentifier identifierFromColumns(dbc::ResultSet* rows, int base) {
    kyr::ProcessIdentifier identifier;
    const std::uint32_t pid = rows->getUInt(base);
    utils::TimePoint start{};
    dbc::readColumn(rows, static_cast<std::uint32_t>(base + 1), start);
    const UniqueModuleIdentifier image = getModuleIdentifierColumns(rows, base + 2, base + 3);
    const std::uint32_t parentPid = parentPidColumn(rows, base + 4);
    identifier.computerUuid = getUuidColumn(rows, base + 5);
    identifier.processUuid = rows->isNull(base + 6)
                                 ? derivedProcessUuid(pid, start, image, parentPid)
                                 : getUuidColumn(rows, base + 6);
    return identifier;
}

utils::TimePoint atSecond(std::int64_t seconds) {
    return utils::TimePoint(utils::Duration(seconds * utils::kMicrosecondsPerSecond));
}

}  // namespace

std::unique_ptr<dbc::PreparedStatement> DataAccess::prepareForId(dbc::Connection* connection,
                                                                 ESqlStatement statement,
                                                                 long long id) {
    std::unique_ptr<dbc::PreparedStatement> prepared =
        connection->prepareStatement(statementsHandler->getStatement(statement));
    prepared->setInt64(0, id);
    return prepared;
}

bool DataAccess::getProcessBasics(da::Process* process, long long processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_BASICS, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        dbc::ResultSet* row = rows.get();
        process->processId = row->getInt64(0);
        process->moduleId = row->getInt64(1);
        process->moduleName = row->getString(2);
        process->modulePath = utils::wideToUtf8(
            Path(row->getUInt(3), utils::utf8ToWide(row->getString(4))).toString(false));
        process->start = row->getDateTime(5);
        process->end = row->getDateTime(6);
        process->computerId = row->getInt(7);
        process->computerName = row->getString(8);
        process->parent.processId = row->getInt64(9);
        process->sid = row->getString(10);
        process->userName = row->getString(11);
        process->serverFlags = row->getUInt(12);
        process->systemProcessId = row->getInt(13);
        process->cloudHvReputation = processNullableInt32(row, 14);
        process->cloudHvPopularity = processNullableInt32(row, 15);
        process->processSignerName = processNullableString(row, 16);
        process->processSignType = processNullableInt32(row, 17);
        process->fileDescription = processNullableString(row, 18);
        process->integrityLevel = processNullableUInt32(row, 19);
        process->status = row->getUInt(20);
        process->cmdLine = row->getString(21);
        process->agentFlags = row->getUInt(22);
        return true;
    });
}

bool DataAccess::getProcessStatistics(da::Process* process, long long processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_STATISTICS, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        const bool found = !resultSetAtEnd(rows);
        process->connectionCount = found ? rows->getUInt64(0) : 0;
        process->outboundSize = found ? rows->getUInt64(1) : 0;
        process->outboundInterval = found ? rows->getUInt64(2) : 0;
        process->modifiedFilesCount = found ? rows->getUInt64(3) : 0;
        process->modifiedRegKeysCount = found ? rows->getUInt64(4) : 0;
        process->executableDrops = found ? rows->getUInt64(5) : 0;
        return true;
    });
}

bool DataAccess::getProcessLoadedModules(da::Process* process, long long processId) {
    // A failed attempt's paths are cut back before the next one appends them again.
    const da::SqlSizeGuard guard(&process->loadedModules);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement =
                prepareForId(connection, ESqlStatement::GET_PROCESS_LOADED_MODULES, processId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                process->loadedModules.push_back(rows->getString(2) + rows->getString(3));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getProcess(da::Process* process, long long processId) {
    // Each read below runs under a retry loop of its own; when one gives up, this loop runs
    // the whole sequence again, and the paths the failed run appended go first.
    const da::SqlSizeGuard guard(&process->loadedModules);
    return retrySqlCall(
        [&](dbc::Connection*) {
            if (!getProcessBasics(process, processId) ||
                !getProcessStatistics(process, processId) ||
                !getProcessLoadedModules(process, processId)) {
                return false;
            }
            if (process->parent.processId < 1) {
                process->parent.moduleId = -1;
                process->parent.systemProcessId = -1;
                return true;
            }
            da::Process parent;
            if (!getProcessBasics(&parent, process->parent.processId)) {
                return false;
            }
            process->parent.moduleId = parent.moduleId;
            process->parent.systemProcessId = parent.systemProcessId;
            process->parent.moduleName = parent.moduleName;
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getProcessWorkingDirectory(long long processId, std::string* directory) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_WORKING_DIRECTORY, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *directory = rows->getString(0);
        return true;
    });
}

boost::optional<da::ConnectProcessInfo> DataAccess::getProcessInfoForNorvConnect(
    long long processId) {
    boost::optional<da::ConnectProcessInfo> answer;
    const bool completed = retrySqlCall([&](dbc::Connection* connection) {
        answer.reset();
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_INFO_FOR_NORV_CONNECT, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return true;
        }
        dbc::ResultSet* row = rows.get();
        da::ConnectProcessInfo info;
        info.processId = row->getInt64(0);
        info.systemProcessId = row->getInt(1);
        info.moduleName = row->getString(2);
        info.computerId = row->getInt(3);
        info.moduleHash = getModuleIdentifierColumns(row, 4, 5);
        info.modulePath = getWideStringColumn(row, 6);
        info.parentSystemProcessId = row->getInt(7);
        info.parentProcessId = row->isNull(8) ? -1 : row->getInt64(8);
        if (!row->isNull(9)) {
            info.startTime = utils::fromTm(row->getDateTime(9), false);
        }
        info.commandLine = getWideStringColumn(row, 10);
        info.userName = getWideStringColumn(row, 11);
        info.computerName = getWideStringColumn(row, 12);
        info.status = row->getInt(13);
        info.moduleId = row->getInt64(14);
        answer = std::move(info);
        return true;
    });
    return completed ? answer : boost::none;
}

long long DataAccess::getProcessIdByUuid(const boost::uuids::uuid& uuid) {
    const auto number = static_cast<long long>(utils::numberFromUuid(uuid));
    bool exists = false;
    retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            prepareForId(connection, ESqlStatement::CHECK_PROCESS_EXISTS, number);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        exists = !resultSetAtEnd(rows) && rows->getBoolean(0);
        return true;
    });
    return exists && number != -1 ? number : -1;
}

long long DataAccess::getProcessIdByDbUuid(const kyr::ProcessIdentifier& identifier) {
    long long found = -1;
    const bool completed = retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_PROCESS_ID_BY_DB_UUID));
        setUuidParameter(statement.get(), 0, identifier.processUuid, true);
        setUuidParameter(statement.get(), 1, identifier.computerUuid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        found = resultSetAtEnd(rows) ? -1 : rows->getInt64(0);
        return found != -1;
    });
    return completed ? found : -1;
}

long long DataAccess::getProcessIdByKyrUuid(const kyr::ProcessIdentifier& identifier) {
    if (kyr::isStoredProcessUuid(identifier.processUuid)) {
        return getProcessIdByDbUuid(identifier);
    }
    const std::uint32_t pid = littleEndianWord(identifier.processUuid, 12);
    const std::int64_t startSecond = derivedStartSecond(identifier.processUuid);
    long long found = -1;
    retrySqlCall([&](dbc::Connection* connection) {
        found = -1;
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_PROCESS_ID_BY_KYR_UUID));
        statement->setInt64(0, static_cast<long long>(pid));
        setUuidParameter(statement.get(), 1, identifier.computerUuid, true);
        setTimePointParameter(statement.get(), 2, atSecond(startSecond), false);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            const boost::uuids::uuid candidate = derivedProcessUuid(
                pid, atSecond(startSecond), getModuleIdentifierColumns(rows, 2, 3),
                parentPidColumn(rows.get(), 1));
            if (candidate == identifier.processUuid) {
                found = rows->getInt64(0);
                break;
            }
        }
        return true;
    });
    return found;
}

std::vector<long long> DataAccess::getProcessIdsByKyrUuids(
    const da::ProcessIdentifierSet& identifiers) {
    std::vector<long long> found;
    if (identifiers.empty()) {
        return found;
    }
    std::vector<const kyr::ProcessIdentifier*> stored;
    da::ProcessIdentifierSet derived;
    for (const kyr::ProcessIdentifier& identifier : identifiers) {
        if (kyr::isStoredProcessUuid(identifier.processUuid)) {
            stored.push_back(&identifier);
        } else {
            derived.insert(identifier);
        }
    }
    const da::SqlSizeGuard guard(&found);
    retrySqlCall(
        [&](dbc::Connection* connection) {
            // The stored uuids one by one, each on this connection.
            const std::unique_ptr<dbc::PreparedStatement> byDbUuid = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_PROCESS_ID_BY_DB_UUID));
            for (const kyr::ProcessIdentifier* identifier : stored) {
                setUuidParameter(byDbUuid.get(), 0, identifier->processUuid, true);
                setUuidParameter(byDbUuid.get(), 1, identifier->computerUuid, true);
                const std::unique_ptr<dbc::ResultSet> rows = byDbUuid->executeQuery();
                if (!resultSetAtEnd(rows) && rows->getInt64(0) != -1) {
                    found.push_back(rows->getInt64(0));
                }
            }
            if (derived.empty()) {
                return true;
            }
            // The derived ones in one query over (pid, start, machine), matched here by the
            // uuid that each row derives.
            std::string tuples;
            for (const kyr::ProcessIdentifier& identifier : derived) {
                const std::string tuple = fmt::format(
                    "({}, '{}', {})", littleEndianWord(identifier.processUuid, 12),
                    formatTimestamp(atSecond(derivedStartSecond(identifier.processUuid)),
                                    "{:%Y-%m-%d %H:%M:%S}", false, false),
                    toSqlHexLiteral(identifier.computerUuid));
                tuples += tuples.empty() ? tuple : "," + tuple;
            }
            const std::unique_ptr<dbc::ResultSet> rows =
                connection->createStatement()->executeQuery(formatStatement(
                    statementsHandler, ESqlStatement::GET_PROCESS_IDS_BY_KYR_UUIDS, tuples));
            while (!resultSetAtEnd(rows)) {
                const auto start = utils::fromTm(rows->getDateTime(1), false);
                if (rows->isNull(1) || !start) {
                    continue;
                }
                const kyr::ProcessIdentifier candidate{
                    derivedProcessUuid(rows->getUInt(0), *start,
                                       getModuleIdentifierColumns(rows, 3, 4),
                                       parentPidColumn(rows.get(), 2)),
                    getUuidColumn(rows, 5)};
                if (derived.count(candidate) != 0) {
                    found.push_back(rows->getInt64(6));
                }
            }
            return true;
        },
        guard.onRetry());
    return found;
}

boost::optional<kyr::ProcessIdentifier> DataAccess::getProcessKyrUuidById(long long processId) {
    boost::optional<kyr::ProcessIdentifier> answer;
    retrySqlCall([&](dbc::Connection* connection) {
        answer.reset();
        const auto statement =
            prepareForId(connection, ESqlStatement::GET_PROCESS_KYR_UUID_BY_ID, processId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            answer = identifierFromColumns(rows.get(), 0);
        }
        return true;
    });
    return answer;
}

bool DataAccess::getProcessKyrUuidsByIds(const std::vector<long long>& ids,
                                         da::ProcessIdentifiersById* identifiers) {
    if (ids.empty()) {
        return true;
    }
    const std::size_t before = identifiers->size();
    identifiers->reserve(before + ids.size());
    std::string list;
    for (const long long id : ids) {
        list += list.empty() ? std::to_string(id) : "," + std::to_string(id);
    }
    // The entries a failed attempt added go before the next attempt adds them again.
    std::vector<long long> added;
    retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(formatStatement(
                    statementsHandler, ESqlStatement::GET_PROCESSES_KYR_UUID_BY_ID, list));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                const long long id = rows->getInt64(0);
                if (identifiers->emplace(id, identifierFromColumns(rows.get(), 1)).second) {
                    added.push_back(id);
                }
            }
            return true;
        },
        [&] {
            for (const long long id : added) {
                identifiers->erase(id);
            }
            added.clear();
        });
    return identifiers->size() == before + ids.size();
}
