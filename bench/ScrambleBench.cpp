// The two stored-data obfuscations against memcpy of the same buffer in the same binary:
// ScrambleBuffer (one add and one XOR per byte, what every scrambled stream write pays) and
// descrambleModuleRecord (six table lookups per byte, what module containers and stored XML
// documents pay once per load or save). Sizes: the stream's 64 KiB write piece and 1 MiB.
// Measured on the 8-core development machine (bench preset, means of 3): ScrambleBuffer
// 35 GB/s, descrambleModuleRecord 4.0 GB/s, memcpy 61 GB/s at 64 KiB and 35 GB/s at 1 MiB.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "legacy/ModuleRecordScrambler.h"
#include "legacy/ScrambledFile.h"

namespace {

std::vector<unsigned char> scrambleBenchBuffer(const benchmark::State& state) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<unsigned char>(i * 31);
    }
    return buffer;
}

void ScrambleBufferBench(benchmark::State& state) {
    std::vector<unsigned char> buffer = scrambleBenchBuffer(state);
    for (auto _ : state) {
        ScrambleBuffer(buffer.data(), buffer.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ScrambleBufferBench)->Arg(64 << 10)->Arg(1 << 20);

void DescrambleModuleRecordBench(benchmark::State& state) {
    std::vector<unsigned char> buffer = scrambleBenchBuffer(state);
    for (auto _ : state) {
        descrambleModuleRecord(buffer.data(), 4096, buffer.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(DescrambleModuleRecordBench)->Arg(64 << 10)->Arg(1 << 20);

void ScrambleMemcpyBench(benchmark::State& state) {
    const std::vector<unsigned char> source = scrambleBenchBuffer(state);
    std::vector<unsigned char> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ScrambleMemcpyBench)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
