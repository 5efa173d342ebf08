#include "libwardhook/util/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;

// Records the order tasks ran in and lets the test wait for a count.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;

    void add(int value) {
        std::lock_guard lock(mutex);
        order.push_back(value);
        changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return order.size() >= count; });
    }
};

TEST(Timer, DueTasksRunOnThePassNewestFirst) {
    Log log;
    Timer timer;
    timer.execute(0, [&] { log.add(1); });
    timer.execute(0, [&] { log.add(2); });
    const auto start = std::chrono::steady_clock::now();
    timer.start();
    ASSERT_TRUE(log.waitFor(2, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(log.order, (std::vector<int>{2, 1}));
}

TEST(Timer, TaskWaitsForItsDeadlineAndMayScheduleAnother) {
    Log log;
    Timer timer;
    timer.start();
    const auto start = std::chrono::steady_clock::now();
    timer.execute(600, [&] {
        log.add(1);
        timer.execute(0, [&] { log.add(2); });
    });
    ASSERT_TRUE(log.waitFor(2, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
}

TEST(Timer, StopDropsPendingTasksAndIsPrompt) {
    std::atomic<int> runs{0};
    Timer timer;
    timer.start();
    timer.execute(60'000, [&] { ++runs; });
    const auto start = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    timer.execute(0, [&] { ++runs; });
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(runs, 0);
    timer.stop();  // a second stop does nothing
}

}  // namespace
}  // namespace macOS_hips
