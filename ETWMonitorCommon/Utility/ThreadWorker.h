#pragma once
// One worker thread of a task pool, and the two interfaces it meets the pool through.
//
// A worker pulls tasks from its `ITaskQueue` until the queue hands out null, runs each
// on its own thread and reports it finished. It catches nothing: the pool wraps every
// task so that its outcome reaches the task's future instead.
//
// Thread safety: `start`, `join` and destruction belong to the owner's thread;
// `isIdle` may be read from any thread. The busy time is written by the worker's
// thread only and is meaningful to others after `join`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

class IThreadPoolTask {
public:
    virtual ~IThreadPoolTask() = default;
    virtual void run() = 0;
};

class ITaskQueue {
public:
    virtual ~ITaskQueue() = default;
    // Blocks until a task may run; null tells the worker to end.
    virtual std::unique_ptr<IThreadPoolTask> getNextTask() = 0;
    // Bookkeeping after `task` has run; the worker still owns it.
    virtual void taskFinished(IThreadPoolTask* task) = 0;
    // The pool's name, or null.
    virtual const char* name() const = 0;
};

class ThreadWorker {
public:
    ThreadWorker(ITaskQueue* queue, uint32_t index);
    virtual ~ThreadWorker();
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    // Starting a worker that still owns a thread ends the process: join it first.
    virtual void start();
    virtual void join();
    virtual void run();
    virtual bool isIdle() const;

    // Total time spent inside tasks since the last `start`.
    std::chrono::microseconds getBusyTime() const { return std::chrono::microseconds(busyTime_); }

private:
    std::thread thread_;
    ITaskQueue* queue_;
    uint32_t index_;
    std::atomic<bool> idle_{false};
    int64_t busyTime_ = 0;
};

// The worker factory that pools are started with: an unstarted worker.
std::unique_ptr<ThreadWorker> createThreadWorker(ITaskQueue* queue, uint32_t index);
