#include "ETWMonitorCommon/Utility/ThreadWorker.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/PlatformStubs.h"
#include "libwardhook/tutils/SignalStack.h"

ThreadWorker::ThreadWorker(ITaskQueue* queue, uint32_t index) : queue_(queue), index_(index) {}

ThreadWorker::~ThreadWorker() {
    join();
}

void ThreadWorker::start() {
    busyTime_ = 0;
    idle_ = true;
    // Move-assigning over a joinable thread terminates, which is what a double start deserves.
    thread_ = std::thread(tutils::withSignalStack([this] { run(); }));
}

void ThreadWorker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ThreadWorker::run() {
    if (const char* poolName = queue_->name()) {
        utils::setCurrentThreadName(fmt::format("{} Thread #{}", poolName, index_));
    }
    for (auto task = queue_->getNextTask(); task; task = queue_->getNextTask()) {
        idle_ = false;
        const auto start = std::chrono::system_clock::now();
        task->run();
        const auto end = std::chrono::system_clock::now();
        queue_->taskFinished(task.get());
        busyTime_ += std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
        idle_ = true;
        task.reset();
    }
}

bool ThreadWorker::isIdle() const {
    return idle_;
}

std::unique_ptr<ThreadWorker> createThreadWorker(ITaskQueue* queue, uint32_t index) {
    return std::make_unique<ThreadWorker>(queue, index);
}
