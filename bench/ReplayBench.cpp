// The agent's packet path as far as the parser: a mixed dump-file stream (process churn,
// repeated writes, sensitive and plain opens, a TCP connection per process, library loads;
// ReplayBenchCorpus.h), made by the tests' independent packet encoder, replayed through the
// parser into a forwarder with a counting consumer, with the raw-packet dump off and on.
// BM_ReplayWalkOnly only walks the same records and attaches each packet: the floor the parser's
// cost sits on. Counters: packets/s, events/s, and the median and 99th-percentile time per packet.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/SingleFilePacketsWriter.h"
#include "ETWMonitorCommon/events/Forwarder.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ReplayBenchCorpus.h"

namespace {

class QuietReporting : public IReporting {
public:
    QuietReporting() : IReporting(ReportingLevelError) {}
    void report(int, const std::string&) override {}
};

class CountingConsumer : public IEventsConsumer {
public:
    explicit CountingConsumer(std::uint64_t& count) : count_(count) {}
    bool consume(BaseEvent*) override {
        ++count_;
        return true;
    }
    bool finish() override { return true; }

private:
    std::uint64_t& count_;
};

void reportPacketTimes(benchmark::State& state, std::vector<std::int64_t>& times,
                       std::uint64_t packets, std::uint64_t events) {
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end());
    state.counters["p50_ns"] = static_cast<double>(times[times.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(times[times.size() * 99 / 100]);
}

// The live parser on the steady clock, with nothing but the known paths behind it.
std::unique_ptr<RawPacketsParser> makeReplayParser(IReporting& reporting, IEventsConsumer& consumer,
                                                   IKnownPathsProvider& knownPaths) {
    return std::make_unique<RawPacketsParser>(
        &reporting, &consumer, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr,
        RawPacketsParser::Configuration{}, false, false, true, 0, nullptr,
        [] { return RawPacketsParser::SteadyTime(std::chrono::steady_clock::now()); });
}

void BM_ReplayWalkOnly(benchmark::State& state) {
    const test_support::ReplayCorpus& corpus = replayBenchCorpus();
    if (!corpus.error().empty()) {
        state.SkipWithError(corpus.error().c_str());
        return;
    }
    std::uint64_t packets = 0;
    std::vector<std::int64_t> times;
    for (auto _ : state) {
        // Growing the record of times inside the timed loop cost a sixth of the replay's
        // time (perf), page faults included, and put its copies into the 99th percentile.
        state.PauseTiming();
        if (times.capacity() < times.size() + corpus.records().size()) {
            times.reserve(2 * (times.size() + corpus.records().size()));
        }
        state.ResumeTiming();
        walkReplayCorpus(corpus, times);
        packets += corpus.records().size();
    }
    reportPacketTimes(state, times, packets, 0);
}

// Range 0: 1 writes every packet to a dump file before the parser takes it.
void BM_ReplayThroughParser(benchmark::State& state) {
    const test_support::ReplayCorpus& corpus = replayBenchCorpus();
    if (!corpus.error().empty()) {
        state.SkipWithError(corpus.error().c_str());
        return;
    }
    const bool dump = state.range(0) != 0;
    QuietReporting reporting;
    DummyIKnownPathsProvider knownPaths;
    std::uint64_t events = 0;
    std::uint64_t packets = 0;
    std::vector<std::int64_t> times;
    for (auto _ : state) {
        state.PauseTiming();
        if (times.capacity() < times.size() + corpus.records().size()) {
            times.reserve(2 * (times.size() + corpus.records().size()));
        }
        Forwarder forwarder;
        forwarder.addConsumer(std::make_unique<CountingConsumer>(events));
        auto parser = makeReplayParser(reporting, forwarder, knownPaths);
        std::unique_ptr<SingleFilePacketsWriter> writer;
        if (dump) {
            writer = std::make_unique<SingleFilePacketsWriter>(&reporting);
            if (!writer->open(corpus.folder() / "dump.rp")) {
                state.SkipWithError("cannot open the dump file");
                return;
            }
        }
        state.ResumeTiming();
        for (const test_support::ReplayRecord& record : corpus.records()) {
            const auto start = std::chrono::steady_clock::now();
            const CRawPacket packet(record.data, record.length);
            if (writer) {
                writer->process(packet);
            }
            parser->process(packet);
            times.push_back((std::chrono::steady_clock::now() - start).count());
        }
        packets += corpus.records().size();
        state.PauseTiming();
        // Events of the shutdown (processes still running) are not the replay's.
        const std::uint64_t replayed = events;
        parser->stop();
        events = replayed;
        parser.reset();
        writer.reset();
        state.ResumeTiming();
    }
    reportPacketTimes(state, times, packets, events);
}

// The parser's shutdown after the replay of the stream under launchd, its stop and its release
// each on their own: only the release is timed, the stop's time is a counter beside it
// (stop_ms). The ended processes stay in the table until it goes, all children of pid 1.
// Instructions of the release alone:
//   TMPDIR=/dev/shm valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*~RawPacketsParser*' build/bench/bench/norvs_bench
//     --benchmark_filter=BM_ReplayParserRelease --benchmark_min_time=0
void BM_ReplayParserRelease(benchmark::State& state) {
    const test_support::ReplayCorpus& corpus = replayBenchCorpusUnderLaunchd();
    if (!corpus.error().empty()) {
        state.SkipWithError(corpus.error().c_str());
        return;
    }
    QuietReporting reporting;
    DummyIKnownPathsProvider knownPaths;
    std::uint64_t events = 0;
    double stopSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Forwarder forwarder;
        forwarder.addConsumer(std::make_unique<CountingConsumer>(events));
        auto parser = makeReplayParser(reporting, forwarder, knownPaths);
        for (const test_support::ReplayRecord& record : corpus.records()) {
            parser->process(CRawPacket(record.data, record.length));
        }
        const auto stopStart = std::chrono::steady_clock::now();
        parser->stop();
        stopSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
        state.ResumeTiming();
        parser.reset();
    }
    state.counters["stop_ms"] =
        benchmark::Counter(stopSeconds * 1e3, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_ReplayWalkOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayThroughParser)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayParserRelease)->Unit(benchmark::kMillisecond);
