#include "libwardhook/queue/EventQueue.h"

#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using macOS_hips::EventQueue;

std::vector<int> drain(EventQueue<int>& queue, std::size_t count) {
    std::vector<int> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto element = queue.pop_event();
        if (!element) {
            break;
        }
        out.push_back(*element);
    }
    return out;
}

TEST(EventQueue, HoldsOneMoreThanItsLimitAndDropsTheRest) {
    EventQueue<int> queue;
    queue.reopen();
    for (std::size_t i = 0; i < EventQueue<int>::kLimit; ++i) {
        queue.push_event(0);
    }
    queue.push_event(1);  // the 1,048,577th is still taken
    queue.push_event(2);  // and the next is dropped
    queue.push_event(3);
    const auto out = drain(queue, EventQueue<int>::kLimit + 1);
    ASSERT_EQ(out.size(), EventQueue<int>::kLimit + 1);
    EXPECT_EQ(out.back(), 1);
    // Taking one frees room for one.
    queue.push_event(4);
    EXPECT_EQ(queue.pop_event(), 4);
    EXPECT_EQ(queue.dropped(), 2u);
}

// A batch pushed into a queue with room for part of it keeps that part, in order, and drops
// and counts the rest; the consumer takes everything waiting at once.
TEST(EventQueue, ABatchPastTheLimitIsCutAndTheRestCounted) {
    EventQueue<int> queue;
    queue.reopen();
    std::vector<int> batch(EventQueue<int>::kLimit - 1, 0);
    queue.push_events(batch);
    EXPECT_TRUE(batch.empty());
    std::vector<int> more{1, 2, 3, 4, 5};
    queue.push_events(more);
    EXPECT_EQ(queue.dropped(), 3u);
    std::deque<int> taken;
    ASSERT_TRUE(queue.pop_all(taken));
    ASSERT_EQ(taken.size(), EventQueue<int>::kLimit + 1);
    EXPECT_EQ(taken[EventQueue<int>::kLimit - 1], 1);
    EXPECT_EQ(taken.back(), 2);
    queue.stop();
    EXPECT_FALSE(queue.pop_all(taken));
    EXPECT_TRUE(taken.empty());
}

// A consumer that took a batch and stalls: what it holds and has not given back counts
// against the bound, so the queue and the batch together never hold more than the bound.
TEST(EventQueue, ABatchInTheConsumersHandCountsAgainstTheLimit) {
    EventQueue<int> queue;
    queue.reopen();
    std::vector<int> full(EventQueue<int>::kLimit + 1, 0);
    queue.push_events(full);
    std::deque<int> taken;
    ASSERT_TRUE(queue.pop_all(taken));
    ASSERT_EQ(taken.size(), EventQueue<int>::kLimit + 1);

    std::vector<int> more{1, 2, 3};
    queue.push_events(more);
    queue.push_event(4);
    EXPECT_EQ(queue.dropped(), 4u) << "nothing given back: no room";

    // Two translated and gone make room for two.
    taken.pop_front();
    taken.pop_front();
    queue.release(2);
    std::vector<int> again{5, 6, 7};
    queue.push_events(again);
    EXPECT_EQ(queue.dropped(), 5u);
    EXPECT_EQ(queue.accepted(), EventQueue<int>::kLimit + 1 + 2);

    // The rest given back: the next batch is what waited, and the bound is the queue's again.
    queue.release(taken.size());
    ASSERT_TRUE(queue.pop_all(taken));
    EXPECT_EQ(taken, (std::deque<int>{5, 6}));
    queue.release(taken.size());
    std::vector<int> refill(EventQueue<int>::kLimit + 2, 8);
    queue.push_events(refill);
    EXPECT_EQ(queue.dropped(), 6u);
}

TEST(EventQueue, StoppedQueueKeepsElementsForTheNextOpening) {
    EventQueue<int> queue;  // stopped from construction on
    queue.push_event(1);
    queue.push_event(2);
    EXPECT_EQ(queue.pop_event(), std::nullopt);
    queue.reopen();
    queue.push_event(3);
    EXPECT_EQ(drain(queue, 3), (std::vector<int>{1, 2, 3}));
    queue.push_event(4);
    queue.stop();
    EXPECT_EQ(queue.pop_event(), std::nullopt);
    queue.reopen();
    EXPECT_EQ(queue.pop_event(), 4);
}

TEST(EventQueue, StopReleasesAWaitingConsumer) {
    EventQueue<int> queue;
    queue.reopen();
    auto consumer = std::async(std::launch::async, [&] { return queue.pop_event(); });
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue.stop();
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(consumer.get(), std::nullopt);
}

TEST(EventQueue, ConsumerOnAnotherThreadGetsEverythingInOrder) {
    EventQueue<std::vector<int>> queue;
    queue.reopen();
    constexpr int kCount = 20000;
    auto consumer = std::async(std::launch::async, [&] {
        std::vector<int> seen;
        while (seen.size() < kCount) {
            auto element = queue.pop_event();
            if (!element) {
                break;
            }
            seen.push_back(element->front());
        }
        return seen;
    });
    for (int i = 0; i < kCount; ++i) {
        queue.push_event(std::vector<int>{i});
        if (i % 1000 == 0) {
            std::this_thread::yield();
        }
    }
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto seen = consumer.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    }
}

}  // namespace
