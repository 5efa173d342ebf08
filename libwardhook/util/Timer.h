#pragma once
// Runs tasks after a delay on one worker thread of its own.
//
// The worker looks at its list every 500 ms, so a task runs up to half a second after its
// deadline, in the order of the list (the most recently scheduled due task first). A task
// may schedule further tasks on the same timer; it must not stop or destroy it. Tasks
// still pending at stop are dropped, and tasks scheduled after stop never run.
//
// Start once; start again only after stop. execute and stop may be called from any thread.
// Destroying a running timer stops it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace macOS_hips {

class Timer {
public:
    Timer() = default;
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start();
    void execute(std::int32_t delay_ms, std::function<void()> task);
    void stop();

private:
    using Deadline = std::chrono::steady_clock::time_point;

    void timer();

    std::mutex mutex_;
    std::list<std::pair<Deadline, std::function<void()>>> tasks_;
    bool running_ = false;
    std::condition_variable wakeup_;
    std::thread worker_;
};

}  // namespace macOS_hips
