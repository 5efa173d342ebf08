// The processes of an incident's context for the external incident store, read in bulk by
// database id. A process without a stored uuid gets the one derived from its pid, start, image
// and parent's pid, as the agents derive it; so do its parent and its parent's parent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentContextRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

using da::IncidentContextProcess;
using da::IncidentContextRelatedProcess;

std::int32_t pidOrMinusOne(dbc::ResultSet* rows, int column) {
    return rows->isNull(column) ? -1 : static_cast<std::int32_t>(rows->getUInt(column));
}

std::optional<utils::TimePoint> optionalTimeColumn(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return utils::fromTm(rows->getDateTime(column), false);
}

boost::uuids::uuid storedOrDerivedUuid(dbc::ResultSet* rows, int uuidColumn, std::int32_t pid,
                                       const utils::TimePoint& start,
                                       const UniqueModuleIdentifier& module,
                                       std::int32_t parentPid) {
    if (!rows->isNull(uuidColumn)) {
        return getUuidColumn(rows, uuidColumn);
    }
    return makeProcessUuid(static_cast<std::uint32_t>(pid), start.time_since_epoch().count(),
                           module.sha1(), static_cast<std::uint32_t>(parentPid));
}

// Where a related process's columns sit in the row. Its pid column is the process's own
// parent-pid column for the parent.
struct RelatedColumns {
    int id;
    int pid;
    int start;
    int sha1;
    int parentPid;
    int imageName;
    int uuid;
};

constexpr RelatedColumns kParentColumns{13, 2, 15, 16, 18, 19, 29};
constexpr RelatedColumns kGrandparentColumns{14, 20, 21, 22, 24, 25, 30};

std::optional<IncidentContextRelatedProcess> relatedProcess(dbc::ResultSet* rows,
                                                            const RelatedColumns& columns) {
    if (rows->isNull(columns.id)) {
        return std::nullopt;
    }
    IncidentContextRelatedProcess related;
    related.id = rows->getInt64(columns.id);
    related.pid = pidOrMinusOne(rows, columns.pid);
    related.startTime = optionalTimeColumn(rows, columns.start);
    related.module = getModuleIdentifierColumns(rows, columns.sha1, columns.sha1 + 1);
    related.parentPid = pidOrMinusOne(rows, columns.parentPid);
    related.imageName = rows->getString(columns.imageName);
    // Without a usable start the derivation runs from the epoch: the uuid stays stable for the
    // same row, which is all the store asks of it.
    related.processUuid = storedOrDerivedUuid(rows, columns.uuid, related.pid,
                                              related.startTime.value_or(utils::TimePoint{}),
                                              related.module, related.parentPid);
    return related;
}

// The plain columns of a context process, one entry each; the identity, the module and the
// related processes span several columns and are read apart.
struct ProcessColumn {
    int column;
    void (*read)(dbc::ResultSet* rows, int column, IncidentContextProcess& process);
};

#define NORVS_CONTEXT_COLUMN(index, member, expression)                                \
    ProcessColumn {                                                                    \
        index, [](dbc::ResultSet* rows, int column, IncidentContextProcess& process) { \
            process.member = expression;                                               \
        }                                                                              \
    }

// clang-format off
constexpr ProcessColumn kProcessColumns[] = {
    NORVS_CONTEXT_COLUMN(5, computerUuid, getUuidColumn(rows, column)),
    NORVS_CONTEXT_COLUMN(6, ownerSid, rows->getString(column)),
    NORVS_CONTEXT_COLUMN(7, imageName, rows->getString(column)),
    NORVS_CONTEXT_COLUMN(8, commandLine, rows->getString(column)),
    NORVS_CONTEXT_COLUMN(9, userName, rows->getString(column)),
    NORVS_CONTEXT_COLUMN(10, integrityLevel, rows->getInt(column)),
    NORVS_CONTEXT_COLUMN(11, ended, rows->getBoolean(column)),
    NORVS_CONTEXT_COLUMN(12, computerName, rows->getString(column)),
    NORVS_CONTEXT_COLUMN(26, endTime, optionalTimeColumn(rows, column)),
    NORVS_CONTEXT_COLUMN(27, id, rows->getInt64(column)),
};
// clang-format on

#undef NORVS_CONTEXT_COLUMN

// The current row as a context process; empty when its start does not convert.
std::optional<IncidentContextProcess> contextProcess(dbc::ResultSet* rows) {
    IncidentContextProcess process;
    process.pid = rows->getUInt(0);
    const std::optional<utils::TimePoint> start = optionalTimeColumn(rows, 1);
    if (!start) {
        return std::nullopt;
    }
    process.startTime = *start;
    for (const ProcessColumn& entry : kProcessColumns) {
        entry.read(rows, entry.column, process);
    }
    process.module = getModuleIdentifierColumns(rows, 3, 4);
    process.process.processUuid =
        storedOrDerivedUuid(rows, 28, static_cast<std::int32_t>(process.pid), process.startTime,
                            process.module, pidOrMinusOne(rows, 2));
    process.process.computerUuid = process.computerUuid;
    process.parent = relatedProcess(rows, kParentColumns);
    process.relatedProcess = relatedProcess(rows, kGrandparentColumns);
    return process;
}

}  // namespace

std::vector<da::IncidentContextProcess> DataAccess::getProcessesForIncidentContext(
    const std::vector<long long>& processIds) {
    std::vector<da::IncidentContextProcess> processes;
    if (processIds.empty()) {
        return processes;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        const SqlStatement statement = formatStatement(
            statementsHandler, ESqlStatement::GET_PROCESSES_FOR_KYR_INCIDENT_CONTEXT,
            fmt::join(processIds, ","));
        const std::unique_ptr<dbc::PreparedStatement> prepared =
            connection->prepareStatement(statement);
        const std::unique_ptr<dbc::ResultSet> rows = prepared->executeQuery();
        // A failed attempt leaves the result untouched: the rows go to it only at the end.
        std::vector<da::IncidentContextProcess> collected;
        while (!resultSetAtEnd(rows)) {
            if (std::optional<da::IncidentContextProcess> process = contextProcess(rows.get())) {
                collected.push_back(std::move(*process));
            }
        }
        processes = std::move(collected);
        return true;
    });
    return processes;
}
