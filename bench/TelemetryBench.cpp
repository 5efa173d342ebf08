// The cost of reporting a counted event: the agent client's addMetric of a one-count
// counter under a held name, beside the least a component could do instead (a mutex-guarded
// std::map<std::string, long long> increment), from 1 and 8 threads. The client pays for
// the name lookup, the visitor dispatch of aggregate and its lock; the map for its lookup
// and its lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/telemetry/TelemetryClientAgent.h"

namespace {

constexpr const char* kTelemetryBenchName = "Agent/RawPackets/Parsed";

telemetry::TelemetryClientAgent& benchTelemetryClient() {
    static telemetry::TelemetryClientAgent client(
        [] {
            return telemetry::TelemetryClientIdentification{ApplicationKind::Agent, "bench"};
        },
        nullptr, nullptr);
    return client;
}

void clientCounterAdd(benchmark::State& state) {
    auto& client = benchTelemetryClient();
    const telemetry::MetricCounted one;
    for (auto _ : state) {
        client.addMetric(kTelemetryBenchName, one);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(clientCounterAdd)->Threads(1)->Threads(8)->UseRealTime();

void mutexMapIncrement(benchmark::State& state) {
    static std::mutex mutex;
    static std::map<std::string, long long> counts;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        ++counts[kTelemetryBenchName];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(mutexMapIncrement)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
