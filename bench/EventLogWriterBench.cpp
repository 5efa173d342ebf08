// The event-log writer's two costs: turning events into records (events per second into a
// PBEWriter, as the pipeline hands them over under its lock) and writing the batch (bytes per
// second), the latter beside protobuf's own SerializeToString of the same batch as the floor.

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/Events.h"
#include "pbEvents/pbEvents.pb.h"

namespace {

std::shared_ptr<ProcessInfo> benchProcess(std::uint32_t pid) {
    return std::make_shared<ProcessInfo>(
        pid, UniqueModuleIdentifier(), false, false, false, UserInfo{L"bob", L"", L"S-1-5-21", 1},
        Path(64, L"/usr/bin/tool" + std::to_wstring(pid % 7)), Path(64, L"/users/bob/"),
        L"tool --run", 1'700'000'000'000'000, std::nullopt, 0, Path(), false);
}

// A mix of what processes do: file creations in a few folders, network connections and
// module loads, over a few processes, the time moving every few events.
std::vector<std::unique_ptr<BaseEvent>> benchEvents(std::size_t count) {
    std::vector<std::shared_ptr<ProcessInfo>> processes;
    for (std::uint32_t pid = 100; pid < 108; ++pid) {
        processes.push_back(benchProcess(pid));
    }
    std::vector<std::unique_ptr<BaseEvent>> events;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& process = processes[i % processes.size()];
        const BaseEvent::Timestamp time{std::chrono::microseconds(1'700'000'000'000'000 + i / 4)};
        switch (i % 3) {
            case 0: {
                auto event = std::make_unique<FileIoCreateEvent>(process, time, 64u);
                event->path =
                    Path(64, L"users/bob/documents/file" + std::to_wstring(i % 50) + L".txt");
                events.push_back(std::move(event));
                break;
            }
            case 1: {
                auto event = std::make_unique<TcpIpEvent>(process, time, 12u,
                                                          utils::ciwstring(L"example.com"));
                event->endpoint =
                    *ipEndpointFromText(L"10.0.0." + std::to_wstring(i % 200) + L":443");
                events.push_back(std::move(event));
                break;
            }
            default:
                events.push_back(std::make_unique<DllLoadEvent>(
                    process, time, 3,
                    Path(64, L"/usr/lib/lib" + std::to_wstring(i % 30) + L".dylib"),
                    UniqueModuleIdentifier(), false));
                break;
        }
    }
    return events;
}

void EventsIntoPbeWriter(benchmark::State& state) {
    const auto events = benchEvents(10'000);
    for (auto _ : state) {
        PBEWriter writer(dummyReporting());
        for (const auto& event : events) {
            benchmark::DoNotOptimize(writer.consume(event.get()));
        }
        benchmark::DoNotOptimize(writer.inner().batchSize());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(EventsIntoPbeWriter)->Unit(benchmark::kMillisecond);

// The writer's flush: header stamping and serialization to a stream.
void PbeWriterFlush(benchmark::State& state) {
    const auto events = benchEvents(10'000);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto writer = std::make_unique<PBEStreamWriter>(dummyReporting());
        for (const auto& event : events) {
            writer->consume(event.get());
        }
        std::ostringstream out;
        writer->setOutputStream(&out);
        state.ResumeTiming();
        writer->flush();
        state.PauseTiming();
        bytes = writer->batchSize();
        writer.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(PbeWriterFlush)->Unit(benchmark::kMillisecond);

// protobuf's own serialization of the same batch, the floor for the flush.
void ProtobufSerializeToString(benchmark::State& state) {
    const auto events = benchEvents(10'000);
    PBEStreamWriter writer(dummyReporting());
    for (const auto& event : events) {
        writer.consume(event.get());
    }
    std::ostringstream out;
    writer.setOutputStream(&out);
    writer.flush();
    pbEvents::EventLog log;
    log.ParseFromString(out.str());
    std::string bytes;
    for (auto _ : state) {
        log.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ProtobufSerializeToString)->Unit(benchmark::kMillisecond);

}  // namespace
