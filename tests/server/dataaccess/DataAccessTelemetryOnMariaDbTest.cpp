// The telemetry collectors' reads of the database: its version and tables, and the product
// statistics, against a real MariaDB with the project's schema; the per-client daily figures
// against python3's decimal rounding.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

constexpr const char* kTelemetryDatabase = test_support::MariaDbServer::kSchemaDatabase;

class DataAccessTelemetryOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kTelemetryDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kTelemetryDatabase);
        for (const char* table :
             {"modules", "modules_metadata", "banned_hashes", "processes", "clients", "rules",
              "exclusions", "alarms", "daily_events", "incidents", "notifications", "config_values",
              "detections_telemetry_event_ids"}) {
            run(fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kTelemetryDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }
    void run(const std::string& statement) { runStatement(*observer_, statement); }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessTelemetryOnMariaDb, VersionAndEveryTableOfTheDatabase) {
    run("INSERT INTO clients (groupId) VALUES (1), (2), (3)");
    run("ANALYZE TABLE clients");
    std::string version;
    da::TableRowCounts tables;
    ASSERT_TRUE(access_->getDbTelemetryInfo(&version, &tables));
    EXPECT_EQ(version, observed("SELECT VERSION()"));
    EXPECT_EQ(std::to_string(tables.size()),
              observed(fmt::format("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                   "table_schema = '{}'",
                                   kTelemetryDatabase)));
    bool sawClients = false;
    for (const auto& [name, rows] : tables) {
        if (name == "clients") {
            sawClients = true;
            EXPECT_EQ(rows.count, 3);
        }
    }
    EXPECT_TRUE(sawClients);
}

TEST_F(DataAccessTelemetryOnMariaDb, ProductStatisticsCountWhatIsStored) {
    run("INSERT INTO modules (moduleId) VALUES (1), (2), (3), (4)");
    run("INSERT INTO modules_metadata (moduleId, isDll) VALUES (2, 0), (3, 1), (4, 1)");
    // One row per hash: 0xaa was unblocked, 0xbb is blocked and to be cleaned.
    run("INSERT INTO banned_hashes (sha1, blocked, shouldClean, version) VALUES "
        "(0xaa, 0, 0, 2), (0xbb, 1, 1, 3), (0xcc, 1, 0, 4)");
    run("INSERT INTO processes (processId, moduleId) VALUES (1, 1), (2, 1), (3, 3), (4, NULL)");
    run("INSERT INTO clients (groupId, removed) VALUES (1, 0), (2, 0), (3, 1)");
    run("INSERT INTO rules (ruleId, familyId, status, enabled) VALUES (1, 1, 0, 1), "
        "(2, 1, 0, 1), (3, 2, 0, 0), (4, 3, 2, 1), (5, 4, 0, 1)");
    run("INSERT INTO exclusions (exclusionId, enabled, state) VALUES (1, 1, 0), (2, 0, 0), "
        "(3, 1, 1)");
    // Event filters are the rules that drop events (action bit 128), by the users' actions
    // where they chose some: families 6 and 9 count; 7 is disabled, 8 removed, and the users
    // took the dropping from 10.
    run("INSERT INTO rules (ruleId, familyId, status, enabled, actions, usersActions) VALUES "
        "(6, 6, 0, 1, 129, NULL), (7, 7, 0, 0, 128, NULL), (8, 8, 2, 1, 128, NULL), "
        "(9, 9, 0, 1, 1, 128), (10, 10, 0, 1, 128, 1)");
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmType, score, resolved, alarmTime) "
        "VALUES (1, 1, 1, 0, 10, 0, UTC_TIMESTAMP()), (2, 1, 1, 6, 50, 1, UTC_TIMESTAMP()), "
        "(3, 1, 1, 6, 90, 1, UTC_TIMESTAMP() - INTERVAL 3 DAY), (4, 1, 1, 2, 0, 0, "
        "UTC_TIMESTAMP())");
    run("INSERT INTO daily_events (ownerId, day, totalCount) VALUES "
        "(1, UTC_DATE() - INTERVAL 1 DAY, 100), (2, UTC_DATE() - INTERVAL 1 DAY, 300), "
        "(0, UTC_DATE() - INTERVAL 1 DAY, 9999), (1, UTC_DATE(), 5000)");
    run("INSERT INTO incidents (name, description, recommendedActions, severity, authorUuid, "
        "creationTime, lastUpdateTime) VALUES ('a', '', '', 1, NULL, UTC_TIMESTAMP(), NOW()), "
        "('b', '', '', 1, 0x11, UTC_TIMESTAMP(), NOW())");
    run("INSERT INTO notifications (type, state, created) VALUES (12, 6, NOW()), (12, 6, NOW()), "
        "(0, 0, NOW())");
    run("INSERT INTO config_values (name, value) VALUES ('newRulesMinimalSeverityScore', '-70'), "
        "('eventsAndProcessesStorageDays', '30 days'), ('alarmsAndModulesStorageDays', 'abc')");

    telemetry::HVMetrics metrics;
    metrics.alarmsAndModulesStorageDays = 11;
    ASSERT_TRUE(access_->getHvTelemetryStatistics(&metrics));
    EXPECT_EQ(metrics.modules, 2);
    EXPECT_EQ(metrics.dlls, 2);
    EXPECT_EQ(metrics.blockedHashes, 2);
    EXPECT_EQ(metrics.cleanedHashes, 1);
    EXPECT_EQ(metrics.executions, 2);
    EXPECT_EQ(metrics.clients, 2);
    EXPECT_EQ(metrics.ruleFamilies, 5);
    EXPECT_EQ(metrics.exclusions, 1);
    EXPECT_EQ(metrics.eventFilters, 2);
    EXPECT_EQ(metrics.detections, 4);
    EXPECT_EQ(metrics.resolvedDetections, 2);
    EXPECT_EQ(metrics.networkTrafficPerClient, 200);
    // No event partition holds rows: one day. Three recent detections over two clients.
    EXPECT_EQ(metrics.detectionsPerClient24h, 2);
    EXPECT_DOUBLE_EQ(metrics.automaticIncidentsPerClientPer24h, 0.5);
    EXPECT_EQ(metrics.detectionsByType, (std::array<std::int64_t, 7>{1, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(metrics.detectionsBySeverity, (std::array<std::int64_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(metrics.notificationsByStatus[12][6], 2);
    EXPECT_EQ(metrics.notificationsByStatus[0][0], 1);
    EXPECT_EQ(metrics.newRulesMinimalSeverityScore, -70);
    EXPECT_EQ(metrics.eventsAndProcessesStorageDays, 30);
    EXPECT_EQ(metrics.alarmsAndModulesStorageDays, 11);

    // Without clients the per-client figures are 0.
    run("UPDATE clients SET removed = 1");
    ASSERT_TRUE(access_->getHvTelemetryStatistics(&metrics));
    EXPECT_EQ(metrics.detectionsPerClient24h, 0);
    EXPECT_EQ(metrics.automaticIncidentsPerClientPer24h, 0.0);
}

TEST_F(DataAccessTelemetryOnMariaDb, AnIndexOutsideItsTableIsAFailure) {
    const char* const cases[] = {
        "INSERT INTO alarms (alarmId, eventId, groupId, alarmType) VALUES (1, 1, 1, 7)",
        "INSERT INTO notifications (type, state, created) VALUES (13, 0, NOW())",
        "INSERT INTO notifications (type, state, created) VALUES (0, 7, NOW())",
    };
    for (const char* insert : cases) {
        run("DELETE FROM alarms");
        run("DELETE FROM notifications");
        run(insert);
        telemetry::HVMetrics metrics;
        EXPECT_FALSE(access_->getHvTelemetryStatistics(&metrics)) << insert;
    }
}

// The per-client daily detections, over the days the event partitions give, rounded with halves
// away from zero; checked against python3's decimal arithmetic.
TEST(HvTelemetryPerClientFigures, RoundHalvesAwayFromZero) {
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    struct FigureCase {
        std::int64_t recent;
        // What the partitions count gives; empty for no row.
        std::optional<std::int64_t> partitions;
        std::int64_t clients;
        std::int64_t incidents;
    };
    const FigureCase cases[] = {
        {25, 2, 5, 3}, {7, std::nullopt, 2, 1}, {5, 1, 2, 0},
        {10, 3, 1, 0}, {15, 2, 3, 9},           {1, 4, 3, 1},
        {0, 2, 5, 0},  {1000000007, 7, 13, 5},  {45, 3, 6, 2},
        {35, 2, 7, 0},
    };
    std::string input;
    for (const FigureCase& c : cases) {
        const std::int64_t days = c.partitions && *c.partitions >= 2 ? *c.partitions : 1;
        input += fmt::format("{} {} {}\n", c.recent, days, c.clients);
    }
    const std::vector<std::string> expected = test_support::runPython(
        "import sys\n"
        "from decimal import Decimal, ROUND_HALF_UP\n"
        "for line in sys.stdin:\n"
        "    recent, days, clients = (Decimal(x) for x in line.split())\n"
        "    print((recent / days / clients).quantize(Decimal(1), rounding=ROUND_HALF_UP))\n",
        input);
    ASSERT_EQ(expected.size(), std::size(cases));

    const auto textOf = [&](ESqlStatement id) { return handler.getStatement(id).text; };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const FigureCase& c = cases[i];
        test_support::RecordingConnections connections;
        auto& answers = connections.log->preparedAnswers;
        if (c.partitions) {
            answers[textOf(ESqlStatement::GET_EVENTS_NOT_EMPTY_PARTITIONS_COUNT)] = {
                {{std::to_string(*c.partitions)}}};
        }
        for (const ESqlStatement id :
             {ESqlStatement::GET_NUMBER_OF_MODULES_AND_DLLS,
              ESqlStatement::GET_NUMBER_OF_EXECUTED_MODULES,
              ESqlStatement::GET_NUMBER_OF_ENABLED_RULE_FAMILIES,
              ESqlStatement::GET_NUMBER_OF_ENABLED_EXCLUSIONS,
              ESqlStatement::GET_NUMBER_OF_ENABLED_EVENT_FILTERS,
              ESqlStatement::GET_NUMBER_OF_DETECTIONS,
              ESqlStatement::AVG_NETWORK_TRAFFIC_PER_CLIENT_FROM_YESTERDAY}) {
            answers[textOf(id)] = {{{"0", "0", "0", "0"}}};
        }
        answers[textOf(ESqlStatement::GET_NUMBER_OF_CLIENTS)] = {{{std::to_string(c.clients)}}};
        answers[textOf(ESqlStatement::GET_NUMBER_OF_DETECTIONS_IN_LAST_X_DAYS)] = {
            {{std::to_string(c.recent)}}};
        answers[textOf(ESqlStatement::GET_NUMBER_OF_AUTOMATIC_INCIDENTS_IN_LAST_X_DAYS)] = {
            {{std::to_string(c.incidents)}}};
        DataAccess access(nullptr, &connections, nullptr, &handler, nullptr, 1);
        telemetry::HVMetrics metrics;
        ASSERT_TRUE(access.getHvTelemetryStatistics(&metrics)) << i;
        EXPECT_EQ(std::to_string(metrics.detectionsPerClient24h), expected[i])
            << c.recent << " over " << (c.partitions ? *c.partitions : 0) << " for " << c.clients;
        const double days = c.partitions && *c.partitions >= 2 ? *c.partitions : 1;
        EXPECT_DOUBLE_EQ(metrics.automaticIncidentsPerClientPer24h,
                         static_cast<double>(c.incidents) / days / static_cast<double>(c.clients));
    }
}

// The window of one detections sample and the next window's start, stored at once.
TEST_F(DataAccessTelemetryOnMariaDb, DetectionsWindowStartsAtTheStoredNextAlarmId) {
    struct Case {
        std::optional<std::string> stored;
        int first;
    };
    const Case cases[] = {{std::nullopt, 4000000}, {"abc", 4000000}, {"42", 42}};
    run("INSERT INTO alarms (alarmId, eventId, groupId) VALUES (100, 1, 1), (5000000, 2, 1)");
    for (const Case& c : cases) {
        run("DELETE FROM config_values");
        if (c.stored) {
            ASSERT_TRUE(
                access_->setConfigValue("NextAlarmIdForDetectionsTelemetry", *c.stored, false));
        }
        int first = -1;
        int last = -1;
        ASSERT_TRUE(access_->getDetectionsTelemetryAlarmsIdRange(&first, &last));
        EXPECT_EQ(first, c.first) << c.stored.value_or("none");
        EXPECT_EQ(last, 5000000);
        std::string next;
        ASSERT_TRUE(access_->getConfigValue("NextAlarmIdForDetectionsTelemetry", &next));
        EXPECT_EQ(next, "5000001");
    }
}

TEST_F(DataAccessTelemetryOnMariaDb, NoAlarmsGiveNoDetectionsWindowAndStoreNothing) {
    int first = -1;
    int last = -1;
    EXPECT_FALSE(access_->getDetectionsTelemetryAlarmsIdRange(&first, &last));
    std::string next;
    EXPECT_FALSE(access_->getConfigValue("NextAlarmIdForDetectionsTelemetry", &next));
    std::vector<da::DetectionTelemetryInfo> samples;
    EXPECT_FALSE(access_->collectDetectionsTelemetryInfo(&samples, nullptr));
}

// The event ids go in as inserts of at most 1000 rows, visible to the pool's other
// connections, and leave with the table's owner.
TEST_F(DataAccessTelemetryOnMariaDb, DetectionEventIdsAreInsertedInThousands) {
    std::vector<da::DetectionTelemetryInfo> samples(1001);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].eventId = static_cast<std::int64_t>(i) + 1;
    }
    const auto inserts = [&] {
        return std::stoll(firstRowOf(*observer_, "SHOW GLOBAL STATUS LIKE 'Com_insert'").at(1));
    };
    const long long before = inserts();
    {
        const auto table = access_->createDetectionsTelemetryEventIdsTempTable(
            samples, "detections_telemetry_event_ids", "id");
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(inserts() - before, 2);
        EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ' ', SUM(id)) FROM "
                           "detections_telemetry_event_ids"),
                  "1001 501501");
    }
    EXPECT_EQ(observed("SELECT COUNT(*) FROM detections_telemetry_event_ids"), "0");
    EXPECT_EQ(access_->createDetectionsTelemetryEventIdsTempTable(samples, "ids; DROP", "id"),
              nullptr);
}

// Rule 7 has 4 alarms on module 1 and 1 on module 2, rule 8 (no rule row) 2 on module 3: the
// default sample size of 3 takes the newest 3 of the first pair.
TEST_F(DataAccessTelemetryOnMariaDb, DetectionsSampleTakesTheNewestAlarmsPerRuleAndModule) {
    run("INSERT INTO rules (ruleId, familyId, name, markerUuid) VALUES "
        "(7, 7, 'seven', UNHEX('00112233445566778899AABBCCDDEEFF'))");
    run("INSERT INTO alarms (alarmId, eventId, process, groupId, ruleId, moduleId) VALUES "
        "(1, 11, 101, 1, 7, 1), (2, 12, 102, 1, 7, 1), (3, 13, 103, 1, 7, 1), "
        "(4, 14, 104, 1, 7, 1), (5, 15, 105, 1, 7, 2), (6, 16, 106, 1, 8, 3), "
        "(7, 17, 107, 1, 8, 3), (8, 18, 108, 1, 7, 1)");
    std::vector<da::DetectionTelemetryInfo> samples;
    ASSERT_TRUE(access_->collectDetectionsTelemetry(1, 7, 99, &samples));
    std::vector<std::string> seen;
    for (const auto& s : samples) {
        seen.push_back(fmt::format("{}:{}:{}:{}:{}:{}", s.eventId, s.processId, s.ruleName,
                                   s.ruleAlarmsCount, s.ruleModuleAlarmsCount, s.alarmsCount));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"14:104:seven:5:4:99", "13:103:seven:5:4:99",
                                              "12:102:seven:5:4:99", "15:105:seven:5:1:99",
                                              "17:107::2:2:99", "16:106::2:2:99"}));
    ASSERT_EQ(samples.size(), 6U);
    EXPECT_EQ(samples[0].ruleId.data[15], 0xFF);
    EXPECT_TRUE(samples[5].ruleId.is_nil());
}

// The whole sample: the window's alarm count on every sample, the next window stored, and a
// sample whose event the database no longer holds kept without event texts.
TEST_F(DataAccessTelemetryOnMariaDb, DetectionsSampleWithoutItsEventsKeepsTheAlarmFacts) {
    run("INSERT INTO alarms (alarmId, eventId, process, groupId, ruleId, moduleId) VALUES "
        "(3, 31, 301, 1, 9, 1), (4, 41, 401, 1, 9, 1)");
    std::vector<da::DetectionTelemetryInfo> samples;
    ASSERT_TRUE(access_->collectDetectionsTelemetryInfo(&samples, nullptr));
    ASSERT_EQ(samples.size(), 2U);
    EXPECT_EQ(samples[0].eventId, 41);
    EXPECT_EQ(samples[1].eventId, 31);
    for (const auto& sample : samples) {
        EXPECT_EQ(sample.alarmsCount, 2);
        EXPECT_EQ(sample.ruleAlarmsCount, 2);
        EXPECT_EQ(sample.eventArguments, "");
        EXPECT_TRUE(sample.ancestors.empty());
    }
    std::string next;
    ASSERT_TRUE(access_->getConfigValue("NextAlarmIdForDetectionsTelemetry", &next));
    EXPECT_EQ(next, "5");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM detections_telemetry_event_ids"), "0");
}

}  // namespace
