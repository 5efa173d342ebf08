// Looking computers up in the groups cache over 100,000 nodes, half of them with a uuid and
// half known by name alone: getById, find by uuid and find by name (the name index, ordered by
// the equality's case fold), each beside a bare std::unordered_map lookup by the same key (a
// copy of the shared pointer out, as the cache hands out). The cache's lookups take its mutex;
// find by name walks an ordered map whose comparisons fold each character through the locale.
// Items count lookups; the keys are visited in a shuffled order.
//
// Measured on the shared build machine under load (15 cores, load average 17; bench preset,
// three repetitions, per 100,000 lookups or 50,000 for the uuid and name halves): getById 70 ms
// against 52 ms for the bare map (the cache's mutex and the copy out); find by uuid 50 ms
// against 47 ms; find by name 235 ms against 50 ms: an ordered map of 100,000 names is 17
// levels of comparisons that each fold their characters, where the bare map hashes once and
// cannot fold at all. Folding through the locale's facet for every character, before the
// ASCII table of GroupsCache.cpp, find by name took 1,121 ms.

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/functional/hash.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/groups/GroupsCache.h"

namespace {

constexpr int kGroupsBenchNodeCount = 100'000;

struct GroupsBenchUuidHash {
    std::size_t operator()(const NodeInfo::Uuid& uuid) const {
        return boost::hash<boost::uuids::uuid>()(uuid.value());
    }
};

struct GroupsBenchData {
    std::unique_ptr<IGroupsCache> cache = createGroupsCache();
    std::unordered_map<int, std::shared_ptr<INode>> byId;
    std::unordered_map<NodeInfo::Uuid, std::shared_ptr<INode>, GroupsBenchUuidHash> byUuid;
    std::unordered_map<std::wstring, std::shared_ptr<INode>> byName;
    std::vector<int> ids;               // every id, shuffled
    std::vector<NodeInfo> withUuid;     // as stored, shuffled
    std::vector<NodeInfo> withoutUuid;  // the names in another letter case, shuffled
};

const GroupsBenchData& groupsBenchData() {
    static const GroupsBenchData data = [] {
        std::mt19937_64 random(20261219);
        GroupsBenchData made;
        const auto root = made.cache->addNode(NodeInfo{L"", {}}, true, 0, 0, {});
        for (int id = 1; id <= kGroupsBenchNodeCount; ++id) {
            const std::wstring name = L"host-" + std::to_wstring(id) + L".corp.example";
            NodeInfo info{name, {}};
            if (id % 2 == 0) {
                info.uuid = NodeInfo::Uuid(utils::uuidFromNumber(random(), 0x11));
            }
            const auto node = made.cache->addNode(info, false, id, 0, {});
            made.cache->setParent(root, node);
            made.byId.emplace(id, node);
            made.ids.push_back(id);
            if (id % 2 == 0) {
                made.byUuid.emplace(info.uuid, node);
                made.withUuid.push_back(info);
            } else {
                made.byName.emplace(name, node);
                std::wstring upper = name;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
                made.withoutUuid.push_back(NodeInfo{upper, {}});
            }
        }
        std::shuffle(made.ids.begin(), made.ids.end(), random);
        std::shuffle(made.withUuid.begin(), made.withUuid.end(), random);
        std::shuffle(made.withoutUuid.begin(), made.withoutUuid.end(), random);
        return made;
    }();
    return data;
}

void BM_GroupsCacheGetById(benchmark::State& state) {
    const auto& data = groupsBenchData();
    for (auto _ : state) {
        for (const int id : data.ids) {
            benchmark::DoNotOptimize(data.cache->getById(id));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.ids.size()));
}
BENCHMARK(BM_GroupsCacheGetById)->Unit(benchmark::kMillisecond);

void BM_GroupsUnorderedMapById(benchmark::State& state) {
    const auto& data = groupsBenchData();
    for (auto _ : state) {
        for (const int id : data.ids) {
            std::shared_ptr<INode> node = data.byId.find(id)->second;
            benchmark::DoNotOptimize(node);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.ids.size()));
}
BENCHMARK(BM_GroupsUnorderedMapById)->Unit(benchmark::kMillisecond);

void BM_GroupsCacheFindByUuid(benchmark::State& state) {
    const auto& data = groupsBenchData();
    for (auto _ : state) {
        for (const NodeInfo& info : data.withUuid) {
            benchmark::DoNotOptimize(data.cache->find(info));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.withUuid.size()));
}
BENCHMARK(BM_GroupsCacheFindByUuid)->Unit(benchmark::kMillisecond);

void BM_GroupsUnorderedMapByUuid(benchmark::State& state) {
    const auto& data = groupsBenchData();
    for (auto _ : state) {
        for (const NodeInfo& info : data.withUuid) {
            std::shared_ptr<INode> node = data.byUuid.find(info.uuid)->second;
            benchmark::DoNotOptimize(node);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.withUuid.size()));
}
BENCHMARK(BM_GroupsUnorderedMapByUuid)->Unit(benchmark::kMillisecond);

// The names are asked in upper case: the cache folds them, the bare map is given the stored
// spelling (it cannot fold), so it measures the hash lookup alone.
void BM_GroupsCacheFindByName(benchmark::State& state) {
    const auto& data = groupsBenchData();
    for (auto _ : state) {
        for (const NodeInfo& info : data.withoutUuid) {
            benchmark::DoNotOptimize(data.cache->find(info));
        }
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(data.withoutUuid.size()));
}
BENCHMARK(BM_GroupsCacheFindByName)->Unit(benchmark::kMillisecond);

void BM_GroupsUnorderedMapByName(benchmark::State& state) {
    const auto& data = groupsBenchData();
    std::vector<std::wstring> stored;
    for (const NodeInfo& info : data.withoutUuid) {
        std::wstring name = info.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
        stored.push_back(std::move(name));
    }
    for (auto _ : state) {
        for (const std::wstring& name : stored) {
            std::shared_ptr<INode> node = data.byName.find(name)->second;
            benchmark::DoNotOptimize(node);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stored.size()));
}
BENCHMARK(BM_GroupsUnorderedMapByName)->Unit(benchmark::kMillisecond);

}  // namespace
