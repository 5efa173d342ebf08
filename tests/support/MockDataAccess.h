#pragma once
// GoogleMock fakes of the server data layer and its factory.
// The mocks' constructors and destructors are defined in MockDataAccess.cpp (library
// norvs_test_mocks), and the NiceMock and StrictMock forms are instantiated there: a mock class
// defined wholly in its header compiled every mocked method in every test unit that made one.

#include <gmock/gmock.h>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"
#include "server/IDataAccess.h"
#include "server/TelemetryRecords.h"
#include "server/modules/ModuleRecords.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/Connection.h"

class MockDataAccess : public da::IDataAccess {
public:
    MockDataAccess();
    ~MockDataAccess() override;

    MOCK_METHOD(bool, getWebConsoleUsers, (std::vector<da::WebConsoleUserEx> * users), (override));
    MOCK_METHOD(bool, getClientsCount, (std::uint32_t * count), (override));
    MOCK_METHOD(bool, addStat, (unsigned long long value, da::EMeasurmentType kind), (override));
    MOCK_METHOD(bool, getTargetsForModuleSafeFlag,
                (const UniqueModuleIdentifier& id, std::vector<int>* targets), (override));
    MOCK_METHOD(bool, getModuleCachedData,
                (std::vector<da::ModuleCachedData> * out,
                 const std::vector<UniqueModuleIdentifier>& ids),
                (override));
    MOCK_METHOD(std::optional<int>, getModuleFileOrigin,
                (const UniqueModuleIdentifier& id, int computerId), (override));
    MOCK_METHOD(bool, getModuleMetadata,
                (const UniqueModuleIdentifier& id, da::ModuleMetadata* row), (override));
    MOCK_METHOD(void, getModulesWithStaleNimbraInfo,
                (std::unordered_set<UniqueModuleIdentifier> * out), (override));
    MOCK_METHOD(bool, getTagsForModuleByHash,
                (const UniqueModuleIdentifier& id, std::set<utils::ciwstring>* tags), (override));
    MOCK_METHOD(bool, updateCloudInfo, (const da::CloudInfo& info, bool insertWhenMissing),
                (override));
    MOCK_METHOD(bool, updateModuleMetadata, (const ModuleMetadata& metadata, bool* updated),
                (override));
    MOCK_METHOD(bool, getEventsMatchingQuery,
                (std::string_view query, std::vector<sql_common::BasicEventInfo>* out), (override));
    MOCK_METHOD(bool, getEventsMatchingQuery,
                (dbc::Connection & connection, std::string_view query,
                 std::vector<sql_common::BasicEventInfo>* out),
                (override));
    MOCK_METHOD(std::shared_ptr<dbc::Connection>, getConnection, (), (override));
    MOCK_METHOD(bool, getTargetsForAllRules, (da::TargetsByRules * targets), (override));
    MOCK_METHOD(bool, getTargetsForAllExclusions, (da::TargetsByExclusions * targets), (override));

    MOCK_METHOD(bool, storeServerPerformanceInfo, (const telemetry::StatisticsInfo& info),
                (override));
    MOCK_METHOD(bool, canGetDbDataSize, (), (override));
    MOCK_METHOD(std::int64_t, getDbDataSize, (), (override));
    using SizeAnswer = std::pair<bool, std::int64_t>;
    MOCK_METHOD(SizeAnswer, getDbTemporarySize, (), (override));
    MOCK_METHOD(std::int64_t, getRedoLogSize, (), (override));
    MOCK_METHOD(std::int64_t, getBinLogsSize, (), (override));
    MOCK_METHOD(bool, getBinLogInfo, (da::BinLogInfo * info), (override));
    MOCK_METHOD(bool, isDatabaseLocal, (), (override));
    MOCK_METHOD(bool, getSummaryDailyEventsFromYesterday,
                (std::int64_t * total, std::int64_t* stored, std::int64_t* perClient), (override));
    MOCK_METHOD(da::EventsStorageInfo, getEventsStorageInfo, (bool readStorageDays), (override));
    using ModuleStatistics =
        std::vector<std::pair<UniqueModuleIdentifier, telemetry::StatisticsInfo>>;
    MOCK_METHOD(bool, getTopModulesStatistics, (std::uint32_t count, ModuleStatistics* modules),
                (override));
    using TableCounts = std::vector<std::pair<std::string, telemetry::Counter<long long>>>;
    MOCK_METHOD(bool, getDbTelemetryInfo, (std::string * version, TableCounts* tables), (override));
    MOCK_METHOD(bool, getHvTelemetryStatistics, (telemetry::HVMetrics * metrics), (override));
    MOCK_METHOD(bool, collectDetectionsTelemetryInfo,
                (std::vector<da::DetectionTelemetryInfo> * detections, IModuleInfoCache* cache),
                (override));
    MOCK_METHOD(bool, getPolicyConfig, ((std::unordered_map<std::string, std::string> * values)),
                (override));
    MOCK_METHOD(bool, setConfigValue, (const std::string& key, const std::string& value, bool flag),
                (override));
    MOCK_METHOD(bool, removeConfigValue, (const std::string& key, bool flag), (override));
    MOCK_METHOD(bool, getDbTemporaryDirectory, (std::string * name, std::string* directory),
                (override));
};

extern template class ::testing::NiceMock<MockDataAccess>;
extern template class ::testing::StrictMock<MockDataAccess>;

// Hands out one shared mock for every operation.
class MockDataAccessFactory : public da::IDataAccessFactory {
public:
    std::shared_ptr<::testing::NiceMock<MockDataAccess>> access =
        std::make_shared<::testing::NiceMock<MockDataAccess>>();
    MOCK_METHOD(std::shared_ptr<da::IDataAccess>, create, (int kind), (override));
    MockDataAccessFactory() { ON_CALL(*this, create(10)).WillByDefault(::testing::Return(access)); }
};
