// The context of an incident for the external incident store: its detections, read in bulk by
// alarm uuid, and its processes, read in bulk by database id. A process without a stored uuid gets
// the one derived from its pid, start, image and parent's pid, as the agents derive it; so do its
// parent and its parent's parent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RecordColumns.h"
#include "server/records/IncidentContextRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

using da::IncidentContextIndicator;
using da::IncidentContextMac;
using da::IncidentContextProcess;
using da::IncidentContextRelatedProcess;
using da::optionalColumn;
using da::optionalText;
using da::readColumns;
using da::RecordColumn;

// A null pid becomes -1. Other values go through an unsigned read and a cast to 32 signed bits, so
// 4294967295 also reads as -1. storedOrDerivedUuid casts the result back to unsigned, which
// restores the bits of a large pid.
std::int32_t pidOrMinusOne(dbc::ResultSet* rows, int column) {
    return rows->isNull(column) ? -1 : static_cast<std::int32_t>(rows->getUInt(column));
}

// Empty in two cases: the column is null, or the date it holds does not convert. Callers treat
// that differently: contextProcess drops the whole row, relatedProcess goes on from the epoch, and
// the end time of a process simply stays empty.
std::optional<utils::TimePoint> optionalTimeColumn(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return utils::fromTm(rows->getDateTime(column), false);
}

// The stored uuid wins; the derivation runs only for a null uuid column. Pid, module and parent
// pid must therefore be read before this is called, since a default left in one of them would go
// into the derived value unnoticed.
boost::uuids::uuid storedOrDerivedUuid(dbc::ResultSet* rows, int uuidColumn, std::int32_t pid,
                                       const utils::TimePoint& start,
                                       const UniqueModuleIdentifier& module,
                                       std::int32_t parentPid) {
    if (!rows->isNull(uuidColumn)) {
        return getUuidColumn(rows, uuidColumn);
    }
    // The start goes in as the raw tick count of the time point, so the resolution of that type is
    // part of the derived value. A missing parent pid arrives as -1 and enters as 4294967295.
    return makeProcessUuid(static_cast<std::uint32_t>(pid), start.time_since_epoch().count(),
                           module.sha1(), static_cast<std::uint32_t>(parentPid));
}

// Where a related process's columns sit in the row. Its pid column is the process's own
// parent-pid column for the parent.
struct RelatedColumns {
    // Database id of the related process; a null here means the row has no such process, whatever
    // the other columns hold.
    int id;
    int pid;
    int start;
    // First of the two module columns; the second must directly follow it in the select list,
    // because it is addressed as sha1 + 1.
    int sha1;
    int parentPid;
    int imageName;
    int uuid;
};

// The initialisers are positional and follow the member order above. For the parent: id 13, pid 2,
// start 15, module 16 and 17, parent pid 18, image 19, uuid 29. Column 2 is read twice, once here
// and once as input to the process's own derived uuid.
constexpr RelatedColumns kParentColumns{13, 2, 15, 16, 18, 19, 29};
// For the grandparent: id 14, pid 20, start 21, module 22 and 23, parent pid 24, image 25, uuid
// 30. Its pid has a column of its own instead of reusing column 18, the parent's parent pid.
constexpr RelatedColumns kGrandparentColumns{14, 20, 21, 22, 24, 25, 30};

// Reads the parent or the grandparent with the same code; only the column set differs. The uuid
// comes last because its derivation takes the pid, start, module and parent pid set before it.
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

// One column of a context row (the first of two for a module) and the member it fills.
#define NORVS_CONTEXT_COLUMN(Record, index, member, expression)                                  \
    RecordColumn<Record> {                                                                       \
        index,                                                                                   \
            [](dbc::ResultSet* rows, int column, Record& record) { record.member = expression; } \
    }
// Forwards index, member and expression as one variadic pack that is split again in the inner
// macro. A comma inside the expression must therefore stand within parentheses; braces or angle
// brackets alone do not protect it and would make a surplus macro argument.
#define NORVS_PROCESS_COLUMN(...) NORVS_CONTEXT_COLUMN(IncidentContextProcess, __VA_ARGS__)
// In an entry's expression, rows and column are the parameters of the generated lambda, and column
// is meant to be the entry's own index. An entry that also needs the next column uses column + 1,
// so such a pair has to move together.
#define NORVS_INDICATOR_COLUMN(...) NORVS_CONTEXT_COLUMN(IncidentContextIndicator, __VA_ARGS__)

// The plain columns of a context process, one entry each; the identity, the module and the
// related processes span several columns and are read apart.
// clang-format off
constexpr RecordColumn<IncidentContextProcess> kProcessColumns[] = {
    NORVS_PROCESS_COLUMN(5, computerUuid, getUuidColumn(rows, column)),
    NORVS_PROCESS_COLUMN(6, ownerSid, rows->getString(column)),
    NORVS_PROCESS_COLUMN(7, imageName, rows->getString(column)),
    NORVS_PROCESS_COLUMN(8, commandLine, rows->getString(column)),
    NORVS_PROCESS_COLUMN(9, userName, rows->getString(column)),
    NORVS_PROCESS_COLUMN(10, integrityLevel, rows->getInt(column)),
    NORVS_PROCESS_COLUMN(11, ended, rows->getBoolean(column)),
    NORVS_PROCESS_COLUMN(12, computerName, rows->getString(column)),
    NORVS_PROCESS_COLUMN(26, endTime, optionalTimeColumn(rows, column)),
    NORVS_PROCESS_COLUMN(27, id, rows->getInt64(column)),
};
// clang-format on

// The current row as a context process; empty when its start does not convert.
std::optional<IncidentContextProcess> contextProcess(dbc::ResultSet* rows) {
    IncidentContextProcess process;
    process.pid = rows->getUInt(0);
    // Read ahead of the rest because a process without a start is not reported at all, unlike a
    // related process, which is kept with an empty start.
    const std::optional<utils::TimePoint> start = optionalTimeColumn(rows, 1);
    if (!start) {
        return std::nullopt;
    }
    process.startTime = *start;
    // Must come before the computer uuid is copied into the process identifier below, as this call
    // is what fills it.
    readColumns(rows, kProcessColumns, process);
    // The module has to be in place before the next step, which feeds its sha1 to the derivation.
    process.module = getModuleIdentifierColumns(rows, 3, 4);
    // Column 28 holds the stored uuid. The parent pid is taken straight from column 2, so the
    // derivation does not depend on the parent having a row of its own.
    process.process.processUuid =
        storedOrDerivedUuid(rows, 28, static_cast<std::int32_t>(process.pid), process.startTime,
                            process.module, pidOrMinusOne(rows, 2));
    // The identifier pairs the process uuid with its computer, the same uuid that column 5 put
    // into the record itself.
    process.process.computerUuid = process.computerUuid;
    process.parent = relatedProcess(rows, kParentColumns);
    // relatedProcess holds the parent's parent, not the process's direct parent.
    process.relatedProcess = relatedProcess(rows, kGrandparentColumns);
    return process;
}

// Presence is decided by the validity of the identifier built from both columns, not by a null
// test on either one. The second column must directly follow the first.
std::optional<UniqueModuleIdentifier> optionalModule(dbc::ResultSet* rows, int sha1Column) {
    UniqueModuleIdentifier module = getModuleIdentifierColumns(rows, sha1Column, sha1Column + 1);
    if (!module.isValid()) {
        return std::nullopt;
    }
    return module;
}

// The process of the uuid column on the alarm's computer (column 1).
std::optional<kyr::ProcessIdentifier> optionalProcess(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return kyr::ProcessIdentifier{getUuidColumn(rows, column), getUuidColumn(rows, 1)};
}

// The second member is the EUI-64 mark. The source and destination addresses have no mark column
// in the row, so it is fixed at 0 here; the ARP address takes its mark from the column after it.
std::optional<IncidentContextMac> optionalMac(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return IncidentContextMac{rows->getUInt64(column), 0};
}

// The value starts at the epoch, so the result is defined even if the read leaves it alone. Unlike
// optionalTimeColumn, this cannot tell the caller that a time was missing.
utils::TimePoint timeColumn(dbc::ResultSet* rows, int column) {
    utils::TimePoint time{};
    dbc::readColumn(rows, static_cast<std::uint32_t>(column), time);
    return time;
}

// clang-format off
constexpr RecordColumn<IncidentContextIndicator> kIndicatorColumns[] = {
    NORVS_INDICATOR_COLUMN(0, alarmUuid, getUuidColumn(rows, column)),
    NORVS_INDICATOR_COLUMN(1, computerUuid,
        utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag>(getUuidColumn(rows, column))),
    NORVS_INDICATOR_COLUMN(2, alarmType, rows->getInt(column)),
    NORVS_INDICATOR_COLUMN(3, alarmTime, timeColumn(rows, column)),
    NORVS_INDICATOR_COLUMN(4, processStartTime, timeColumn(rows, column)),
    NORVS_INDICATOR_COLUMN(5, threatName, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(6, objectPath, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(7, computerName, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(8, alarmClass, rows->getInt(column)),
    NORVS_INDICATOR_COLUMN(9, score, rows->getInt(column)),
    NORVS_INDICATOR_COLUMN(10, priority, rows->getInt(column)),
    NORVS_INDICATOR_COLUMN(11, imageName, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(12, commandLine, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(13, userName, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(14, ownerSid, rows->getString(column)),
    NORVS_INDICATOR_COLUMN(15, detectionCode, optionalColumn<std::uint32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(16, signerName, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(17, ruleId, rows->getInt(column)),
    NORVS_INDICATOR_COLUMN(18, processUuid, rows->isNull(column)
        ? std::nullopt : std::optional<boost::uuids::uuid>(getUuidColumn(rows, column))),
    NORVS_INDICATOR_COLUMN(19, url, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(20, referer, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(21, resolveTaskId, optionalColumn<std::int32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(22, firewallFlags, optionalColumn<std::uint32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(23, flagValue, optionalColumn<std::uint32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(24, ruleMatchingTaskId, optionalColumn<std::int32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(25, cloudVolume, optionalColumn<std::uint64_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(26, cloudReputation, optionalColumn<std::int32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(27, cloudStatus, optionalColumn<std::int32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(28, resolved, rows->getBoolean(column)),
    NORVS_INDICATOR_COLUMN(29, processId, optionalColumn<std::int64_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(30, signType, optionalColumn<std::int32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(31, secondImageName, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(32, module, optionalModule(rows, column)),
    NORVS_INDICATOR_COLUMN(34, processImageName, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(35, processCommandLine, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(36, process, optionalProcess(rows, column)),
    NORVS_INDICATOR_COLUMN(37, sourceAddress, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(38, protocol, optionalColumn<std::int16_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(39, destinationAddress, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(40, ruleFamily, optionalColumn<std::int16_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(41, sourcePort, optionalColumn<std::uint16_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(42, sourceMac, optionalMac(rows, column)),
    NORVS_INDICATOR_COLUMN(43, destinationMac, optionalMac(rows, column)),
    // The ARP address's EUI-64 mark (column 45) is read only with the address.
    NORVS_INDICATOR_COLUMN(44, arpMac, rows->isNull(column)
        ? std::nullopt
        : std::optional<IncidentContextMac>(IncidentContextMac{
              rows->getUInt64(column), rows->getBoolean(column + 1) ? 1U : 0U})),
    NORVS_INDICATOR_COLUMN(46, scannerObjectType, optionalColumn<std::uint32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(47, secondProcess, optionalProcess(rows, column)),
    NORVS_INDICATOR_COLUMN(48, secondModule, optionalModule(rows, column)),
    NORVS_INDICATOR_COLUMN(50, secondCommandLine, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(51, secondUserName, optionalText(rows, column)),
    NORVS_INDICATOR_COLUMN(52, secondIntegrityLevel, optionalColumn<std::int32_t>(rows, column)),
    NORVS_INDICATOR_COLUMN(53, integrityLevel, optionalColumn<std::int32_t>(rows, column)),
};
// clang-format on

#undef NORVS_INDICATOR_COLUMN
#undef NORVS_PROCESS_COLUMN
#undef NORVS_CONTEXT_COLUMN

// The table drives the whole read. Columns 33, 45 and 49 have no entry of their own: the entries
// for 32, 44 and 48 read them as the second half of a pair. A change to the select list has to be
// matched by the indexes there.
IncidentContextIndicator contextIndicator(dbc::ResultSet* rows) {
    IncidentContextIndicator indicator;
    readColumns(rows, kIndicatorColumns, indicator);
    return indicator;
}

}  // namespace

std::vector<da::IncidentContextIndicator> DataAccess::getIndicatorsForIncidentContext(
    const std::vector<boost::uuids::uuid>& alarmUuids) {
    std::vector<da::IncidentContextIndicator> indicators;
    // Without uuids the joined list would be empty text in the statement, so no query is made.
    if (alarmUuids.empty()) {
        return indicators;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        // The uuids are written into the statement text as hex literals instead of being bound,
        // since their number varies from call to call.
        const SqlStatement statement =
            formatStatement(statementsHandler, ESqlStatement::GET_ALARMS_FOR_KYR_INCIDENT_CONTEXT,
                            joinSqlHexLiterals(alarmUuids));
        const std::unique_ptr<dbc::PreparedStatement> prepared =
            connection->prepareStatement(statement);
        const std::unique_ptr<dbc::ResultSet> rows = prepared->executeQuery();
        // A failed attempt leaves the result untouched: the rows go to it only at the end.
        std::vector<da::IncidentContextIndicator> collected;
        // resultSetAtEnd also steps to the next row: nothing else in the loop moves forward, and
        // it has to run once before the first row is read.
        while (!resultSetAtEnd(rows)) {
            collected.push_back(contextIndicator(rows.get()));
        }
        indicators = std::move(collected);
        return true;
    });
    return indicators;
}

// The result can be shorter than the list of ids: an id without a row adds nothing, and a row
// whose start does not convert is left out. Callers should match by the id in the record, not by
// position.
std::vector<da::IncidentContextProcess> DataAccess::getProcessesForIncidentContext(
    const std::vector<long long>& processIds) {
    std::vector<da::IncidentContextProcess> processes;
    if (processIds.empty()) {
        return processes;
    }
    retrySqlCall([&](dbc::Connection* connection) {
        // The ids are joined into the statement text, so 7 and 12 become "7,12". An empty list
        // never gets this far.
        const SqlStatement statement = formatStatement(
            statementsHandler, ESqlStatement::GET_PROCESSES_FOR_KYR_INCIDENT_CONTEXT,
            fmt::join(processIds, ","));
        const std::unique_ptr<dbc::PreparedStatement> prepared =
            connection->prepareStatement(statement);
        const std::unique_ptr<dbc::ResultSet> rows = prepared->executeQuery();
        // A failed attempt leaves the result untouched: the rows go to it only at the end.
        std::vector<da::IncidentContextProcess> collected;
        while (!resultSetAtEnd(rows)) {
            // A row that gives no process is skipped and the loop goes on with the next one, so
            // one bad start does not cost the other processes.
            if (std::optional<da::IncidentContextProcess> process = contextProcess(rows.get())) {
                collected.push_back(std::move(*process));
            }
        }
        processes = std::move(collected);
        return true;
    });
    return processes;
}
