/*
 * Checks a thread wrapper whose body polls for a stop request. Both stop and destruction request
 * the stop and wait for the body, move assignment ends the running thread first, and empty or
 * moved-from objects ignore requests. A body that polls its own wrapper must first be held back by
 * a lock until that wrapper is in place.
 */
#include "ETWMonitorCommon/Utility/StoppableThread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// The owner pattern the agent uses: a member assigned from a running temporary, with
// the owner's lock ordering the assignment before the body's first poll.
struct Owner {
    Owner() {
        std::lock_guard lock(mutex);
        thread = utils::StoppableThread(&Owner::body, this);
    }
    // The empty locked scope waits until the constructor has released the mutex. Without it the
    // body could read thread while it is still being assigned, which is a data race.
    static void body(Owner* self) {
        { std::lock_guard lock(self->mutex); }
        while (!self->thread.isStopRequested()) {
            ++self->units;
            std::this_thread::yield();
        }
        // Set only after the loop, so seeing it true proves that the body noticed the stop.
        self->ended = true;
    }

    std::mutex mutex;
    std::atomic<int> units{0};
    std::atomic<bool> ended{false};
    // Declared last and so destroyed first: its destructor joins the body while the mutex and the
    // atomics the body uses still exist.
    utils::StoppableThread thread;
};

using test_support::eventually;

TEST(StoppableThread, BodyWorksUntilStopIsRequested) {
    Owner owner;
    ASSERT_TRUE(eventually([&] { return owner.units > 0; }));
    EXPECT_FALSE(owner.thread.isStopRequested());
    owner.thread.stop();
    // Needs no waiting, since stop returns only after the body has ended.
    EXPECT_TRUE(owner.ended);
    EXPECT_TRUE(owner.thread.isStopRequested());
    EXPECT_FALSE(owner.thread.joinable());
    owner.thread.requestStop();  // a second request is harmless
}

TEST(StoppableThread, DestructionStopsAndWaits) {
    std::atomic<bool> ended{false};
    {
        utils::StoppableThread* self = nullptr;
        std::mutex mutex;
        std::unique_lock lock(mutex);
        utils::StoppableThread thread([&] {
            std::lock_guard bodyLock(mutex);
            while (!self->isStopRequested()) {
                std::this_thread::yield();
            }
            ended = true;
        });
        self = &thread;
        // Must come before the scope ends. The destructor of thread runs before that of lock and
        // waits for the body, which waits for this mutex, so a lock still held would deadlock.
        lock.unlock();
    }
    EXPECT_TRUE(ended);
}

TEST(StoppableThread, EmptyObjectsReportNoStopAndIgnoreRequests) {
    utils::StoppableThread empty;
    utils::StoppableThread running([] {});
    // The move leaves running like a default-constructed object, so the loop can check both alike.
    utils::StoppableThread taker(std::move(running));
    for (auto* object : {&empty, &running}) {
        EXPECT_FALSE(object->isStopRequested());
        EXPECT_NO_THROW(object->requestStop());
        EXPECT_NO_THROW(object->requestStop());
        EXPECT_FALSE(object->isStopRequested());
        EXPECT_FALSE(object->joinable());
    }
    // The empty body may have finished already; the request is recorded all the same.
    taker.requestStop();
    EXPECT_TRUE(taker.isStopRequested());
}

TEST(StoppableThread, MoveAssignmentStopsTheRunningThreadFirst) {
    Owner first;
    ASSERT_TRUE(eventually([&] { return first.units > 0; }));
    std::atomic<bool> secondStarted{false};
    utils::StoppableThread second([&] { secondStarted = true; });
    first.thread = std::move(second);
    EXPECT_TRUE(first.ended);  // joined before the assignment returned
    EXPECT_TRUE(first.thread.joinable());
    // The stop request that ended the old body does not carry over; the stop state arrives with
    // the moved thread.
    EXPECT_FALSE(first.thread.isStopRequested());
    EXPECT_FALSE(second.joinable());
    first.thread.stop();
    // stop has joined the second body, so the flag is set even if that thread was slow to start.
    EXPECT_TRUE(secondStarted);
}

TEST(StoppableThread, ReadyFutureIsSatisfied) {
    auto future = utils::makeReadyFuture();
    ASSERT_TRUE(future.valid());
    // A zero wait only polls, so the future must already be ready when it is returned.
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_NO_THROW(future.get());
}

}  // namespace
