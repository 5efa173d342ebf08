#pragma once
// A FIFO task pool served by a fixed set of `ThreadWorker`s, where every task carries
// a tag and at most a configurable number of tasks of one tag run at a time.
//
// Callers make a task together with the future of its result (`makeTask`), hand the
// task over (`addTask`) and may wait on the future. A task's outcome, exception
// included, reaches only its future. A task that never runs (not added, or still
// queued when the pool stops) is destroyed, and its future reports a broken promise.
//
// Tasks of the default tag are never held back. Others wait in the queue, in order,
// while their tag has as many tasks running as the per-tag limit allows; a worker may
// pass such a task over for a later one of another tag. With one worker and a limit
// of 1 tasks therefore run strictly one after another in queue order.
//
// Thread safety: every operation may be called from any thread; `start` and `stop`
// are serialised against each other. A task must not stop or destroy its own pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/ThreadWorker.h"

template <typename Tag>
class TaggedThreadPoolTask : public IThreadPoolTask {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    TaggedThreadPoolTask(std::function<void()> work, Tag tag)
        : creationTime_(std::chrono::time_point_cast<std::chrono::microseconds>(
              std::chrono::system_clock::now())),
          work_(std::move(work)),
          tag_(std::move(tag)) {}

    // An empty work raises std::bad_function_call.
    void run() override { work_(); }

    const Tag& getTag() const { return tag_; }
    TimePoint getCreationTime() const { return creationTime_; }

private:
    TimePoint creationTime_;
    std::function<void()> work_;
    Tag tag_;
};

// The pool's queue: an ordered list of owned tasks that can be taken from anywhere.
template <typename Task>
class SimpleTasksQueue {
public:
    void pushFront(std::unique_ptr<Task> task) { tasks_.push_front(std::move(task)); }
    void pushBack(std::unique_ptr<Task> task) { tasks_.push_back(std::move(task)); }
    std::size_t size() const { return tasks_.size(); }

    // Unlinks and returns the first task that satisfies `eligible`, or null.
    template <typename Predicate>
    std::unique_ptr<Task> takeFirst(Predicate&& eligible) {
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
            if (eligible(**it)) {
                auto task = std::move(*it);
                tasks_.erase(it);
                return task;
            }
        }
        return nullptr;
    }

    void swap(SimpleTasksQueue& other) noexcept { tasks_.swap(other.tasks_); }

private:
    std::list<std::unique_ptr<Task>> tasks_;
};

enum class TaskPlacement : int { Tail = 0, Head = 1 };
enum class AddTaskResult : int { Added = 0, QueueFull = 1, Stopping = 2 };

template <typename Tag, typename Task, template <typename> class Queue>
class ThreadPool : public ITaskQueue {
public:
    using QueueLimitFn = std::function<uint32_t()>;
    using TagLimitFn = std::function<uint64_t(const Tag&)>;
    using WorkerFactory = std::function<std::unique_ptr<ThreadWorker>(ITaskQueue*, uint32_t)>;

    // `name` must outlive the pool (a literal). No workers until `start`.
    ThreadPool(const char* name, QueueLimitFn queueLimit, TagLimitFn tagLimit, Tag defaultTag)
        : queueLimit_(std::move(queueLimit)),
          tagLimit_(std::move(tagLimit)),
          name_(name),
          defaultTag_(std::move(defaultTag)) {}
    ~ThreadPool() override { stop(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // One running task per tag.
    static TagLimitFn defaultConcurrentTasksLimitPerTagCbk() {
        return [](const Tag&) -> uint64_t { return 1; };
    }

    // Clears the stop flag and adds `count` started workers made by `factory`.
    void start(const WorkerFactory& factory, uint32_t count);

    // Ends every worker (a running task finishes first) and drops the queued tasks.
    void stop();

    // A task running `callable`, and the future of its result. Needs no lock.
    template <typename Callable>
    static auto makeTask(Tag tag, Callable&& callable) {
        using Result = std::invoke_result_t<std::decay_t<Callable>&>;
        auto packaged =
            std::make_shared<std::packaged_task<Result()>>(std::forward<Callable>(callable));
        auto future = packaged->get_future();
        auto task = std::make_unique<Task>([packaged] { (*packaged)(); }, std::move(tag));
        return std::make_pair(std::move(task), std::move(future));
    }

    // Head placement never waits for space. Without a time-out a full queue is waited
    // out for as long as it takes (or until the pool stops). `task` is taken over only
    // when the result is Added; otherwise it stays with the caller.
    AddTaskResult addTask(TaskPlacement placement, std::unique_ptr<Task>&& task,
                          std::optional<std::chrono::microseconds> timeout = std::nullopt);

    std::unique_ptr<IThreadPoolTask> getNextTask() override;
    void taskFinished(IThreadPoolTask* task) override;
    const char* name() const override { return name_; }

    int64_t workerCount() const { return workerCount_; }
    // The tag that is never held back; for tasks that belong to no particular group.
    const Tag& defaultTag() const { return defaultTag_; }
    // The longest the queue has been since the pool was built.
    std::size_t maxQueueSize() {
        std::lock_guard lock(queueMutex_);
        return maxQueueSize_;
    }

private:
    bool isEligible(const Task& task) const;

    bool stopped_ = false;
    QueueLimitFn queueLimit_;
    TagLimitFn tagLimit_;
    std::vector<std::unique_ptr<ThreadWorker>> workers_;
    std::atomic<int64_t> workerCount_{0};
    Queue<Task> queue_;
    std::mutex queueMutex_;
    std::mutex workersMutex_;
    std::condition_variable taskAvailable_;
    std::condition_variable spaceAvailable_;
    const char* name_;
    Tag defaultTag_;
    std::unordered_map<Tag, uint64_t> running_;
    std::size_t maxQueueSize_ = 0;
};

template <typename Tag, typename Task, template <typename> class Queue>
void ThreadPool<Tag, Task, Queue>::start(const WorkerFactory& factory, uint32_t count) {
    {
        std::lock_guard lock(queueMutex_);
        stopped_ = false;
    }
    std::lock_guard lock(workersMutex_);
    for (uint32_t i = 0; i < count; ++i) {
        workers_.push_back(factory(this, i));
        ++workerCount_;
        workers_.back()->start();
    }
}

template <typename Tag, typename Task, template <typename> class Queue>
void ThreadPool<Tag, Task, Queue>::stop() {
    {
        std::lock_guard lock(queueMutex_);
        stopped_ = true;
    }
    taskAvailable_.notify_all();
    // Producers blocked on a full queue must learn of the stop too, or they wait forever.
    spaceAvailable_.notify_all();
    {
        std::lock_guard lock(workersMutex_);
        while (!workers_.empty()) {
            workers_.pop_back();  // joins: a running task finishes first
        }
    }
    workerCount_.exchange(0);
    Queue<Task> dropped;
    {
        std::lock_guard lock(queueMutex_);
        queue_.swap(dropped);
    }
    // Destroyed outside the lock: a task's captures may call back into the pool.
}

template <typename Tag, typename Task, template <typename> class Queue>
AddTaskResult ThreadPool<Tag, Task, Queue>::addTask(
    TaskPlacement placement, std::unique_ptr<Task>&& task,
    std::optional<std::chrono::microseconds> timeout) {
    std::unique_lock lock(queueMutex_);
    const auto hasSpace = [this] { return stopped_ || queue_.size() < queueLimit_(); };
    if (placement != TaskPlacement::Head) {
        if (timeout) {
            const auto deadline = std::chrono::steady_clock::now() + *timeout;
            if (!spaceAvailable_.wait_until(lock, deadline, hasSpace)) {
                return AddTaskResult::QueueFull;
            }
        } else {
            spaceAvailable_.wait(lock, hasSpace);
        }
    }
    if (stopped_) {
        return AddTaskResult::Stopping;
    }
    if (placement == TaskPlacement::Head) {
        queue_.pushFront(std::move(task));
    } else {
        queue_.pushBack(std::move(task));
    }
    if (queue_.size() > maxQueueSize_) {
        maxQueueSize_ = queue_.size();
    }
    taskAvailable_.notify_all();
    return AddTaskResult::Added;
}

template <typename Tag, typename Task, template <typename> class Queue>
bool ThreadPool<Tag, Task, Queue>::isEligible(const Task& task) const {
    const Tag& tag = task.getTag();
    if (tag == defaultTag_ || running_.empty()) {
        return true;
    }
    const auto found = running_.find(tag);
    return found == running_.end() || found->second < tagLimit_(tag);
}

template <typename Tag, typename Task, template <typename> class Queue>
std::unique_ptr<IThreadPoolTask> ThreadPool<Tag, Task, Queue>::getNextTask() {
    std::unique_lock lock(queueMutex_);
    while (!stopped_) {
        if (auto task = queue_.takeFirst([this](const Task& t) { return isEligible(t); })) {
            ++running_[task->getTag()];
            spaceAvailable_.notify_one();
            return task;
        }
        taskAvailable_.wait(lock);
    }
    return nullptr;
}

template <typename Tag, typename Task, template <typename> class Queue>
void ThreadPool<Tag, Task, Queue>::taskFinished(IThreadPoolTask* task) {
    // Only tasks this pool handed out come back here.
    const Tag& tag = static_cast<Task*>(task)->getTag();
    std::lock_guard lock(queueMutex_);
    --running_[tag];
}

extern template class TaggedThreadPoolTask<int>;
extern template class ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;
