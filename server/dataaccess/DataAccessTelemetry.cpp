// What the server's telemetry collectors read of the database: its engine version and table
// sizes, and the product statistics (modules, clients, rules, detections, notifications,
// retention settings).

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The signed decimal number the text starts with (an optional minus sign and digits).
std::optional<std::int64_t> leadingInt64(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t int64OrZero(dbc::ResultSet* rows, int column) {
    return rows->isNull(column) ? 0 : rows->getInt64(column);
}

// The counts of a plain query's rows (column 0 the index, column 1 the count), all others 0;
// false at the first index outside the table.
template <std::size_t N>
bool readCountsByIndex(dbc::Statement* plain, const SqlStatement& statement,
                       std::array<std::int64_t, N>& counts) {
    counts.fill(0);
    const std::unique_ptr<dbc::ResultSet> rows = plain->executeQuery(statement);
    while (!resultSetAtEnd(rows)) {
        const int index = rows->getInt(0);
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
    if (resultSetAtEnd(rows)) {
        return std::nullopt;
    }
    return rows->getString(0);
}

}  // namespace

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

std::optional<std::int64_t> DataAccess::getEventsNotEmptyPartitionsCount() {
    std::optional<std::int64_t> count;
    try {
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> query =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_EVENTS_NOT_EMPTY_PARTITIONS_COUNT));
            const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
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

bool DataAccess::getHvTelemetryStatistics(telemetry::HVMetrics* metrics) {
    const std::optional<std::int64_t> partitions = getEventsNotEmptyPartitionsCount();
    const std::int64_t days = partitions && *partitions >= 2 ? *partitions : 1;

    const std::pair<const char*, std::int64_t*> settings[] = {
        {"newRulesMinimalSeverityScore", &metrics->newRulesMinimalSeverityScore},
        {"eventsAndProcessesStorageDays", &metrics->eventsAndProcessesStorageDays},
        {"alarmsAndModulesStorageDays", &metrics->alarmsAndModulesStorageDays},
    };
    for (const auto& [key, member] : settings) {
        std::string value;
        if (getConfigValue(key, &value)) {
            if (const auto number = leadingInt64(value)) {
                *member = *number;
            }
        }
    }

    return retrySqlCall([&](dbc::Connection* connection) {
        std::int64_t recentDetections = 0;
        std::int64_t recentAutomaticIncidents = 0;
        struct CountQuery {
            ESqlStatement statement;
            bool bindsDays;
            std::vector<std::int64_t*> targets;
        };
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
            if (resultSetAtEnd(rows)) {
                return false;
            }
            int column = 0;
            for (std::int64_t* target : count.targets) {
                *target = int64OrZero(rows.get(), column++);
            }
        }

        if (metrics->clients != 0) {
            const double perClientPerDay = static_cast<double>(recentDetections) /
                                           static_cast<double>(days) /
                                           static_cast<double>(metrics->clients);
            // Halves away from zero.
            metrics->detectionsPerClient24h = std::llround(perClientPerDay);
            metrics->automaticIncidentsPerClientPer24h =
                static_cast<double>(recentAutomaticIncidents) / static_cast<double>(days) /
                static_cast<double>(metrics->clients);
        } else {
            metrics->detectionsPerClient24h = 0;
            metrics->automaticIncidentsPerClientPer24h = 0.0;
        }

        const std::unique_ptr<dbc::Statement> plain = connection->createStatement();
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
