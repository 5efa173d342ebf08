#include "ETWMonitorCommon/acquisition/DependencyQueue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/HeapInUse.h"

namespace {

using event_dependencies::WaitingConnection;
using event_dependencies::WaitingFinalMetadata;
using event_dependencies::WaitingForNimbra;
using event_dependencies::WaitingProcess;

// A queued packet whose single byte names it.
StalledEventPacket stalledPacket(char name, std::vector<EventDependency> depends = {},
                                 std::optional<EventDependency> resolves = std::nullopt,
                                 std::int64_t deadline = 1000) {
    StalledEventPacket packet;
    packet.packet = {static_cast<std::uint8_t>(name)};
    packet.deadline = deadline;
    for (const auto& dependency : depends) {
        packet.depends.insert(dependency);
    }
    packet.resolves = resolves;
    return packet;
}

// The names of the packets popReady hands out at `now`, until it hands out nothing.
std::string drained(DependencyQueue& queue, std::int64_t now = 0, bool force = false) {
    std::string names;
    for (auto ready = queue.popReady(now, force); ready.packet;
         ready = queue.popReady(now, force)) {
        names += static_cast<char>(ready.packet->packet.at(0));
        if (ready.timedOut) {
            names += '!';
        }
    }
    return names;
}

UniqueModuleIdentifier moduleWithSha1(std::uint8_t first) {
    std::array<std::uint8_t, 20> sha1{};
    sha1[0] = first;
    return UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(sha1));
}

TEST(EventDependency, SortsByKindThenValueAndReadsAsText) {
    DependencySet set;
    set.insert(WaitingConnection{1});
    set.insert(WaitingProcess{9});
    set.insert(WaitingProcess{2});
    set.insert(WaitingFinalMetadata{moduleWithSha1(0x02)});
    set.insert(WaitingForNimbra{moduleWithSha1(0xFF)});
    EXPECT_FALSE(set.insert(WaitingProcess{2}));
    std::vector<std::string> texts;
    for (const auto& dependency : set) {
        texts.push_back(describeDependency(dependency));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Waiting for nimbra data (FF00000000000000000000000000000000000000)",
                         "Waiting for final metadata(0200000000000000000000000000000000000000)",
                         "Waiting for process creation(2)", "Waiting for process creation(9)",
                         "Waiting for connection id(1)"}));
    EXPECT_EQ(describeDependency(WaitingForNimbra{}), "Waiting for nimbra data (<empty>)");
    // Identifiers with no hash in common are unordered, yet stay distinct members.
    DependencySet modules;
    std::array<std::uint8_t, 32> sha256{};
    sha256[0] = 1;
    const auto sha256Only =
        UniqueModuleIdentifier(Sha1Hash(), Sha256Hash(StaticBufferHash<32>(sha256)));
    EXPECT_TRUE(modules.insert(WaitingFinalMetadata{moduleWithSha1(1)}));
    EXPECT_TRUE(modules.insert(WaitingFinalMetadata{sha256Only}));
    EXPECT_EQ(modules.size(), 2u);
}

TEST(DependencyQueue, AResolverOfTheHeadGoesInFrontUnlessTheyWaitForEachOther) {
    DependencyQueue queue(1 << 20);
    queue.push(stalledPacket('a', {WaitingProcess{5}}));
    queue.push(stalledPacket('b'));
    queue.push(stalledPacket('c', {}, WaitingProcess{5}));
    EXPECT_EQ(drained(queue), "cab");

    queue.push(stalledPacket('a', {WaitingProcess{5}}, WaitingProcess{6}));
    queue.push(stalledPacket('c', {WaitingProcess{6}}, WaitingProcess{5}));
    // Each waits for the other: c is not put in front, and the cycle is broken as soon as
    // the queue is looked at, not when the head's deadline passes.
    EXPECT_EQ(drained(queue), "ac");
    EXPECT_TRUE(queue.empty());
}

// The head's resolver is looked for before the head is judged, whatever made it the head,
// and for any of the head's dependencies.
TEST(DependencyQueue, AHeadWhoseResolverIsQueuedBehindItNeverWaitsForItsDeadline) {
    DependencyQueue queue(1 << 20);
    // b, put in front of w, waits for what a resolves; a was queued behind w earlier.
    queue.push(stalledPacket('w', {WaitingProcess{800}}));
    queue.push(stalledPacket('a', {}, WaitingProcess{500}));
    queue.push(stalledPacket('b', {WaitingProcess{500}}, WaitingProcess{800}));
    EXPECT_EQ(drained(queue), "abw");
    EXPECT_TRUE(queue.empty());

    // x waits for metadata nobody queued resolves, and for 9, which c resolves.
    const EventDependency metadata = WaitingFinalMetadata{moduleWithSha1(4)};
    queue.push(stalledPacket('h', {WaitingProcess{1}}));
    queue.push(stalledPacket('x', {metadata, WaitingProcess{9}}));
    queue.push(stalledPacket('c', {}, WaitingProcess{9}));
    EXPECT_TRUE(queue.resolve(WaitingProcess{1}));
    EXPECT_EQ(drained(queue), "hc");
    ASSERT_TRUE(queue.nextDeadline());
    EXPECT_EQ(*queue.nextDeadline(), 1000);  // x, still waiting for the metadata
    EXPECT_TRUE(queue.resolve(metadata));
    EXPECT_EQ(*queue.nextDeadline(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(drained(queue), "x");
    EXPECT_FALSE(queue.nextDeadline());
}

TEST(DependencyQueue, AResolverBehindTheHeadIsPromotedWhenTheHeadWaitsForIt) {
    DependencyQueue queue(1 << 20);
    queue.push(stalledPacket('x', {WaitingProcess{1}}));
    queue.push(stalledPacket('a', {WaitingProcess{5}}));
    queue.push(stalledPacket('c', {WaitingFinalMetadata{moduleWithSha1(1)}}, WaitingProcess{5}));
    EXPECT_TRUE(queue.resolve(WaitingProcess{1}));
    EXPECT_FALSE(queue.resolve(WaitingProcess{1}));
    // x leaves; a is the head and waits for what c resolves: c moves in front of it,
    // leaving a hollow slot that no longer counts.
    EXPECT_EQ(drained(queue), "x");
    EXPECT_EQ(queue.pendingCount(), 2u);
    EXPECT_TRUE(queue.resolve(WaitingFinalMetadata{moduleWithSha1(1)}));
    EXPECT_EQ(drained(queue), "ca");
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.memoryUsed(), 0u);  // the hollow slot's charge left with it
}

TEST(DependencyQueue, AChainOfResolversThatComesBackIsGivenUp) {
    DependencyQueue queue(1 << 20);
    queue.push(stalledPacket('h', {WaitingProcess{1}}));
    queue.push(stalledPacket('p', {WaitingProcess{2}}, WaitingProcess{1}));
    queue.push(stalledPacket('q', {WaitingProcess{1}}, WaitingProcess{2}));
    queue.reorder(false);
    EXPECT_EQ(drained(queue), "pqh");
    EXPECT_EQ(queue.memoryUsed(), 0u);
}

TEST(DependencyQueue, TheHeadTimesOutOnlyAfterItsDeadlineAndIsNotWaitedForAgain) {
    DependencyQueue queue(1 << 20);
    const EventDependency metadata = WaitingFinalMetadata{moduleWithSha1(3)};
    queue.push(stalledPacket('a', {metadata, WaitingProcess{8}}, std::nullopt, 500));
    queue.push(stalledPacket('b', {metadata}, std::nullopt, 9000));
    EXPECT_EQ(drained(queue, 500), "");
    // Its dependencies are resolved for everyone, and remembered except the pid.
    EXPECT_EQ(drained(queue, 501), "a!b");
    EXPECT_EQ(queue.memoryUsed(), 0u);
    EXPECT_TRUE(queue.isAbandoned(metadata));
    EXPECT_FALSE(queue.isAbandoned(WaitingProcess{8}));
}

TEST(DependencyQueue, TheAbandonedSetStartsAfreshWhenFull) {
    DependencyQueue queue(1 << 20);
    DependencySet many;
    for (std::uint64_t id = 0; id < DependencyQueue::kMaxAbandoned; ++id) {
        many.insert(WaitingConnection{id});
    }
    queue.rememberAbandoned(many);
    EXPECT_EQ(queue.abandonedCount(), DependencyQueue::kMaxAbandoned);
    DependencySet one;
    one.insert(WaitingConnection{99999});
    queue.rememberAbandoned(one);
    EXPECT_EQ(queue.abandonedCount(), 1u);
    EXPECT_FALSE(queue.isAbandoned(WaitingConnection{0}));
}

TEST(DependencyQueue, ReachingTheMemoryLimitForcesTheHeadOut) {
    // A packet counts its bookkeeping as well as its byte.
    const std::uint64_t one = DependencyQueue::charge(stalledPacket('a', {WaitingProcess{1}}));
    EXPECT_GT(one, 1u);
    DependencyQueue queue(2 * one);
    queue.push(stalledPacket('a', {WaitingProcess{1}}));
    EXPECT_EQ(drained(queue), "");
    queue.push(stalledPacket('b', {WaitingProcess{2}}));
    EXPECT_EQ(queue.memoryUsed(), 2 * one);
    EXPECT_EQ(drained(queue), "a");  // below the limit again
    EXPECT_EQ(queue.memoryUsed(), one);
    // A resolved wait no longer counts; what is left leaves with its packet.
    EXPECT_TRUE(queue.resolve(WaitingProcess{2}));
    EXPECT_EQ(queue.memoryUsed(), one - DependencyQueue::kWaitCost);
    EXPECT_EQ(drained(queue), "b");
    EXPECT_EQ(queue.memoryUsed(), 0u);
    EXPECT_THROW(queue.push(StalledEventPacket{}), std::invalid_argument);
}

// Many small packets for pids that never start: what the queue counts must be what it
// holds, so that at its limit it holds about that much heap, and every packet it forces out
// is handed on, in order, as the flush hands on the rest.
TEST(DependencyQueue, AFullQueueOfSmallOrphansHoldsAboutItsLimit) {
    constexpr std::uint64_t kLimit = 1 << 20;
    // Exit packets of 24 bytes: 480,000 bytes of packets in all, below the limit.
    constexpr std::uint32_t kPackets = 20'000;
    std::vector<std::uint32_t> handedOut;
    handedOut.reserve(kPackets);
    const auto take = [&](DependencyQueue& queue, bool force) {
        std::size_t timedOut = 0;
        for (auto ready = queue.popReady(0, force); ready.packet;
             ready = queue.popReady(0, force)) {
            std::uint32_t number = 0;
            std::memcpy(&number, ready.packet->packet.data(), sizeof(number));
            handedOut.push_back(number);
            timedOut += ready.timedOut ? 1 : 0;
        }
        return timedOut;
    };
    DependencyQueue queue(kLimit);
    const std::size_t before = test_support::heapInUse();
    std::size_t peak = 0;
    std::size_t timedOut = 0;
    std::uint64_t mostCounted = 0;
    std::size_t firstForcedAt = 0;
    for (std::uint32_t number = 0; number < kPackets; ++number) {
        StalledEventPacket packet;
        packet.packet.assign(24, 0);
        std::memcpy(packet.packet.data(), &number, sizeof(number));
        packet.deadline = 1000;
        packet.depends.insert(WaitingProcess{100'000 + number});
        queue.push(std::move(packet));
        peak = std::max(peak, test_support::heapInUse() - before);
        timedOut += take(queue, false);
        mostCounted = std::max(mostCounted, queue.memoryUsed());
        if (firstForcedAt == 0 && !handedOut.empty()) {
            firstForcedAt = number + 1;
        }
    }
    EXPECT_LE(peak, 2 * kLimit);
    EXPECT_GE(peak, kLimit / 2);  // not forced out far below its limit either
    EXPECT_LT(mostCounted, kLimit);
    ASSERT_GT(firstForcedAt, 0u);
    EXPECT_EQ(queue.pendingCount() + handedOut.size(), kPackets);
    timedOut += take(queue, true);
    EXPECT_EQ(timedOut, 0u);  // given up, not timed out
    ASSERT_EQ(handedOut.size(), kPackets);
    for (std::uint32_t number = 0; number < kPackets; ++number) {
        ASSERT_EQ(handedOut[number], number);
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.memoryUsed(), 0u);
}

// Stale bookkeeping must never reach a slot that is gone: a promoted packet's old slot
// is dropped at the head while waiters still list it.
TEST(DependencyQueue, ResolvingAfterHollowSlotsWereDroppedTouchesNothingGone) {
    DependencyQueue queue(1 << 20);
    queue.push(stalledPacket('a', {WaitingProcess{5}}));
    queue.push(stalledPacket('c', {WaitingProcess{7}, WaitingConnection{1}}, WaitingProcess{5}));
    queue.reorder(false);  // c promoted, its old slot hollow
    EXPECT_TRUE(queue.resolve(WaitingProcess{7}));
    EXPECT_TRUE(queue.resolve(WaitingConnection{1}));
    EXPECT_EQ(drained(queue), "ca");
    EXPECT_FALSE(queue.resolve(WaitingConnection{1}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
