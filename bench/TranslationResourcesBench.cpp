// Translation-resource lookups: resourceText (binary search over the generated sorted rows)
// beside a std::unordered_map of the same English table, both asked for every English id in
// a shuffled order, in the same binary. The translation updater looks up every present id in
// four languages per full rewrite, so this is its lookup cost per id.
// Measured on the 15-core development machine (bench preset, one pinned core, means of 3):
// resourceText 7.7 M lookups/s (130 ns), the unordered_map 44.5 M/s (22 ns). The binary search
// over 2,889 rows of 16 bytes misses the first-level cache on most of its dozen steps; a
// branch-free search measured the same. A full rewrite (four lookups per id) costs about 1.5 ms,
// so the constant table that needs no start-up work and no allocation was kept.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "localisation/TranslationResources.h"

namespace {

std::vector<std::int64_t> shuffledEnglishIds() {
    const TranslationResourceTable table = builtInResourceTable(Language::EN_US);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < table.size; ++i) {
        ids.push_back(table.rows[i].id);
    }
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
    return ids;
}

void ResourceTextLookup(benchmark::State& state) {
    const std::vector<std::int64_t> ids = shuffledEnglishIds();
    for (auto _ : state) {
        for (std::int64_t id : ids) {
            benchmark::DoNotOptimize(resourceText(id, Language::EN_US));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(ResourceTextLookup);

void ResourceTextUnorderedMapLookup(benchmark::State& state) {
    const std::vector<std::int64_t> ids = shuffledEnglishIds();
    std::unordered_map<std::int64_t, std::string_view> map;
    for (std::int64_t id : ids) {
        map.emplace(id, resourceText(id, Language::EN_US));
    }
    for (auto _ : state) {
        for (std::int64_t id : ids) {
            benchmark::DoNotOptimize(map.find(id)->second);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(ResourceTextUnorderedMapLookup);

}  // namespace
