#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/modinfo/storage/server/ModuleInfoStorageServer.h"
#include "server/ruledata/RuleEngineDataChanges.h"

namespace {

constexpr std::int64_t kCloudDataLifetimeNs = 4LL * 3600 * 1000 * 1000 * 1000;
constexpr std::chrono::microseconds kCloudQueryInterval{900'000'000};

UniqueModuleIdentifier sha256Only(const UniqueModuleIdentifier& id) {
    return UniqueModuleIdentifier(Sha1Hash{}, id.sha256());
}

UniqueModuleIdentifier sha1Only(const UniqueModuleIdentifier& id) {
    return UniqueModuleIdentifier(id.sha1(), Sha256Hash{});
}

// operator== with the digests compared as blocks of a known size, which the compiler compares
// in place: the library's compare of each array, a call apiece, was most of a remembered lookup.
bool sameIdentifier(const UniqueModuleIdentifier& a, const UniqueModuleIdentifier& b) {
    return a.sha1().isValid() == b.sha1().isValid() &&
           a.sha256().isValid() == b.sha256().isValid() &&
           std::memcmp(a.sha1().buffer().data(), b.sha1().buffer().data(), 20) == 0 &&
           std::memcmp(a.sha256().buffer().data(), b.sha256().buffer().data(), 32) == 0;
}

}  // namespace

struct ModuleInfoCache::CacheEntry {
    // The cache's lookup count at the latest access: the eviction order (0 until looked up).
    std::int64_t lastAccess = 0;
    bool safeFlagTargetsLoaded = false;
    std::vector<int, hvalloc::track::LoggingAllocator<int, CacheEntry>> safeFlagTargets;
    std::shared_ptr<const ModuleMetadata> metadata;
    std::shared_ptr<const cloudutils::CloudData> cloudData;
    utils::TimePoint cloudTime{};
    utils::TimePoint lastCloudQuery{};
    std::int64_t cloudSteadyTime = 0;
};

namespace {

struct CacheElement {
    UniqueModuleIdentifier id;
    std::shared_ptr<void> entry;
};

// A module is indexed by each digest alone, so a lookup by one digest finds an element that
// holds both; an identifier lacking that digest is indexed whole.
struct Sha256Key {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const CacheElement& e) const {
        return e.id.sha256().isValid() ? sha256Only(e.id) : e.id;
    }
};

struct Sha1Key {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const CacheElement& e) const {
        return e.id.sha1().isValid() ? sha1Only(e.id) : e.id;
    }
};

struct BySha256 {};
struct BySha1 {};

}  // namespace

struct ModuleInfoCache::Elements {
    using Container = boost::multi_index_container<
        CacheElement,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<boost::multi_index::tag<BySha256>, Sha256Key,
                                              std::hash<UniqueModuleIdentifier>>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<BySha1>, Sha1Key,
                                              std::hash<UniqueModuleIdentifier>>>,
        hvalloc::track::LoggingAllocator<CacheElement, ModuleInfoCache>>;
    Container container;
    // The entries found last, by the exact identifier asked for, each in the slot its digests'
    // first bytes pick. A module's lookups come in runs (a library load asks for its metadata,
    // its cloud data and its sufficiency; each telemetry record for its process's image again
    // and again), and each lookup of the container builds and hashes a key per digest.
    // Whatever changes the elements forgets them, as a lookup may then find another element or
    // none; all but inserting one that no lookup found. The last four finds, kept in turn,
    // answered 7,149 of the 8,415 lookups of the replay stream, whose 8 programs and 16 libraries
    // the delivering and the converters' threads ask for in turns longer than four; 256 slots
    // answer 8,275, 64 answered 7,919 (callgrind, BM_AgentEventPath/ecs:1 over 400 processes:
    // the searches 1.97 M instructions without any, 1.04 M with the four, 1.33 M with eight in
    // turn, 0.73 M with 64 slots, 0.68 M with 256; the lookups with their clock readings
    // 1.77 M to 1.42 M).
    struct Found {
        UniqueModuleIdentifier id;
        std::shared_ptr<CacheEntry> entry;
    };
    // Enough that the few dozen modules of a busy moment seldom share one.
    static constexpr unsigned kFoundSlotBits = 8;
    static constexpr std::size_t kFoundSlots = std::size_t{1} << kFoundSlotBits;
    std::array<Found, kFoundSlots> found;
    // A bit per slot that holds an entry.
    std::array<std::uint64_t, kFoundSlots / 64> foundHeld{};

    // Digests are spread evenly, but an identifier may hold only one of them and fake ones are
    // made from names: both digests' first words, mixed.
    static std::size_t foundSlotOf(const UniqueModuleIdentifier& id) {
        std::uint64_t sha1Word = 0;
        std::uint64_t sha256Word = 0;
        std::memcpy(&sha1Word, id.sha1().buffer().data(), sizeof sha1Word);
        std::memcpy(&sha256Word, id.sha256().buffer().data(), sizeof sha256Word);
        constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(((sha1Word ^ (sha256Word * kMix)) * kMix) >>
                                        (64 - kFoundSlotBits));
    }

    void holdFound(std::size_t slot, const UniqueModuleIdentifier& id,
                   std::shared_ptr<CacheEntry> entry) {
        found[slot].id = id;
        found[slot].entry = std::move(entry);
        foundHeld[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }

    void forgetFound() {
        for (std::size_t word = 0; word < foundHeld.size(); ++word) {
            for (std::uint64_t& held = foundHeld[word]; held != 0; held &= held - 1) {
                found[word * 64 + static_cast<std::size_t>(std::countr_zero(held))].entry.reset();
            }
        }
    }

    static std::shared_ptr<CacheEntry> entryOf(const CacheElement& element) {
        return std::static_pointer_cast<CacheEntry>(element.entry);
    }
};

ModuleInfoCache::ModuleInfoCache(std::size_t capacity, std::shared_ptr<IModuleInfoStorage> storage,
                                 cloudutils::ICloudUtils* cloud,
                                 const utils::steady_time::ITimeProvider* steadyClock,
                                 SystemClock systemClock)
    : capacity_(capacity),
      entries_(std::make_unique<Elements>()),
      storage_(std::move(storage)),
      cloud_(cloud),
      steadyClock_(utils::steady_time::providerOrDefault(steadyClock)),
      systemClock_(std::move(systemClock)) {}

ModuleInfoCache::~ModuleInfoCache() = default;

std::int64_t ModuleInfoCache::steadyNow() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               steadyClock_.now().time_since_epoch())
        .count();
}

std::shared_ptr<ModuleInfoCache::CacheEntry> ModuleInfoCache::findEntry(
    const UniqueModuleIdentifier& id) {
    const std::size_t foundSlot = Elements::foundSlotOf(id);
    if (const Elements::Found& f = entries_->found[foundSlot];
        f.entry && sameIdentifier(f.id, id)) {
        return f.entry;
    }
    auto& bySha256 = entries_->container.get<BySha256>();
    auto& bySha1 = entries_->container.get<BySha1>();
    auto a = bySha256.end();
    auto b = bySha1.end();
    if (id.sha1().isValid()) {
        b = bySha1.find(sha1Only(id));
    }
    // An element found by the SHA-1 that holds the same SHA-256 is the one the SHA-256 finds
    // (the index is unique): no second lookup. Most identifiers hold both digests (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream: the 8,414 searches
    // 2.37 M to 1.98 M instructions).
    if (id.sha256().isValid()) {
        if (b != bySha1.end() && b->id.sha256().isValid() && b->id.sha256() == id.sha256()) {
            a = entries_->container.project<BySha256>(b);
        } else {
            a = bySha256.find(sha256Only(id));
        }
    }
    // The module was held twice, once per digest: the SHA-1 element stays and the other
    // leaves memory unmerged (the store holds whatever it had).
    if (a != bySha256.end() && b != bySha1.end() && entries_->container.project<BySha1>(a) != b) {
        entries_->forgetFound();
        noteChange();
        bySha256.erase(a);
        a = bySha256.end();
    }
    auto found = b != bySha1.end() ? entries_->container.project<BySha256>(b) : a;
    if (found == bySha256.end()) {
        return nullptr;
    }
    auto entry = Elements::entryOf(*found);
    if (id.sha1().isValid() && id.sha256().isValid() && !(found->id == id)) {
        // modify() erases an element whose new key collides; the twin is gone by now, but
        // should anything collide all the same, the element keeps its old identifier.
        const UniqueModuleIdentifier old = found->id;
        entries_->forgetFound();
        noteChange();
        bySha256.modify(
            found, [&](CacheElement& e) { e.id = id; }, [&](CacheElement& e) { e.id = old; });
    }
    entries_->holdFound(foundSlot, id, entry);
    return entry;
}

std::pair<std::shared_ptr<ModuleInfoCache::CacheEntry>, bool> ModuleInfoCache::insertEntry(
    const UniqueModuleIdentifier& id, std::shared_ptr<CacheEntry> fresh) {
    if (auto held = findEntry(id)) {
        return {held, false};
    }
    // The slots are kept: no element held either digest of `id` (findEntry found none), so
    // every identifier a slot holds finds the same element after the insert as before. Each
    // of the stream's 24 modules, forgetting them, made the next ask of every other module
    // search the container again (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
    // searches after a missed slot 95 to 50, the loads of entries 0.197 M instructions to
    // 0.180 M, the cache's metadata, change and cloud asks 0.815 M to 0.799 M; the whole path
    // 45.37 M and 45.39 M, within the spread of the threads' passes).
    auto [it, inserted] = entries_->container.insert(CacheElement{id, fresh});
    // Identifiers without any digest are never found by findEntry, but share one element: the
    // image of a process whose file could not be digested is asked for again and again, which
    // changes nothing and must not make the change generation's readers drop what they keep.
    if (inserted) {
        noteChange();
    }
    return {Elements::entryOf(*it), inserted};
}

std::shared_ptr<ModuleInfoCache::CacheEntry> ModuleInfoCache::getOrLoadEntry(
    Lock& lock, const UniqueModuleIdentifier& id, bool create) {
    auto entry = findEntry(id);
    if (!entry) {
        ++statistics_.storeLoads;
        ++statistics_.externalLookups;
        lock.unlock();
        auto info = storage_->load(id);
        if (!info && !create) {
            return nullptr;
        }
        lock.lock();
        auto [held, inserted] =
            insertEntry(id, std::allocate_shared<CacheEntry>(
                                hvalloc::track::LoggingAllocator<CacheEntry, CacheEntry>()));
        if (inserted && info) {
            try {
                initializeEntry(*held, id, std::move(*info));
            } catch (...) {
                entries_->forgetFound();
                noteChange();
                auto& index = entries_->container.get<BySha256>();
                for (auto it = index.begin(); it != index.end(); ++it) {
                    if (it->entry == held) {
                        index.erase(it);
                        break;
                    }
                }
                throw;
            }
        }
        entry = std::move(held);
    }
    touchEntry(*entry);
    return entry;
}

void ModuleInfoCache::touchEntry(CacheEntry& entry) {
    // Only the order of the accesses matters, to evict the oldest: a count under the lock
    // gives it without reading the clock at every lookup (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes: the 8,414 lookups 1.43 M instructions before, 1.23 M after).
    entry.lastAccess = ++accessCount_;
    // Asked here, as it is rarely so: a call for every lookup only to return was 20
    // instructions of each (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 8,415
    // lookups 1.92 M before, 1.79 M after). The entry just touched is the newest and stays.
    if (entries_->container.size() > capacity_) {
        evictEntries();
    }
}

ModuleInfoCache::CacheEntry* ModuleInfoCache::touchFoundEntry(const UniqueModuleIdentifier& id) {
    // Most asks find the entry the slots hold for this very identifier: it is read in place,
    // without a counted hold of the entry made and dropped around it. The container holds it
    // still when the touch evicts and forgets the slots, as it is the newest (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 5,610 metadata asks 1.42 M instructions
    // before, 1.02 M after; the whole path 65.26 M to 64.92 M).
    const Elements::Found& found = entries_->found[Elements::foundSlotOf(id)];
    if (!found.entry || !sameIdentifier(found.id, id)) {
        return nullptr;
    }
    CacheEntry* entry = found.entry.get();
    touchEntry(*entry);
    return entry;
}

void ModuleInfoCache::initializeEntry(CacheEntry& entry, const UniqueModuleIdentifier& id,
                                      ModuleInfo&& info) {
    updateEntryMetadata(entry, id, [&info](ModuleMetadata* record) {
        *record = std::move(info.metadata);
        return true;
    });
    if (info.cloud) {
        updateEntryNimbra(entry, *info.cloud);
    }
}

bool ModuleInfoCache::updateEntryMetadata(CacheEntry& entry, const UniqueModuleIdentifier& id,
                                          const std::function<bool(ModuleMetadata*)>& change,
                                          MetadataWant wanted) {
    const hvalloc::track::LoggingAllocator<ModuleMetadata, ModuleMetadata> allocator;
    if (entry.metadata == nullptr) {
        if (!id.isValid()) {
            return false;
        }
        auto created = std::allocate_shared<ModuleMetadata>(allocator, id);
        if (wanted == nullptr || wanted(*created)) {
            change(created.get());
        }
        entry.metadata = std::move(created);
        noteChange();
        return true;
    }
    // Changed on a copy, as readers hold the record; the copy is moved into a record of its
    // own only when it changed, as most changes (a library's guessed flags, asked at every
    // load) find nothing to change (callgrind, BM_AgentEventPath/ecs:1 over 400 processes:
    // 400 updates 0.20 M instructions with a record made for each, 0.10 M after).
    // A change the record held does not want is decided without the copy, as a library's
    // guessed flags are at every load and almost always found set (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 400 updates' own work 0.10 M instructions
    // before, 0.02 M after; the delivering thread 19.37 M and 19.42 M, the whole path 60.17 M and
    // 60.61 M, within the spread of the module store's 16 writes and the threads' passes).
    if (wanted != nullptr && !wanted(*entry.metadata)) {
        return false;
    }
    ModuleMetadata working(*entry.metadata);
    if (!change(&working)) {
        return false;
    }
    entry.metadata = std::allocate_shared<ModuleMetadata>(allocator, std::move(working));
    noteChange();
    return true;
}

bool ModuleInfoCache::updateEntryNimbra(CacheEntry& entry, const TimedCloudData& cloud) {
    if (entry.cloudData) {
        if (cloud.time < entry.cloudTime) {
            return false;
        }
        if (cloud.time == entry.cloudTime && cloud.data == *entry.cloudData) {
            return false;
        }
    }
    entry.cloudData = std::allocate_shared<const cloudutils::CloudData>(
        hvalloc::track::LoggingAllocator<cloudutils::CloudData, cloudutils::CloudData>(),
        cloud.data);
    entry.cloudTime = cloud.time;
    entry.cloudSteadyTime = cloud.steadyTime;
    noteChange();
    return true;
}

void ModuleInfoCache::evictEntries() {
    auto& index = entries_->container.get<BySha256>();
    if (index.size() <= capacity_) {
        return;
    }
    ++statistics_.evictions;
    entries_->forgetFound();
    noteChange();
    using Iterator = Elements::Container::index<BySha256>::type::iterator;
    std::vector<std::pair<std::int64_t, Iterator>> byAge;
    byAge.reserve(index.size());
    for (auto it = index.begin(); it != index.end(); ++it) {
        byAge.emplace_back(Elements::entryOf(*it)->lastAccess, it);
    }
    const std::size_t count = capacity_ / 2;
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(count), byAge.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    for (std::size_t i = 0; i < count; ++i) {
        index.erase(byAge[i].second);
    }
}

std::shared_ptr<const ModuleMetadata> ModuleInfoCache::getMetadata(
    const UniqueModuleIdentifier& id) {
    Lock lock(mutex_);
    ++statistics_.metadataRequests;
    if (CacheEntry* entry = touchFoundEntry(id)) {
        return entry->metadata;
    }
    return getOrLoadEntry(lock, id, true)->metadata;
}

std::shared_ptr<const ModuleMetadata> ModuleInfoCache::updateModuleMetadata(
    const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change) {
    return changeMetadata(id, nullptr, change);
}

std::shared_ptr<const ModuleMetadata> ModuleInfoCache::updateModuleMetadataWhere(
    const UniqueModuleIdentifier& id, MetadataWant wanted,
    std::function<bool(ModuleMetadata*)> change) {
    return changeMetadata(id, wanted, change);
}

std::shared_ptr<const ModuleMetadata> ModuleInfoCache::changeMetadata(
    const UniqueModuleIdentifier& id, MetadataWant wanted,
    const std::function<bool(ModuleMetadata*)>& change) {
    Lock lock(mutex_);
    // A library loaded again finds the entry the slots hold for it: changed in place under the
    // lock, without a counted hold of the entry made and dropped around it (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 400 library loads' updates without the
    // store's 16 writes 0.221 M instructions before, 0.194 M after; the whole path 55.41 M and
    // 54.85 M, most of the difference the store's writes, which vary from run to run).
    std::shared_ptr<CacheEntry> held;
    CacheEntry* entry = touchFoundEntry(id);
    if (entry == nullptr) {
        held = getOrLoadEntry(lock, id, true);
        entry = held.get();
    }
    const bool stored = updateEntryMetadata(*entry, id, change, wanted);
    auto result = entry->metadata;
    lock.unlock();
    if (stored) {
        storage_->storeMetadata(id, *result);
    }
    return result;
}

std::shared_ptr<const cloudutils::CloudData> ModuleInfoCache::getModuleNimbra(
    const UniqueModuleIdentifier& id, std::int64_t* cloudSteadyTime) {
    Lock lock(mutex_);
    ++statistics_.cloudDataRequests;
    // Held only where the lock is let go, as another thread may evict the entry meanwhile
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 2,405 cloud data asks 0.65 M
    // instructions before, 0.46 M after; the whole path 64.92 M to 64.77 M).
    std::shared_ptr<CacheEntry> held;
    CacheEntry* entry = touchFoundEntry(id);
    if (entry == nullptr) {
        held = getOrLoadEntry(lock, id, true);
        entry = held.get();
    }
    if (!entry->cloudData && cloud_ != nullptr &&
        systemClock_() - entry->lastCloudQuery > kCloudQueryInterval) {
        if (!held) {
            held = findEntry(id);
        }
        ++statistics_.externalLookups;
        ++statistics_.cloudQueries;
        entry->lastCloudQuery = systemClock_();
        noteChange();
        lock.unlock();
        std::optional<cloudutils::CloudData> reply;
        const std::int32_t status = cloud_->query(id, &reply);
        lock.lock();
        if (status == 0 && reply) {
            if (reply->isUnrecognized()) {
                ++statistics_.unrecognizedModules;
            }
            updateEntryNimbra(*entry, TimedCloudData{*reply, systemClock_(), steadyNow()});
        }
    }
    if (cloudSteadyTime != nullptr && entry->cloudData) {
        *cloudSteadyTime = entry->cloudSteadyTime;
    }
    return entry->cloudData;
}

std::shared_ptr<const cloudutils::CloudData> ModuleInfoCache::updateModuleNimbra(
    const UniqueModuleIdentifier& id, const cloudutils::CloudData& data, utils::TimePoint time,
    std::int64_t steadyTime, bool insertWhenMissing) {
    Lock lock(mutex_);
    auto entry = getOrLoadEntry(lock, id, insertWhenMissing);
    if (!entry) {
        return nullptr;
    }
    const TimedCloudData timed{data, time, steadyTime};
    const bool stored = updateEntryNimbra(*entry, timed);
    bool whitelisted = false;
    if (data.status == cloudutils::CloudDetectionStatus{1}) {
        whitelisted = updateEntryMetadata(*entry, id, [](ModuleMetadata* record) {
            if (record->whitelistType == hv::AndvarWhitelistType::Nimbra) {
                return false;
            }
            record->whitelistType = hv::AndvarWhitelistType::Nimbra;
            return true;
        });
    }
    auto cloudData = entry->cloudData;
    auto metadata = entry->metadata;
    lock.unlock();
    if (stored) {
        storage_->storeNimbra(id, timed, insertWhenMissing);
    }
    if (whitelisted) {
        storage_->storeMetadata(id, *metadata);
    }
    return cloudData;
}

void ModuleInfoCache::preloadModules(const std::unordered_set<UniqueModuleIdentifier>& ids) {
    Lock lock(mutex_);
    std::vector<UniqueModuleIdentifier> missing;
    for (const auto& id : ids) {
        if (!findEntry(id)) {
            missing.push_back(id);
        }
    }
    lock.unlock();
    auto infos = storage_->loadMultiple(missing);
    lock.lock();
    const hvalloc::track::LoggingAllocator<CacheEntry, CacheEntry> allocator;
    for (auto& info : infos) {
        const UniqueModuleIdentifier id = info.metadata.identifier;
        auto [entry, inserted] = insertEntry(id, std::allocate_shared<CacheEntry>(allocator));
        if (inserted) {
            initializeEntry(*entry, id, std::move(info));
        }
    }
    for (const auto& id : missing) {
        insertEntry(id, std::allocate_shared<CacheEntry>(allocator));
    }
}

bool ModuleInfoCache::isCloudDataStale(const UniqueModuleIdentifier& id, std::int64_t steadyNow) {
    Lock lock(mutex_);
    auto entry = getOrLoadEntry(lock, id, true);
    if (!entry->cloudData) {
        return true;
    }
    return steadyNow > entry->cloudSteadyTime + kCloudDataLifetimeNs;
}

std::optional<std::set<utils::ciwstring>> ModuleInfoCache::getModuleTags(
    const UniqueModuleIdentifier& id) {
    // The server's store holds the tags itself; the records it hands out carry none.
    if (dynamic_cast<ModuleInfoStorageServer*>(storage_.get()) != nullptr) {
        return storage_->getModuleTags(id);
    }
    Lock lock(mutex_);
    auto entry = getOrLoadEntry(lock, id, true);
    if (!entry->metadata) {
        return std::nullopt;
    }
    return entry->metadata->tags;
}

std::optional<int> ModuleInfoCache::getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                                        int computerId) {
    // On the server a module's origin differs per computer.
    if (auto* server = dynamic_cast<ModuleInfoStorageServer*>(storage_.get())) {
        return server->getModuleFileOrigin(id, computerId);
    }
    Lock lock(mutex_);
    auto entry = getOrLoadEntry(lock, id, true);
    if (!entry->metadata || !entry->metadata->fileOrigin) {
        return std::nullopt;
    }
    return static_cast<int>(*entry->metadata->fileOrigin);
}

void ModuleInfoCache::updateModulesSafeFlags(
    const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes) {
    Lock lock(mutex_);
    for (const auto& change : changes.changes) {
        auto entry = getOrLoadEntry(lock, change.identifier, true);
        if (!entry->metadata) {
            continue;
        }
        updateEntryMetadata(*entry, change.identifier, [safe = change.safe](ModuleMetadata* r) {
            if (r->safeFlag == safe) {
                return false;
            }
            r->safeFlag = safe;
            return true;
        });
    }
    storage_->updateSafeFlags(changes);
}

int ModuleInfoCache::safeFlagVersion() {
    return storage_->safeFlagVersion();
}

void ModuleInfoCache::resetSafeFlags() {
    Lock lock(mutex_);
    const UniqueModuleIdentifier none;
    for (const auto& element : entries_->container) {
        updateEntryMetadata(*Elements::entryOf(element), none, [](ModuleMetadata* r) {
            if (!r->safeFlag) {
                return false;
            }
            r->safeFlag.reset();
            return true;
        });
    }
    storage_->resetSafeFlags();
}

bool ModuleInfoCache::getSafeFlagTargets(const UniqueModuleIdentifier& id,
                                         std::vector<int>* targets) {
    Lock lock(mutex_);
    auto entry = getOrLoadEntry(lock, id, true);
    ++statistics_.safeFlagTargetRequests;
    if (!entry->safeFlagTargetsLoaded) {
        ++statistics_.safeFlagTargetLoads;
        lock.unlock();
        *targets = storage_->getSafeFlagTargets(id);
        lock.lock();
        entry->safeFlagTargets.assign(targets->begin(), targets->end());
        entry->safeFlagTargetsLoaded = true;
        noteChange();
    } else {
        targets->assign(entry->safeFlagTargets.begin(), entry->safeFlagTargets.end());
    }
    return true;
}

void ModuleInfoCache::invalidateSafeFlagTargets(const UniqueModuleIdentifier& id) {
    Lock lock(mutex_);
    getOrLoadEntry(lock, id, true)->safeFlagTargetsLoaded = false;
    noteChange();
}

void ModuleInfoCache::updateModulesTags(
    const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) {
    storage_->updateModulesTags(changes);
}

int ModuleInfoCache::modulesTagsVersion() {
    return storage_->modulesTagsVersion();
}

ModuleInfoCacheStatistics ModuleInfoCache::takeStatistics() {
    const Lock lock(mutex_);
    return std::exchange(statistics_, ModuleInfoCacheStatistics{});
}

std::optional<std::uint64_t> ModuleInfoCache::changeGeneration() const {
    return generation_.load();
}

std::size_t ModuleInfoCache::size() {
    const Lock lock(mutex_);
    return entries_->container.size();
}
