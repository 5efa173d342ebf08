// The data-access reads over the alarms of one rule, or of some computer groups, within a span
// of time: their counts, and the exclusion properties of each alarm (process, module and
// operation texts from which an exclusion can be built), read by the reader of the rule's
// operation type.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "rules/engine/OperationType.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/AlarmRow.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/AlarmReadRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

using ExclusionPropertiesList = std::vector<da::AlarmExclusionProperties>;
using ExclusionPropertiesReader = std::function<bool(dbc::ResultSet*, ExclusionPropertiesList*)>;

// The column's text goes from UTF-8 to wide and back, so the result is what the project's
// converters produce, not the raw bytes that getString returned.
std::string reencodedColumn(dbc::ResultSet* rows, int column) {
    return utils::wideToUtf8(utils::utf8ToWide(rows->getString(column)));
}

// Flags are carried as text: true becomes "1" and false "0".
std::string flagColumn(dbc::ResultSet* rows, int column) {
    return rows->getBoolean(column) ? "1" : "0";
}

// The columns of the readers, by kind of text.
class PropertyColumns {
public:
    // Holds the result set without owning it and copies no row data. Each accessor reads the row
    // the cursor is on at that moment, so calling next() changes what the same object returns.
    explicit PropertyColumns(dbc::ResultSet* rows) : rows_(rows) {}
    std::string text(int column) const { return rows_->getString(column); }
    std::string reencoded(int column) const { return reencodedColumn(rows_, column); }
    std::string sha1(int column) const { return da::sha1HexColumn(rows_, column); }
    std::string sha256(int column) const { return da::sha256HexColumn(rows_, column); }
    std::string flag(int column) const { return flagColumn(rows_, column); }
    // The column is read as an int and rendered in decimal, so 42 becomes "42"; a column holding
    // larger values would need a different getter.
    std::string number(int column) const { return std::to_string(rows_->getInt(column)); }

private:
    dbc::ResultSet* rows_;
};

// Column 0 and the common part (columns 1 to 10) that every reader starts with.
da::AlarmExclusionProperties commonProperties(const PropertyColumns& row, dbc::ResultSet* rows) {
    da::AlarmExclusionProperties record;
    // Keeps the low 32 bits of the 64-bit column and reads them as signed: 4294967301 (2^32 + 5)
    // becomes 5, and 4294967295 becomes -1. The unsigned steps make the masking independent of the
    // sign of the stored value.
    record.column0 = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(rows->getInt64(0)) & 0xFFFFFFFFU));
    record.common.text1 = row.text(1);
    record.common.text2 = row.reencoded(2);
    // From here the member numbers run one ahead of the columns, because common.text3 is not among
    // columns 1 to 10. Each reader fills it from a later column of its own layout, and a new
    // reader has to do the same or the field stays at its default.
    record.common.text4 = row.text(3);
    record.common.text5 = row.text(4);
    record.common.sha1 = row.sha1(5);
    record.common.sha256 = row.sha256(6);
    record.commonNumber1 = row.number(7);
    record.commonNumber2 = row.number(8);
    record.commonText = row.text(9);
    record.common.flag = row.flag(10);
    return record;
}

// Appends one record per row, its own columns (11 on) read by `readOwn`.
template <typename ReadOwn>
bool readExclusionProperties(dbc::ResultSet* rows, ExclusionPropertiesList* properties,
                             ReadOwn readOwn) {
    // A null result set counts as one without rows. next() is called before the first read, so the
    // result set must arrive with its cursor still before the first row, or that row would be
    // skipped.
    while (rows != nullptr && rows->next()) {
        const PropertyColumns row(rows);
        da::AlarmExclusionProperties record = commonProperties(row, rows);
        // The common part is already filled here, so the callback adds its own members to the same
        // record and may still set fields of record.common.
        readOwn(row, record);
        properties->push_back(std::move(record));
    }
    // Tells whether the list holds anything, not whether this call added to it: with two records
    // there beforehand and no rows read, the answer is still true.
    return !properties->empty();
}

// Columns 11 to 17 repeat the order of the common block for a second set of properties. The two
// text3 members come last, the common one at 18 before the generic one at 19; the WMI and
// open-process layouts have them the other way round.
bool readGenericProperties(dbc::ResultSet* rows, ExclusionPropertiesList* properties) {
    return readExclusionProperties(rows, properties, [](const PropertyColumns& row, auto& record) {
        record.generic.text1 = row.text(11);
        record.generic.text2 = row.reencoded(12);
        record.generic.text4 = row.text(13);
        record.generic.text5 = row.text(14);
        record.generic.sha1 = row.sha1(15);
        record.generic.sha256 = row.sha256(16);
        record.generic.flag = row.flag(17);
        record.common.text3 = row.text(18);
        record.generic.text3 = row.text(19);
    });
}

// Two texts of the query itself come first and push the repeated block two columns on from the
// generic layout, so its text1 is at 13 instead of 11. The block's own text3 (20) precedes the
// common one (21).
bool readWmiQueryProperties(dbc::ResultSet* rows, ExclusionPropertiesList* properties) {
    return readExclusionProperties(rows, properties, [](const PropertyColumns& row, auto& record) {
        record.wmiQueryText1 = row.text(11);
        record.wmiQueryText2 = row.text(12);
        record.wmiQuery.text1 = row.text(13);
        record.wmiQuery.text2 = row.reencoded(14);
        record.wmiQuery.text4 = row.text(15);
        record.wmiQuery.text5 = row.text(16);
        record.wmiQuery.sha1 = row.sha1(17);
        record.wmiQuery.sha256 = row.sha256(18);
        record.wmiQuery.flag = row.flag(19);
        record.wmiQuery.text3 = row.text(20);
        record.common.text3 = row.text(21);
    });
}

// One text of its own at column 11 moves the repeated block by a single column compared with the
// generic layout: text1 is at 12 and the flag at 18. Its text3 (19) again precedes the common one
// (20).
bool readOpenProcessProperties(dbc::ResultSet* rows, ExclusionPropertiesList* properties) {
    return readExclusionProperties(rows, properties, [](const PropertyColumns& row, auto& record) {
        record.openProcessText = row.text(11);
        record.openProcess.text1 = row.text(12);
        record.openProcess.text2 = row.reencoded(13);
        record.openProcess.text4 = row.text(14);
        record.openProcess.text5 = row.text(15);
        record.openProcess.sha1 = row.sha1(16);
        record.openProcess.sha256 = row.sha256(17);
        record.openProcess.flag = row.flag(18);
        record.openProcess.text3 = row.text(19);
        record.common.text3 = row.text(20);
    });
}

// This layout has no flag column. After the hashes come three plain texts (17 to 19), and text3
// sits in sequence at 13 instead of near the end, so the block can't be matched to the other
// readers by offset.
bool readLoadDllProperties(dbc::ResultSet* rows, ExclusionPropertiesList* properties) {
    return readExclusionProperties(rows, properties, [](const PropertyColumns& row, auto& record) {
        record.loadDll.text1 = row.text(11);
        record.loadDll.text2 = row.reencoded(12);
        record.loadDll.text3 = row.text(13);
        record.loadDll.text4 = row.text(14);
        record.loadDll.sha1 = row.sha1(15);
        record.loadDll.sha256 = row.sha256(16);
        record.loadDll.text7 = row.text(17);
        record.loadDll.text8 = row.text(18);
        record.loadDll.text9 = row.text(19);
        record.common.text3 = row.text(20);
    });
}

// A statement and the reader that knows its column order. Readers address columns by position, so
// the two must be chosen together: a reader paired with another statement would put values into
// the wrong members.
struct ExclusionPropertiesQuery {
    ESqlStatement statement;
    ExclusionPropertiesReader reader;
};

// Picks the pair for an operation type. LoadDLL, WmiQuery and OpenProcess have layouts of their
// own; every other value falls to the generic pair, so a new operation needs a case here only if
// its columns differ from the generic ones.
ExclusionPropertiesQuery exclusionPropertiesQuery(rules::EOperationType operation) {
    switch (operation) {
        case rules::LoadDLL:
            return {ESqlStatement::GET_DLL_LOAD_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
                    &readLoadDllProperties};
        case rules::WmiQuery:
            return {ESqlStatement::GET_WMI_QUERY_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
                    &readWmiQueryProperties};
        case rules::OpenProcess:
            return {ESqlStatement::GET_OPEN_PROCESS_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
                    &readOpenProcessProperties};
        default:
            return {ESqlStatement::GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
                    &readGenericProperties};
    }
}

// The condition's group part; the ids are numbers, so the text holds nothing of a caller's.
std::string groupCondition(const char* prefix, const std::vector<int>& groupIds) {
    // Without ids the condition disappears and the query is not limited by group; an empty "IN()"
    // would not be valid SQL. With ids, the prefix is followed directly by the joined list in
    // parentheses, so the prefix must bring its own leading space where the text before it needs
    // one.
    return groupIds.empty() ? std::string()
                            : fmt::format("{}({})", prefix, joinDecimalIds(groupIds));
}

}  // namespace

// Returns false and leaves the count untouched when the statement yields no row. A count of zero
// that comes back as a row is a success.
bool DataAccess::getAlarmsCountForGivenPeriodAndRule(int ruleId, int computerId,
                                                     const std::chrono::seconds& period,
                                                     unsigned long long* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::GET_ALARMS_COUNT_FOR_GIVEN_PERIOD_AND_RULE));
        statement->setInt(0, ruleId);
        statement->setInt(1, computerId);
        statement->setInt64(2, period.count());
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // This check also moves the cursor onto the first row, so it has to come before the column
        // is read.
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *count = static_cast<unsigned long long>(rows->getInt64(0));
        return true;
    });
}

// Appends pairs of key and count to the caller's list, limited to the given groups if there are
// any.
bool DataAccess::getAlarmsCountForGivenPeriod(const da::SystemTimePoint& from,
                                              const da::SystemTimePoint& to,
                                              const std::vector<int>& groupIds,
                                              da::AlarmCountsByKey* counts) {
    // Taken outside the lambda so that it knows the list as the caller passed it. A failed attempt
    // may already have appended rows, and onRetry() keeps the next attempt from adding them twice.
    const da::SqlSizeGuard guard(counts);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // The group ids become part of the statement text, while the two times stay bound
            // parameters at indexes 0 and 1.
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_ALARMS_COUNT_FOR_GIVEN_PERIOD,
                                groupCondition("AND groupId IN", groupIds)));
            setTimePointParameter(statement.get(), 0, from, false);
            setTimePointParameter(statement.get(), 1, to, false);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                counts->emplace_back(rows->getInt(0),
                                     static_cast<unsigned long long>(rows->getInt64(1)));
            }
            // Entries the caller already had count too, so true does not prove that this query
            // found a row.
            return !counts->empty();
        },
        guard.onRetry());
}

// Reads the alarms triggered within the last `duration`, measured back from the database server's
// UTC clock, so the clock of this process plays no part in the span.
bool DataAccess::getAlarmExclusionPropertiesForGivenDurationAndGroups(
    rules::EOperationType operation, int ruleId, const std::chrono::seconds& duration,
    int textArgument, const std::vector<int>& groupIds,
    std::vector<da::AlarmExclusionProperties>* properties) {
    const da::SqlSizeGuard guard(properties);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const ExclusionPropertiesQuery query = exclusionPropertiesQuery(operation);
            // Both forms take a positive number of seconds, as the minus sign or DATE_SUB does the
            // subtraction: 3600 means one hour ago. Any DBMS type other than MsSql gets the second
            // form.
            const char* since = statementsHandler->getDbmsType() == EDbmsType::MsSql
                                    ? "DATEADD(SECOND, -?, SYSUTCDATETIME())"
                                    : "DATE_SUB(UTC_TIMESTAMP(), INTERVAL ? SECOND)";
            // The order of the placeholders fixes the bindings below: the rule id is index 0 and
            // the seconds are index 1. The group part adds no placeholder, so the indexes hold
            // with or without groups.
            const std::string condition =
                fmt::format("alarms.ruleId = ? AND triggerTime > {}{}", since,
                            groupCondition(" AND alarms.groupId IN", groupIds));
            // textArgument is formatted into the statement text along with the condition; it is
            // not a bound parameter.
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, query.statement, condition, textArgument));
            statement->setInt(0, ruleId);
            statement->setInt64(1, duration.count());
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // reserve takes a total capacity, hence the current size is added. A row count of zero
            // merely forgoes the preallocation.
            properties->reserve(properties->size() + rowCountOrZero(rows));
            return query.reader(rows.get(), properties);
        },
        guard.onRetry());
}

// Same reading as the duration variant, but between two times given by the caller. BETWEEN
// includes both ends, whereas the duration variant leaves out an alarm triggered exactly at its
// starting moment.
bool DataAccess::getAlarmExclusionPropertiesForGivenPeriodAndGroups(
    rules::EOperationType operation, int ruleId, const da::SystemTimePoint& from,
    const da::SystemTimePoint& to, int textArgument, const std::vector<int>& groupIds,
    std::vector<da::AlarmExclusionProperties>* properties) {
    const da::SqlSizeGuard guard(properties);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const ExclusionPropertiesQuery query = exclusionPropertiesQuery(operation);
            // Three placeholders here: the rule id at 0, the start at 1 and the end at 2. Swapping
            // the two times would give an empty range whenever they differ.
            const std::string condition =
                groupIds.empty()
                    ? std::string("alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) ")
                    : "alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?)" +
                          groupCondition(" AND alarms.groupId IN", groupIds);
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                formatStatement(statementsHandler, query.statement, condition, textArgument));
            statement->setInt(0, ruleId);
            setTimePointParameter(statement.get(), 1, from, false);
            setTimePointParameter(statement.get(), 2, to, false);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            properties->reserve(properties->size() + rowCountOrZero(rows));
            // The reader comes from the same pair as the statement above, which keeps the column
            // positions in agreement.
            return query.reader(rows.get(), properties);
        },
        guard.onRetry());
}
