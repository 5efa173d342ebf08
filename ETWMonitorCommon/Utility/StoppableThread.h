#pragma once
// A thread paired with a one-shot stop signal that its body polls.
//
// The body receives its arguments (usually the owning object) and calls
// `isStopRequested` between units of work; it ends only by returning. Every way of
// disposing of the object (stop, move-assigning over it, destruction) requests the
// stop and then waits for the thread.
//
// Owners that start the thread from their constructor usually default-construct the
// member and move-assign a running temporary into it. The body may start before that
// assignment finishes, so it must not poll the member until the owner says so (for
// example, by taking a lock that the owner holds across the assignment).
//
// Thread safety: `requestStop` from one thread and `isStopRequested` from the body's
// thread may race freely. Everything else belongs to the owner's thread.

#include <future>
#include <thread>
#include <utility>

#include "libwardhook/tutils/SignalStack.h"

namespace utils {

class StoppableThread {
public:
    // Holds the promise only: no future, no thread.
    StoppableThread() = default;

    template <typename Callable, typename... Args>
    explicit StoppableThread(Callable&& body, Args&&... args)
        : stopSignal_(),
          stopFuture_(stopSignal_.get_future()),
          thread_(tutils::withSignalStack(std::forward<Callable>(body)),
                  std::forward<Args>(args)...) {}

    StoppableThread(StoppableThread&&) noexcept = default;
    StoppableThread& operator=(StoppableThread&& other) noexcept;
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;
    ~StoppableThread();

    // Repeated requests, and requests on a moved-from object, are ignored.
    void requestStop();
    // Never blocks; false when the object holds no future.
    bool isStopRequested() const;
    void stop();
    bool joinable() const { return thread_.joinable(); }
    void join() { thread_.join(); }

private:
    void stopAndJoin();

    std::promise<void> stopSignal_;
    std::future<void> stopFuture_;
    std::thread thread_;
};

// A future that is already satisfied.
std::future<void> makeReadyFuture();

}  // namespace utils
