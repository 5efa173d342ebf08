// What an indicator's triggering-event block costs for the most frequent trigger, a file
// read/write: the block builds that event's telemetry record, strips it and prints it as JSON,
// so it is set here next to the telemetry record's own build and SerializeToString, for a
// process with 0 and with 200 loaded libraries (which the block strips again).

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/adapters/EcsTriggeringEvent.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "support/ProcessTestSupport.h"

namespace {

namespace adapters = ecs_management::adapters;

UniqueModuleIdentifier triggeringBenchModule(std::uint32_t index) {
    std::array<std::uint8_t, 20> bytes{};
    bytes[0] = 0x7c;
    bytes[16] = static_cast<std::uint8_t>(index >> 24);
    bytes[17] = static_cast<std::uint8_t>(index >> 16);
    bytes[18] = static_cast<std::uint8_t>(index >> 8);
    bytes[19] = static_cast<std::uint8_t>(index);
    return UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(bytes));
}

// Every module known, with cloud data: the warm path.
class TriggeringBenchCache final : public DummyIModuleInfoCache {
public:
    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) override {
        auto entry = std::make_shared<ModuleMetadata>(id);
        entry->moduleFlags = hv::kModuleMacho;
        entry->fileSize = 123456;
        return entry;
    }
    std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(const UniqueModuleIdentifier&,
                                                                 std::int64_t*) override {
        return cloud_;
    }

private:
    std::shared_ptr<const cloudutils::CloudData> cloud_ = std::make_shared<cloudutils::CloudData>(
        120, 2, cloudutils::CloudDetectionStatus{1}, 100000);
};

struct TriggeringBenchSetup {
    explicit TriggeringBenchSetup(std::int64_t libraries) {
        process = test_support::makeProcess(4242, L"/applications/tool.app/contents/macos/tool",
                                            1700000000000000, triggeringBenchModule(0),
                                            L"--verbose --config /etc/tool.conf");
        parent = test_support::makeProcess(1, L"/sbin/launchd");
        process->setParent(parent, 100);
        for (std::int64_t i = 1; i <= libraries; ++i) {
            DllLoadEvent load(process, {}, 3, Path(64, L"/usr/lib/libexample.dylib"),
                              triggeringBenchModule(static_cast<std::uint32_t>(i)), false);
            statistics.consume(&load);
        }
        ctx.moduleInfoCache = &cache;
        ctx.machineIdentity = &machine;
        ctx.localStatistics = &statistics;
        event = std::make_unique<FileIoReadWriteEvent>(process, BaseEvent::Timestamp{}, 68u);
        event->path = Path::fromText(L"%DESKTOPMAC%/reports/2024/summary.txt", kOsKindMac);
    }

    TriggeringBenchCache cache;
    ecs_management::EcsLocalStatisticsCounter statistics;
    MachineInfo machine{L"mac-01.corp", MachineInfo::Uuid()};
    adapters::EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> parent;
    std::shared_ptr<ProcessInfo> process;
    std::unique_ptr<FileIoReadWriteEvent> event;
};

void BM_EcsTriggeringEventBlock(benchmark::State& state) {
    TriggeringBenchSetup setup(state.range(0));
    adapters::MaybeEcsTriggeringEventFrom visitor(setup.ctx);
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.event->accept(visitor));
    }
    state.counters["json_bytes"] =
        static_cast<double>(visitor.result->data().fields().at("event").string_value().size());
}

void BM_EcsTriggeringTelemetryRecordAndSerialize(benchmark::State& state) {
    TriggeringBenchSetup setup(state.range(0));
    std::string bytes;
    for (auto _ : state) {
        const auto record =
            adapters::norvTelemetryEventLogFrom<FileIoReadWriteEvent>(setup.event.get(), setup.ctx);
        record.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_EcsTriggeringEventBlock)->Arg(0)->Arg(200);
BENCHMARK(BM_EcsTriggeringTelemetryRecordAndSerialize)->Arg(0)->Arg(200);

}  // namespace
