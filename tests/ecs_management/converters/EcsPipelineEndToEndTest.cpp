// The ECS pipeline as the agent's start-up wires it: stores in a temp folder sized by the IPC
// server, the converters, the export providers attached to the server, the fan-out. Events
// through the fan-out come back from the product's exports (request kinds 16 and 18) as the
// record builders make them, and protoc reads the replies.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/EcsConverters.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"
#include "ecs_management/export/EcsExportProviders.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"
#include "endpoint/IpcRequests.h"
#include "ipc/Halvik.pb.h"
#include "server/groups/DummyNodeFromNodeInfo.h"
#include "support/ExportIpcServer.h"
#include "support/FakeEnvironment.h"
#include "support/MockGroupsManager.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;

// The creation time is the clock's at build time; everything else must match.
template <typename Record>
Record pipelineRecordWithoutCreationTime(Record record) {
    record.mutable_event()->clear_created();
    return record;
}

template <typename Record>
void expectPipelineRecord(const std::string& stored, const Record& built) {
    Record parsed;
    ASSERT_TRUE(parsed.ParseFromString(stored));
    EXPECT_TRUE(parsed.event().has_created());
    std::string differences;
    google::protobuf::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(pipelineRecordWithoutCreationTime(built),
                                    pipelineRecordWithoutCreationTime(parsed)))
        << differences;
}

class EcsPipelineEndToEndTest : public ::testing::Test {
protected:
    EcsPipelineEndToEndTest() {
        ON_CALL(groups, getGroupByUuid(_)).WillByDefault(Return(computerNode));
        // As the start-up's set-up: stores, converters, providers, fan-out, attachment.
        indicatorsStore = events_storage::createEcsIndicatorsStorage(
            &log, &configuration, dir.path().string(), server.maxRequestSize());
        telemetryStore = events_storage::createEcsTelemetryStorage(
            &log, &configuration, dir.path().string(), server.maxRequestSize());
        indicators =
            createIncidentIndicatorsConverter(&configuration, &cache, &groups, identity,
                                              indicatorsStore.get(), &collector, &statistics);
        telemetry = createTelemetryEventsConverter(&configuration, &cache, &groups, identity,
                                                   telemetryStore.get(), &collector, &statistics,
                                                   indicators.get());
        indicatorsProvider = createEcsDataExportProvider(&log, &configuration, indicators.get(),
                                                         indicatorsStore.get());
        telemetryProvider = createEcsTelemetryExportProvider(&log, &configuration, telemetry.get(),
                                                             telemetryStore.get());
        fanOut = createEcsEventsControllableConverter(&collector, &statistics, indicators.get(),
                                                      telemetry.get());
        indicatorsProvider->attach(&server);
        telemetryProvider->attach(&server);
    }

    ~EcsPipelineEndToEndTest() override { server.clearRequestProcessors(); }

    // The builders' context over the test's own collector and counter, which have seen the
    // same events as the pipeline's.
    ecs_management::adapters::EventLogAdapterCtx expectedContext() {
        return {&cache, &groups, &identity, expectedCollector.machineData(), &expectedStatistics};
    }

    void seenByExpectation(BaseEvent& event) {
        expectedCollector.consume(&event);
        expectedStatistics.consume(&event);
    }

    test_support::TempDir dir;
    FakeEnvironment environment;
    RecordingReporting log;
    ConfigurationManager configuration{&log, ApplicationKind::Agent,
                                       (dir.path() / "main.ini").string(),
                                       (dir.path() / "policy.ini").string(), &environment};
    NiceMock<MockModuleInfoCache> cache;
    const MachineInfo identity{L"Mac-Host", NodeInfo::Uuid(utils::generateUuid())};
    const std::shared_ptr<INode> computerNode = makeNodeFromNodeInfo(identity, {"Macs", "Office"});
    NiceMock<MockGroupsManager> groups;
    test_support::ExportIpcServer server{&log, 0x400000};
    ecs_management::OsDataStorageCollector collector;
    ecs_management::EcsLocalStatisticsCounter statistics;
    std::unique_ptr<events_storage::LevelDbRewindableStorage> indicatorsStore;
    std::unique_ptr<events_storage::LevelDbRewindableStorage> telemetryStore;
    std::unique_ptr<IControllableConsumer> indicators;
    std::unique_ptr<IControllableConsumer> telemetry;
    std::unique_ptr<IRequestProcessor> indicatorsProvider;
    std::unique_ptr<IRequestProcessor> telemetryProvider;
    std::unique_ptr<IEventsConsumer> fanOut;

    ecs_management::OsDataStorageCollector expectedCollector;
    ecs_management::EcsLocalStatisticsCounter expectedStatistics;
    const std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

TEST_F(EcsPipelineEndToEndTest, EventsThroughTheFanOutComeBackFromTheExports) {
    auto before = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    EXPECT_FALSE(fanOut->consume(before.get())) << "off until the product asks";

    // The product's first telemetry pull switches both kinds on.
    GetEcsTelemetryEventsResponse empty;
    ASSERT_TRUE(empty.ParseFromString(
        server.dispatchRequest(ipc_requests::Request{ipc_requests::EcsTelemetryExport{0}})));
    EXPECT_EQ(empty.telemetrylogs_size(), 0);
    EXPECT_TRUE(indicators->isEnabled());

    MachineDataEvent machineData(event_samples::kTime);
    machineData.osData =
        MachineOsData(machine_data::OsVersion("14.2.1 23C71"), 1, 1, std::string("macOS"), false,
                      std::vector<machine_data::InterfaceData>{});
    auto started = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    auto alarm = event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
    auto read = event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);

    std::vector<ecs::norv::v1::TelemetryEventLog> expectedTelemetry;
    std::vector<ecs::norv::v1::IncidentIndicatorLog> expectedIndicators;
    EXPECT_TRUE(fanOut->consume(&machineData));
    seenByExpectation(machineData);
    EXPECT_TRUE(fanOut->consume(started.get()));
    seenByExpectation(*started);
    expectedTelemetry.push_back(
        ecs_management::adapters::norvTelemetryEventLogFrom(started.get(), expectedContext()));
    EXPECT_TRUE(fanOut->consume(alarm.get()));
    seenByExpectation(*alarm);
    expectedIndicators.push_back(
        ecs_management::adapters::norvIncidentIndicatorLogFrom(alarm.get(), expectedContext()));
    EXPECT_TRUE(fanOut->consume(read.get()));
    seenByExpectation(*read);
    expectedTelemetry.push_back(
        ecs_management::adapters::norvTelemetryEventLogFrom(read.get(), expectedContext()));

    const std::string logsReply =
        server.dispatchRequest(ipc_requests::Request{ipc_requests::EcsDataExport{0}});
    const std::string telemetryReply =
        server.dispatchRequest(ipc_requests::Request{ipc_requests::EcsTelemetryExport{0}});

    GetEcsLogsResponse logs;
    ASSERT_TRUE(logs.ParseFromString(logsReply));
    ASSERT_EQ(logs.logs_size(), 1);
    expectPipelineRecord(logs.logs(0), expectedIndicators[0]);
    GetEcsTelemetryEventsResponse events;
    ASSERT_TRUE(events.ParseFromString(telemetryReply));
    ASSERT_EQ(events.telemetrylogs_size(), 2);
    expectPipelineRecord(events.telemetrylogs(0), expectedTelemetry[0]);
    expectPipelineRecord(events.telemetrylogs(1), expectedTelemetry[1]);

    // An outside reader of the replies and of the records inside them.
    EXPECT_THAT(test_support::runProtocOn("Halvik.proto", "--decode=GetEcsLogsResponse", logsReply,
                                          {"ipc"}),
                HasSubstr("logs: \""));
    const std::string indicatorText = test_support::runProtocOn(
        "ecs/norv/v1/incident_indicator_log.proto", "--decode=ecs.norv.v1.IncidentIndicatorLog",
        logs.logs(0), {".", "ecs/third_party"});
    EXPECT_THAT(indicatorText, HasSubstr("group_path: \"Office\"\n"));
    EXPECT_THAT(indicatorText, HasSubstr("group_path: \"Macs\"\n"));
    EXPECT_THAT(indicatorText, HasSubstr(fmt::format("id: \"{}\"", identity.uuid)));
    const std::string telemetryText = test_support::runProtocOn(
        "ecs/norv/v1/telemetry_event_log.proto", "--decode=ecs.norv.v1.TelemetryEventLog",
        events.telemetrylogs(1), {".", "ecs/third_party"});
    EXPECT_THAT(telemetryText, HasSubstr("14.2.1")) << "the host's OS data reached the builder";
}

}  // namespace
