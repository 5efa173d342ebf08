// What one event costs the ECS pipeline once the product reads telemetry: the fan-out's
// consume (collector, counter, indicators and telemetry converters; the build, the
// serialisation and the append to a store, leveldb in memory so that the disk's noise stays
// out) for the process-start and file read/write records, beside the builder alone with a
// context made once (the OS data in it, so that the host is built for every record, as
// before the converters kept a host block), and beside the copy of the host's OS data.
//
// Measured in the release build on the shared 8-core machine, medians of five, processor
// time: consume 4.3 us per event for the process start and 5.0 us for the file read/write
// (14-21 us before the converters built on an arena and lent a host block), the builder
// alone 8.5 and 9.3 us, the OS data copy 0.2 us. Callgrind over the file read/write consume:
// 40 % the build, 34 % the serialisation (the host block's sixteen addresses and the UTF-8
// checks of every text among it), 17 % the in-memory store's append.
//
// With the lent host, agent and schema version written as bytes serialised once (and the
// host block's related texts too, when a record has no hosts or addresses of its own), and
// the stores' comparator ordering plain sequence keys without parsing them (146 to 88
// instructions a comparison, half of them against "next_key"), callgrind per consume:
// 32.0 k instructions for the process start and 38.0 k for the file read/write (35.9 k and
// 41.9 k with the host, agent and schema version alone), against 11.3 k for
// BM_EcsTelemetryRecordSerialize<ProcessEvent>/0: 2.8 and 3.4 times. Over the file
// read/write consume before the related texts were: 50 % the build, 23 % the serialisation,
// 19 % the in-memory store's append. Processor time, medians of five pinned to one core on
// the machine loaded 7-16 deep, two runs: consume 3.3-5.1 us and 4.0-6.1 us against 0.87-1.42
// us for the serialisation, 3.6-3.8 and 4.3-4.6 times (allocation and the store's tree cost
// more time than instructions).
//
// With the in-memory database writing from the entry written last (the comparator's 2.6 k
// instructions a consume to 0.5 k) and the file field set written straight into the arena
// record, callgrind per consume: 28.7 k for the process start and 31.7 k for the file
// read/write, against 11.3 k for the serialisation: 2.5 and 2.8 times. Processor time pinned to
// one core on the machine loaded 13 deep: 11.5 and 13.4 us against 3.3 us, 3.4 and 4.0 times.
//
// With the process field set, the libraries' executable blocks and the vendor host written as
// bytes made once per process, module and group path (the benchmark's event repeats one
// process), callgrind over the fan-out's consume (7,435 and 6,508 calls; the first one's set-up
// included): 19.7 k instructions for the process start and 22.6 k for the file read/write,
// against 11.3 k for BM_EcsTelemetryRecordSerialize<ProcessEvent>/0: 1.7 and 2.0 times.
//
// With the process block's related texts lent, the vendor telemetry block made on the arena and
// the event's constant texts written in as bytes, callgrind as above (6,950 and 5,620 calls):
// 17.5 k instructions for the process start and 20.8 k for the file read/write, against 11.3 k
// for the serialisation: 1.55 and 1.84 times. Processor time, medians of three pinned to one
// core on the machine loaded 8-13 deep: 2.36 and 3.48 us against 0.96 us, 2.5 and 3.6 times.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/DummyIGroupsManager.h"
#include "ecs_management/converters/EcsConverters.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"
#include "support/FileTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

MachineDataEvent converterBenchMachineData() {
    std::vector<machine_data::InterfaceData> interfaces(8);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        interfaces[i].macAddress.value = 0x0A0000000000 + i;
        interfaces[i].ipv4Addresses.resize(1);
        interfaces[i].ipv4Addresses[0].address.s_addr = static_cast<std::uint32_t>(0x0A000001 + i);
        interfaces[i].ipv6Addresses.resize(1);
    }
    MachineDataEvent event({});
    event.osData = MachineOsData(machine_data::OsVersion("14.2.1 23C71"), 1, 1,
                                 std::string("macOS"), false, interfaces);
    return event;
}

struct ConverterBenchSetup {
    ConverterBenchSetup()
        : configuration(dummyReporting(), ApplicationKind::Agent,
                        (folder.path() / "main.ini").string(),
                        (folder.path() / "policy.ini").string()),
          indicatorsStore(
              events_storage::createInMemoryStorage(dummyReporting(), nullptr, 0x400000)),
          telemetryStore(
              events_storage::createInMemoryStorage(dummyReporting(), nullptr, 0x400000)),
          indicators(createIncidentIndicatorsConverter(
              &configuration, &cache, &DummyIGroupsManager::instance(), machine,
              indicatorsStore.get(), &collector, &statistics)),
          telemetry(createTelemetryEventsConverter(
              &configuration, &cache, &DummyIGroupsManager::instance(), machine,
              telemetryStore.get(), &collector, &statistics, indicators.get())),
          fanOut(createEcsEventsControllableConverter(&collector, &statistics, indicators.get(),
                                                      telemetry.get())) {
        telemetry->enable();
        auto machineData = converterBenchMachineData();
        fanOut->consume(&machineData);
        process = test_support::makeProcess(4242, L"/applications/tool.app/contents/macos/tool",
                                            1700000000000000, UniqueModuleIdentifier(),
                                            L"--verbose --config /etc/tool.conf");
    }

    test_support::TempFolder folder;
    ConfigurationManager configuration;
    DummyIModuleInfoCache cache;
    MachineInfo machine{L"mac-01.corp", MachineInfo::Uuid()};
    ecs_management::OsDataStorageCollector collector;
    ecs_management::EcsLocalStatisticsCounter statistics;
    std::unique_ptr<events_storage::LevelDbRewindableStorage> indicatorsStore;
    std::unique_ptr<events_storage::LevelDbRewindableStorage> telemetryStore;
    std::unique_ptr<IControllableConsumer> indicators;
    std::unique_ptr<IControllableConsumer> telemetry;
    std::unique_ptr<IEventsConsumer> fanOut;
    std::shared_ptr<ProcessInfo> process;
};

template <typename Event>
std::unique_ptr<Event> converterBenchEvent(const std::shared_ptr<ProcessInfo>& process);

template <>
std::unique_ptr<ProcessEvent> converterBenchEvent(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_unique<ProcessEvent>(process, BaseEvent::Timestamp{}, 1u);
}

template <>
std::unique_ptr<FileIoReadWriteEvent> converterBenchEvent(
    const std::shared_ptr<ProcessInfo>& process) {
    return std::make_unique<FileIoReadWriteEvent>(process, BaseEvent::Timestamp{}, 68u);
}

// Records between two untimed purges of the stores. A store that keeps every record makes the
// consume slower the longer the run: the in-memory database's diagnostics walk all its entries
// every 5,000 records, and its growing map scatters the heap. Measured side by side on the
// shared machine: 12.6 us an event without the purges against 4.3 us with them over the default
// run, 13.1 against 4.4 us over a two-second one. The agent's exporter empties the stores as it
// reads them.
constexpr std::int64_t kConverterBenchPurgeRecords = 4096;

template <typename Event>
void EcsConverterConsume(benchmark::State& state) {
    ConverterBenchSetup setup;
    const auto event = converterBenchEvent<Event>(setup.process);
    std::int64_t sincePurge = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.fanOut->consume(event.get()));
        if (++sincePurge == kConverterBenchPurgeRecords) {
            state.PauseTiming();
            setup.indicatorsStore->purgeIfOverLimit(0);
            setup.telemetryStore->purgeIfOverLimit(0);
            sincePurge = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Event>
void EcsConverterBuilderAlone(benchmark::State& state) {
    ConverterBenchSetup setup;
    const auto event = converterBenchEvent<Event>(setup.process);
    ecs_management::adapters::EventLogAdapterCtx ctx;
    ctx.moduleInfoCache = &setup.cache;
    ctx.groupsManager = &DummyIGroupsManager::instance();
    ctx.machineIdentity = &setup.machine;
    ctx.osData = setup.collector.machineData();
    ctx.localStatistics = &setup.statistics;
    for (auto _ : state) {
        auto record = ecs_management::adapters::norvTelemetryEventLogFrom(event.get(), ctx);
        benchmark::DoNotOptimize(record.ByteSizeLong());
    }
    state.SetItemsProcessed(state.iterations());
}

void EcsConverterOsDataCopy(benchmark::State& state) {
    ConverterBenchSetup setup;
    for (auto _ : state) {
        auto copy = setup.collector.machineData();
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(EcsConverterConsume, ProcessEvent);
BENCHMARK_TEMPLATE(EcsConverterBuilderAlone, ProcessEvent);
BENCHMARK_TEMPLATE(EcsConverterConsume, FileIoReadWriteEvent);
BENCHMARK_TEMPLATE(EcsConverterBuilderAlone, FileIoReadWriteEvent);
BENCHMARK(EcsConverterOsDataCopy);

}  // namespace
