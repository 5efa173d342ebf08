// The batches that feed the reporting of alarms to the console: alarms after a cursor in
// reporting form and, extended, with the detail of their kind and the incident rules each took
// part in. Both append to the caller's vector (a retried attempt does not append twice) and
// report the id of the last row read, records or not.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RecordColumns.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

using da::AlarmIncidentRuleRef;
using da::AlarmReportingExtension;
using da::AlarmReportingInfo;
using da::AlarmReportingKindOneDetail;
using da::AlarmReportingOtherKindDetail;
using da::NumberWithFlag;
using da::optionalAs;
using da::optionalColumn;
using da::optionalText;
using da::RecordColumn;

// The type bytes of the uuids published for stored ids.
constexpr std::uint8_t kReportedModuleUuidType = 0;
constexpr std::uint8_t kReportedProcessUuidType = 4;
constexpr std::uint8_t kReportedRuleUuidType = 5;
constexpr std::uint8_t kReportedEventUuidType = 14;

// The resolution type of an alarm that the batch which raised it stored resolved.
constexpr std::int32_t kResolvedOnArrival = 5;

boost::uuids::uuid numberUuid(std::int64_t id, std::uint8_t type) {
    return utils::uuidFromNumber(static_cast<std::uint64_t>(id), type);
}

// The nil uuid for NULL.
boost::uuids::uuid numberUuidOrNil(dbc::ResultSet* rows, int column, std::uint8_t type) {
    return rows->isNull(column) ? boost::uuids::nil_uuid()
                                : numberUuid(rows->getInt64(column), type);
}

// A time that does not convert is no time: taking the previous row's would date the alarm
// wrongly.
utils::TimePoint reportingTime(dbc::ResultSet* rows, int column) {
    utils::TimePoint time{};
    dbc::readColumn(rows, static_cast<std::uint32_t>(column), time);
    return time;
}

std::optional<NumberWithFlag> optionalNumber(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return NumberWithFlag{rows->getUInt64(column), false};
}

#define NORVS_REPORTING_COLUMN(Record, index, member, expression)                                \
    RecordColumn<Record> {                                                                       \
        index,                                                                                   \
            [](dbc::ResultSet* rows, int column, Record& record) { record.member = expression; } \
    }
#define NORVS_REPORTED_ALARM(...) NORVS_REPORTING_COLUMN(AlarmReportingInfo, __VA_ARGS__)
#define NORVS_REPORTED_EXTENSION(...) NORVS_REPORTING_COLUMN(AlarmReportingExtension, __VA_ARGS__)
#define NORVS_REPORTED_RULE_DETAIL(...) \
    NORVS_REPORTING_COLUMN(AlarmReportingKindOneDetail, __VA_ARGS__)
#define NORVS_REPORTED_OTHER_DETAIL(...) \
    NORVS_REPORTING_COLUMN(AlarmReportingOtherKindDetail, __VA_ARGS__)

// clang-format off
// Columns 0 to 13, which both batches read from every row.
constexpr RecordColumn<AlarmReportingInfo> kReportedAlarmColumns[] = {
    NORVS_REPORTED_ALARM(0, alarmId, rows->getInt(column)),
    NORVS_REPORTED_ALARM(1, column1, rows->getInt(column)),
    NORVS_REPORTED_ALARM(2, reportedTime, reportingTime(rows, column)),
    NORVS_REPORTED_ALARM(3, column3, rows->getString(column)),
    NORVS_REPORTED_ALARM(4, alarmUuid, getUuidColumn(rows, column)),
    NORVS_REPORTED_ALARM(5, column5, getUuidColumn(rows, column)),
    // The SHA-1 and the SHA-256 after it.
    NORVS_REPORTED_ALARM(6, module.identifier, getModuleIdentifierColumns(rows, column, column + 1)),
    NORVS_REPORTED_ALARM(8, module.column8, rows->getString(column)),
    NORVS_REPORTED_ALARM(9, module.column9, rows->getString(column)),
    NORVS_REPORTED_ALARM(10, column10, rows->getInt64(column)),
    NORVS_REPORTED_ALARM(11, column11, rows->getString(column)),
    NORVS_REPORTED_ALARM(12, column12, rows->getString(column)),
    NORVS_REPORTED_ALARM(13, module.column13, rows->getString(column)),
};

// Columns 14 to 18 of the extended row.
constexpr RecordColumn<AlarmReportingExtension> kReportedExtensionColumns[] = {
    NORVS_REPORTED_EXTENSION(14, detailKind, rows->getInt(column)),
    NORVS_REPORTED_EXTENSION(15, column15, numberUuidOrNil(rows, column, kReportedModuleUuidType)),
    NORVS_REPORTED_EXTENSION(16, column16, numberUuidOrNil(rows, column, kReportedProcessUuidType)),
    NORVS_REPORTED_EXTENSION(17, column17, getUuidColumn(rows, column)),
    NORVS_REPORTED_EXTENSION(18, column18, rows->getInt(column) == kResolvedOnArrival),
};

// Columns 19 to 27: the detail of a rule alarm.
constexpr RecordColumn<AlarmReportingKindOneDetail> kReportedRuleDetailColumns[] = {
    NORVS_REPORTED_RULE_DETAIL(19, column19, getUuidColumn(rows, column)),
    NORVS_REPORTED_RULE_DETAIL(20, column20, numberUuid(rows->getInt(column), kReportedRuleUuidType)),
    NORVS_REPORTED_RULE_DETAIL(21, column21, numberUuid(rows->getInt64(column), kReportedEventUuidType)),
    NORVS_REPORTED_RULE_DETAIL(22, column22, optionalColumn<std::int32_t>(rows, column)),
    NORVS_REPORTED_RULE_DETAIL(23, column23, optionalColumn<std::int32_t>(rows, column)),
    NORVS_REPORTED_RULE_DETAIL(24, column24, optionalColumn<std::int32_t>(rows, column)),
    NORVS_REPORTED_RULE_DETAIL(25, column25, optionalColumn<std::int32_t>(rows, column)),
    NORVS_REPORTED_RULE_DETAIL(26, column26, rows->getBoolean(column)),
    NORVS_REPORTED_RULE_DETAIL(27, column27, rows->getInt(column)),
};

// Columns 28 to 47: the detail of every other kind.
constexpr RecordColumn<AlarmReportingOtherKindDetail> kReportedOtherDetailColumns[] = {
    NORVS_REPORTED_OTHER_DETAIL(28, column28, optionalAs<std::int32_t>(optionalColumn<std::uint32_t>(rows, column))),
    NORVS_REPORTED_OTHER_DETAIL(29, column29, optionalText(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(30, column30, optionalColumn<std::int32_t>(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(31, column31, rows->getBoolean(column)),
    NORVS_REPORTED_OTHER_DETAIL(32, column32, rows->getBoolean(column)),
    NORVS_REPORTED_OTHER_DETAIL(33, column33, optionalText(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(34, column34, optionalColumn<std::int32_t>(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(35, column35, optionalAs<std::int32_t>(optionalColumn<std::int64_t>(rows, column))),
    // -1 is the stored form of "no process".
    NORVS_REPORTED_OTHER_DETAIL(36, column36, rows->isNull(column) || rows->getInt64(column) == -1
        ? std::nullopt
        : std::optional<boost::uuids::uuid>(numberUuid(rows->getInt64(column), kReportedProcessUuidType))),
    NORVS_REPORTED_OTHER_DETAIL(37, column37, optionalText(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(38, column38, optionalText(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(39, column39, optionalText(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(40, column40, optionalAs<std::int16_t>(optionalColumn<std::int32_t>(rows, column))),
    NORVS_REPORTED_OTHER_DETAIL(41, column41, optionalText(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(42, column42, optionalAs<std::int16_t>(optionalColumn<std::int32_t>(rows, column))),
    NORVS_REPORTED_OTHER_DETAIL(43, column43, optionalNumber(rows, column)),
    NORVS_REPORTED_OTHER_DETAIL(44, column44, optionalNumber(rows, column)),
    // The address's EUI-64 mark (column 46) is read only with the address.
    NORVS_REPORTED_OTHER_DETAIL(45, column45, rows->isNull(column)
        ? std::nullopt
        : std::optional<NumberWithFlag>(NumberWithFlag{rows->getUInt64(column), rows->getBoolean(column + 1)})),
    NORVS_REPORTED_OTHER_DETAIL(47, column47, optionalAs<std::int32_t>(optionalColumn<std::uint32_t>(rows, column))),
};
// clang-format on

#undef NORVS_REPORTED_OTHER_DETAIL
#undef NORVS_REPORTED_RULE_DETAIL
#undef NORVS_REPORTED_EXTENSION
#undef NORVS_REPORTED_ALARM
#undef NORVS_REPORTING_COLUMN

AlarmReportingExtension reportedExtension(dbc::ResultSet* rows) {
    AlarmReportingExtension extension;
    da::readColumns(rows, kReportedExtensionColumns, extension);
    if (extension.detailKind == 1) {
        da::readColumns(rows, kReportedRuleDetailColumns, extension.kindOneDetail.emplace());
    } else if (extension.detailKind != 0) {
        da::readColumns(rows, kReportedOtherDetailColumns, extension.otherKindDetail.emplace());
    }
    return extension;
}

// Runs one reporting batch statement after `afterId`, at most `count` rows, and appends a
// record for every row with an alarm uuid (with its extension when `extended`); returns the id
// of the last row read, 0 for none.
int readReportingBatch(dbc::Connection* connection, const ISqlStatementsHandler* statements,
                       IReporting* reporting, std::int32_t language, ESqlStatement batch, int count,
                       int afterId, bool extended, std::vector<AlarmReportingInfo>* out) {
    const auto statement = connection->prepareSharedStatement(statements->getStatement(batch));
    statement->setInt(0, language);
    statement->setInt(1, language);
    statement->setInt(2, afterId);
    statement->setInt(3, count);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    int last = 0;
    while (!resultSetAtEnd(rows)) {
        AlarmReportingInfo record;
        da::readColumns(rows.get(), kReportedAlarmColumns, record);
        last = static_cast<int>(record.alarmId);
        if (record.alarmUuid.is_nil()) {
            reporting->reportIfEnabled(ReportingLevelDebug,
                                       "getAlarmsBatchForReporting: nil alarm uuid");
            continue;
        }
        if (extended) {
            record.extension = reportedExtension(rows.get());
        }
        out->push_back(std::move(record));
    }
    return last;
}

}  // namespace

bool DataAccess::getAlarmsBatchForReporting(int first, int second,
                                            std::vector<da::AlarmReportingInfo>* out, int* lastId) {
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            *lastId = readReportingBatch(
                connection, statementsHandler, log(), static_cast<std::int32_t>(language),
                ESqlStatement::GET_ALARM_REPORTING_BATCH, first, second, false, out);
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getExtendedAlarmsBatchForReporting(int first, int second,
                                                    std::vector<da::AlarmReportingInfo>* out,
                                                    int* lastId) {
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const int last = readReportingBatch(
                connection, statementsHandler, log(), static_cast<std::int32_t>(language),
                ESqlStatement::GET_EXTENDED_ALARM_REPORTING_BATCH, first, second, true, out);
            *lastId = last;
            // The incident rules of every alarm in the batch's id range, in row order.
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_RULES_FOR_DETECTIONS));
            statement->setInt(0, second);
            statement->setInt(1, last);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            std::unordered_map<std::int32_t, std::vector<AlarmIncidentRuleRef>> rules;
            while (!resultSetAtEnd(rows)) {
                rules[rows->getInt(0)].push_back(
                    {getUuidColumn(rows, 2), numberUuid(rows->getInt(1), kReportedRuleUuidType)});
            }
            // Records the caller held already get their rules too when the range covers them.
            for (AlarmReportingInfo& record : *out) {
                if (!record.extension) {
                    continue;
                }
                const auto found = rules.find(static_cast<std::int32_t>(record.alarmId));
                if (found != rules.end()) {
                    record.extension->incidentRules = found->second;
                }
            }
            return true;
        },
        guard.onRetry());
}
