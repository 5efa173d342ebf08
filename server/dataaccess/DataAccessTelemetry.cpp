// What the server's telemetry collectors read of the database: its engine version and table
// sizes, and the product statistics (modules, clients, rules, detections, notifications,
// retention settings), and a sample of the recent detections with their events and process
// trees.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DetectionsTelemetryEvents.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/ColumnsFilters.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The signed decimal number the text starts with (an optional minus sign and digits).
std::optional<std::int64_t> leadingInt64(const std::string& text) {
    std::int64_t value = 0;
    // Parsing stops at the first character that is no digit, so "30 days" gives 30. Leading blanks
    // or a plus sign are not accepted, and a number beyond 64 bits sets the error and so gives no
    // value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// Aggregates such as SUM and AVG yield NULL over no rows; the statistics report that as 0.
std::int64_t int64OrZero(dbc::ResultSet* rows, int column) {
    return rows->isNull(column) ? 0 : rows->getInt64(column);
}

// The counts of a plain query's rows (column 0 the index, column 1 the count), all others 0;
// false at the first index outside the table.
template <std::size_t N>
bool readCountsByIndex(dbc::Statement* plain, const SqlStatement& statement,
                       std::array<std::int64_t, N>& counts) {
    // Indexes the query has no row for must read 0, and a retry must not see the counts of the
    // attempt before it.
    counts.fill(0);
    const std::unique_ptr<dbc::ResultSet> rows = plain->executeQuery(statement);
    while (!resultSetAtEnd(rows)) {
        const int index = rows->getInt(0);
        // The index comes from the database and is checked before it is used to write. With N of
        // 4, index 3 is stored and index 4 ends the read with false; counts stored before that
        // stay in the array.
        if (index < 0 || static_cast<std::size_t>(index) >= N) {
            return false;
        }
        counts[static_cast<std::size_t>(index)] = int64OrZero(rows.get(), 1);
    }
    return true;
}

// Column 0 of the first row of a plain query; empty without a row.
std::optional<std::string> firstPlainText(dbc::Connection* connection,
                                          const SqlStatement& statement) {
    const std::unique_ptr<dbc::ResultSet> rows =
        connection->createStatement()->executeQuery(statement);
    // The check also moves onto the first row, so it has to run before the column is read.
    if (resultSetAtEnd(rows)) {
        return std::nullopt;
    }
    return rows->getString(0);
}

}  // namespace

// The version is overwritten only when its query returns a row; otherwise the caller's text stays.
// The table list is appended to, hence the guard for retries.
bool DataAccess::getDbTelemetryInfo(std::string* version, da::TableRowCounts* tables) {
    const da::SqlSizeGuard guard(tables);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            if (const auto text = firstPlainText(
                    connection, statementsHandler->getStatement(ESqlStatement::GET_DBMS_VERSION))) {
                *version = *text;
            }
            // The connection's own database: the one its settings named.
            const std::string database =
                firstPlainText(connection,
                               statementsHandler->getStatement(ESqlStatement::GET_DATABASE_NAME))
                    .value_or(std::string());
            // The name found above is bound as a parameter here, so it needs no quoting.
            const std::unique_ptr<dbc::PreparedStatement> query = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_TABLES_INFO));
            query->setString(0, database);
            const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
            while (!resultSetAtEnd(rows)) {
                telemetry::Counter<long long> counter;
                counter.count = static_cast<long long>(rows->getUInt(1));
                tables->emplace_back(rows->getString(0), counter);
            }
            return true;
        },
        guard.onRetry());
}

// Empty when the query gives no row or fails with an SQL exception. The wrapper's own result is
// not looked at, because `count` already tells whether a value was read.
std::optional<std::int64_t> DataAccess::getEventsNotEmptyPartitionsCount() {
    std::optional<std::int64_t> count;
    try {
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> query =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_EVENTS_NOT_EMPTY_PARTITIONS_COUNT));
            const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
            // A missing row is no error: the attempt succeeds and the count stays empty.
            if (!resultSetAtEnd(rows)) {
                count = rows->getInt64(0);
            }
            return true;
        });
    } catch (const dbc::SQLException&) {
        // Reported by the wrapper; the caller counts one day.
        return std::nullopt;
    }
    return count;
}

// Gathers in three stages: the number of days to average over, the stored settings, then all
// counts within one retried call. The queries assign their fields and add nothing up, so a
// repeated attempt is harmless. On false some fields may already hold new values.
bool DataAccess::getHvTelemetryStatistics(telemetry::HVMetrics* metrics) {
    const std::optional<std::int64_t> partitions = getEventsNotEmptyPartitionsCount();
    // Both a divisor and the span bound to the "last X days" queries, so the averages divide by
    // the period that was counted. A missing count, 0 and 1 all give 1, which rules out a division
    // by zero; 14 stays 14.
    const std::int64_t days = partitions && *partitions >= 2 ? *partitions : 1;

    const std::pair<const char*, std::int64_t*> settings[] = {
        {"newRulesMinimalSeverityScore", &metrics->newRulesMinimalSeverityScore},
        {"eventsAndProcessesStorageDays", &metrics->eventsAndProcessesStorageDays},
        {"alarmsAndModulesStorageDays", &metrics->alarmsAndModulesStorageDays},
    };
    // A setting that is not stored, or does not start with a number, leaves its member as the
    // caller set it.
    for (const auto& [key, member] : settings) {
        std::string value;
        if (getConfigValue(key, &value)) {
            if (const auto number = leadingInt64(value)) {
                *member = *number;
            }
        }
    }

    return retrySqlCall([&](dbc::Connection* connection) {
        // Declared inside the callback, so each attempt starts from 0. They feed the averages
        // below and are not reported themselves.
        std::int64_t recentDetections = 0;
        std::int64_t recentAutomaticIncidents = 0;
        // One single-row query and where its columns go: column 0 to the first target, column 1 to
        // the second, and so on. The order of the targets has to match the select list.
        // `bindsDays` marks the statements that take the day count as their one parameter.
        struct CountQuery {
            ESqlStatement statement;
            bool bindsDays;
            std::vector<std::int64_t*> targets;
        };
        // Built within the callback because some entries point at the two local counts above.
        const CountQuery queries[] = {
            {ESqlStatement::GET_NUMBER_OF_MODULES_AND_DLLS,
             false,
             {&metrics->modules, &metrics->dlls, &metrics->blockedHashes, &metrics->cleanedHashes}},
            {ESqlStatement::GET_NUMBER_OF_EXECUTED_MODULES, false, {&metrics->executions}},
            {ESqlStatement::GET_NUMBER_OF_CLIENTS, false, {&metrics->clients}},
            {ESqlStatement::GET_NUMBER_OF_ENABLED_RULE_FAMILIES, false, {&metrics->ruleFamilies}},
            {ESqlStatement::GET_NUMBER_OF_ENABLED_EXCLUSIONS, false, {&metrics->exclusions}},
            {ESqlStatement::GET_NUMBER_OF_ENABLED_EVENT_FILTERS, false, {&metrics->eventFilters}},
            {ESqlStatement::GET_NUMBER_OF_DETECTIONS,
             false,
             {&metrics->detections, &metrics->resolvedDetections}},
            {ESqlStatement::GET_NUMBER_OF_DETECTIONS_IN_LAST_X_DAYS, true, {&recentDetections}},
            {ESqlStatement::AVG_NETWORK_TRAFFIC_PER_CLIENT_FROM_YESTERDAY,
             false,
             {&metrics->networkTrafficPerClient}},
            {ESqlStatement::GET_NUMBER_OF_AUTOMATIC_INCIDENTS_IN_LAST_X_DAYS,
             true,
             {&recentAutomaticIncidents}},
        };
        for (const CountQuery& count : queries) {
            const std::unique_ptr<dbc::PreparedStatement> query =
                connection->prepareStatement(statementsHandler->getStatement(count.statement));
            if (count.bindsDays) {
                query->setInt64(0, days);
            }
            const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
            // A query without any row fails the whole collection, whereas a row with a NULL count
            // is just taken as 0.
            if (resultSetAtEnd(rows)) {
                return false;
            }
            int column = 0;
            for (std::int64_t* target : count.targets) {
                *target = int64OrZero(rows.get(), column++);
            }
        }

        // The client count was filled in by the loop above, so this has to follow it. Without
        // clients the division would give infinity or not-a-number, which llround cannot turn into
        // a meaningful count.
        if (metrics->clients != 0) {
            // Converted before dividing, or integer division would cut off the fractions. 45
            // detections over 3 days and 10 clients give 1.5, which is rounded to 2; whole numbers
            // would have given 1.
            const double perClientPerDay = static_cast<double>(recentDetections) /
                                           static_cast<double>(days) /
                                           static_cast<double>(metrics->clients);
            // Halves away from zero.
            metrics->detectionsPerClient24h = std::llround(perClientPerDay);
            // Kept as a fraction, because incidents are rarer: 3 over 3 days and 10 clients are
            // 0.1, which rounding would turn into 0.
            metrics->automaticIncidentsPerClientPer24h =
                static_cast<double>(recentAutomaticIncidents) / static_cast<double>(days) /
                static_cast<double>(metrics->clients);
        } else {
            metrics->detectionsPerClient24h = 0;
            metrics->automaticIncidentsPerClientPer24h = 0.0;
        }

        // One statement serves the three queries that follow. Each result set goes out of scope
        // before the next query runs.
        const std::unique_ptr<dbc::Statement> plain = connection->createStatement();
        // The severities are queried only when the types could be read; an index outside either
        // array fails the attempt.
        if (!readCountsByIndex(
                plain.get(),
                statementsHandler->getStatement(ESqlStatement::GET_NUMBER_OF_DETECTIONS_PER_TYPE),
                metrics->detectionsByType) ||
            !readCountsByIndex(plain.get(),
                               statementsHandler->getStatement(
                                   ESqlStatement::GET_NUMBER_OF_DETECTIONS_PER_SEVERITY),
                               metrics->detectionsBySeverity)) {
            return false;
        }
        // The query need not return every pair of type and status, so the pairs it leaves out have
        // to be 0 beforehand.
        for (auto& row : metrics->notificationsByStatus) {
            row.fill(0);
        }
        {
            const std::unique_ptr<dbc::ResultSet> rows =
                plain->executeQuery(statementsHandler->getStatement(
                    ESqlStatement::GET_NOTIFICATIONS_BY_TYPE_AND_STATUS));
            while (!resultSetAtEnd(rows)) {
                const int type = rows->getInt(0);
                const int status = rows->getInt(1);
                // Both numbers index a fixed-size table, so they are checked before the write. One
                // value out of range fails the whole call and does not just skip its row.
                if (type < 0 ||
                    static_cast<std::size_t>(type) >= telemetry::HVMetrics::kNotificationTypes ||
                    status < 0 ||
                    static_cast<std::size_t>(status) >=
                        telemetry::HVMetrics::kNotificationStatuses) {
                    return false;
                }
                metrics->notificationsByStatus[static_cast<std::size_t>(type)]
                                              [static_cast<std::size_t>(status)] =
                    int64OrZero(rows.get(), 2);
            }
        }
        return true;
    });
}

namespace {

std::int32_t telemetrySetting(const ConfigurationManager* configuration, const wchar_t* key,
                              std::int32_t fallback) {
    // A DataAccess built without configuration takes the defaults.
    return configuration == nullptr ? fallback : configuration->getInt(key, fallback);
}

// The setting that carries the start of the next window from one run to the next. Under another
// name the stored value would not be found, and the window would again be computed from the alarms
// table.
constexpr const char* kNextAlarmIdKey = "NextAlarmIdForDetectionsTelemetry";
// The table the sampled event ids are put into. The name is checked by isPlainSqlIdentifier before
// use, so it has to remain a plain identifier.
constexpr const char* kEventIdsTable = "detections_telemetry_event_ids";

}  // namespace

// Calling this uses the window up, as it stores where the next one starts. With alarm ids 1 to 500
// and the default limit, the first call gives 1 to 500 and stores 501. A second call without new
// alarms gives first 501 and last 500, an empty window.
bool DataAccess::getDetectionsTelemetryAlarmsIdRange(int* first, int* last) {
    const std::int32_t maxOnce = telemetrySetting(
        configurationManager, L"DetectionsTelemetry.MaxAlarmsProcessedOnce", 1000000);
    const bool found = retrySqlCall([&](dbc::Connection* connection) {
        // Column 0 is used as the smallest id and column 1 as the largest. The column and table
        // names go into the text, as identifiers cannot be bound.
        const std::unique_ptr<dbc::ResultSet> rows =
            connection->createStatement()->executeQuery(formatStatement(
                statementsHandler, ESqlStatement::SELECT_OBJECT_ID_RANGE, "alarmId", "alarms"));
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *last = rows->getInt(1);
        // In 64 bits: a window wider than the ids would wrap below INT_MIN.
        *first = static_cast<int>(
            std::max<std::int64_t>(rows->getInt(0), static_cast<std::int64_t>(*last) - maxOnce));
        return true;
    });
    // Nothing is stored in this case, so the next run still starts where this one would have.
    if (!found) {
        return false;
    }
    std::string stored;
    // A stored id takes the place of the start computed from the table. Text that does not begin
    // with a number, or a number too large for an int, is ignored, and the computed start stands.
    if (getConfigValue(kNextAlarmIdKey, &stored)) {
        int next = 0;
        const auto [end, error] =
            std::from_chars(stored.data(), stored.data() + stored.size(), next);
        if (error == std::errc{} && end != stored.data()) {
            *first = next;
        }
    }
    // Written before the window is read: a sample that fails later does not take it again.
    setConfigValue(kNextAlarmIdKey, std::to_string(static_cast<std::int64_t>(*last) + 1), false);
    return true;
}

// Works in two steps: find the rules with the most detections in the window, then fetch sample
// rows for just these rules. The counts of the first step are matched to the rows of the second in
// memory. `count` is only copied into the samples.
bool DataAccess::collectDetectionsTelemetry(int first, int last, long long count,
                                            std::vector<da::DetectionTelemetryInfo>* samples) {
    const std::int32_t topRules =
        telemetrySetting(configurationManager, L"DetectionsTelemetry.TopRulesCount", 10);
    const std::int32_t topModules =
        telemetrySetting(configurationManager, L"DetectionsTelemetry.TopModulesCount", 5);
    const std::int32_t sampleSize =
        telemetrySetting(configurationManager, L"DetectionsTelemetry.SampleSize", 3);
    const da::SqlSizeGuard guard(samples);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // On MySQL a separate statement takes the id range first, and the details statement
            // then has no range parameters. It runs inside the attempt, so a retry prepares the
            // data again.
            const bool mySql = getDbmsType() == EDbmsType::MySql;
            if (mySql) {
                const std::unique_ptr<dbc::PreparedStatement> prepare =
                    connection->prepareStatement(statementsHandler->getStatement(
                        ESqlStatement::PREPARE_DETECTIONS_DETAILS_TELEMETRY));
                prepare->setInt(0, first);
                prepare->setInt(1, last);
                prepare->executeUpdate();
            }
            std::unordered_map<int, std::int64_t> ruleCounts;
            {
                const std::unique_ptr<dbc::PreparedStatement> top = connection->prepareStatement(
                    statementsHandler->getStatement(ESqlStatement::DETECTIONS_TOP_RULES_TELEMETRY));
                top->setInt(0, first);
                top->setInt(1, last);
                top->setInt(2, topRules);
                const std::unique_ptr<dbc::ResultSet> rows = top->executeQuery();
                while (!resultSetAtEnd(rows)) {
                    ruleCounts.emplace(rows->getInt(0), int64OrZero(rows.get(), 1));
                }
            }
            // No detections in the window is a success without samples. Going on would put an
            // empty id list into the text of the details statement.
            if (ruleCounts.empty()) {
                return true;
            }
            std::string ruleIds;
            // The comma is chosen before the id is appended, so the first id gets none: rules 4
            // and 9 give "4,9" or "9,4". The map has no fixed order, and the list needs none.
            for (const auto& [ruleId, detections] : ruleCounts) {
                fmt::format_to(std::back_inserter(ruleIds), "{}{}", ruleIds.empty() ? "" : ",",
                               ruleId);
            }
            const std::unique_ptr<dbc::PreparedStatement> details =
                connection->prepareStatement(formatStatement(
                    statementsHandler, ESqlStatement::DETECTIONS_DETAILS_TELEMETRY, ruleIds));
            // The parameter positions depend on the engine. On MySQL the module limit is 0 and the
            // sample size 1; elsewhere the id range takes 0 and 1, and the limits move to 2 and 3.
            int next = 0;
            if (!mySql) {
                details->setInt(next++, first);
                details->setInt(next++, last);
            }
            details->setInt(next++, topModules);
            details->setInt(next, sampleSize);
            const std::unique_ptr<dbc::ResultSet> rows = details->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::DetectionTelemetryInfo sample;
                sample.eventId = rows->getInt64(0);
                sample.ruleId = getUuidColumn(rows.get(), 1);
                sample.processId = int64OrZero(rows.get(), 2);
                // Column 3 holds the integer id the counts are keyed by, while column 1 holds the
                // uuid that is reported. A rule missing from the counts is reported with 0.
                const auto rule = ruleCounts.find(rows->getInt(3));
                sample.ruleAlarmsCount = rule == ruleCounts.end() ? 0 : rule->second;
                sample.ruleModuleAlarmsCount = int64OrZero(rows.get(), 4);
                sample.hasIncident = rows->getInt(5) != 0;
                sample.ruleName = rows->getString(6);
                sample.edrserverModuleBuild = rows->getUInt(7);
                // The same number for every sample: the alarms of the whole window, not those of
                // one rule.
                sample.alarmsCount = count;
                // Added only once complete, so an exception while reading a row leaves no partial
                // sample. Complete samples of a failed attempt are left to the guard's retry hook.
                samples->push_back(std::move(sample));
            }
            return true;
        },
        guard.onRetry());
}

// Fills the table with the event ids of the samples and returns the object that stands for it. The
// result is null when a name is refused or the wrapped call returns false, so callers have to
// check it before use.
std::unique_ptr<TemporaryTable> DataAccess::createDetectionsTelemetryEventIdsTempTable(
    const std::vector<da::DetectionTelemetryInfo>& samples, std::string_view table,
    std::string_view column) {
    // Both names go into the statements' text.
    if (!isPlainSqlIdentifier(table) || !isPlainSqlIdentifier(column)) {
        log()->report(ReportingLevelError,
                      fmt::format("DataAccess: refused the event ids table '{}' with column '{}'",
                                  table, column));
        return nullptr;
    }
    std::vector<std::string> rows;
    rows.reserve(samples.size());
    for (const da::DetectionTelemetryInfo& sample : samples) {
        // Each id becomes one row of an insert, such as "(17)". Being integers, the ids need no
        // quoting.
        rows.push_back(fmt::format("({})", sample.eventId));
    }
    std::unique_ptr<TemporaryTable> ids;
    // The callback gets the connection as a shared pointer, which it passes on to the
    // TemporaryTable that outlives this call.
    const bool made =
        retrySqlCallHoldingConnection([&](const std::shared_ptr<dbc::Connection>& connection) {
            // The table is the schema's, shared by the pool's connections: rows an earlier
            // sample or a failed attempt left must not be read as this sample's.
            ids.reset();
            const std::string name(table);
            // Used twice: run now, then moved into the TemporaryTable. The execution has to come
            // before the move, which may leave the statement without its text.
            SqlStatement emptying =
                formatStatement(statementsHandler, ESqlStatement::TRUNCATE_TABLE, name);
            connection->createStatement()->execute(emptying);
            // Created before the rows are inserted, so that when the insert throws there is
            // already an object for the next attempt's reset to drop.
            ids = std::make_unique<TemporaryTable>(log(), connection, name, std::move(emptying));
            insertTemporaryTableRows(statementsHandler, connection.get(), name, rows);
            return true;
        });
    // An unsuccessful call must not hand out a table whose rows may be incomplete.
    if (!made) {
        ids.reset();
    }
    return ids;
}

// Chains the steps above: pick the window, sample its detections, put their event ids into the
// table, read the events through it, then complete each sample. On failure the samples gathered so
// far stay in the caller's vector, possibly without their event data.
bool DataAccess::collectDetectionsTelemetryInfo(std::vector<da::DetectionTelemetryInfo>* detections,
                                                IModuleInfoCache* cache) {
    int first = -1;
    int last = -1;
    long long count = 0;
    // The order matters: the count is taken over the range that the first call fills in, and is
    // skipped when there is none.
    if (!getDetectionsTelemetryAlarmsIdRange(&first, &last) ||
        !getAlarmsCountForIdRange(first, last, &count)) {
        return false;
    }
    // Where this run's samples begin, as the caller's vector may already hold others. An index is
    // kept because appending can invalidate iterators.
    const std::size_t start = detections->size();
    if (!collectDetectionsTelemetry(first, last, count, detections)) {
        return false;
    }
    // Copies only the new samples, so the ids table does not pick up events of earlier ones. With
    // 4 elements before and 3 added, it takes those at 4 to 6.
    const std::vector<da::DetectionTelemetryInfo> ours(detections->begin() + start,
                                                       detections->end());
    // Has to stay alive while the events are read through the table by name; it is held until the
    // function returns.
    const std::unique_ptr<TemporaryTable> ids =
        createDetectionsTelemetryEventIdsTempTable(ours, kEventIdsTable, "id");
    if (!ids) {
        return false;
    }
    // Both maps are keyed by event id. The pair holds the event's arguments and the number of its
    // operation, which is turned into a name below.
    std::unordered_map<long long, std::pair<std::string, int>> events;
    std::unordered_map<long long, da::AdditionalHashes> hashes;
    if (!collectDetectionsTelmetryEventsInfo(ids->name(), "id", cache, &events, &hashes)) {
        return false;
    }
    // Loaded once for all samples rather than once per sample in the loop.
    const da::ColumnsFilters operations =
        da::loadColumnsFilters(da::ColumnsFiltersCategory::EventOperations, *this);
    for (auto sample = detections->begin() + static_cast<std::ptrdiff_t>(start);
         sample != detections->end(); ++sample) {
        const auto event = events.find(sample->eventId);
        // An event that was not found does not fail the run. Its sample stays in the result with
        // the detection's own data, but without arguments, operation, modules or process tree.
        if (event == events.end()) {
            continue;
        }
        sample->eventArguments = event->second.first;
        sample->eventOperation = da::columnsFilterName(operations, event->second.second);
        // Additional hashes are optional: an event without an entry leaves the sample's modules as
        // they were.
        if (const auto found = hashes.find(sample->eventId); found != hashes.end()) {
            sample->additionalModules = std::pair{found->second.primary, found->second.secondary};
        }
        // Unlike a missing event, a process tree that cannot be read ends the whole collection
        // with false, and the samples after this one are not completed.
        if (!getProcessTreeForTelemetry(&sample->ancestors, &sample->children, sample->processId)) {
            return false;
        }
    }
    return true;
}
