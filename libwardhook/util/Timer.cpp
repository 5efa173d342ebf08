#include "libwardhook/util/Timer.h"

#include <vector>

#include "libwardhook/tutils/SignalStack.h"

namespace macOS_hips {

namespace {
constexpr std::chrono::milliseconds kPassInterval{500};
}

Timer::~Timer() {
    stop();
}

void Timer::start() {
    std::lock_guard lock(mutex_);
    running_ = true;
    worker_ = std::thread(tutils::withSignalStack([this] { timer(); }));
}

void Timer::execute(std::int32_t delay_ms, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.emplace_front(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                         std::move(task));
}

void Timer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
    }
    wakeup_.notify_all();
    worker_.join();
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

void Timer::timer() {
    std::unique_lock lock(mutex_);
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::function<void()>> due;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->first <= now) {
                due.push_back(std::move(it->second));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        // Run without the lock, so that a task can schedule the next one.
        lock.unlock();
        for (auto& task : due) {
            task();
        }
        lock.lock();
        // A stop wakes the worker at once instead of after the rest of the pass interval.
        wakeup_.wait_for(lock, kPassInterval, [this] { return !running_; });
    }
}

}  // namespace macOS_hips
