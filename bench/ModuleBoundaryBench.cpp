// What a module pays to call back into the agent, and what the boundary's text costs.
//
// The entry cases call service 2046 (the difference of two readings), which does nearly no
// work, so they measure the entry itself: its variadic prologue, the choice of the service by
// number and the reading of the argument slots. "Direct" passes the arguments in the call,
// "Forwarded" hands a module's own variadic list on as one block, as module code that wraps
// the entry does; "PlainIndirectCall" calls the same service function through a pointer, the
// least any entry could cost. The string cases append short pieces to nstd::basic_string and
// to std::string, growing past the inline capacity.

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

void HostEntryDirect(benchmark::State& state) {
    std::uint64_t difference = 0;
    std::uint64_t start = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            HostServiceDispatcher(kElapsedService, start, std::uint64_t{1000}, &difference));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(HostEntryDirect);

void HostEntryForwarded(benchmark::State& state) {
    std::uint64_t difference = 0;
    std::uint64_t start = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            moduleForwardingToHost(kElapsedService, start, std::uint64_t{1000}, &difference));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(HostEntryForwarded);

void PlainIndirectCall(benchmark::State& state) {
    std::uint32_t (*service)(std::uint64_t, std::uint64_t, std::uint64_t*) = &HostTimeElapsed;
    benchmark::DoNotOptimize(service);
    std::uint64_t difference = 0;
    std::uint64_t start = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service(start, 1000, &difference));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(PlainIndirectCall);

constexpr std::string_view kPiece = "segment/";

void ModuleStringAppend(benchmark::State& state) {
    for (auto _ : state) {
        nstd::string text;
        for (int piece = 0; piece < state.range(0); ++piece) {
            text.append(kPiece);
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(ModuleStringAppend)->Arg(1)->Arg(8)->Arg(64);

void StdStringAppend(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        for (int piece = 0; piece < state.range(0); ++piece) {
            text.append(kPiece);
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(StdStringAppend)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
