#include "ETWMonitorCommon/Utility/StoppableThread.h"

#include <chrono>

namespace utils {

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
    if (this != &other) {
        stopAndJoin();
        thread_ = std::move(other.thread_);
        stopSignal_ = std::move(other.stopSignal_);
        stopFuture_ = std::move(other.stopFuture_);
    }
    return *this;
}

StoppableThread::~StoppableThread() {
    stopAndJoin();
}

void StoppableThread::requestStop() {
    try {
        stopSignal_.set_value();
    } catch (const std::future_error&) {
        // Already satisfied, or the promise was moved away: either way nothing to signal.
    }
}

bool StoppableThread::isStopRequested() const {
    if (!stopFuture_.valid()) {
        return false;
    }
    return stopFuture_.wait_until(std::chrono::steady_clock::now()) != std::future_status::timeout;
}

void StoppableThread::stop() {
    stopAndJoin();
}

void StoppableThread::stopAndJoin() {
    requestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::future<void> makeReadyFuture() {
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future();
}

}  // namespace utils
