// Lookups of held modules by either digest and one eviction pass at the agent's capacity,
// beside the plain baseline of a hashed map searched under a mutex.

#include <mutex>

#include <benchmark/benchmark.h>
#include <boost/unordered_map.hpp>

#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"

namespace {

// Serves both as the cache's capacity argument and as the number of modules put in, so ids 0 to
// 3999 fill the cache exactly and id 4000 is the first one it has not been given. The three
// benchmarks share it, which keeps their figures comparable.
constexpr int kCacheBenchModules = 4000;

// Knows nothing and keeps nothing, so only the cache's own work is measured.
class CacheBenchEmptyStore final : public IModuleInfoStorage {
public:
    void storeMetadata(const UniqueModuleIdentifier&, const ModuleMetadata&) override {}
    // With no record to hand back, a lookup that misses the cache ends here without disk work or
    // parsing.
    std::optional<ModuleInfo> load(const UniqueModuleIdentifier&) override { return std::nullopt; }
    std::vector<ModuleInfo> loadMultiple(const std::vector<UniqueModuleIdentifier>&) override {
        return {};
    }
    void storeNimbra(const UniqueModuleIdentifier&, const TimedCloudData&, bool) override {}
    void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>*) override {}
    std::vector<int> getSafeFlagTargets(const UniqueModuleIdentifier&) override { return {}; }
    void updateSafeFlags(const da::ChangedRuleEngineData<da::SafeFlagInfo>&) override {}
    int safeFlagVersion() override { return 0; }
    void resetSafeFlags() override {}
    std::optional<std::set<utils::ciwstring>> getModuleTags(
        const UniqueModuleIdentifier&) override {
        return std::nullopt;
    }
    void updateModulesTags(const da::ChangedRuleEngineData<da::ChangedModuleTags>&) override {}
    int modulesTagsVersion() override { return 0; }
    void addPerformanceMeasurement() override {}
    void resetDatabases() override {}
};

// Spreads n over the first four bytes of both digests, lowest byte first: 4000 is 0xFA0, so they
// start A0 0F 00 00. Different n therefore give different digests, and the same n gives the same
// module on each call, which lets lookups rebuild an id.
UniqueModuleIdentifier cacheBenchModule(int n) {
    StaticBufferHash<20> sha1;
    StaticBufferHash<32> sha256;
    for (int i = 0; i < 4; ++i) {
        sha1.data()[i] = static_cast<std::uint8_t>(n >> (8 * i));
        sha256.data()[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    // Lies outside the four bytes that carry n, so it cannot make two ids collide, and it gives
    // the SHA-256 a set byte even for n = 0.
    sha256.data()[31] = 1;
    return UniqueModuleIdentifier(Sha1Hash(sha1), Sha256Hash(sha256));
}

std::unique_ptr<ModuleInfoCache> filledBenchCache() {
    auto cache = std::make_unique<ModuleInfoCache>(
        kCacheBenchModules, std::make_shared<CacheBenchEmptyStore>(), nullptr);
    for (int n = 0; n < kCacheBenchModules; ++n) {
        // The callback leaves the record untouched and returns true; the fill is about having an
        // entry per id, not about its content.
        cache->updateModuleMetadata(cacheBenchModule(n), [](ModuleMetadata*) { return true; });
    }
    return cache;
}

void BM_ModuleCacheHit(benchmark::State& state) {
    const bool bySha256 = state.range(0) != 0;
    auto cache = filledBenchCache();
    std::vector<UniqueModuleIdentifier> ids;
    for (int n = 0; n < kCacheBenchModules; ++n) {
        const auto both = cacheBenchModule(n);
        // The id carries just the digest under test and a default-constructed other one, so the
        // cache has to find the entry by that digest alone.
        ids.push_back(bySha256 ? UniqueModuleIdentifier(Sha1Hash(), both.sha256())
                               : UniqueModuleIdentifier(both.sha1(), Sha256Hash()));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache->getMetadata(ids[i]));
        // Walks the ids in order and wraps from 3999 to 0, so consecutive lookups ask for
        // different modules.
        i = (i + 1) % ids.size();
    }
    state.SetLabel(bySha256 ? "SHA-256" : "SHA-1");
}
BENCHMARK(BM_ModuleCacheHit)->Arg(0)->Arg(1);

void BM_ModuleCacheEvictionPass(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = filledBenchCache();
        state.ResumeTiming();
        // One past the last id filled in, so this is a lookup of a module the full cache was not
        // given. Building the id is timed with it.
        benchmark::DoNotOptimize(cache->getMetadata(cacheBenchModule(kCacheBenchModules)));
        state.PauseTiming();
        // Destroys the cache while the clock is stopped; left to the end of the scope, freeing its
        // entries would be timed.
        cache.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ModuleCacheEvictionPass)->Unit(benchmark::kMicrosecond);

void BM_HashedMapFindUnderMutex(benchmark::State& state) {
    // The hash is named because boost::unordered_map would otherwise use boost::hash.
    boost::unordered_map<UniqueModuleIdentifier, std::shared_ptr<const ModuleMetadata>,
                         std::hash<UniqueModuleIdentifier>>
        map;
    std::vector<UniqueModuleIdentifier> ids;
    for (int n = 0; n < kCacheBenchModules; ++n) {
        ids.push_back(cacheBenchModule(n));
        map.emplace(ids.back(), std::make_shared<const ModuleMetadata>(ids.back()));
    }
    std::mutex mutex;
    std::size_t i = 0;
    for (auto _ : state) {
        // Declared outside the locked block, so the reference is taken under the mutex but
        // released after it is unlocked.
        std::shared_ptr<const ModuleMetadata> found;
        {
            const std::lock_guard lock(mutex);
            const auto it = map.find(ids[i]);
            if (it != map.end()) {
                found = it->second;
            }
        }
        benchmark::DoNotOptimize(found);
        i = (i + 1) % ids.size();
    }
}
BENCHMARK(BM_HashedMapFindUnderMutex);

}  // namespace
