// The chain of groups above the agent's computer as the server's group list builds it
// (makeNodeFromNodeInfo): building it from n names and releasing it, at n, 4n, 16n and 64n
// names, on the benchmark's main thread. Items count the groups.
//
//   build/bench/bench/norvs_bench --benchmark_filter=GroupChain
//
// Each node held its parent, and released it in its destructor: the release of a chain was
// one nested destructor per group, and the bench build's 8 MiB main stack ended in a
// segmentation fault at 1,000,000 names. Since the outermost destructor releases the chain in
// a loop, every size completes. Processor time, bench preset, medians of 18 (six alternated
// rounds of three repetitions, cores 13 and 14 swapped each round, load 4-12 on the shared
// 15-core machine), before -> after: 15,625 names 0.85 -> 0.61 ms; 62,500 names 8.84 -> 7.41 ms
// (quartiles 6.28-9.78 and 5.43-8.82); 250,000 names 43.9 -> 30.6 ms; 1,000,000 names crash ->
// 106 ms (three repetitions, 102-107).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/groups/DummyNodeFromNodeInfo.h"

namespace {

void BM_GroupChainBuildAndRelease(benchmark::State& state) {
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        names.push_back("group-" + std::to_string(i));
    }
    const NodeInfo computer{L"mac-01.corp.example", {}};
    for (auto _ : state) {
        std::shared_ptr<INode> node = makeNodeFromNodeInfo(computer, names);
        benchmark::DoNotOptimize(node);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupChainBuildAndRelease)
    ->Arg(15'625)
    ->Arg(62'500)
    ->Arg(250'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
