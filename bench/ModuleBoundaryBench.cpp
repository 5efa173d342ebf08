// What a module pays to call back into the agent, and what the boundary's text costs.
//
// The entry cases call service 2046 (the difference of two readings), which does nearly no
// work, so they measure the entry itself: its variadic prologue, the choice of the service by
// number and the reading of the argument slots. "Direct" passes the arguments in the call,
// "Forwarded" hands a module's own variadic list on as one block, as module code that wraps
// the entry does; "PlainIndirectCall" calls the same service function through a pointer, the
// least any entry could cost. The string cases append short pieces to nstd::basic_string and
// to std::string, growing past the inline capacity.
//
// One run (--benchmark_filter=ModuleBoundary --benchmark_min_time=0.1), CPU time, on a shared
// 8-core 2.1 GHz machine at load average 19 (a second run gave up to twice these), so only the
// ratios mean much:
//   HostEntryDirect        5.3 ns     ModuleStringAppend/1    3.1 ns   StdStringAppend/1    1.6 ns
//   HostEntryForwarded     6.0 ns     ModuleStringAppend/8   63 ns     StdStringAppend/8   39 ns
//   PlainIndirectCall      2.6 ns     ModuleStringAppend/64 236 ns     StdStringAppend/64 141 ns

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "legacy/HostSystemServices.h"
#include "modules/HostServiceDispatcher.h"
#include "modules/ModuleContainers.h"

namespace {

constexpr std::uint32_t kElapsedService = 2046;

__attribute__((ms_abi)) std::int32_t moduleForwardingToHost(std::uint32_t service, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, service);
    const std::int32_t result = HostServiceDispatcher(service | kHostServiceForwarded, arguments);
    __builtin_ms_va_end(arguments);
    return result;
}

void BM_ModuleBoundary_HostEntryDirect(benchmark::State& state) {
    std::uint64_t difference = 0;
    std::uint64_t start = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            HostServiceDispatcher(kElapsedService, start, std::uint64_t{1000}, &difference));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(BM_ModuleBoundary_HostEntryDirect);

void BM_ModuleBoundary_HostEntryForwarded(benchmark::State& state) {
    std::uint64_t difference = 0;
    std::uint64_t start = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            moduleForwardingToHost(kElapsedService, start, std::uint64_t{1000}, &difference));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(BM_ModuleBoundary_HostEntryForwarded);

void BM_ModuleBoundary_PlainIndirectCall(benchmark::State& state) {
    std::uint32_t (*service)(std::uint64_t, std::uint64_t, std::uint64_t*) = &HostTimeElapsed;
    benchmark::DoNotOptimize(service);
    std::uint64_t difference = 0;
    std::uint64_t start = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service(start, 1000, &difference));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(BM_ModuleBoundary_PlainIndirectCall);

constexpr std::string_view kPiece = "segment/";

void BM_ModuleBoundary_ModuleStringAppend(benchmark::State& state) {
    for (auto _ : state) {
        nstd::string text;
        for (int piece = 0; piece < state.range(0); ++piece) {
            text.append(kPiece);
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ModuleBoundary_ModuleStringAppend)->Arg(1)->Arg(8)->Arg(64);

void BM_ModuleBoundary_StdStringAppend(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        for (int piece = 0; piece < state.range(0); ++piece) {
            text.append(kPiece);
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ModuleBoundary_StdStringAppend)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
