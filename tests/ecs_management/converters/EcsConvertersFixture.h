#pragma once
// The converters' test fixture, shared by the tests of the switches and the fan-out, of the
// records' bytes and of the blocks the converters keep between records: a configuration in a
// temporary folder, the two converters over a mocked or a real module cache, their two stores
// in memory, and the builder's own context to compare the stored records with. It lives in a
// named namespace so that the tests of one suite, in several files, share one fixture class
// (GoogleTest rejects a suite whose tests use fixtures of different types).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/EcsEventClassSamples.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/DummyIGroupsManager.h"
#include "ecs_management/converters/EcsConverters.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"
#include "support/FakeEnvironment.h"
#include "support/InMemoryRewindableStorage.h"
#include "support/MockModuleInfo.h"
#include "support/MockModuleInfoStorage.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace ecs_converters_test {

using ::testing::NiceMock;

class EcsConvertersTest : public ::testing::Test {
protected:
    // A configuration over main.ini (with `main` as its text) and policy.ini in the temp dir.
    std::unique_ptr<ConfigurationManager> makeConfiguration(const std::string& main = "") {
        if (!main.empty()) {
            test_support::writeFile(dir.path() / "main.ini", main);
        }
        return std::make_unique<ConfigurationManager>(
            &log, ApplicationKind::Agent, (dir.path() / "main.ini").string(),
            (dir.path() / "policy.ini").string(), &environment);
    }

    std::unique_ptr<IControllableConsumer> indicatorsOver(ConfigurationManager& config,
                                                          events_storage::IRewindableStorage& to,
                                                          IModuleInfoCache* modules = nullptr) {
        return createIncidentIndicatorsConverter(
            &config, modules != nullptr ? modules : &cache, &DummyIGroupsManager::instance(),
            dummyEcsMachineIdentity(), &to, &collector, &statistics);
    }

    std::unique_ptr<IControllableConsumer> telemetryOver(ConfigurationManager& config,
                                                         events_storage::IRewindableStorage& to,
                                                         IControllableConsumer* indicators,
                                                         IModuleInfoCache* modules = nullptr) {
        return createTelemetryEventsConverter(
            &config, modules != nullptr ? modules : &cache, &DummyIGroupsManager::instance(),
            dummyEcsMachineIdentity(), &to, &collector, &statistics, indicators);
    }

    // The two converters over a real module cache, whose change generation their kept blocks
    // follow, the telemetry one enabled.
    struct ConvertersOverRealCache {
        ModuleInfoCache modules{100, std::make_shared<NiceMock<MockModuleInfoStorage>>(), nullptr};
        std::unique_ptr<ConfigurationManager> configuration;
        std::unique_ptr<IControllableConsumer> indicators;
        std::unique_ptr<IControllableConsumer> telemetry;
    };
    std::unique_ptr<ConvertersOverRealCache> convertersOverRealCache() {
        auto over = std::make_unique<ConvertersOverRealCache>();
        over->configuration = makeConfiguration();
        over->indicators = indicatorsOver(*over->configuration, indicatorsStore, &over->modules);
        over->telemetry = telemetryOver(*over->configuration, telemetryStore,
                                        over->indicators.get(), &over->modules);
        over->telemetry->enable();
        return over;
    }

    // The record the telemetry converter stores for a file write of `subject`, and its bytes.
    ecs::norv::v1::TelemetryEventLog storedWriteOf(IControllableConsumer& telemetry,
                                                   const std::shared_ptr<ProcessInfo>& subject,
                                                   std::string* stored = nullptr) {
        const auto event =
            event_samples::makeSample<FileIoReadWriteEvent>(subject, event_samples::kTime);
        EXPECT_TRUE(telemetry.consume(event.get()));
        const std::string bytes = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        EXPECT_TRUE(record.ParseFromString(bytes));
        if (stored != nullptr) {
            *stored = bytes;
        }
        return record;
    }

    // The record the telemetry converter stores for `event`, whose bytes must be protobuf's own
    // serialisation of it.
    ecs::norv::v1::TelemetryEventLog storedRecordOf(IControllableConsumer& telemetry,
                                                    BaseEvent& event) {
        EXPECT_TRUE(telemetry.consume(&event));
        const std::string stored = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        EXPECT_TRUE(record.ParseFromString(stored));
        EXPECT_EQ(record.SerializeAsString(), stored);
        return record;
    }

    // The record stored for a file write of `subject` is protobuf's own serialisation of it,
    // and its vendor process block the one the builder makes now.
    void expectStoredVendorProcessIsTheBuilders(IControllableConsumer& telemetry,
                                                const std::shared_ptr<ProcessInfo>& subject) {
        std::string stored;
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(telemetry, subject, &stored);
        EXPECT_EQ(stored, record.SerializeAsString());
        const auto expected = ecs_management::adapters::norvProcessFrom(
            subject, &cache, ecs_management::adapters::imageIdentifierOf(*subject), &statistics);
        EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
    }

    // A load of the library `id` by `subject`, seen by the counter.
    void countLoad(const std::shared_ptr<ProcessInfo>& subject, const UniqueModuleIdentifier& id) {
        auto load = event_samples::makeSample<DllLoadEvent>(subject, event_samples::kTime);
        load->umid = id;
        statistics.consume(load.get());
    }

    // Machine data of one interface with one IPv4 address, seen by the collector.
    void seeMachineData(std::uint32_t address) {
        machine_data::InterfaceData interface;
        interface.macAddress.value = 0x0A0000000001;
        interface.ipv4Addresses.resize(1);
        interface.ipv4Addresses[0].address.s_addr = address;
        MachineDataEvent event(event_samples::kTime);
        event.osData =
            MachineOsData(machine_data::OsVersion("14.2.1 23C71"), 1, 1, std::string("macOS"),
                          false, std::vector<machine_data::InterfaceData>{interface});
        collector.consume(&event);
    }

    // What the builder is given to make a record on the heap.
    ecs_management::adapters::EventLogAdapterCtx builderContext() {
        ecs_management::adapters::EventLogAdapterCtx ctx;
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &DummyIGroupsManager::instance();
        ctx.machineIdentity = &identity;
        return ctx;
    }

    // The converter's answer after the counter has seen the event, as in the fan-out.
    bool countedThenConverted(IControllableConsumer& converter, BaseEvent& event) {
        statistics.consume(&event);
        return converter.consume(&event);
    }

    test_support::TempDir dir;
    FakeEnvironment environment;
    RecordingReporting log;
    NiceMock<MockModuleInfoCache> cache;
    ecs_management::OsDataStorageCollector collector;
    ecs_management::EcsLocalStatisticsCounter statistics;
    test_support::InMemoryRewindableStorage indicatorsStore{&log, 1 << 20};
    test_support::InMemoryRewindableStorage telemetryStore{&log, 1 << 20};
    const std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
    const MachineInfo identity = dummyEcsMachineIdentity();
};

}  // namespace ecs_converters_test
