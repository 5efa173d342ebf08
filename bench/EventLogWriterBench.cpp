// The event-log writer's two costs: turning events into records (events per second into a
// PBEWriter, as the pipeline hands them over under its lock) and writing the batch (bytes per
// second), the latter beside protobuf's own SerializeToString of the same batch as the floor.
// The events are the stream of support/EventLogWriterStream.h, which the writer's tests cut
// into pieces.

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/EventLogWriterStream.h"

namespace {

void EventsIntoPbeWriter(benchmark::State& state) {
    const auto events = test_support::eventLogStream(10'000);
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
    const auto events = test_support::eventLogStream(10'000);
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
    const auto events = test_support::eventLogStream(10'000);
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
