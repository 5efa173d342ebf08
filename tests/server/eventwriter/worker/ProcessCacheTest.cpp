// The process cache on a clock the test moves: which processes and command lines its expiry
// drops, that dropping the last handle of a command line gives its interned text back, the
// trim of the carried records, and a carried record that reaches the front of the next batch.

#include "server/eventwriter/worker/ProcessCache.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using namespace std::chrono_literals;
using writer_state_test::recordNamed;
using writer_state_test::TestModule;
using writer_state_test::TestProcess;

constexpr utils::TimePoint kCacheStart = utils::toTimePoint(1'700'000'000'000'000);

// A cache whose clock reads `now`.
struct ClockedCache {
    utils::TimePoint now = kCacheStart;
    ProcessCache cache{nullptr, [this] { return now; }};
};

std::shared_ptr<TestProcess> processWithImage(std::uint8_t hash) {
    return std::make_shared<TestProcess>(
        std::make_shared<TestModule>(hash, UniqueModuleIdentifier(test_support::sha1Of(hash), {})));
}

std::shared_ptr<ProcessInfo> processInfoWithImage(std::uint32_t pid, std::uint8_t hash) {
    return test_support::makeProcess(pid, L"/bin/tool", 1700000000000000,
                                     UniqueModuleIdentifier(test_support::sha1Of(hash), {}),
                                     L"/bin/tool --cached");
}

std::uint64_t commandLineBytesCounted() {
    return hvalloc::track::TaggedAllocationCounter<
               ProcessInfoCommandLineTag>::GlobalCounter::instance()
        .value.load();
}

TEST(ProcessCache, ExpiryDropsWhatIsOlderThanItsLifetime) {
    // A process found 30 minutes after it was cached, then left alone for `idle`; a command line
    // stored at the start, `age` old when the cache expires.
    struct Case {
        const char* name;
        utils::Duration idle;
        bool processStays;
        utils::Duration age;
        bool commandLineStays;
    };
    const Case cases[] = {
        {"exactly the lifetimes", 3h, true, 1h, true},
        {"one microsecond more", 3h + 1us, false, 1h + 1us, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockedCache clocked;
        const auto info = processInfoWithImage(7, 1);
        clocked.cache.addProcess(*info, processWithImage(1));
        clocked.cache.addCommandLine(info->commandLine, 42);
        clocked.now += 30min;
        ASSERT_NE(clocked.cache.findProcess(*info), nullptr);

        // The command line goes by its insertion time, although its process is still cached.
        clocked.now = kCacheStart + c.age;
        clocked.cache.expire();
        EXPECT_EQ(clocked.cache.findCommandLine(info->commandLine).has_value(), c.commandLineStays);
        EXPECT_EQ(clocked.cache.processCount(), 1u);

        clocked.now = kCacheStart + 30min + c.idle;
        clocked.cache.expire();
        EXPECT_EQ(clocked.cache.processCount(), c.processStays ? 1u : 0u);
    }
}

TEST(ProcessCache, ExpiringTheLastHandleReleasesTheInternedCommandLine) {
    ClockedCache clocked;
    // Long enough that its release alone passes the per-thread counting threshold.
    const std::wstring text = L"/usr/bin/only-the-cache-holds-this " + std::wstring(600, L'x');
    const std::uint64_t before = commandLineBytesCounted();
    {
        const CommandLine commandLine(text);
        clocked.cache.addCommandLine(commandLine, 5);
    }
    const std::uint64_t held = commandLineBytesCounted();
    ASSERT_GE(held - before, text.size() * sizeof(wchar_t));

    clocked.now += 1h;
    clocked.cache.expire();
    EXPECT_EQ(commandLineBytesCounted(), held);
    clocked.now += 1us;
    clocked.cache.expire();
    EXPECT_EQ(clocked.cache.commandLineCount(), 0u);
    EXPECT_GE(held - commandLineBytesCounted(), text.size() * sizeof(wchar_t));
}

TEST(ProcessCache, ItsContainersCountUnderItsOwnName) {
    const auto counted = writer_state_test::bytesCountedUnder<ProcessCache>;
    const std::int64_t before = counted();
    {
        ProcessCache cache(nullptr);
        const auto image = processWithImage(1);
        for (std::uint32_t pid = 1; pid <= 200; ++pid) {
            cache.addProcess(*test_support::makeProcess(pid), image);
        }
        for (int i = 0; i < 20; ++i) {
            cache.carryOverRecords().push_back(recordNamed(L"kept"));
        }
        // Nodes, buckets and records: far past the per-thread threshold of 1024 bytes.
        EXPECT_GE(counted() - before,
                  static_cast<std::int64_t>(200 * sizeof(ProcessCache::RunningProcess) +
                                            20 * sizeof(SqlEventRecord)));
    }
    EXPECT_LE(counted() - before, 1024);
    EXPECT_TRUE(writer_state_test::allocationCounterListed("ProcessCache"));
}

TEST(ProcessCache, LifetimesComeFromTheSettings) {
    struct Case {
        const char* settings;
        utils::Duration process;
        utils::Duration commandLine;
    };
    const Case cases[] = {
        {"", 3h, 1h},
        {"CachedProcessLifeTime=60000000\nCachedCmdLineLifeTime=1000\n", 1min, 1ms},
        {"CachedProcessLifeTime=soon\nCachedCmdLineLifeTime=\n", 3h, 1h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        test_support::TempDir folder;
        test_support::writeFile(folder.path() / "main.ini", std::string("[Server]\n") + c.settings);
        test_support::writeFile(folder.path() / "policy.ini", "");
        FakeEnvironment environment;
        const ConfigurationManager configuration(
            nullptr, ApplicationKind::Server, (folder.path() / "main.ini").string(),
            (folder.path() / "policy.ini").string(), &environment);
        const ProcessCache cache(&configuration);
        EXPECT_EQ(cache.processLifetime(), c.process);
        EXPECT_EQ(cache.commandLineLifetime(), c.commandLine);
    }
}

TEST(ProcessCache, FindsByStartKeyAndImage) {
    ClockedCache clocked;
    const auto info = processInfoWithImage(7, 1);
    const auto cached = processWithImage(1);
    clocked.cache.addProcess(*info, cached);
    EXPECT_EQ(cached->cacheKey(), 7);

    // A second reference for a cached key keeps the cached one and still learns the key.
    const auto late = processWithImage(1);
    clocked.cache.addProcess(*info, late);
    EXPECT_EQ(late->cacheKey(), 7);
    EXPECT_EQ(clocked.cache.findProcess(*info), cached);

    // An image that replaced the cached one by exec: the exec origin answers when it has the
    // record's image, and the entry stays.
    const auto execed = processInfoWithImage(8, 2);
    const auto origin = processWithImage(3);
    clocked.cache.addProcess(
        *execed,
        std::make_shared<TestProcess>(
            std::make_shared<TestModule>(2, UniqueModuleIdentifier(test_support::sha1Of(2), {})),
            -1, origin));
    EXPECT_EQ(clocked.cache.findProcess(*processInfoWithImage(8, 3)), origin);
    EXPECT_EQ(clocked.cache.processCount(), 2u);

    // Any other image: the entry goes, so that the process is looked up afresh.
    EXPECT_EQ(clocked.cache.findProcess(*processInfoWithImage(7, 9)), nullptr);
    EXPECT_EQ(clocked.cache.processCount(), 1u);
    EXPECT_TRUE(clocked.cache.eraseProcess(8));
    EXPECT_FALSE(clocked.cache.eraseProcess(8));
}

TEST(ProcessCache, CarriedRecordsShrinkOnlyBelowAThirdOfTheirStorage) {
    struct Case {
        std::size_t records;
        std::size_t capacity;
        std::size_t capacityAfter;
    };
    const Case cases[] = {{10, 40, 10}, {10, 30, 30}, {10, 31, 10}, {0, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " in " << c.capacity);
        ProcessCache cache(nullptr);
        CarryOverRecords& carried = cache.carryOverRecords();
        carried.reserve(c.capacity);
        for (std::size_t i = 0; i < c.records; ++i) {
            carried.push_back(recordNamed(std::to_wstring(i)));
        }
        cache.keepPendingRecords({});
        EXPECT_EQ(carried.capacity(), c.capacityAfter);
        ASSERT_EQ(carried.size(), c.records);
        for (std::size_t i = 0; i < c.records; ++i) {
            EXPECT_EQ(carried[i].target.secondText, std::to_wstring(i));
        }
    }
}

TEST(ProcessCache, APendingRecordIsCarriedOnceAndRestoredAtTheFront) {
    ProcessCache cache(nullptr);
    const auto pending = processWithImage(1);
    const auto stored = std::make_shared<TestProcess>(pending->imageModule(), 99);
    cache.addProcess(*processInfoWithImage(1, 1), pending);
    cache.addProcess(*processInfoWithImage(2, 1), stored);

    SqlEventRecords batch;
    batch.push_back(recordNamed(L"other"));
    batch.push_back(recordNamed(L"start", pending));
    batch.back().filteredOut = true;
    pending->startRecord = 1;
    // Once per batch, whether the flush failed first or not.
    cache.keepPendingRecords(batch);
    cache.keepPendingRecords(batch);
    ASSERT_EQ(cache.carryOverRecords().size(), 1u);
    // The carried copy owns a clone of the event: the batch's own copy dies with the batch.
    const BaseEvent& carriedEvent = *cache.carryOverRecords()[0].event;
    EXPECT_NE(&carriedEvent, batch[1].event.get());
    EXPECT_EQ(carriedEvent.uuid, batch[1].event->uuid);
    batch.clear();

    SqlEventRecords next;
    RecordingReporting reporting;
    EXPECT_EQ(cache.restorePendingRecords(next, &reporting), 1u);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].target.secondText, L"start");
    EXPECT_TRUE(next[0].filteredOut);
    EXPECT_EQ(next[0].process, pending);
    ASSERT_NE(next[0].event, nullptr);
    EXPECT_EQ(pending->startRecord, 0u);
    EXPECT_FALSE(pending->carriedAt);
    EXPECT_TRUE(cache.carryOverRecords().empty());
    EXPECT_EQ(reporting.messagesAt(ReportingLevelDebug),
              std::vector<std::string>{"SqlWriter: Restore 1 events from previous batches"});

    // Nothing carried: nothing logged.
    SqlEventRecords empty;
    EXPECT_EQ(cache.restorePendingRecords(empty, &reporting), 0u);
    EXPECT_EQ(reporting.lines.size(), 1u);
}

}  // namespace

namespace {

TEST(ProcessReference, MarkingAProcessUsedMarksEveryAncestor) {
    const auto root = std::make_shared<TestProcess>(nullptr);
    const auto parent = std::make_shared<TestProcess>(nullptr);
    const auto child = std::make_shared<TestProcess>(nullptr);
    const auto sibling = std::make_shared<TestProcess>(nullptr);
    parent->parent_ = root;
    child->parent_ = parent;
    sibling->parent_ = parent;
    child->markUsed();
    EXPECT_TRUE(child->isUsed());
    EXPECT_TRUE(parent->isUsed());
    EXPECT_TRUE(root->isUsed());
    EXPECT_FALSE(sibling->isUsed());
}

}  // namespace
