// The server's database, detection-and-response and statement collectors over a mock data
// layer, and the assembled server client whose collectors go on after one throws.

#include "ETWMonitorCommon/telemetry/server/ServerTelemetryCollectors.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "ETWMonitorCommon/telemetry/server/DetectionMetrics.h"
#include "ETWMonitorCommon/telemetry/server/ServerTelemetryTestSupport.h"
#include "server/MySQLException.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IStatementsStatisticsManager.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"

namespace {

using telemetry::Counter;
using telemetry::Value;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::SetArgPointee;

// Bytes in one GiB. The data layer reports sizes in bytes while the size metrics are expected in
// GiB, so multiples of this give round expected values.
constexpr std::int64_t kGiB = 1073741824;

class MockStatementsStatistics : public dbc::IStatementsStatisticsManager {
public:
    MOCK_METHOD(std::vector<dbc::StatementStatistics>, getStatistics,
                (const dbc::StatementsStatisticsRequest& request), (override));
};

class CountingCloud final : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier>,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        return 0;
    }
    std::int64_t requestedModulesCount() override { return 3; }
};

// The entries of a keyed metric held under `name`, or nullptr.
template <typename Key, typename Kind>
const std::unordered_map<Key, Kind>* keyedEntries(MockTelemetryClient& client,
                                                  const std::string& name) {
    // find is used instead of the index operator because a lookup must not insert an empty entry,
    // which would upset later checks that a metric is absent.
    const auto it = client.metrics.find(name);
    if (it == client.metrics.end()) {
        return nullptr;
    }
    // The cast succeeds only for a metric of exactly this key and kind, so a metric stored under
    // the right name with the wrong type reads as missing.
    const auto* metric = dynamic_cast<const telemetry::Metrics<Key, Kind>*>(it->second.get());
    return metric != nullptr ? &metric->entries() : nullptr;
}

// A keyed metric of integer values or counts as a plain map.
template <typename Kind>
std::map<std::string, long long> keyedNumbers(MockTelemetryClient& client,
                                              const std::string& name) {
    // An ordered map makes comparisons independent of hash order. A missing or differently typed
    // metric gives an empty map, so a comparison with expected entries fails cleanly instead of
    // dereferencing null.
    std::map<std::string, long long> values;
    if (const auto* entries = keyedEntries<std::string, Kind>(client, name)) {
        for (const auto& [key, kind] : *entries) {
            // The branch is chosen at compile time because Value has no use for `count` here and
            // Counter is read through `count`; each instance compiles just the member access it
            // needs.
            if constexpr (std::is_same_v<Kind, Value<long long>>) {
                values[key] = kind.value;
            } else {
                values[key] = kind.count;
            }
        }
    }
    return values;
}

// The map is returned by value, so tests may index it directly; a key that was not reported then
// reads as 0 and fails any non-zero expectation.
std::map<std::string, long long> keyedInts(MockTelemetryClient& client, const std::string& name) {
    return keyedNumbers<Value<long long>>(client, name);
}

std::map<std::string, long long> keyedCounts(MockTelemetryClient& client, const std::string& name) {
    return keyedNumbers<Counter<long long>>(client, name);
}

// Fixture in which the collectors run against one mock data layer and write into one recording
// client. Tests first set the answers of factory_.access, then collect, then read client_ by
// metric name. Metrics and log messages stay until cleared, so a test that collects several times
// has to call client_.clear() itself when old values would disturb it.
class ServerCollectorsTest : public ::testing::Test {
protected:
    ServerCollectorsTest() {
        configuration_ = server_telemetry_test::configureServer(settings_, {});
        // ON_CALL supplies a default without demanding a call, so a test can still put an
        // EXPECT_CALL with other storage data over it. Judging by the log line checked below, the
        // numbers are 100 events per endpoint, 1000 daily events, at most 20 and on average 10
        // endpoints, and 10 storage days.
        ON_CALL(*factory_.access, getEventsStorageInfo(true))
            .WillByDefault(Return(da::EventsStorageInfo{true, 100, 1000, 20, 10, 10}));
    }

    // What the database collector adds in one collection.
    void collectDatabase() {
        // A collector is built for every collection and takes the configuration pointer of that
        // moment, so a test may replace configuration_ between two calls.
        telemetry::TelemetryDBCollector collector(&reporting_, &factory_, configuration_.get());
        collector.collect(client_);
    }
    void collectHv() {
        telemetry::TelemetryHVCollector collector(&reporting_, &factory_, nullptr,
                                                  configuration_.get());
        collector.collect(client_);
    }
    // Bin logging on with `bytes` of logs, `days` expiry days (0: none known), a database of
    // `sizeGiB` that can be measured.
    void binLog(std::int64_t bytes, std::int32_t days, std::int64_t sizeGiB) {
        // The flag in front of the days is derived from them: 5 gives {true, 5} and 0 gives
        // {false, 0}. The returned true is what says that bin logging is on.
        ON_CALL(*factory_.access, getBinLogInfo(_))
            .WillByDefault(DoAll(SetArgPointee<0>(da::BinLogInfo{days != 0, days}), Return(true)));
        ON_CALL(*factory_.access, getBinLogsSize()).WillByDefault(Return(bytes));
        // The size has its own permission query. Without this default the collector treats the
        // database size as unreadable and gives no Tables_Size.
        ON_CALL(*factory_.access, canGetDbDataSize()).WillByDefault(Return(true));
        ON_CALL(*factory_.access, getDbDataSize()).WillByDefault(Return(sizeGiB * kGiB));
    }
    // Null stands for a metric that was not added, or not added as a double. Tests that
    // dereference the result directly rely on the metric being there.
    const double* doubleMetric(const std::string& name) {
        const auto* kind = client_.find<Value<double>>(name);
        return kind != nullptr ? &kind->value : nullptr;
    }
    const long long* intMetric(const std::string& name) {
        const auto* kind = client_.find<Value<long long>>(name);
        return kind != nullptr ? &kind->value : nullptr;
    }

    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingReporting reporting_;
    MockDataAccessFactory factory_;
    MockTelemetryClient client_{ApplicationKind::Server};
};

TEST_F(ServerCollectorsTest, BinLogOffGivesOnlyTheSwitch) {
    ON_CALL(*factory_.access, getBinLogInfo(_)).WillByDefault(Return(false));
    // With the switch off the collector must stop before asking for the size, not merely drop the
    // answer.
    EXPECT_CALL(*factory_.access, getBinLogsSize()).Times(0);
    collectDatabase();
    ASSERT_NE(intMetric("Database/Bin_Log_Enabled"), nullptr);
    EXPECT_EQ(*intMetric("Database/Bin_Log_Enabled"), 0);
    for (const char* absent : {"Database/Bin_Log_Size", "Database/Bin_Log_Days",
                               "Database/Bin_Log_Size_Per_Day", "Database/Bin_Log_Factor"}) {
        EXPECT_EQ(client_.metrics.count(absent), 0U) << absent;
    }
}

TEST_F(ServerCollectorsTest, BinLogPerDayAndTheFactorItsLogLineComputes) {
    struct Case {
        std::int64_t sizeGiB;
        double factor;  // per day 2.0 over max(size / 10 storage days, 1.0)
    };
    // Both cases have 10 GiB of logs over 5 days, so 2.0 GiB per day. For 1 GiB of data, 1 / 10 =
    // 0.1 is raised to 1.0 and the factor is 2.0 / 1.0 = 2.0. For 40 GiB, 40 / 10 = 4.0 is above
    // the floor and the factor is 2.0 / 4.0 = 0.5.
    for (const Case c : {Case{1, 2.0}, Case{40, 0.5}}) {
        // Clearing makes sure the second case cannot pass on metrics left by the first.
        client_.clear();
        binLog(10 * kGiB, 5, c.sizeGiB);
        collectDatabase();
        EXPECT_EQ(*intMetric("Database/Bin_Log_Enabled"), 1);
        EXPECT_DOUBLE_EQ(*doubleMetric("Database/Bin_Log_Size"), 10.0);
        EXPECT_EQ(*intMetric("Database/Bin_Log_Days"), 5);
        EXPECT_DOUBLE_EQ(*doubleMetric("Database/Bin_Log_Size_Per_Day"), 2.0);
        ASSERT_NE(doubleMetric("Database/Bin_Log_Factor"), nullptr);
        EXPECT_DOUBLE_EQ(*doubleMetric("Database/Bin_Log_Factor"), c.factor) << c.sizeGiB;
        EXPECT_DOUBLE_EQ(*doubleMetric("Database/Tables_Size"), static_cast<double>(c.sizeGiB));
        // size x 86400 / (10 days x 1000 daily events)
        EXPECT_DOUBLE_EQ(*doubleMetric("Database/Size_X_Factor"), c.sizeGiB * 8.64);
    }
    // Messages of both cases pile up in reporting_, so this looks for the line of the 40 GiB case
    // among them.
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ::testing::Contains(
                    "Telemetry estimated bin log factor for: 0.5 (bin log size: 10.00 GiB, bin "
                    "log per day: 2.00 GiB)"));
    // 40 x 8.64 = 345.6. StartsWith leaves room for whatever text follows the listed inputs.
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ::testing::Contains(::testing::StartsWith(
                    "Telemetry estimated X factor for required DB size calculation: 345.6(avg "
                    "endpoints: 10, max endpoints: 20, daily events: 1000, avg per endpoint: 100, "
                    "storage days: 10, db size: 40.00 GiB)")));
}

TEST_F(ServerCollectorsTest, WithoutExpiryDaysOnlyTheSwitchAndTheSize) {
    // Zero days means the expiry is unknown. There is no daily size to derive, and so no factor
    // either, but the total size of 3 GiB is still worth reporting.
    binLog(3 * kGiB, 0, 1);
    collectDatabase();
    EXPECT_EQ(*intMetric("Database/Bin_Log_Enabled"), 1);
    EXPECT_DOUBLE_EQ(*doubleMetric("Database/Bin_Log_Size"), 3.0);
    for (const char* absent :
         {"Database/Bin_Log_Days", "Database/Bin_Log_Size_Per_Day", "Database/Bin_Log_Factor"}) {
        EXPECT_EQ(client_.metrics.count(absent), 0U) << absent;
    }
}

TEST_F(ServerCollectorsTest, NoSizeFactorWithoutStorageDaysOrDailyEvents) {
    binLog(10 * kGiB, 5, 4);
    // The first case has no storage days, the second no daily events; either makes the divisor of
    // the size factor zero. The bin log factor divides by the storage days alone, so it disappears
    // in the first case and survives in the second.
    for (const da::EventsStorageInfo storage : {da::EventsStorageInfo{true, 100, 1000, 20, 10, 0},
                                                da::EventsStorageInfo{true, 100, 0, 20, 10, 10}}) {
        client_.clear();
        // WillOnce also pins that one collection reads the storage data a single time, although
        // two factors are derived from it. The newest expectation is matched first, so every round
        // gets its own answer.
        EXPECT_CALL(*factory_.access, getEventsStorageInfo(true)).WillOnce(Return(storage));
        collectDatabase();
        EXPECT_DOUBLE_EQ(*doubleMetric("Database/Tables_Size"), 4.0);
        EXPECT_EQ(client_.metrics.count("Database/Size_X_Factor"), 0U);
        EXPECT_EQ(client_.metrics.count("Database/Bin_Log_Factor"),
                  storage.storageDays != 0 ? 1U : 0U);
    }
    EXPECT_THAT(reporting_.messages(),
                ::testing::Not(::testing::Contains(::testing::HasSubstr("X factor"))));

    client_.clear();
    // A default-constructed answer counts as having no storage data. Both factors are then left
    // out, and the reason goes to the debug log.
    EXPECT_CALL(*factory_.access, getEventsStorageInfo(true))
        .WillOnce(Return(da::EventsStorageInfo{}));
    collectDatabase();
    EXPECT_EQ(client_.metrics.count("Database/Size_X_Factor"), 0U);
    EXPECT_EQ(client_.metrics.count("Database/Bin_Log_Factor"), 0U);
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ::testing::Contains("Cannot get crucial data to calc DB X Factor for telemetry"));
}

TEST_F(ServerCollectorsTest, StoredPercentageOnlyWithEventsAndAsAFraction) {
    struct Case {
        bool read;
        std::int64_t total, stored;
        bool present;
        double fraction;
    };
    // A day without events gives no percentage, since there would be a division by zero, but the
    // rates are still reported. 5 stored of 10 gives the fraction 0.5, not 50. A failed read gives
    // none of the three metrics.
    for (const Case c :
         {Case{true, 0, 0, false, 0}, Case{true, 10, 5, true, 0.5}, Case{false, 10, 5, false, 0}}) {
        client_.clear();
        // The output values are filled in even when the call returns false, which proves that the
        // collector goes by the return value and not by what it finds in the outputs.
        EXPECT_CALL(*factory_.access, getSummaryDailyEventsFromYesterday(_, _, _))
            .WillOnce(DoAll(SetArgPointee<0>(c.total), SetArgPointee<1>(c.stored),
                            SetArgPointee<2>(7), Return(c.read)));
        collectDatabase();
        EXPECT_EQ(client_.metrics.count("BackEnd/Event_Rate_Per_Server_24h"), c.read ? 1U : 0U);
        EXPECT_EQ(client_.metrics.count("BackEnd/Event_Rate_Per_Client_24h"), c.read ? 1U : 0U);
        // Asserted rather than expected, because the dereference below is valid only when the
        // metric exists.
        ASSERT_EQ(doubleMetric("BackEnd/Events_Stored_Percentage") != nullptr, c.present);
        if (c.present) {
            EXPECT_DOUBLE_EQ(*doubleMetric("BackEnd/Events_Stored_Percentage"), c.fraction);
            EXPECT_EQ(*intMetric("BackEnd/Event_Rate_Per_Client_24h"), 7);
        }
    }
}

TEST_F(ServerCollectorsTest, TablesAreReplacedAndTheRestReadAsItIs) {
    const MockDataAccess::TableCounts tables = {{"events", Counter<long long>{3}},
                                                {"modules", Counter<long long>{4}}};
    ON_CALL(*factory_.access, getDbTelemetryInfo(_, _))
        .WillByDefault(
            DoAll(SetArgPointee<0>(std::string()), SetArgPointee<1>(tables), Return(true)));
    // The first half of the pair tells whether the size could be read; the second half is the size
    // itself.
    ON_CALL(*factory_.access, getDbTemporarySize())
        .WillByDefault(Return(std::make_pair(true, std::int64_t{77})));
    ON_CALL(*factory_.access, getRedoLogSize()).WillByDefault(Return(5));
    ON_CALL(*factory_.access, isDatabaseLocal()).WillByDefault(Return(true));
    collectDatabase();
    // The second collection into the same client is deliberate. If the table counts were added up
    // they would come to 6 and 8; the expected 3 and 4 show that the latest reading replaces the
    // former one.
    collectDatabase();
    EXPECT_EQ(keyedCounts(client_, "Database/Tables"),
              (std::map<std::string, long long>{{"events", 3}, {"modules", 4}}));
    EXPECT_EQ(client_.metrics.count("Database/Version"), 0U);
    EXPECT_EQ(*intMetric("Database/Tmp_Db_Size"), 77);
    EXPECT_EQ(*intMetric("Database/Inno_Log_Size"), 5);
    EXPECT_EQ(*intMetric("Database/Localhost"), 1);
    EXPECT_EQ(*intMetric("Database/EventFilters"), 0);
    EXPECT_EQ(client_.metrics.count("Database/Tables_Size"), 0U);  // size cannot be read

    // The configuration is made from the settings, so a changed setting takes effect only once it
    // is made again. The next collector then picks up the new pointer.
    settings_.set("Server.filterOutDatabaseEvents", "1");
    configuration_ = settings_.make();
    // A later ON_CALL overrides the earlier one. With the flag false, the metric must be missing
    // rather than reported as 0.
    ON_CALL(*factory_.access, getDbTemporarySize())
        .WillByDefault(Return(std::make_pair(false, std::int64_t{0})));
    client_.clear();
    collectDatabase();
    EXPECT_EQ(*intMetric("Database/EventFilters"), 1);
    EXPECT_EQ(client_.metrics.count("Database/Tmp_Db_Size"), 0U);
}

TEST_F(ServerCollectorsTest, DetectionAndResponseStatistics) {
    telemetry::HVMetrics hv;
    hv.clients = 12;
    hv.detections = 4;
    // One resolved of four detections is reported as the fraction 1 / 4 = 0.25.
    hv.resolvedDetections = 1;
    hv.detectionsByType[5] = 6;           // HIPS
    hv.detectionsBySeverity[3] = 2;       // Threat
    // The first index is the notification type, which becomes part of the metric name; the second
    // is the status, which becomes the key inside that metric.
    hv.notificationsByStatus[4][0] = 5;   // FullDisk, Active
    hv.notificationsByStatus[12][6] = 3;  // the last type, AutoResolved
    hv.automaticIncidentsPerClientPer24h = 0.25;
    EXPECT_CALL(*factory_.access, getHvTelemetryStatistics(_))
        .WillOnce(DoAll(SetArgPointee<0>(hv), Return(true)));
    da::DetectionTelemetryInfo detection;
    detection.ancestors.resize(1);
    // One detection record is delivered, and the details metric is expected to hold exactly one.
    EXPECT_CALL(*factory_.access, collectDetectionsTelemetryInfo(_, _))
        .WillOnce(DoAll(SetArgPointee<0>(std::vector<da::DetectionTelemetryInfo>{detection}),
                        Return(true)));
    collectHv();

    EXPECT_EQ(*intMetric("HV/Clients"), 12);
    EXPECT_EQ(*intMetric("HV/Detections"), 4);
    EXPECT_DOUBLE_EQ(*doubleMetric("HV/Resolved_Detections"), 0.25);
    EXPECT_EQ(*intMetric("HV/Filter_Processes_Without_Events"), 0);
    // The complete map is compared, so types without detections must be reported with 0 instead of
    // being left out. That also ties index 5 to its name.
    EXPECT_EQ(keyedInts(client_, "HV/Detections_By_Type"),
              (std::map<std::string, long long>{{"UnknownType", 0},
                                                {"Rule", 0},
                                                {"BlockedExe", 0},
                                                {"Antivirus", 0},
                                                {"Firewall", 0},
                                                {"HIPS", 6},
                                                {"BlockedUrl", 0}}));
    EXPECT_EQ(keyedInts(client_, "HV/Detections_By_Severity")["Threat"], 2);
    EXPECT_EQ(keyedInts(client_, "HV/Notifications_By_Status_FullDisk")["Active"], 5);
    // Statuses with no notifications are present too: all seven keys exist though only one was
    // given a number.
    EXPECT_EQ(keyedInts(client_, "HV/Notifications_By_Status_FullDisk").size(), 7U);
    EXPECT_EQ(
        keyedInts(
            client_,
            "HV/Notifications_By_Status_WarnOpenSslWeakSha1CertificateSignature")["AutoResolved"],
        3);
    // The total runs over every type and status: 5 + 3 = 8.
    EXPECT_EQ(*intMetric("HV/Notifications"), 8);
    EXPECT_DOUBLE_EQ(*doubleMetric("HV/Automatic_Incidents_Per_Client_Per_24h"), 0.25);
    // If the metric is missing, the index operator creates a null entry and the cast yields null,
    // which the assertion below catches.
    const auto* details = dynamic_cast<const telemetry::DetectionMetrics*>(
        client_.metrics["HV/Detections_Details"].get());
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->records().size(), 1U);
    // The client count of 12 comes from the general statistics, not from the detection record, so
    // the collector has to hand it over when it builds the details.
    EXPECT_THAT(details->toRecords("D").at(0), ::testing::HasSubstr("\"clientsCount\": 12"));
}

TEST_F(ServerCollectorsTest, NoDetectionsResolveNothingAndHashlessModulesAreLeftOut) {
    // Success without filling the output leaves the metrics at their defaults. With zero
    // detections the resolved share must be 0.0 and not the result of 0 / 0.
    EXPECT_CALL(*factory_.access, getHvTelemetryStatistics(_)).WillOnce(Return(true));
    MockDataAccess::ModuleStatistics modules(3);
    // The two identified modules use hashes of different length, 40 and 64 hex digits, to show
    // that both kinds are kept. The one between them keeps its default identifier.
    modules[0].first = UniqueModuleIdentifier::fromHexText(std::string(40, 'a').c_str(), 40);
    modules[0].second.counts[0] = 9;
    modules[1].second.counts[0] = 100;  // no hash at all
    modules[2].first = UniqueModuleIdentifier::fromHexText(std::string(64, 'b').c_str(), 64);
    modules[2].second.counts[0] = 4;
    // The limit of 50 is matched literally, so a collector that asks for another number of modules
    // fails here.
    EXPECT_CALL(*factory_.access, getTopModulesStatistics(50, _))
        .WillOnce(DoAll(SetArgPointee<1>(modules), Return(true)));
    collectHv();
    EXPECT_DOUBLE_EQ(*doubleMetric("HV/Resolved_Detections"), 0.0);
    EXPECT_EQ(client_.metrics.count("HV/Detections_Details"), 0U);
    const auto* counted =
        keyedEntries<UniqueModuleIdentifier, Counter<long long>>(client_, "Modules/Events_Count");
    ASSERT_NE(counted, nullptr);
    // Two of the three modules remain. The dropped one had the highest count, so it is the missing
    // hash that decides and not the ranking.
    EXPECT_EQ(counted->size(), 2U);
    EXPECT_EQ(counted->at(modules[0].first).count, 9);
    EXPECT_EQ(counted->at(modules[2].first).count, 4);

    // The statistics that cannot be read leave only the modules.
    client_.clear();
    // These newer expectations take over from the used-up ones above. The failed read must not
    // keep the collector from going on to the modules.
    EXPECT_CALL(*factory_.access, getHvTelemetryStatistics(_)).WillOnce(Return(false));
    EXPECT_CALL(*factory_.access, getTopModulesStatistics(50, _))
        .WillOnce(DoAll(SetArgPointee<1>(modules), Return(true)));
    collectHv();
    // Modules/Events_Count is what remains; none of the detection statistics may appear with
    // made-up zeros.
    EXPECT_EQ(client_.metricsCount(), 1U);
}

TEST_F(ServerCollectorsTest, StatementStatisticsPerStatementName) {
    MockStatementsStatistics statistics;
    // The mock matches the request by equality, so a change in what the collector asks for shows
    // up as an unexpected call.
    const dbc::StatementsStatisticsRequest request{{true, 25}, {false, 0}};
    // Both collections send the same request. The first answer holds two statements, each with its
    // calls, time in microseconds, errors, statement and error details; the second is empty.
    EXPECT_CALL(statistics, getStatistics(request))
        .WillOnce(Return(std::vector<dbc::StatementStatistics>{
            {10, 2500000, 1, ESqlStatement::TEMP_TABLE, {{1, "deadlock"}}},
            {3, 500000, 2, ESqlStatement::DROP_FUNCTION, {{2, "deadlock"}, {1, "gone"}}},
        }))
        .WillOnce(Return(std::vector<dbc::StatementStatistics>{}));
    telemetry::TelemetryStatementsStatisticsCollector collector(configuration_.get(), &statistics);
    collector.collect(client_);
    EXPECT_EQ(keyedCounts(client_, "Database/StatementCalls"),
              (std::map<std::string, long long>{{"TEMP_TABLE", 10}, {"DROP_FUNCTION", 3}}));
    EXPECT_EQ(keyedCounts(client_, "Database/StatementErrors"),
              (std::map<std::string, long long>{{"TEMP_TABLE", 1}, {"DROP_FUNCTION", 2}}));
    // The last report of a key wins in a keyed value.
    EXPECT_EQ(keyedInts(client_, "Database/ErrorsDetails"),
              (std::map<std::string, long long>{{"deadlock", 2}, {"gone", 1}}));
    const auto* times = keyedEntries<std::string, Counter<std::chrono::duration<double>>>(
        client_, "Database/StatementTimes");
    ASSERT_NE(times, nullptr);
    // 2500000 microseconds arrive as 2.5 because the counter holds a duration in seconds.
    EXPECT_DOUBLE_EQ(times->at("TEMP_TABLE").count.count(), 2.5);

    client_.clear();
    // An empty answer must add nothing, not even metrics without entries, so the client stays
    // empty.
    collector.collect(client_);
    EXPECT_EQ(client_.metricsCount(), 0U);
}

TEST_F(ServerCollectorsTest, ServerClientLogsAThrowingCollectorAndRunsTheNext) {
    ::testing::NiceMock<MockStatementsStatistics> statistics;
    CountingCloud cloud;
    ON_CALL(*factory_.access, getHvTelemetryStatistics(_)).WillByDefault(Return(true));
    // The two actions are used up in order: the first collect gets a version, the second an
    // exception from inside the database collector.
    EXPECT_CALL(*factory_.access, getDbTelemetryInfo(_, _))
        .WillOnce(Invoke([](std::string* version, MockDataAccess::TableCounts*) -> bool {
            *version = "8.0.36";
            return true;
        }))
        .WillOnce(Invoke([](std::string*, MockDataAccess::TableCounts*) -> bool {
            throw dbc::my_sql::MySQLException("server has gone away");
        }));
    const auto client =
        telemetry::createTelemetryClientServer(&reporting_, &factory_, &cloud, configuration_.get(),
                                               &statistics, nullptr, EDbmsType::MySql);
    // Both rounds run on the same client object, so the second also shows that it is still usable
    // after a collector has thrown.
    const std::vector<std::string> first = client->collect(true);
    const std::vector<std::string> second = client->collect(true);
    // Reduces each message to the name of its metric, the first member of "Msg", as read by
    // python3.
    const auto names = [](const std::vector<std::string>& messages) {
        return test_support::runPython(
            "import json, sys\n"
            "for d in sys.stdin.read().split('\\x1e')[:-1]:\n"
            "    print(list(json.loads(d)['Msg'])[0])\n",
            [&] {
                std::string joined;
                for (const std::string& m : messages) {
                    // The separator is a control character that JSON strings may not contain
                    // unescaped, so it cannot occur inside a message. It also ends the last
                    // message, which is why the script drops the final, empty piece.
                    joined += m + '\x1e';
                }
                return joined;
            }());
    };
    // IsSupersetOf names one or two metrics per collector and lets the others be, so a new metric
    // does not break the test.
    EXPECT_THAT(names(first), ::testing::IsSupersetOf(
                                  {"Database/Version", "Database/Localhost", "Server/HV_Version",
                                   "HV/Resolved_Detections", "Server/Cloud/Requests"}));
    const std::vector<std::string> afterFailure = names(second);
    // The exception ends the database collector before it adds this metric, which the first round
    // did deliver.
    EXPECT_THAT(afterFailure, ::testing::Not(::testing::Contains("Database/Localhost")));
    // These come from collectors other than the one that threw, so the failure stayed confined to
    // it.
    EXPECT_THAT(afterFailure,
                ::testing::IsSupersetOf({"Server/HV_Version", "Server/Cloud/Requests"}));
    // One and the same message has to carry the collector's name and the text of the exception.
    EXPECT_THAT(
        reporting_.messagesAt(ReportingLevelError),
        ::testing::Contains(::testing::AllOf(
            ::testing::HasSubstr("TelemetryClient: Error while executing TelemetryDBCollector"),
            ::testing::HasSubstr("server has gone away"))));
}

}  // namespace
