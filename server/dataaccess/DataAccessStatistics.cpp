// The data-access operations over the server's operational records: the error reports of
// computers, the server's performance measurements as a time series, its performance counter
// snapshot, and the management server's alerts.

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/AlertRecords.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The longest error message kept, in characters.
constexpr std::size_t kErrorMessageLength = 1024;
// The points of a performance series.
constexpr int kPerformanceBuckets = 100;

}  // namespace

bool DataAccess::reportError(int computerId, const char* message) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_ERROR));
        statement->setInt(0, computerId);
        setWideStringParameter(statement.get(), 1, message == nullptr ? "" : message,
                               kErrorMessageLength);
        return statement->executeUpdate() == 1;
    });
}

bool DataAccess::getErrors(std::vector<da::ErrorInfo>* errors, unsigned long* total,
                           const da::Range& range) {
    const da::SqlSizeGuard guard(errors);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_ERRORS_FOR_CLIENTS));
            statement->setUInt(0, static_cast<std::uint32_t>(range.offset));
            statement->setUInt(1, static_cast<std::uint32_t>(range.count));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            errors->reserve(static_cast<std::uint32_t>(range.count));
            while (!resultSetAtEnd(rows)) {
                da::ErrorInfo error;
                error.timestamp = rows->getDateTime(0);
                error.computerId = rows->getInt(1);
                error.computerName = rows->getString(2);
                error.errorMessage = rows->getString(3);
                errors->push_back(std::move(error));
            }
            const std::unique_ptr<dbc::ResultSet> count =
                connection->createStatement()->executeQuery(
                    statementsHandler->getStatement(ESqlStatement::GET_ERRORS_FOR_CLIENTS_COUNT));
            if (!resultSetAtEnd(count)) {
                *total = static_cast<unsigned long>(count->getUInt64(0));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getServerPerformanceStatistics(std::vector<da::Measurement>* measurements,
                                                da::EMeasurmentType kind, int period) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_SERVER_PERFORMANCE_STATISTICS));
        statement->setInt(0, static_cast<std::int32_t>(kind));
        statement->setUInt(1, static_cast<std::uint32_t>(period));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();

        struct Bucket {
            std::optional<std::uint64_t> sum;
            std::uint64_t rows = 0;
        };
        std::array<Bucket, kPerformanceBuckets> buckets{};
        const std::int64_t widthMinutes = (period < 101 ? 100 : period) / kPerformanceBuckets;
        const utils::TimePoint now =
            std::chrono::time_point_cast<utils::Duration>(std::chrono::system_clock::now());
        bool found = false;
        while (!resultSetAtEnd(rows)) {
            const std::uint64_t value = rows->getUInt64(0);
            const std::optional<utils::TimePoint> time = utils::fromTm(rows->getDateTime(1), false);
            if (!time) {
                continue;
            }
            found = true;
            const std::int64_t ageMinutes =
                std::chrono::duration_cast<std::chrono::minutes>(now - *time).count();
            const std::int64_t slot = ageMinutes / widthMinutes;
            if (ageMinutes < 0 || slot > kPerformanceBuckets - 1) {
                continue;
            }
            Bucket& bucket = buckets[static_cast<std::size_t>(kPerformanceBuckets - 1 - slot)];
            bucket.sum = bucket.sum ? *bucket.sum + value : value;
            ++bucket.rows;
        }
        if (!found) {
            return true;
        }
        std::vector<da::Measurement> series(kPerformanceBuckets);
        utils::TimePoint time = now;
        for (int index = kPerformanceBuckets - 1; index >= 0; --index) {
            const Bucket& bucket = buckets[static_cast<std::size_t>(index)];
            da::Measurement& point = series[static_cast<std::size_t>(index)];
            if (bucket.sum) {
                point.value = *bucket.sum / bucket.rows;
            }
            if (!utils::toTm(time, point.timestamp, false)) {
                return false;
            }
            time -= std::chrono::minutes(widthMinutes);
        }
        *measurements = std::move(series);
        return true;
    });
}

bool DataAccess::addStat(unsigned long long value, da::EMeasurmentType kind) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_SERVER_PERFORMANCE_STATISTICS));
        statement->setUInt64(0, value);
        statement->setInt(1, static_cast<std::int32_t>(kind));
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::getServerPerformanceInfo(telemetry::StatisticsInfo* info) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
        statementsHandler->getStatement(ESqlStatement::GET_SERVER_PERFORMANCE_INFO));
    if (resultSetAtEnd(rows)) {
        return false;
    }
    for (std::size_t counter = 0; counter < telemetry::kStatisticsCounterCount; ++counter) {
        info->counts[counter] = rows->getUInt64(static_cast<int>(counter) + 2);
    }
    return resultSetAtEnd(rows);
}

bool DataAccess::storeServerPerformanceInfo(const telemetry::StatisticsInfo& info) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::STORE_SERVER_PERFORMANCE_INFO));
        for (std::size_t counter = 0; counter < telemetry::kStatisticsCounterCount; ++counter) {
            statement->setUInt64(static_cast<int>(counter), info.counts[counter]);
        }
        return statement->executeUpdate() < 2;
    });
}

bool DataAccess::selectAlertsIds(std::vector<long long>* ids) {
    const da::SqlSizeGuard guard(ids);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::SELECT_ALERTS_IDS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                ids->push_back(rows->getInt64(0));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::deleteAlertsIds(const std::vector<long long>& ids) {
    if (ids.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::DELETE_ALERTS_IDS,
                            fmt::format("{}", fmt::join(ids, ","))));
        return statement->executeUpdate() > 0;
    });
}

bool DataAccess::insertAlerts(const std::vector<da::AlertWithGroup>& alerts) {
    if (alerts.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_ALERT));
        for (const auto& [alert, group] : alerts) {
            statement->setInt64(0, alert.id);
            statement->setInt(1, group);
            statement->setInt(2, alert.kind);
            setTimePointParameter(statement.get(), 3,
                                  std::chrono::time_point_cast<utils::Duration>(alert.time), false);
            // The translation updater stores the texts of every resource an alert shows.
            const std::int64_t resources[] = {alert.resource4, alert.resource5, alert.resource3,
                                              alert.resource1, alert.resource2};
            for (int index = 0; index < 5; ++index) {
                ensureTranslatorResource(resources[index]);
                statement->setInt64(4 + index, resources[index]);
            }
            statement->executeUpdate();
        }
        return true;
    });
}
