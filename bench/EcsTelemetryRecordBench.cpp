// What building a telemetry record costs beside storing it: the process-start, library-load
// and file read/write records (the last the most frequent kind) with a warm module cache, for a
// process with 0 and with 200 loaded libraries, each next to SerializeToString of the record it
// built; the same builds on an arena, as the telemetry converter runs them; and, beside the file
// read/write record and its SerializeToString, the triggering-event block of an indicator,
// which builds that same record, strips it and prints it as JSON.
//
// Measured in the release build on the shared 8-core machine, medians of five, processor time:
// the process start with no library 3.5 us on the heap and 2.9 us on the arena against 0.83 us
// for its serialisation; with 200 libraries 69 us and 44 us against 13 us (3.3 times on the
// arena); the file read/write 4.0 and 3.8 us against 1.0 us; the triggering-event block 9.5 us.
// Callgrind on the arena, per record: 29.3 k instructions with no library and 584 k with 200,
// against 33.9 k and 697 k before the command lines were split by hand and the hash and
// command-line texts written into their fields (the 697 k already with the splitter).
// Later, medians of five pinned to one core on the machine loaded 7-12 deep (the process
// start's serialisation 1.42 us there): with 200 libraries 67 us on the arena against 23 us
// (2.9 times; callgrind 584 k instructions against 241 k, 2.4 times); the triggering-event
// block 15.0 us (callgrind 117 k instructions), with the file read/write's serialisation at
// 1.63 us against the 1.0 us of the run above.
// With the triggering event's JSON read from the serialised record through layouts of the
// message types made once (instead of walked by reflection), callgrind 74.8 k instructions a
// block (114.7 k before; min time 3 s under valgrind): 6.6 serialisations of the process start.
// Pinned to one core on the machine loaded 13 deep: 23.2 us against 3.3 us for that
// serialisation (7 times; at the 0.87 us of a quiet machine, some 6 us).
// Again after the converters' later cuts (which these builds, without the converter's blocks,
// mostly do not take): callgrind 75.1 k instructions a triggering-event block, and with 200
// libraries 584.0 k a build on the arena against 240.6 k for its serialisation (2.4 times).
// Pinned to one core on the machine loaded 8-13 deep: the block 6.2 us against 0.96 us for the
// process start's serialisation.
// With each library's identifier written as digits once for its id and its hash, each text made
// whole and moved into its field, and the findings' shares made once: callgrind 511 k to 459 k
// instructions a build on the arena with 200 libraries (the build alone; 603 k to 555 k with the
// arena's reset), outside malloc 428 k to 376 k, against 240.6 k for its serialisation. Processor
// time hardly moved (2.8-3.1 times the serialisation before and after, pinned on the machine
// loaded 7-11 deep): most of it is allocation. The record outgrows the 64 KB first block (80 KB
// with 200 libraries); the blocks past it, freed at each reset, make malloc gather the texts'
// freed chunks, and the next build's texts are then allocated the slow way: with a first block
// of 128 KB the build took 2.5 times the serialisation against 2.8 in the same run. The
// converter's first block is now 128 KB, and the block of BuildOnArena below with it: callgrind
// 462 k to 417 k instructions a build, the reset after it 90 k to 56 k.
// With the triggering event's JSON written straight into its string (one room check a value),
// its fields found by number in a table, its numbers started from their shortest digits and its
// texts looked at sixteen characters at a time: callgrind 72.4 k to 58.8 k instructions a block
// (the JSON writer 47.0 k to 33.4 k, of it 8.7 k the record's serialisation; building the record
// 18.6 k; about 43 allocations a block before and after, nearly all in building the record and
// the block's own texts). Run side by side pinned to a core each, swapping cores between rounds,
// medians of five on the machine loaded about 1 deep: the block 10.1 us before, 8.2 us after
// (three rounds loaded 2-5 deep: 10.6 and 9.2 us).
// All of these cuts together, side by side with the build before them, three rounds on the machine
// loaded about 2 deep: the record with 200 libraries 2.37-2.94 times its serialisation against
// 3.16-3.79, the triggering-event block 6.1-9.7 us against 9.6-11.7 us, EcsConverterConsume
// 0.85-1.18 times BM_EcsTelemetryRecordSerialize<ProcessEvent>/0 against 0.83-1.37.
// With the JSON writer's layouts shared by every thread and a field's type asked of protobuf only
// when a record holds the field: the block on a new thread (BM_EcsTriggeringEventBlockOnNewThread,
// callgrind, the process's first block left out) 211 k to 50 k instructions of the writer, its
// process time 73-87 us to 44-53 us side by side (four rounds, the machine loaded 8-12 deep); the
// warm block 59.4 k to 59.1 k instructions, in two sets of four rounds 6.3-9.7 and 7.3-9.6 us
// before against 9.0-9.5 and 6.2-9.7 after (the noise of the loaded machine); the goal benches
// within their noise (EcsConverterConsume, the process start's serialisation and its build on
// the arena with 200 libraries), which these cuts do not reach.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/arena.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/adapters/EcsTriggeringEvent.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "support/ProcessTestSupport.h"

namespace {

namespace adapters = ecs_management::adapters;

UniqueModuleIdentifier telemetryBenchModule(std::uint32_t index) {
    std::array<std::uint8_t, 20> bytes{};
    bytes[0] = 0x5a;
    bytes[16] = static_cast<std::uint8_t>(index >> 24);
    bytes[17] = static_cast<std::uint8_t>(index >> 16);
    bytes[18] = static_cast<std::uint8_t>(index >> 8);
    bytes[19] = static_cast<std::uint8_t>(index);
    return UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(bytes));
}

// Every module is known, with Mach-O flags, a size and cloud data: the warm path.
class TelemetryBenchCache final : public DummyIModuleInfoCache {
public:
    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) override {
        auto entry = std::make_shared<ModuleMetadata>(id);
        entry->moduleFlags = hv::kModuleMacho;
        entry->fileSize = 123456;
        entry->safeFlag = false;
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

struct TelemetryBenchSetup {
    explicit TelemetryBenchSetup(std::int64_t libraries) {
        process = test_support::makeProcess(4242, L"/applications/tool.app/contents/macos/tool",
                                            1700000000000000, telemetryBenchModule(0),
                                            L"--verbose --config /etc/tool.conf");
        parent = test_support::makeProcess(1, L"/sbin/launchd");
        process->setParent(parent, 100);
        for (std::int64_t i = 1; i <= libraries; ++i) {
            DllLoadEvent load(process, {}, 3, Path(64, L"/usr/lib/libexample.dylib"),
                              telemetryBenchModule(static_cast<std::uint32_t>(i)), false);
            statistics.consume(&load);
        }
        ctx.moduleInfoCache = &cache;
        ctx.machineIdentity = &machine;
        ctx.localStatistics = &statistics;
    }

    TelemetryBenchCache cache;
    ecs_management::EcsLocalStatisticsCounter statistics;
    MachineInfo machine{L"mac-01.corp", MachineInfo::Uuid()};
    adapters::EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> parent;
    std::shared_ptr<ProcessInfo> process;
};

template <typename Event>
std::unique_ptr<Event> telemetryBenchEvent(const std::shared_ptr<ProcessInfo>& process);

template <>
std::unique_ptr<ProcessEvent> telemetryBenchEvent(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_unique<ProcessEvent>(process, BaseEvent::Timestamp{}, 1u);
}

template <>
std::unique_ptr<DllLoadEvent> telemetryBenchEvent(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_unique<DllLoadEvent>(process, BaseEvent::Timestamp{}, 3,
                                          Path(64, L"/usr/lib/libz.1.dylib"),
                                          telemetryBenchModule(1000000), false);
}

template <>
std::unique_ptr<FileIoReadWriteEvent> telemetryBenchEvent(
    const std::shared_ptr<ProcessInfo>& process) {
    auto event = std::make_unique<FileIoReadWriteEvent>(process, BaseEvent::Timestamp{}, 68u);
    event->path = Path::fromText(L"%DESKTOPMAC%/reports/2024/summary.txt", kOsKindMac);
    return event;
}

template <typename Event>
void BM_EcsTelemetryRecordBuild(benchmark::State& state) {
    TelemetryBenchSetup setup(state.range(0));
    const auto event = telemetryBenchEvent<Event>(setup.process);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            adapters::norvTelemetryEventLogFrom<Event>(event.get(), setup.ctx));
    }
}

// The build as the telemetry converter runs it: into a record on an arena over a kept first
// block of the converter's size (TelemetryEventsConverterVisitor::kArenaBlockSize), emptied after
// each record.
template <typename Event>
void BM_EcsTelemetryRecordBuildOnArena(benchmark::State& state) {
    TelemetryBenchSetup setup(state.range(0));
    const auto event = telemetryBenchEvent<Event>(setup.process);
    constexpr std::size_t kBlockSize = 128 * 1024;
    const auto block = std::make_unique<char[]>(kBlockSize);
    google::protobuf::ArenaOptions options;
    options.initial_block = block.get();
    options.initial_block_size = kBlockSize;
    google::protobuf::Arena arena(options);
    for (auto _ : state) {
        auto* record =
            google::protobuf::Arena::CreateMessage<ecs::norv::v1::TelemetryEventLog>(&arena);
        adapters::EventLogAdapterCtx ctx = setup.ctx;
        ctx.telemetryRecord = record;
        adapters::norvTelemetryEventLogFrom<Event>(event.get(), ctx);
        benchmark::DoNotOptimize(record);
        arena.Reset();
    }
}

template <typename Event>
void BM_EcsTelemetryRecordSerialize(benchmark::State& state) {
    TelemetryBenchSetup setup(state.range(0));
    const auto event = telemetryBenchEvent<Event>(setup.process);
    const auto record = adapters::norvTelemetryEventLogFrom<Event>(event.get(), setup.ctx);
    std::string bytes;
    for (auto _ : state) {
        record.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_EcsTriggeringEventBlock(benchmark::State& state) {
    TelemetryBenchSetup setup(state.range(0));
    const auto event = telemetryBenchEvent<FileIoReadWriteEvent>(setup.process);
    adapters::MaybeEcsTriggeringEventFrom visitor(setup.ctx);
    for (auto _ : state) {
        benchmark::DoNotOptimize(event->accept(visitor));
    }
    state.counters["json_bytes"] =
        static_cast<double>(visitor.result->data().fields().at("event").string_value().size());
}

// The block as the first of a thread, as every new serializer thread writes it: each iteration
// writes one block on a thread of its own (the thread's start and end included; the first
// iteration also pays what protobuf builds once in the process's life). Processor time of the
// whole process, so that the writing thread counts.
void BM_EcsTriggeringEventBlockOnNewThread(benchmark::State& state) {
    TelemetryBenchSetup setup(state.range(0));
    const auto event = telemetryBenchEvent<FileIoReadWriteEvent>(setup.process);
    for (auto _ : state) {
        std::thread writer([&setup, &event] {
            adapters::MaybeEcsTriggeringEventFrom visitor(setup.ctx);
            benchmark::DoNotOptimize(event->accept(visitor));
        });
        writer.join();
    }
}

void BM_EcsTelemetryRecordBuildAndSerialize(benchmark::State& state) {
    TelemetryBenchSetup setup(state.range(0));
    const auto event = telemetryBenchEvent<FileIoReadWriteEvent>(setup.process);
    std::string bytes;
    for (auto _ : state) {
        const auto record =
            adapters::norvTelemetryEventLogFrom<FileIoReadWriteEvent>(event.get(), setup.ctx);
        record.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordBuild, ProcessEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordBuildOnArena, ProcessEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordSerialize, ProcessEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordBuild, DllLoadEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordSerialize, DllLoadEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordBuild, FileIoReadWriteEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordBuildOnArena, FileIoReadWriteEvent)->Arg(0)->Arg(200);
BENCHMARK_TEMPLATE(BM_EcsTelemetryRecordSerialize, FileIoReadWriteEvent)->Arg(0)->Arg(200);
BENCHMARK(BM_EcsTriggeringEventBlock)->Arg(0)->Arg(200);
BENCHMARK(BM_EcsTriggeringEventBlockOnNewThread)->Arg(0)->MeasureProcessCPUTime();
BENCHMARK(BM_EcsTelemetryRecordBuildAndSerialize)->Arg(0)->Arg(200);

}  // namespace
