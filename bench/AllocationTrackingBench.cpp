// Cost of counting allocations per tag, beside the plain std::allocator.

#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

namespace {

struct BenchTag {};

template <typename T>
using Tracked = hvalloc::track::LoggingAllocator<T, BenchTag>;
template <typename T>
using Plain = std::allocator<T>;

// LoggingAllocator without the counting. libstdc++ takes faster paths for
// std::allocator itself (vector relocation by memmove, map::emplace looking the
// key up before building the node), so this is the baseline that isolates what
// the counting costs.
template <typename T>
struct Uncounted {
    using value_type = T;
    Uncounted() = default;
    template <typename U>
    Uncounted(const Uncounted<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    bool operator==(const Uncounted&) const = default;
};

// Growth from empty: about a dozen reallocations of doubling size.
template <template <typename> class Alloc>
void VectorGrowth(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<int, Alloc<int>> v;
        for (int i = 0; i < 4096; ++i) {
            v.push_back(i);
        }
        benchmark::DoNotOptimize(v.data());
    }
}

// One allocation and one deallocation of 48 bytes per element.
template <template <typename> class Alloc>
void MapFillAndClear(benchmark::State& state) {
    for (auto _ : state) {
        std::map<int, int, std::less<>, Alloc<std::pair<const int, int>>> m;
        for (int i = 0; i < 1024; ++i) {
            m.emplace(i, i);
        }
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}

// The counting alone: one allocation and one deallocation of 48 bytes.
void CountOnly(benchmark::State& state) {
    using Counter = hvalloc::track::TaggedAllocationCounter<BenchTag>;
    for (auto _ : state) {
        Counter::onAllocation(48);
        Counter::onDeallocation(48);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(VectorGrowth, Plain);
BENCHMARK_TEMPLATE(VectorGrowth, Uncounted);
BENCHMARK_TEMPLATE(VectorGrowth, Tracked);
BENCHMARK_TEMPLATE(MapFillAndClear, Plain)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(MapFillAndClear, Uncounted)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(MapFillAndClear, Tracked)->ThreadRange(1, 4);
BENCHMARK(CountOnly)->ThreadRange(1, 4);

}  // namespace
