// The module information cache over the real agent store (leveldb in a scratch folder) and over
// a mock store where the calls themselves are the subject: eviction, the two digests, cloud
// data and its age under injected clocks, the lock around a slow store, safe flags and tags.

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "support/MockModuleInfoStorage.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

using cloudutils::CloudData;
using cloudutils::CloudDetectionStatus;
using test_support::sha1Of;
using test_support::sha256Of;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Drives the cache through its public calls and judges it by the records it returns, the calls its
// store receives, its counters and its change generation. A first lookup goes to the store and
// leaves an element behind even when the store knows nothing, so the next one is answered from
// memory. Taking the statistics also clears them, which is why tests take them just before the
// step they measure. Over the mock store both clocks are under the test's control; over the agent
// store the cache can be replaced while the store stays, which separates what was written from
// what was only held.
constexpr std::int64_t kCacheTestHourNs = 3'600'000'000'000;

// Each reading is one nanosecond after the previous one, so lookups are strictly ordered.
class TickingSteadyClock final : public utils::steady_time::ITimeProvider {
public:
    utils::steady_time::TimePoint now() const override {
        return utils::steady_time::TimePoint(std::chrono::nanoseconds(++ticks));
    }
    // Mutable because now() is const, and atomic because a test may look modules up from two
    // threads at once. The first reading is 1001.
    mutable std::atomic<std::int64_t> ticks{1000};
};

class MockCloudUtils : public cloudutils::ICloudUtils {
public:
    // The map type has parentheses of its own, since the comma between its template arguments
    // would otherwise split it into two macro arguments.
    MOCK_METHOD(std::int32_t, queryBatch,
                (std::span<const UniqueModuleIdentifier> ids,
                 (std::unordered_map<UniqueModuleIdentifier, CloudData> * out)),
                (override));
};

// The number goes into the first two bytes, low byte first: 4000 is 0x0FA0 and gives A0, 0F. One
// byte alone would repeat after 256 modules, and the eviction test needs 4001 distinct ones.
UniqueModuleIdentifier numberedModule(int n) {
    auto bytes = test_support::countingBytes<20>(0);
    bytes.data()[0] = static_cast<std::uint8_t>(n);
    bytes.data()[1] = static_cast<std::uint8_t>(n >> 8);
    return UniqueModuleIdentifier(Sha1Hash(bytes), Sha256Hash());
}

// System times are in microseconds, while the steady times passed beside them are in nanoseconds,
// so the two must not be mixed.
utils::TimePoint atMicros(std::int64_t micros) {
    return utils::TimePoint(std::chrono::microseconds(micros));
}

// The next two identifiers are the halves of this one. They share no digest with each other, so
// only a lookup by both digests can link them.
const UniqueModuleIdentifier kCacheBoth(sha1Of(1), sha256Of(100));
const UniqueModuleIdentifier kCacheSha1(sha1Of(1), Sha256Hash());
const UniqueModuleIdentifier kCacheSha256(Sha1Hash(), sha256Of(100));

class CacheOnMockStore : public ::testing::Test {
protected:
    // The cache keeps a pointer to the fixture's steady clock and a function that captures the
    // fixture, so it must not outlive the test. The function reads systemMicros on each call, so a
    // test moves system time by changing that field.
    std::unique_ptr<ModuleInfoCache> makeCache(std::size_t capacity,
                                               cloudutils::ICloudUtils* cloud = nullptr) {
        return std::make_unique<ModuleInfoCache>(capacity, store, cloud, &steady,
                                                 [this] { return atMicros(systemMicros); });
    }

    // Calls without an expectation pass silently and return gmock's default, an empty optional for
    // a load. Unless a test says otherwise, the store knows no module.
    std::shared_ptr<NiceMock<MockModuleInfoStorage>> store =
        std::make_shared<NiceMock<MockModuleInfoStorage>>();
    TickingSteadyClock steady;
    std::int64_t systemMicros = 1'700'000'000'000'000;
};

class CacheOnAgentStore : public ::testing::Test {
protected:
    CacheOnAgentStore() { reopenCache(); }
    // Everything held only in memory is lost here, while the store object and its folder stay. A
    // lookup afterwards shows what had really been written.
    void reopenCache() { cache = std::make_unique<ModuleInfoCache>(100, store, nullptr, &steady); }

    // The order of these members matters. The store is built from the folder and the reporting
    // object, and the cache uses the store and the clock; destruction runs in reverse, so each
    // goes before what it depends on.
    test_support::TempDir dir;
    MockReporting reporting;
    std::shared_ptr<ModuleInfoStorageAgent> store =
        std::make_shared<ModuleInfoStorageAgent>(&reporting, dir.path().string());
    TickingSteadyClock steady;
    std::unique_ptr<ModuleInfoCache> cache;
};

TEST_F(CacheOnMockStore, EvictionDropsTheOldestHalfOfTheCapacity) {
    auto cache = makeCache(4000);
    for (int n = 0; n < 4001; ++n) {
        cache->getMetadata(numberedModule(n));
    }
    // Module 4000 finds the cache full at 4000, so half the capacity, modules 0 to 1999, is
    // dropped: 4000 - 2000 + 1 = 2001.
    EXPECT_EQ(cache->size(), 2001u);
    auto statistics = cache->takeStatistics();
    EXPECT_EQ(statistics.evictions, 1u);
    EXPECT_EQ(statistics.storeLoads, 4001u);

    // The newest 2001 are still held; the oldest went and come back from the store.
    cache->getMetadata(numberedModule(4000));
    cache->getMetadata(numberedModule(2000));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
    // 2000 is the oldest module kept and 1999 the newest one dropped, so these lookups fix the cut
    // exactly.
    cache->getMetadata(numberedModule(1999));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 1u);
}

// Modules asked for again and again, then evicted by the next one: each is read from the store
// again, not answered from the lookups it had just had.
TEST_F(CacheOnMockStore, AModuleEvictedRightAfterRepeatedLookupsIsLoadedAgain) {
    auto cache = makeCache(4);
    for (int n = 0; n < 4; ++n) {
        cache->getMetadata(numberedModule(n));
        cache->getMetadata(numberedModule(n));
    }
    // The fifth module drops half of four, the two oldest, 0 and 1. Modules 2, 3 and 4 remain.
    cache->getMetadata(numberedModule(4));
    EXPECT_EQ(cache->size(), 3u);
    cache->takeStatistics();
    cache->getMetadata(numberedModule(0));
    cache->getMetadata(numberedModule(1));
    // Loading 0 fills the cache to four again. Loading 1 then goes over the limit, which leaves 4,
    // 0 and 1.
    EXPECT_EQ(cache->takeStatistics().storeLoads, 2u);
    // Those reloaded evicted 2 and 3 in turn; the newest stayed.
    cache->getMetadata(numberedModule(4));
    cache->getMetadata(numberedModule(4));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
    cache->getMetadata(numberedModule(3));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 1u);
}

// Asked again while it is still the one found last, a module counts as the newest access: the
// eviction takes the modules asked for before it.
TEST_F(CacheOnMockStore, AModuleAskedAgainOutlivesTheOnesAskedBeforeIt) {
    auto cache = makeCache(4);
    for (int n = 0; n < 4; ++n) {
        cache->getMetadata(numberedModule(n));
    }
    cache->getMetadata(numberedModule(0));
    // The order of last access is now 1, 2, 3, 0, so this insert drops 1 and 2. By order of
    // insertion it would have dropped 0.
    cache->getMetadata(numberedModule(4));
    EXPECT_EQ(cache->size(), 3u);
    cache->takeStatistics();
    cache->getMetadata(numberedModule(0));
    cache->getMetadata(numberedModule(3));
    cache->getMetadata(numberedModule(4));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
    cache->getMetadata(numberedModule(1));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 1u);
}

TEST_F(CacheOnMockStore, PreloadedModulesGoFirst) {
    auto cache = makeCache(20);
    std::unordered_set<UniqueModuleIdentifier> preloaded;
    for (int n = 0; n < 10; ++n) {
        preloaded.insert(numberedModule(n));
    }
    EXPECT_CALL(*store, loadMultiple(_)).WillOnce(Return(std::vector<ModuleInfo>{}));
    cache->preloadModules(preloaded);
    // The store returned no records, yet each preloaded module has an element. The counters stay
    // at zero, so preloading does not count as store loads.
    EXPECT_EQ(cache->size(), 10u);
    EXPECT_EQ(cache->takeStatistics(), ModuleInfoCacheStatistics{});

    // Ten of these fill the cache to 20. The eleventh drops half the capacity, exactly the ten
    // preloaded modules, and leaves 20 - 10 + 1 = 11.
    for (int n = 100; n < 111; ++n) {
        cache->getMetadata(numberedModule(n));
    }
    EXPECT_EQ(cache->size(), 11u);
    cache->takeStatistics();
    for (int n = 100; n < 111; ++n) {
        cache->getMetadata(numberedModule(n));
    }
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
}

TEST_F(CacheOnMockStore, SmallOrNegativeCapacityNeverEvicts) {
    // A negative setting converts to the largest std::size_t, a limit that is never reached.
    // Capacities 0 and 1 also act as no limit, not as a cache that holds nothing.
    const std::int32_t negativeSetting = -1;
    for (const std::size_t capacity :
         {std::size_t{0}, std::size_t{1}, static_cast<std::size_t>(negativeSetting)}) {
        auto cache = makeCache(capacity);
        for (int n = 0; n < 50; ++n) {
            cache->getMetadata(numberedModule(n));
        }
        EXPECT_EQ(cache->size(), 50u) << capacity;
    }
}

// More modules than the cache remembers lookups of, asked for in turns: each is answered with
// its own record, from memory.
TEST_F(CacheOnMockStore, ModulesAskedInTurnsKeepTheirOwnRecords) {
    auto cache = makeCache(4000);
    constexpr int kModules = 600;
    for (int n = 0; n < kModules; ++n) {
        // The function's result tells the cache whether the record was changed. A change that
        // returns false on an existing record is thrown away.
        cache->updateModuleMetadata(numberedModule(n), [n](ModuleMetadata* r) {
            r->fileSize = static_cast<std::uint64_t>(n);
            return true;
        });
    }
    cache->takeStatistics();
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < kModules; ++n) {
            // 7 and 600 have no common factor, so each round visits every module once, in an order
            // other than that of insertion.
            const int m = (n * 7 + round) % kModules;
            const auto metadata = cache->getMetadata(numberedModule(m));
            ASSERT_EQ(metadata->fileSize, static_cast<std::uint64_t>(m)) << round << " " << n;
            // Asking at once a second time must give the same record as the lookup just before it.
            ASSERT_EQ(cache->getMetadata(numberedModule(m))->fileSize, metadata->fileSize);
        }
    }
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
}

// Each new module is inserted while the earlier ones are remembered as found: every earlier one
// must still answer with its own record, by each form it can be asked in, without the store.
TEST_F(CacheOnMockStore, ModulesAddedBetweenAsksLeaveTheEarlierFindsExact) {
    auto cache = makeCache(4000);
    // Covers the three forms of an identifier in turn: SHA-1 only, SHA-256 only and both. With n
    // below 90 the second seed stays at 217 or less, so it does not wrap in a byte and no two
    // modules share a digest.
    const auto moduleOf = [](int n) {
        const Sha1Hash sha1 = sha1Of(static_cast<std::uint8_t>(n));
        const Sha256Hash sha256 = sha256Of(static_cast<std::uint8_t>(n + 128));
        switch (n % 3) {
            case 0:
                return UniqueModuleIdentifier(sha1, Sha256Hash());
            case 1:
                return UniqueModuleIdentifier(Sha1Hash(), sha256);
            default:
                return UniqueModuleIdentifier(sha1, sha256);
        }
    };
    constexpr int kModules = 90;
    for (int n = 0; n < kModules; ++n) {
        cache->updateModuleMetadata(moduleOf(n), [n](ModuleMetadata* r) {
            r->fileSize = static_cast<std::uint64_t>(n);
            return true;
        });
        // Even an update asks the store first when the module is new. Reading the counter here
        // also clears it for the lookups below.
        ASSERT_EQ(cache->takeStatistics().storeLoads, 1u) << n;
        for (int m = 0; m <= n; ++m) {
            const UniqueModuleIdentifier id = moduleOf(m);
            ASSERT_EQ(cache->getMetadata(id)->fileSize, static_cast<std::uint64_t>(m)) << n;
            // A module added with both digests must be reachable by each alone and give the same
            // record.
            if (id.sha1().isValid() && id.sha256().isValid()) {
                ASSERT_EQ(
                    cache->getMetadata(UniqueModuleIdentifier(id.sha1(), Sha256Hash()))->fileSize,
                    static_cast<std::uint64_t>(m))
                    << n;
                ASSERT_EQ(
                    cache->getMetadata(UniqueModuleIdentifier(Sha1Hash(), id.sha256()))->fileSize,
                    static_cast<std::uint64_t>(m))
                    << n;
            }
        }
        ASSERT_EQ(cache->takeStatistics().storeLoads, 0u) << n;
    }
    // Asking by one digest must not have added an element of its own, so the count equals the
    // number of modules.
    EXPECT_EQ(cache->size(), static_cast<std::size_t>(kModules));
}

TEST_F(CacheOnAgentStore, DigestsFuseIntoTheSha1Element) {
    // The two halves are written separately, with sizes 1 and 2. Nothing links them yet, so they
    // are two elements.
    cache->updateModuleMetadata(kCacheSha256, [](ModuleMetadata* r) {
        r->fileSize = 1;
        return true;
    });
    cache->updateModuleMetadata(kCacheSha1, [](ModuleMetadata* r) {
        r->fileSize = 2;
        return true;
    });
    EXPECT_EQ(cache->size(), 2u);

    // The SHA-256 twin leaves unmerged; the SHA-1 element now answers to both digests.
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->fileSize, 2u);
    EXPECT_EQ(cache->size(), 1u);
    cache->takeStatistics();
    // The SHA-256 now answers 2, not the 1 that was first written under it, and without a store
    // load.
    EXPECT_EQ(cache->getMetadata(kCacheSha256)->fileSize, 2u);
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
    // Found again by both digests, as the fused element holds them.
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->fileSize, 2u);
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);

    // A both-digest lookup whose SHA-1 holds another SHA-256 moves the element to the new one.
    const UniqueModuleIdentifier rebuilt(sha1Of(1), sha256Of(200));
    cache->getMetadata(rebuilt);
    EXPECT_EQ(cache->size(), 1u);
    cache->getMetadata(UniqueModuleIdentifier(Sha1Hash(), sha256Of(200)));
    // This count covers the lookup that moved the element as well as the one by its new SHA-256:
    // neither needed the store.
    EXPECT_EQ(cache->takeStatistics().storeLoads, 0u);
    // The old SHA-256 went when the element took the new one, so asking by it is a miss and goes
    // to the store.
    cache->getMetadata(kCacheSha256);
    EXPECT_EQ(cache->takeStatistics().storeLoads, 1u);
}

TEST_F(CacheOnMockStore, UpdateModuleNimbraKeepsNewerDataAndWhitelistsOnce) {
    auto cache = makeCache(100);
    const CloudData clean(10, 2, CloudDetectionStatus{1}, 100);
    const CloudData other(20, 3, CloudDetectionStatus{0}, 10);
    {
        ::testing::InSequence order;
        // The sequence covers only the expectations made in this block: the cloud data must be
        // stored before the metadata that carries the whitelist type.
        EXPECT_CALL(*store, storeNimbra(kCacheBoth, _, true));
        EXPECT_CALL(*store, storeMetadata(kCacheBoth, _))
            .WillOnce([](const UniqueModuleIdentifier&, const ModuleMetadata& m) {
                EXPECT_EQ(m.whitelistType, hv::AndvarWhitelistType::Nimbra);
            });
    }
    // Status 1 whitelists the module, so this first update writes twice. The final argument allows
    // an unknown module to be added, and 500 is the data time that the cases below are measured
    // against.
    EXPECT_EQ(*cache->updateModuleNimbra(kCacheBoth, clean, atMicros(500), 1, true), clean);
    ::testing::Mock::VerifyAndClearExpectations(store.get());

    struct Case {
        const char* name;
        CloudData data;
        std::int64_t time;
        bool written;
        CloudData held;
    };
    // Data from before 500 is refused. At 500 itself the content decides: equal data is not
    // written again, changed data replaces what is held.
    const Case cases[] = {
        {"earlier", other, 400, false, clean},
        {"same time, equal", clean, 500, false, clean},
        {"same time, changed", other, 500, true, other},
    };
    for (const auto& c : cases) {
        EXPECT_CALL(*store, storeNimbra(_, _, _)).Times(c.written ? 1 : 0);
        // The module is whitelisted already, so even the case that carries status 1 writes no
        // metadata.
        EXPECT_CALL(*store, storeMetadata(_, _)).Times(0);
        EXPECT_EQ(*cache->updateModuleNimbra(kCacheBoth, c.data, atMicros(c.time), 2, true), c.held)
            << c.name;
        ::testing::Mock::VerifyAndClearExpectations(store.get());
    }

    // Status 1 on a module never whitelisted writes the metadata even though the older data
    // itself is refused.
    EXPECT_CALL(*store, storeNimbra(numberedModule(7), _, _));
    cache->updateModuleNimbra(numberedModule(7), other, atMicros(900), 1, true);
    ::testing::Mock::VerifyAndClearExpectations(store.get());
    EXPECT_CALL(*store, storeNimbra(_, _, _)).Times(0);
    EXPECT_CALL(*store, storeMetadata(numberedModule(7), _)).Times(1);
    cache->updateModuleNimbra(numberedModule(7), clean, atMicros(800), 1, true);
    EXPECT_EQ(cache->getMetadata(numberedModule(7))->whitelistType,
              hv::AndvarWhitelistType::Nimbra);
}

TEST_F(CacheOnMockStore, UpdateModuleNimbraWithoutInsertAddsNothing) {
    auto cache = makeCache(100);
    // The store is still asked once. With inserting forbidden, a miss gives null, writes nothing
    // and leaves no element behind, unlike a metadata lookup.
    EXPECT_CALL(*store, load(kCacheBoth)).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*store, storeNimbra(_, _, _)).Times(0);
    EXPECT_CALL(*store, storeMetadata(_, _)).Times(0);
    EXPECT_EQ(cache->updateModuleNimbra(kCacheBoth, CloudData(1, 1, CloudDetectionStatus{1}, 1),
                                        atMicros(1), 1, false),
              nullptr);
    EXPECT_EQ(cache->size(), 0u);
}

TEST_F(CacheOnAgentStore, CloudDataAgesOnTheSteadyClock) {
    const std::int64_t received = 7 * kCacheTestHourNs;
    cache->updateModuleNimbra(kCacheBoth, CloudData(5, 2, CloudDetectionStatus{0}, 10),
                              atMicros(1'700'000'000'000'000), received, true);
    // The four-hour limit is inclusive: data received at 7 h is fresh up to and including 11 h,
    // and stale one nanosecond later.
    EXPECT_FALSE(cache->isCloudDataStale(kCacheBoth, received + 4 * kCacheTestHourNs));
    EXPECT_TRUE(cache->isCloudDataStale(kCacheBoth, received + 4 * kCacheTestHourNs + 1));
    // A module without cloud data is stale at any time, even at 0.
    EXPECT_TRUE(cache->isCloudDataStale(numberedModule(3), 0));

    // Read back from leveldb, the data has no steady time: stale once the clock passes 4 h.
    reopenCache();
    EXPECT_FALSE(cache->isCloudDataStale(kCacheBoth, 4 * kCacheTestHourNs));
    EXPECT_TRUE(cache->isCloudDataStale(kCacheBoth, 4 * kCacheTestHourNs + 1));
    // The starting value differs from the expected one, so reading 0 afterwards shows that the
    // cache wrote it.
    std::int64_t steadyOut = -5;
    EXPECT_EQ(cache->getModuleNimbra(kCacheBoth, &steadyOut)->reputation, 2u);
    EXPECT_EQ(steadyOut, 0);
}

TEST_F(CacheOnMockStore, SynchronousCloudQueriesAreSpacedByFifteenMinutes) {
    NiceMock<MockCloudUtils> cloud;
    // Two queries for three lookups. The result is not 0, so no data is kept, but a failed query
    // starts the waiting time just as an answered one would.
    EXPECT_CALL(cloud, queryBatch(_, _)).Times(2).WillRepeatedly(Return(5000));
    auto cache = makeCache(100, &cloud);
    EXPECT_EQ(cache->getModuleNimbra(kCacheBoth, nullptr), nullptr);
    // 900,000,000 microseconds are exactly fifteen minutes, which is still too early. One
    // microsecond more allows the second query.
    systemMicros += 900'000'000;
    EXPECT_EQ(cache->getModuleNimbra(kCacheBoth, nullptr), nullptr);
    systemMicros += 1;
    EXPECT_EQ(cache->getModuleNimbra(kCacheBoth, nullptr), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&cloud);

    // An answer is kept in memory only and counted when the service does not know the module.
    EXPECT_CALL(*store, storeNimbra(_, _, _)).Times(0);
    EXPECT_CALL(cloud, queryBatch(_, _))
        .WillOnce([](std::span<const UniqueModuleIdentifier> ids,
                     std::unordered_map<UniqueModuleIdentifier, CloudData>* out) {
            out->emplace(ids[0], CloudData::defaultRecord());
            return 0;
        });
    cache->takeStatistics();
    // This module was not asked for before, so no waiting time holds its query back.
    EXPECT_EQ(*cache->getModuleNimbra(numberedModule(5), nullptr), CloudData::defaultRecord());
    const auto statistics = cache->takeStatistics();
    EXPECT_EQ(statistics.cloudQueries, 1u);
    EXPECT_EQ(statistics.unrecognizedModules, 1u);
    EXPECT_EQ(statistics.externalLookups, 2u);
    EXPECT_EQ(cache->takeStatistics(), ModuleInfoCacheStatistics{});
}

// What is made of the cache's answers is used again while its change generation stands: every
// change of what a lookup answers must advance it, and a lookup that only finds must not.
TEST_F(CacheOnMockStore, TheChangeGenerationAdvancesWithEveryChangeOfWhatLookupsAnswer) {
    NiceMock<MockCloudUtils> cloud;
    // The query fails and system time stands still in this test. The failed query must still
    // advance the generation, while the lookup after it, held back by the waiting time, must not.
    ON_CALL(cloud, queryBatch(_, _)).WillByDefault(Return(5000));
    auto cache = makeCache(100, &cloud);
    const CloudData clean(10, 2, CloudDetectionStatus{1}, 100);
    // Reports a change only when the size differs, so applying 10 twice changes the record once.
    const auto setSize = [](std::uint64_t size) {
        return [size](ModuleMetadata* record) {
            const bool changed = record->fileSize != size;
            record->fileSize = size;
            return changed;
        };
    };
    struct Case {
        const char* name;
        std::function<void()> step;
        bool advances;
    };
    // The steps share one cache and depend on their order. The module is found in the second step,
    // for instance, only because the first one left an element for it.
    const std::vector<Case> cases{
        {"a module never seen", [&] { cache->getMetadata(kCacheBoth); }, true},
        {"the same module found", [&] { cache->getMetadata(kCacheBoth); }, false},
        {"its metadata made", [&] { cache->updateModuleMetadata(kCacheBoth, setSize(10)); }, true},
        {"a change that changes nothing",
         [&] { cache->updateModuleMetadata(kCacheBoth, setSize(10)); }, false},
        {"its metadata changed", [&] { cache->updateModuleMetadata(kCacheBoth, setSize(11)); },
         true},
        {"a cloud query", [&] { cache->getModuleNimbra(kCacheBoth, nullptr); }, true},
        {"no query within fifteen minutes", [&] { cache->getModuleNimbra(kCacheBoth, nullptr); },
         false},
        {"cloud data stored",
         [&] { cache->updateModuleNimbra(kCacheBoth, clean, atMicros(500), 1, true); }, true},
        {"the same data again",
         [&] { cache->updateModuleNimbra(kCacheBoth, clean, atMicros(500), 1, true); }, false},
        {"the data found", [&] { cache->getModuleNimbra(kCacheBoth, nullptr); }, false},
        {"the module found by one digest", [&] { cache->getMetadata(kCacheSha1); }, false},
        {"a safe flag",
         [&] {
             cache->updateModulesSafeFlags({1, {{kCacheBoth, true}}});
         },
         true},
        {"the same safe flag",
         [&] {
             // The list has a newer version but the same flag. As no lookup answers differently,
             // the generation stands.
             cache->updateModulesSafeFlags({2, {{kCacheBoth, true}}});
         },
         false},
        {"safe flags reset", [&] { cache->resetSafeFlags(); }, true},
        {"an identifier without digests", [&] { cache->getMetadata(UniqueModuleIdentifier{}); },
         true},
        {"it asked again", [&] { cache->getMetadata(UniqueModuleIdentifier{}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::uint64_t> before = cache->changeGeneration();
        ASSERT_TRUE(before.has_value());
        c.step();
        // Only a difference is required, not a step of one, so a single call may advance the
        // generation more than once.
        EXPECT_EQ(*cache->changeGeneration() != *before, c.advances);
    }
    // A cache without a generation says so with an empty optional, so callers must check for it
    // before comparing.
    EXPECT_EQ(DummyIModuleInfoCache().changeGeneration(), std::nullopt);
}

TEST_F(CacheOnMockStore, ASlowStoreLoadBlocksOnlyItsCaller) {
    auto cache = makeCache(100);
    cache->getMetadata(kCacheSha1);
    std::latch release(1);
    std::atomic<bool> loading{false};
    // Holds the second thread inside the store until the latch opens, and signals first that it
    // got there.
    EXPECT_CALL(*store, load(kCacheSha256)).WillOnce([&](const UniqueModuleIdentifier&) {
        loading = true;
        release.wait();
        return std::optional<ModuleInfo>();
    });
    std::thread slow([&] { cache->getMetadata(kCacheSha256); });
    // Without this wait the lookup below could run before the load had begun, and would prove
    // nothing about the lock.
    while (!loading) {
        std::this_thread::yield();
    }
    // Were the cache's lock held during the load, this call would never return, since the latch is
    // opened only afterwards. The result is null because the element holds no metadata.
    EXPECT_EQ(cache->getMetadata(kCacheSha1), nullptr);
    // The module being loaded is not counted yet; its element appears only once the store has
    // answered.
    EXPECT_EQ(cache->size(), 1u);
    release.count_down();
    slow.join();
    EXPECT_EQ(cache->size(), 2u);
}

TEST_F(CacheOnMockStore, SafeFlagTargetsLoadOnceUntilInvalidated) {
    auto cache = makeCache(100);
    EXPECT_CALL(*store, getSafeFlagTargets(kCacheBoth))
        .Times(2)
        .WillRepeatedly(Return(std::vector<int>{3, 4}));
    // The value already in the vector must be gone afterwards: the targets replace the content and
    // are not appended to it.
    std::vector<int> targets{9};
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(cache->getSafeFlagTargets(kCacheBoth, &targets));
        EXPECT_EQ(targets, (std::vector<int>{3, 4}));
    }
    // The first round loads, the second is answered from memory, and dropping the targets forces
    // one more load: three requests, two loads.
    cache->invalidateSafeFlagTargets(kCacheBoth);
    EXPECT_TRUE(cache->getSafeFlagTargets(kCacheBoth, &targets));
    const auto statistics = cache->takeStatistics();
    EXPECT_EQ(statistics.safeFlagTargetRequests, 3u);
    EXPECT_EQ(statistics.safeFlagTargetLoads, 2u);
}

TEST_F(CacheOnAgentStore, SafeFlagsTagsAndOriginReachMemoryAndLeveldb) {
    cache->updateModuleMetadata(kCacheBoth, [](ModuleMetadata* r) {
        r->fileOrigin = ModuleOrigin::RDP;
        return true;
    });
    std::vector<int> targets{1};
    EXPECT_TRUE(cache->getSafeFlagTargets(kCacheBoth, &targets));
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(cache->getModuleFileOrigin(kCacheBoth, 77), 0);
    // A module with a record but no tags gives an empty set. One without a record gives no set at
    // all, so callers can tell the two apart.
    EXPECT_EQ(cache->getModuleTags(kCacheBoth), std::set<utils::ciwstring>{});
    EXPECT_EQ(cache->getModuleTags(numberedModule(9)), std::nullopt);

    const auto before = cache->getMetadata(kCacheBoth);
    // The flag comes under the SHA-1 alone and must still reach the element that holds both
    // digests.
    cache->updateModulesSafeFlags({5, {{kCacheSha1, true}, {numberedModule(9), true}}});
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->safeFlag, true);
    // An update puts a new record in place and does not alter the old one, so a reader that holds
    // a record keeps seeing the values it had.
    EXPECT_EQ(before->safeFlag, std::nullopt);
    EXPECT_EQ(cache->safeFlagVersion(), 5);
    const auto flagged = cache->getMetadata(kCacheBoth);
    cache->updateModulesSafeFlags({6, {{kCacheBoth, true}}});
    // This compares pointers: a newer list with the same flag keeps the very same record.
    EXPECT_EQ(cache->getMetadata(kCacheBoth), flagged);

    // Tags go to the store only and show once the module is read from it again.
    cache->updateModulesTags({3, {{kCacheBoth, {{"Build", false, std::nullopt}}}}});
    EXPECT_EQ(cache->modulesTagsVersion(), 3);
    EXPECT_EQ(cache->getModuleTags(kCacheBoth), std::set<utils::ciwstring>{});
    reopenCache();
    // The tag was stored as "Build", and the string type compares without regard to case.
    EXPECT_EQ(cache->getModuleTags(kCacheBoth),
              std::set<utils::ciwstring>{utils::ciwstring(L"build")});
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->safeFlag, true);

    // A reset removes the flag, which is not the same as setting it to false, and takes the
    // version back to 0. The lookup after reopening shows that it reached the store as well.
    cache->resetSafeFlags();
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->safeFlag, std::nullopt);
    EXPECT_EQ(cache->safeFlagVersion(), 0);
    reopenCache();
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->safeFlag, std::nullopt);
}

TEST_F(CacheOnAgentStore, UnchangedMetadataIsNotRewrittenAndUnknownModulesAskTheStoreOnce) {
    ModuleMetadata out(UniqueModuleIdentifier{});
    EXPECT_FALSE(cache->getModuleMetadata(kCacheBoth, &out));
    // The second miss is answered from memory: that the store has no record is remembered too.
    EXPECT_FALSE(cache->getModuleMetadata(kCacheBoth, &out));
    EXPECT_EQ(cache->takeStatistics().storeLoads, 1u);

    // A change reporting false still creates the record of a module without one.
    cache->updateModuleMetadata(kCacheBoth, [](ModuleMetadata* r) {
        r->fileSize = 10;
        return false;
    });
    reopenCache();
    ASSERT_TRUE(cache->getModuleMetadata(kCacheBoth, &out));
    EXPECT_EQ(out.fileSize, 10u);

    // On a module with a record, a change reporting false leaves the record, what a reader
    // holds and the store as they were; one reporting true makes a record of its own.
    const auto held = cache->getMetadata(kCacheBoth);
    // The change works on a copy. Returning false discards the copy with its 20, so the held
    // record, compared by pointer, is the one returned.
    const auto unchanged = cache->updateModuleMetadata(kCacheBoth, [](ModuleMetadata* r) {
        r->fileSize = 20;
        return false;
    });
    EXPECT_EQ(unchanged, held);
    EXPECT_EQ(held->fileSize, 10u);
    reopenCache();
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->fileSize, 10u);
    const auto before = cache->getMetadata(kCacheBoth);
    const auto changed = cache->updateModuleMetadata(kCacheBoth, [](ModuleMetadata* r) {
        r->fileSize = 30;
        return true;
    });
    EXPECT_EQ(changed->fileSize, 30u);
    EXPECT_EQ(before->fileSize, 10u);
    reopenCache();
    EXPECT_EQ(cache->getMetadata(kCacheBoth)->fileSize, 30u);
    // An empty function is not taken as "no change"; the exception reaches the caller.
    EXPECT_THROW(cache->updateModuleMetadata(kCacheBoth, {}), std::bad_function_call);
}

// The cache's own conditional update against the interface's, which runs the want inside the
// change: both must answer, store and advance alike, the cache's without a record of its own when
// nothing is wanted.
TEST_F(CacheOnAgentStore, AConditionalUpdateAnswersAsTheChangeWithItsWantInside) {
    const auto wantsNothing = [](const ModuleMetadata&) { return false; };
    // True only while no size is set, so the change it guards runs once and is refused from then
    // on.
    const auto wantsSize = [](const ModuleMetadata& r) { return !r.fileSize.has_value(); };
    struct Step {
        const char* name;
        IModuleInfoCache::MetadataWant wanted;
        std::optional<std::uint64_t> fileSize;  // held afterwards
        bool runs;
        bool advances;
    };
    const std::vector<Step> steps{
        {"a fresh record wanting nothing is made all the same", wantsNothing, std::nullopt, false,
         true},
        {"a record wanting the change", wantsSize, 10, true, true},
        {"the change made already", wantsSize, 10, false, false},
        {"a record wanting nothing", wantsNothing, 10, false, false},
    };
    // The second cache has a store and folder of its own, so both start empty and neither sees
    // what the other wrote.
    test_support::TempDir otherDir;
    auto otherStore =
        std::make_shared<ModuleInfoStorageAgent>(&reporting, otherDir.path().string());
    ModuleInfoCache slow(100, otherStore, nullptr, &steady);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        for (const bool own : {true, false}) {
            SCOPED_TRACE(own ? "the cache's" : "the interface's");
            ModuleInfoCache& target = own ? *cache : slow;
            const auto held = target.getMetadata(kCacheBoth);
            const std::uint64_t before = *target.changeGeneration();
            bool ran = false;
            const auto change = [&ran](ModuleMetadata* r) {
                ran = true;
                r->fileSize = 10;
                return true;
            };
            // Naming the base class in the call switches off virtual dispatch, so the interface's
            // own body runs on a real cache. A plain call would reach the override in both
            // branches.
            const auto record =
                own ? target.updateModuleMetadataWhere(kCacheBoth, step.wanted, change)
                    : target.IModuleInfoCache::updateModuleMetadataWhere(kCacheBoth, step.wanted,
                                                                         change);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->fileSize, step.fileSize);
            EXPECT_EQ(ran, step.runs);
            EXPECT_EQ(*target.changeGeneration() != before, step.advances);
            // Nothing was held before the first step, so there is no pointer to compare. Later, a
            // change that did not run must return the very record held before.
            if (held && !step.runs) {
                EXPECT_EQ(record, held);
            }
        }
    }
    reopenCache();
    ModuleInfoCache reopened(100, otherStore, nullptr, &steady);
    // Both stores are read through new caches, so the size must have been written and not just
    // held in memory.
    for (IModuleInfoCache* target :
         {static_cast<IModuleInfoCache*>(cache.get()), static_cast<IModuleInfoCache*>(&reopened)}) {
        const auto stored = target->getMetadata(kCacheBoth);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->fileSize, 10u);
    }
}

TEST(DummyModuleInfoCache, KeepsNothing) {
    DummyIModuleInfoCache cache;
    // The change runs on a temporary record, which is returned even though the function reports
    // false. The record does not carry the module's identifier, and the next lookup finds nothing.
    const auto record = cache.updateModuleMetadata(kCacheBoth, [](ModuleMetadata* r) {
        r->fileSize = 3;
        return false;
    });
    EXPECT_EQ(record->fileSize, 3u);
    EXPECT_FALSE(record->identifier.isValid());
    EXPECT_EQ(cache.getMetadata(kCacheBoth), nullptr);
    cloudutils::CloudData out;
    EXPECT_FALSE(cache.getCloudData(kCacheBoth, &out));
    // Unlike the real cache, which calls a module without cloud data stale, this one never holds
    // any and still answers false here.
    EXPECT_FALSE(cache.isCloudDataStale(kCacheBoth, 0));
}

}  // namespace
