/*
 * Tests the allocation counters kept per tag, the registry that lists them, and LoggingAllocator
 * and StoredObject, which feed them. Each thread gathers its changes and passes them to the shared
 * counter when 1024 bytes are pending or the thread ends. The tests therefore work on short-lived
 * threads and read the shared value after the join, or use sizes large enough to flush at once.
 */
#include "ETWMonitorCommon/Utility/AllocationTracking.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/flyweight.hpp>
#include <boost/flyweight/set_factory.hpp>

#include "ETWMonitorCommon/Utility/StoredObject.h"

// Each test counts under tags of its own: counters are process-wide and never reset.
namespace alloc_test_tags {
struct Threshold {};
struct CrossThread {};
// The registry test finds this tag by its qualified name as text, so renaming the struct or its
// namespace has to change that text too.
struct Fresh {};
struct Vector {};
struct Map {};
struct Stored {};
struct Interned {};
}  // namespace alloc_test_tags

namespace {

using namespace hvalloc::track;
namespace tags = alloc_test_tags;

template <typename Tag>
std::uint64_t counted() {
    // Reads the shared value alone; what a running thread still has pending does not show.
    return TaggedAllocationCounter<Tag>::GlobalCounter::instance().value.load();
}

// Runs `work` on a thread of its own and waits for it, so that its exit flushes.
void onThread(const std::function<void()>& work) {
    std::thread(work).join();
}

std::size_t entriesNamed(std::string_view wanted) {
    std::size_t n = 0;
    // Counts matches instead of stopping at the first, because the registry can hold a name more
    // than once.
    AllocationRegistry::instance().forEach(
        [&](std::string_view name, const AllocationCounter&) { n += name == wanted ? 1 : 0; });
    return n;
}

TEST(TaggedAllocationCounter, FlushesAt1024BytesAndAtThreadExit) {
    using Counter = TaggedAllocationCounter<tags::Threshold>;
    onThread([] {
        // 1023 bytes stay pending, one below the limit. The next byte makes 1024 and flushes the
        // whole amount. The 100 and 30 that follow leave 70 pending until the thread ends, which
        // gives 1094.
        Counter::onAllocation(1023);
        EXPECT_EQ(counted<tags::Threshold>(), 0u);
        Counter::onAllocation(1);
        EXPECT_EQ(counted<tags::Threshold>(), 1024u);
        Counter::onAllocation(100);
        Counter::onDeallocation(30);
        EXPECT_EQ(counted<tags::Threshold>(), 1024u);
    });
    EXPECT_EQ(counted<tags::Threshold>(), 1024u + 100u - 30u);
}

TEST(TaggedAllocationCounter, FreeingOnAnotherThreadBalancesEvenWhenFlushedFirst) {
    using Counter = TaggedAllocationCounter<tags::CrossThread>;
    // The deallocation is flushed before the allocation it undoes: the counter
    // wraps below zero for a while and comes back.
    onThread([] { Counter::onDeallocation(2000); });
    // 0 - 2000 in unsigned 64-bit arithmetic is 2^64 - 2000, which is the maximum less 1999.
    EXPECT_EQ(counted<tags::CrossThread>(), std::numeric_limits<std::uint64_t>::max() - 1999u);
    onThread([] {
        // The third call brings the pending bytes to 1500 and flushes them, leaving the counter
        // 500 below zero; the last 500 follow when the thread ends.
        for (int i = 0; i < 4; ++i) {
            Counter::onAllocation(500);
        }
    });
    EXPECT_EQ(counted<tags::CrossThread>(), 0u);
}

TEST(AllocationRegistry, FirstUseOfATagAddsOneEntryUnderItsName) {
    constexpr std::string_view name = "alloc_test_tags::Fresh";
    // Holds only before the first use of this tag in the process, so no other test may count under
    // it.
    EXPECT_EQ(entriesNamed(name), 0u);
    onThread([] {
        TaggedAllocationCounter<tags::Fresh>::onAllocation(5000);
        TaggedAllocationCounter<tags::Fresh>::onAllocation(5000);
    });
    EXPECT_EQ(entriesNamed(name), 1u);

    const AllocationCounter* found = nullptr;
    AllocationRegistry::instance().forEach([&](std::string_view n, const AllocationCounter& c) {
        if (n == name) {
            found = &c;
        }
    });
    // Comparing addresses shows that the registry refers to the live counter and not to a copy.
    EXPECT_EQ(found, &TaggedAllocationCounter<tags::Fresh>::GlobalCounter::instance());
    EXPECT_EQ(found->value.load(), 10000u);
}

TEST(AllocationRegistry, VisitsInRegistrationOrderKeepingDuplicates) {
    // A registry of its own, apart from the process-wide one, so that its entries and their order
    // are known.
    AllocationRegistry registry;
    std::size_t calls = 0;
    EXPECT_FALSE(registry.forEach([&](std::string_view, const AllocationCounter&) { ++calls; }));
    // Without entries the null function is not called and the result is just false; with entries,
    // as at the end of this test, calling it throws.
    EXPECT_FALSE(registry.forEach(nullptr));
    EXPECT_EQ(calls, 0u);

    AllocationCounter a, b;
    registry.registerCounter("b", &b);
    registry.registerCounter("a", &a);
    registry.registerCounter("b", &b);
    std::vector<std::pair<std::string, const AllocationCounter*>> seen;
    EXPECT_TRUE(registry.forEach(
        [&](std::string_view name, const AllocationCounter& c) { seen.emplace_back(name, &c); }));
    const std::vector<std::pair<std::string, const AllocationCounter*>> expected{
        {"b", &b}, {"a", &a}, {"b", &b}};
    EXPECT_EQ(seen, expected);
    EXPECT_THROW(registry.forEach(nullptr), std::bad_function_call);
}

TEST(LoggingAllocator, CountsContainerStorageUnderItsTag) {
    onThread([] {
        std::vector<int, LoggingAllocator<int, tags::Vector>> v;
        v.reserve(1000);
        // The storage is well over 1024 bytes, so it shows at once on the allocating thread.
        EXPECT_EQ(counted<tags::Vector>(), 1000 * sizeof(int));
    });
    EXPECT_EQ(counted<tags::Vector>(), 0u);
}

TEST(LoggingAllocator, RebindingKeepsTheTag) {
    using Alloc = LoggingAllocator<std::pair<const int, int>, tags::Map>;
    // The map allocates nodes, not pairs, through a rebound allocator. Allocators of different
    // value types but the same tag must compare equal, checked here at compile time.
    static_assert(LoggingAllocator<char, tags::Map>() == Alloc());
    onThread([] {
        std::map<int, int, std::less<>, Alloc> m;
        for (int i = 0; i < 200; ++i) {
            m.emplace(i, i);
        }
        // Just a lower bound: nodes are larger than their pairs, and up to 1023 bytes may still be
        // pending on this thread.
        EXPECT_GE(counted<tags::Map>(), 200 * sizeof(std::pair<const int, int>) - 1024);
    });
    EXPECT_EQ(counted<tags::Map>(), 0u);
}

TEST(StoredObject, CountsHeapCapacityOnlyWhileStored) {
    using Stored = StoredObject<std::wstring, tags::Stored>;
    struct Case {
        std::size_t length;
        bool onHeap;
    };
    // Three characters fit inside the string object and count as 0, while 100 need heap storage.
    for (const Case& c : {Case{3, false}, Case{100, true}}) {
        std::optional<Stored> stored;
        onThread([&] { stored.emplace(std::wstring(c.length, L'x')); });
        const std::size_t capacity = stored->get().capacity();
        EXPECT_GE(capacity, c.length);
        // Counts capacity, not length, at 4 bytes per wchar_t: a capacity of 100 gives 400. That
        // is below the flush limit, so it shows because the storing thread has ended.
        EXPECT_EQ(counted<tags::Stored>(), c.onHeap ? capacity * 4 : 0u) << c.length;
        onThread([&] { stored.reset(); });
        EXPECT_EQ(counted<tags::Stored>(), 0u) << c.length;
    }
}

TEST(StoredObject, InternedEqualTextsAreCountedOnce) {
    using Interned = boost::flyweight<StoredObject<std::wstring, tags::Interned>,
                                      boost::flyweights::set_factory<>>;
    const std::wstring text(300, L'c');  // 1200 bytes: every change flushes at once
    onThread([&] {
        std::optional<Interned> a(std::in_place, text);
        std::optional<Interned> b(std::in_place, text);
        // Equal addresses prove that both handles share one stored string.
        EXPECT_EQ(&a->get(), &b->get());
        EXPECT_EQ(a->get().get(), text);
        EXPECT_EQ(counted<tags::Interned>(), text.capacity() * 4);
        a.reset();
        // The second handle still holds the string, so dropping the first changes nothing; the
        // storage is freed with the last one.
        EXPECT_EQ(counted<tags::Interned>(), text.capacity() * 4);
        b.reset();
        EXPECT_EQ(counted<tags::Interned>(), 0u);
    });
}

}  // namespace
