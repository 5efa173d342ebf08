#include "endpoint/framework/LoopTimer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/RunLoop.h"

namespace {

using framework_test::LoopThread;
using test_support::eventually;

constexpr std::int64_t kTimerTestMs = 1'000'000;

// Counts its firings and destruction; `onFire` decides whether it keeps repeating.
class CountingTimer final : public ImmutableLoopTimer {
public:
    CountingTimer(ERunLoop* loop, std::uint32_t intervalMs, std::atomic<int>* destroyed,
                  std::function<bool()> onFire = {})
        : ImmutableLoopTimer(loop, intervalMs), destroyed_(destroyed), onFire_(std::move(onFire)) {}
    bool onTimeout(std::int64_t) override {
        fired.fetch_add(1);
        return onFire_ ? onFire_() : true;
    }
    std::atomic<int> fired{0};

protected:
    ~CountingTimer() override {
        if (destroyed_ != nullptr) {
            destroyed_->fetch_add(1);
        }
    }

private:
    std::atomic<int>* destroyed_;
    std::function<bool()> onFire_;
};

class LoopTimerTest : public ::testing::Test {
protected:
    ~LoopTimerTest() override { loop_.reset(); }
    ERunLoop* loop() { return loop_.get(); }

    // Outlives the loop, whose destruction may release the last timers.
    std::atomic<int> destroyed_{0};
    Ref<ERunLoopKevent> loop_ = Ref<ERunLoopKevent>::adopt(new ERunLoopKevent());
};

TEST_F(LoopTimerTest, FiresOnlyOnceTheClockHasPassedItsExpiry) {
    auto timer = Ref<CountingTimer>::adopt(new CountingTimer(loop(), 100, nullptr));
    const std::int64_t expiry = timer->expiry();
    std::int64_t next = ERunLoop::kNoDeadline;

    timer->poll(expiry, next);
    EXPECT_EQ(timer->fired.load(), 0);
    EXPECT_EQ(next, expiry);

    timer->poll(expiry + 1, next);
    EXPECT_EQ(timer->fired.load(), 1);
    EXPECT_EQ(next, expiry + 1 + 100 * kTimerTestMs);
    EXPECT_EQ(timer->expiry(), next);
}

TEST_F(LoopTimerTest, ABusySpellOfSeveralIntervalsFiresOnce) {
    auto timer = Ref<CountingTimer>::adopt(new CountingTimer(loop(), 100, nullptr));
    const std::int64_t late = timer->expiry() + 350 * kTimerTestMs;
    std::int64_t next = ERunLoop::kNoDeadline;
    timer->poll(late, next);
    timer->poll(late, next);
    timer->poll(late + 99 * kTimerTestMs, next);
    EXPECT_EQ(timer->fired.load(), 1);
    EXPECT_EQ(next, late + 100 * kTimerTestMs);
}

TEST_F(LoopTimerTest, RepeatsOnTheLoopUntilItsCallbackSaysStop) {
    std::atomic<int>& destroyed = destroyed_;
    std::atomic<int> calls{0};
    auto* timer = new CountingTimer(loop(), 1, &destroyed, [&] { return calls.fetch_add(1) < 2; });
    LoopTimerHandle handle = startLoopTimer(timer);
    LoopThread thread(loop());
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(calls.load(), 3);
    handle.cancel();  // the timer is gone: nothing happens
}

TEST_F(LoopTimerTest, ACallbackCancelsItsOwnTimerThroughTheHandle) {
    std::atomic<int>& destroyed = destroyed_;
    LoopTimerHandle handle;
    std::atomic<int> calls{0};
    auto* timer = new CountingTimer(loop(), 1, &destroyed, [&] {
        calls.fetch_add(1);
        handle.cancel();  // on the loop thread, with the controller's mutex held
        return true;
    });
    handle = startLoopTimer(timer);
    ASSERT_FALSE(handle.empty());
    LoopThread thread(loop());
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }, std::chrono::seconds(5)));
    thread.sync();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(handle.empty());
}

TEST_F(LoopTimerTest, CancelFromAnotherThreadEndsTheFiringsAndIsFinal) {
    std::atomic<int>& destroyed = destroyed_;
    auto* timer = new CountingTimer(loop(), 1, &destroyed);
    timer->addRef();  // kept to read the count after the loop let go
    const auto keep = Ref<CountingTimer>::adopt(timer);
    LoopThread thread(loop());
    {
        LoopTimerHandle handle = startLoopTimer(timer);
        EXPECT_TRUE(eventually([&] { return timer->fired.load() >= 2; }, std::chrono::seconds(5)));
    }  // the handle's destruction cancels
    const int firedAtCancel = timer->fired.load();
    thread.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(timer->fired.load(), firedAtCancel);
    EXPECT_EQ(destroyed.load(), 0);
}

TEST_F(LoopTimerTest, AssigningAHandleCancelsTheTimerItHeld) {
    std::atomic<int>& destroyed = destroyed_;
    LoopTimerHandle first = startLoopTimer(new CountingTimer(loop(), 1, &destroyed));
    LoopTimerHandle second = startLoopTimer(new CountingTimer(loop(), 1000000, &destroyed));
    LoopThread thread(loop());
    first = std::move(second);  // the 1 ms timer goes; the long one stays with `first`
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST_F(LoopTimerTest, ASecondStartGivesAnEmptyHandleThatCancelsNothing) {
    std::atomic<int>& destroyed = destroyed_;
    auto* timer = new CountingTimer(loop(), 1, &destroyed);
    timer->addRef();  // the reference the second start takes over
    LoopTimerHandle handle = startLoopTimer(timer);
    LoopTimerHandle again = startLoopTimer(timer);
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(handle.empty());
    again.cancel();
    LoopThread thread(loop());
    EXPECT_TRUE(eventually([&] { return timer->fired.load() >= 2; }, std::chrono::seconds(5)));
    handle.cancel();
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }, std::chrono::seconds(5)));
}

// A cancel on one thread while the loop's last reference goes on another: the cancel's
// removal lands while the loop is whole, and the timer goes with the loop, once.
class SlowlyRemovedTimer final : public ImmutableLoopTimer {
public:
    SlowlyRemovedTimer(ERunLoop* loop, std::atomic<int>* destroyed)
        : ImmutableLoopTimer(loop, 60000), destroyed_(destroyed) {}
    bool onTimeout(std::int64_t) override { return true; }
    // Holds the cancel between its check and its post, long enough for the loop's release to
    // get under way.
    void removeFromLoop() override {
        cancelling.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ImmutableLoopTimer::removeFromLoop();
    }
    std::atomic<bool> cancelling{false};

protected:
    ~SlowlyRemovedTimer() override { destroyed_->fetch_add(1); }

private:
    std::atomic<int>* destroyed_;
};

TEST_F(LoopTimerTest, ACancelRacingTheLoopsDestructionReachesNeitherFreed) {
    std::atomic<int>& destroyed = destroyed_;
    auto* timer = new SlowlyRemovedTimer(loop(), &destroyed);
    LoopTimerHandle handle = startLoopTimer(timer);  // the loop's queue holds it now
    std::thread canceller([&handle] { handle.cancel(); });
    ASSERT_TRUE(eventually([&] { return timer->cancelling.load(); }, std::chrono::seconds(5)));
    loop_.reset();  // the last reference: the loop and its timer go
    canceller.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(handle.empty());
    LoopTimerHandle late = std::move(handle);
    late.cancel();  // nothing left to reach
}

}  // namespace
