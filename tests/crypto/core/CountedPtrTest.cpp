// Counted holders and pointers: the constructed flag, the order of release, sharing across
// threads. AddressSanitizer's leak check at exit shows that every freed block was freed.

#include "crypto/core/CountedPtr.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CountedProbe.h"

namespace {

class CountedPtrTest : public ::testing::Test {
protected:
    void SetUp() override { CountedProbe::resetCounts(); }
};

// A factory in the library's form: construct, then run the object's own set-up, and let the
// pointer go when that fails.
CountedPtr<CountedProbe> makeProbe(bool failConstruction, bool setUpSucceeds) {
    CountedPtr<CountedProbe> probe = RefCountObj<CountedProbe>::create(7, failConstruction);
    if (!probe || !probe->setUp(setUpSucceeds)) {
        return {};
    }
    return probe;
}

TEST_F(CountedPtrTest, FactoryFailuresFreeTheBlockAndDestroyOnlyWhatWasConstructed) {
    struct Case {
        const char* name;
        bool failConstruction;
        bool setUpSucceeds;
        bool made;
        int constructed;
        int destroyed;
    };
    const Case cases[] = {
        // The flag never got set: the block goes without the destructor.
        {"construction fails", true, true, false, 0, 0},
        // A complete object whose set-up fails is destroyed with its block.
        {"set-up fails", false, false, false, 1, 1},
        {"both succeed", false, true, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedProbe::resetCounts();
        {
            const CountedPtr<CountedProbe> probe = makeProbe(c.failConstruction, c.setUpSucceeds);
            EXPECT_EQ(static_cast<bool>(probe), c.made);
            if (probe) {
                EXPECT_EQ(probe->value, 7);
                EXPECT_EQ(probe.holder()->useCount(), 1);
            }
        }
        EXPECT_EQ(CountedProbe::constructed, c.constructed);
        EXPECT_EQ(CountedProbe::destroyed, c.destroyed);
    }
}

TEST_F(CountedPtrTest, TheLastOfManyOwnersDestroysTheObjectOnce) {
    CountedPtr<CountedProbe> first = RefCountObj<CountedProbe>::create(1);
    ASSERT_TRUE(first);
    CountedPtr<CountedProbe> second = first;
    CountedPtr<CountedProbe> third;
    third = second;
    EXPECT_EQ(first.holder()->useCount(), 3);
    EXPECT_EQ(third.get(), first.get());

    first.reset();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(first.holder(), nullptr);
    CountedPtr<CountedProbe> moved = std::move(second);
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(moved.holder()->useCount(), 2);
    third.reset();
    EXPECT_EQ(CountedProbe::destroyed, 0);
    moved.reset();
    EXPECT_EQ(CountedProbe::destroyed, 1);
}

// A node that keeps the next one alive, as a chain of certificates does.
struct ChainNode {
    explicit ChainNode(int depth) : depth(depth) {}
    int depth;
    CountedPtr<ChainNode> next;
};

TEST_F(CountedPtrTest, AssignmentSharesTheNewObjectBeforeReleasingTheOld) {
    CountedPtr<ChainNode> node = RefCountObj<ChainNode>::create(0);
    ASSERT_TRUE(node);
    node->next = RefCountObj<ChainNode>::create(1);
    ASSERT_TRUE(node->next);

    // The only owner assigned to itself: releasing first would free what is then shared.
    const CountedPtr<ChainNode>& alias = node;
    node = alias;
    ASSERT_TRUE(node);
    EXPECT_EQ(node.holder()->useCount(), 1);

    // Stepping down a chain whose only owner of the next node is the node being left.
    node = node->next;
    ASSERT_TRUE(node);
    EXPECT_EQ(node->depth, 1);
    EXPECT_EQ(node.holder()->useCount(), 1);
}

TEST_F(CountedPtrTest, APointerToADerivedClassSharesTheSameHolder) {
    struct Base {
        virtual ~Base() = default;
        virtual int kind() const { return 0; }
    };
    struct Derived final : Base {
        int kind() const override { return 1; }
    };
    CountedPtr<Derived> derived = RefCountObj<Derived>::create();
    ASSERT_TRUE(derived);
    const CountedPtr<Base> base = derived;
    EXPECT_EQ(base->kind(), 1);
    EXPECT_EQ(base.holder(), derived.holder());
    EXPECT_EQ(derived.holder()->useCount(), 2);
}

TEST_F(CountedPtrTest, AHolderOfASeparateObjectDeletesIt) {
    CountedPtr<CountedProbe> held = RefCount_del<CountedProbe>::create(new CountedProbe(3));
    ASSERT_TRUE(held);
    CountedPtr<CountedProbe> copy = held;
    held.reset();
    EXPECT_EQ(CountedProbe::destroyed, 0);
    copy.reset();
    EXPECT_EQ(CountedProbe::destroyed, 1);
    EXPECT_TRUE(RefCount_del<CountedProbe>::create(nullptr).isNull());
}

TEST_F(CountedPtrTest, CopiesReleasedOnManyThreadsDestroyTheObjectOnce) {
    constexpr int kThreads = 8;
    constexpr int kRoundsPerThread = 2000;
    CountedPtr<CountedProbe> shared = RefCountObj<CountedProbe>::create(5);
    ASSERT_TRUE(shared);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([copy = shared]() mutable {
            for (int i = 0; i < kRoundsPerThread; ++i) {
                CountedPtr<CountedProbe> another = copy;
                EXPECT_EQ(another->value, 5);
            }
            copy.reset();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.holder()->useCount(), 1);
    EXPECT_EQ(CountedProbe::destroyed, 0);

    // Now the last reference is one of many released together: whichever thread frees the
    // block must see every other thread's use of the object finished.
    std::vector<CountedPtr<CountedProbe>> copies(kThreads, shared);
    shared.reset();
    threads.clear();
    for (CountedPtr<CountedProbe>& copy : copies) {
        threads.emplace_back([&copy] {
            EXPECT_EQ(copy->value, 5);
            copy.reset();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(CountedProbe::destroyed, 1);
}

}  // namespace
