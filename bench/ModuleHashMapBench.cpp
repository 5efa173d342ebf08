// Finding modules by hash: ModuleHashMap::find over 100,000 modules, a third known by SHA-1
// alone, a third by SHA-256 alone and a third by both, each looked up by the key it is stored
// under (so that no lookup merges or re-keys and every run measures the same map), beside the
// plain layout of two std::unordered_map lookups, one by the SHA-256 and one by the SHA-1
// (identifiers reduced to one hash, std::hash<UniqueModuleIdentifier>), on which find's merge
// would not be O(1). Items count lookups; the keys are visited in a shuffled order.
//
// Measured on the shared build machine under load (15 cores, load average 12; bench preset,
// three repetitions): find 64 ms per 100,000 lookups against 61 ms for the two unordered_map
// lookups, a 5 % difference of the size of the spread between runs (2-4 %).

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/records/ModuleHashMap.h"

namespace {

constexpr int kHashMapModuleCount = 100'000;

template <std::size_t N>
StaticBufferHash<N> randomDigest(std::mt19937_64& random) {
    std::array<std::uint8_t, N> bytes{};
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return StaticBufferHash<N>(bytes);
}

struct HashMapBenchData {
    std::vector<UniqueModuleIdentifier> keys;  // as stored, in a shuffled order
};

const HashMapBenchData& hashMapBenchData() {
    static const HashMapBenchData data = [] {
        std::mt19937_64 random(20240301);
        HashMapBenchData made;
        made.keys.reserve(kHashMapModuleCount);
        for (int i = 0; i < kHashMapModuleCount; ++i) {
            const Sha1Hash sha1(randomDigest<20>(random));
            const Sha256Hash sha256(randomDigest<32>(random));
            switch (i % 3) {
                case 0:
                    made.keys.emplace_back(sha1, Sha256Hash());
                    break;
                case 1:
                    made.keys.emplace_back(Sha1Hash(), sha256);
                    break;
                default:
                    made.keys.emplace_back(sha1, sha256);
                    break;
            }
        }
        std::shuffle(made.keys.begin(), made.keys.end(), random);
        return made;
    }();
    return data;
}

GenericObjectInfo moduleInfoAt(std::size_t i) {
    return GenericObjectInfo{static_cast<std::int64_t>(i + 1), DatabaseObjectType::Module,
                             "module-" + std::to_string(i)};
}

void BM_ModuleHashMapFind(benchmark::State& state) {
    const auto& data = hashMapBenchData();
    ModuleHashMap<GenericObjectInfo> map;
    for (std::size_t i = 0; i < data.keys.size(); ++i) {
        map.emplace(data.keys[i], moduleInfoAt(i));
    }
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const auto& key : data.keys) {
            sum += map.find(key)->second.id;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kHashMapModuleCount);
}
BENCHMARK(BM_ModuleHashMapFind)->Unit(benchmark::kMillisecond);

void BM_ModuleHashMapTwoUnorderedMapLookups(benchmark::State& state) {
    const auto& data = hashMapBenchData();
    std::unordered_map<UniqueModuleIdentifier, GenericObjectInfo> bySha1;
    std::unordered_map<UniqueModuleIdentifier, GenericObjectInfo> bySha256;
    for (std::size_t i = 0; i < data.keys.size(); ++i) {
        const auto& key = data.keys[i];
        if (key.sha1().isValid()) {
            bySha1.emplace(UniqueModuleIdentifier(key.sha1(), Sha256Hash()), moduleInfoAt(i));
        }
        if (key.sha256().isValid()) {
            bySha256.emplace(UniqueModuleIdentifier(Sha1Hash(), key.sha256()), moduleInfoAt(i));
        }
    }
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const auto& key : data.keys) {
            const GenericObjectInfo* found = nullptr;
            if (key.sha256().isValid()) {
                const auto it = bySha256.find(UniqueModuleIdentifier(Sha1Hash(), key.sha256()));
                found = it != bySha256.end() ? &it->second : nullptr;
            }
            if (key.sha1().isValid()) {
                const auto it = bySha1.find(UniqueModuleIdentifier(key.sha1(), Sha256Hash()));
                found = it != bySha1.end() ? &it->second : found;
            }
            sum += found->id;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kHashMapModuleCount);
}
BENCHMARK(BM_ModuleHashMapTwoUnorderedMapLookups)->Unit(benchmark::kMillisecond);

}  // namespace
