/*
 * Runs workers from createThreadWorker against a hand-made queue to check task order, reports,
 * idle state, busy time and restart. The worker calls getNextTask until it returns null, runs each
 * task and hands its pointer to taskFinished. Tests fill the queue before start() and read its
 * records after join(), or from inside a task on the worker's own thread.
 */
#include "ETWMonitorCommon/Utility/ThreadWorker.h"

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class FunctionTask : public IThreadPoolTask {
public:
    explicit FunctionTask(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

// Hands out a fixed list of tasks, then null; records what the worker reports.
class ListQueue : public ITaskQueue {
public:
    explicit ListQueue(const char* name = nullptr) : name_(name) {}
    // Takes no lock, so call it only while no worker is running on this queue.
    void add(std::function<void()> work) {
        tasks_.push_back(std::make_unique<FunctionTask>(std::move(work)));
    }
    std::unique_ptr<IThreadPoolTask> getNextTask() override {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
            return nullptr;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The pointer is kept for comparison only. Ownership leaves with the return value, so it
        // may dangle later and must not be dereferenced.
        handedOut.push_back(task.get());
        return task;
    }
    void taskFinished(IThreadPoolTask* task) override {
        std::lock_guard lock(mutex_);
        finished.push_back(task);
    }
    const char* name() const override { return name_; }

    std::vector<IThreadPoolTask*> handedOut;
    std::vector<IThreadPoolTask*> finished;

private:
    std::mutex mutex_;
    const char* name_;
    std::deque<std::unique_ptr<IThreadPoolTask>> tasks_;
};

TEST(ThreadWorker, EmptyQueueEndsAtOnceAndLeavesWorkerIdle) {
    ListQueue queue;
    auto worker = createThreadWorker(&queue, 0);
    EXPECT_FALSE(worker->isIdle());  // not started yet
    worker->start();
    worker->join();
    EXPECT_TRUE(worker->isIdle());
    EXPECT_TRUE(queue.finished.empty());
}

TEST(ThreadWorker, RunsTasksInOrderAndReportsEachFinishedAfterItRan) {
    for (const char* name : {static_cast<const char*>(nullptr), "Delegated Requests Pool"}) {
        SCOPED_TRACE(name ? name : "(no name)");
        ListQueue queue(name);
        std::vector<int> ran;
        std::vector<size_t> finishedBeforeRun;
        for (int i = 0; i < 3; ++i) {
            queue.add([&, i] {
                finishedBeforeRun.push_back(queue.finished.size());
                ran.push_back(i);
            });
        }
        auto worker = createThreadWorker(&queue, 7);
        worker->start();
        worker->join();
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
        // Task i finds exactly i reports, so each task is reported before the next one begins.
        EXPECT_EQ(finishedBeforeRun, (std::vector<size_t>{0, 1, 2}));
        EXPECT_EQ(queue.finished, queue.handedOut);
        EXPECT_TRUE(worker->isIdle());
    }
}

TEST(ThreadWorker, IsBusyWhileInsideATask) {
    ListQueue queue;
    std::promise<void> entered;
    std::promise<void> release;
    queue.add([&] {
        entered.set_value();
        release.get_future().wait();
    });
    auto worker = createThreadWorker(&queue, 0);
    worker->start();
    // Waiting until the task has been entered makes sure the next check sees a worker inside a
    // task and not one that is still starting.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(worker->isIdle());
    release.set_value();
    worker->join();
    EXPECT_TRUE(worker->isIdle());
}

TEST(ThreadWorker, BusyTimeSumsTaskTimesAndRestartResetsIt) {
    using namespace std::chrono_literals;
    ListQueue queue;
    for (int i = 0; i < 2; ++i) {
        queue.add([] { std::this_thread::sleep_for(10ms); });
    }
    auto worker = createThreadWorker(&queue, 0);
    worker->start();
    worker->join();
    // sleep_for lasts at least the time asked for, so two tasks give 20ms or more. The upper bound
    // is loose to allow for a slow machine.
    EXPECT_GE(worker->getBusyTime(), 20ms);
    EXPECT_LT(worker->getBusyTime(), 5s);

    worker->start();  // the queue is empty now
    worker->join();
    // Without a reset, the 20ms or more of the first run would still be here.
    EXPECT_EQ(worker->getBusyTime(), 0us);
}

TEST(ThreadWorkerDeathTest, StartingARunningWorkerEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly executed process, which avoids forking
    // while other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first start leaves the worker stuck in a task that never ends, so it is certain to be
    // running when the second start comes.
    EXPECT_DEATH(
        {
            ListQueue queue;
            std::promise<void> never;
            queue.add([&] { never.get_future().wait(); });
            auto worker = createThreadWorker(&queue, 0);
            worker->start();
            worker->start();
        },
        "");
}

}  // namespace
