/*
 * Drives ThreadPool through its life: tasks from makeTask go in through addTask, workers created
 * by start run them, and the paired futures deliver results, exceptions or a broken promise. Where
 * order matters, tasks are queued before start or while a promise used as a gate holds the only
 * worker, so the queue's content is known before anything runs. Atomics, mutexes and Journal carry
 * what tasks observed back to the test thread. Polling loops have a deadline, so a lost task shows
 * up as a failed check and not as an endless loop.
 */
#include "ETWMonitorCommon/Utility/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Pool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;

constexpr auto kWait = 10s;  // bounds every wait; a healthy run never comes near it

// With the largest uint32_t as limit, no test that uses this can fill the queue, so addTask has no
// reason to wait for space.
Pool::QueueLimitFn unlimited() {
    return [] { return std::numeric_limits<uint32_t>::max(); };
}

template <typename T>
bool readyInTime(const std::future<T>& future) {
    return future.wait_for(kWait) == std::future_status::ready;
}

// Uses up the future through get(), so ask only once per future. It blocks until the future is
// ready, gives false for a normal result, and lets exceptions other than future_error escape to
// the caller.
template <typename T>
bool isBrokenPromise(std::future<T>& future) {
    try {
        future.get();
    } catch (const std::future_error& e) {
        return e.code() == std::future_errc::broken_promise;
    }
    return false;
}

// An ordered record of what tasks did, shared between workers.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so the caller can go through it while workers keep
    // adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// The limit callback allows one running task per tag. A (tag 5) holds one of the two workers at
// the gate, so the other must pass over B, which has the same tag, and take C (tag 7).
TEST(ThreadPool, SameTagWaitsWhileOtherTagsRun) {
    std::atomic<int> tag5Checks{0};
    Pool pool(
        "Collecting Pool", unlimited(),
        [&](const int& tag) -> uint64_t {
            // Counts the pool's questions about tag 5; this is how the test learns that B has been
            // considered. It runs on the pool's threads, hence the atomic.
            tag5Checks += tag == 5;
            return 1;
        },
        0);
    Journal journal;
    std::promise<void> releaseA;
    // share() turns the gate into a shared_future, which keeps the lambda copyable; capturing a
    // plain std::future would make it move-only.
    auto [a, aDone] = Pool::makeTask(5, [&, gate = releaseA.get_future().share()] {
        journal.add("A start");
        ASSERT_EQ(gate.wait_for(kWait), std::future_status::ready);
        journal.add("A end");
    });
    auto [b, bDone] = Pool::makeTask(5, [&] { journal.add("B"); });
    auto [c, cDone] = Pool::makeTask(7, [&] { journal.add("C"); });
    // All three are queued before start, so both workers meet them in the order A, B, C.
    for (auto* task : {&a, &b, &c}) {
        ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(*task)), AddTaskResult::Added);
    }
    pool.start(createThreadWorker, 2);

    ASSERT_TRUE(readyInTime(cDone));  // C does not wait for A
    // The worker that ran C has looked at B again since and must have passed it over.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (tag5Checks < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // A zero wait only polls: B must still be pending, because A has not left the gate.
    EXPECT_EQ(bDone.wait_for(0s), std::future_status::timeout);
    releaseA.set_value();
    ASSERT_TRUE(readyInTime(bDone));
    aDone.get();
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 4u);
    // C was done before the gate opened and B may start only after A has ended, so B has to be the
    // last of the four entries.
    EXPECT_EQ(entries.back(), "B");
    EXPECT_LT(std::find(entries.begin(), entries.end(), "A end"),
              std::find(entries.begin(), entries.end(), "B"));
}

TEST(ThreadPool, DefaultTagIsNeverHeldBack) {
    Pool pool("p", unlimited(), Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    pool.start(createThreadWorker, 3);
    // Each task waits for all three to be running at once: a held-back one would stall them.
    std::atomic<int> started{0};
    std::vector<std::future<bool>> done;
    for (int i = 0; i < 3; ++i) {
        auto [task, future] = Pool::makeTask(0, [&] {
            ++started;
            const auto deadline = std::chrono::steady_clock::now() + kWait;
            // If the pool held one task back, the other two would give up after kWait and return
            // false, so the test would fail instead of hanging.
            while (started < 3 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            return started == 3;
        });
        ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(task)), AddTaskResult::Added);
        done.push_back(std::move(future));
    }
    for (auto& future : done) {
        EXPECT_TRUE(future.get());
    }
}

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrderWithHeadPlacementFirst) {
    Pool pool("Delegated Requests Pool", unlimited(), Pool::defaultConcurrentTasksLimitPerTagCbk(),
              0);
    pool.start(createThreadWorker, 1);
    Journal journal;
    std::promise<void> release;
    std::promise<void> blockerRunning;
    // Occupies the only worker while the six entries below pile up, so their order is settled
    // before the first of them runs.
    auto [blocker, blockerDone] = Pool::makeTask(0, [&, gate = release.get_future().share()] {
        blockerRunning.set_value();
        ASSERT_EQ(gate.wait_for(kWait), std::future_status::ready);
    });
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(blocker)), AddTaskResult::Added);
    // The blocker must already be running here. Were it still queued, an entry placed at the head
    // would overtake it and run too early.
    ASSERT_TRUE(readyInTime(blockerRunning.get_future()));

    struct Entry {
        int tag;
        TaskPlacement placement;
        std::string name;
    };
    const std::vector<Entry> entries = {
        {3, TaskPlacement::Tail, "t1"}, {0, TaskPlacement::Tail, "t2"},
        {3, TaskPlacement::Head, "h1"}, {9, TaskPlacement::Tail, "t3"},
        {0, TaskPlacement::Head, "h2"}, {3, TaskPlacement::Tail, "t4"},
    };
    std::vector<std::future<void>> done;
    for (const auto& entry : entries) {
        auto [task, future] =
            Pool::makeTask(entry.tag, [&journal, name = entry.name] { journal.add(name); });
        ASSERT_EQ(pool.addTask(entry.placement, std::move(task)), AddTaskResult::Added);
        done.push_back(std::move(future));
    }
    release.set_value();
    for (auto& future : done) {
        ASSERT_TRUE(readyInTime(future));
    }
    // Each Head task goes in front of everything queued so far: h1 passes t1 and t2, then h2
    // passes h1. Tail tasks keep the order in which they were added, whatever their tags.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"h2", "h1", "t1", "t2", "t3", "t4"}));
}

TEST(ThreadPool, ResultsAndExceptionsReachTheFuture) {
    Pool pool("p", unlimited(), Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    pool.start(createThreadWorker, 1);
    auto [failing, failed] = Pool::makeTask(1, []() -> int { throw std::runtime_error("boom"); });
    // Calling an empty std::function throws bad_function_call, which has to reach the future like
    // an exception thrown by the task's own code.
    auto [empty, emptied] = Pool::makeTask(1, std::function<void()>());
    auto [answering, answer] = Pool::makeTask(1, [] { return 42; });
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(failing)), AddTaskResult::Added);
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(empty)), AddTaskResult::Added);
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(answering)), AddTaskResult::Added);
    // With one worker and tail placement, the third result being ready means that the first two
    // tasks have run, so the get() calls below do not block.
    ASSERT_TRUE(readyInTime(answer));  // the worker survived both failures
    EXPECT_EQ(answer.get(), 42);
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_THROW(emptied.get(), std::bad_function_call);
}

TEST(ThreadPool, FullQueueTimesOutButHeadPlacementGetsIn) {
    Pool pool(
        "p", [] { return 1u; }, Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    // Not started: nothing drains the queue.
    auto [first, firstDone] = Pool::makeTask(0, [] {});
    // This one task reaches the limit of 1, and without workers the queue stays full for the rest
    // of the test.
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(first)), AddTaskResult::Added);

    auto [late, lateDone] = Pool::makeTask(0, [] {});
    const auto before = std::chrono::steady_clock::now();
    // The timeout of 1000us equals the 1ms checked next: addTask has to wait the full time before
    // it reports QueueFull.
    EXPECT_EQ(pool.addTask(TaskPlacement::Tail, std::move(late), 1000us), AddTaskResult::QueueFull);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1ms);
    ASSERT_NE(late, nullptr);  // still the caller's
    // Destroying the task destroys its promise too, which is what the waiting future reports as
    // broken.
    late.reset();
    EXPECT_TRUE(isBrokenPromise(lateDone));

    auto [urgent, urgentDone] = Pool::makeTask(0, [] {});
    // Head placement ignores the limit: the queue already holds its one permitted task, yet this
    // is accepted.
    EXPECT_EQ(pool.addTask(TaskPlacement::Head, std::move(urgent)), AddTaskResult::Added);
    EXPECT_EQ(pool.addTask(TaskPlacement::Head, std::move(urgent), 0us), AddTaskResult::Added);
}

TEST(ThreadPool, AddAfterStopIsRefusedAndBreaksThePromise) {
    Pool pool("p", unlimited(), Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    pool.start(createThreadWorker, 2);
    pool.stop();
    EXPECT_EQ(pool.workerCount(), 0);
    for (auto placement : {TaskPlacement::Tail, TaskPlacement::Head}) {
        auto [task, future] = Pool::makeTask(0, [] {});
        EXPECT_EQ(pool.addTask(placement, std::move(task)), AddTaskResult::Stopping);
        // Drops the task in case the refusal left it with the caller; the future can report a
        // broken promise only once the task is gone.
        task.reset();
        EXPECT_TRUE(isBrokenPromise(future));
    }
}

TEST(ThreadPool, StopWaitsForTheRunningTaskAndDropsTheQueue) {
    Pool pool("p", unlimited(), Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    pool.start(createThreadWorker, 1);
    std::promise<void> running;
    std::promise<void> release;
    std::atomic<bool> runningEnded{false};
    std::atomic<bool> queuedRan{false};
    auto [busy, busyDone] = Pool::makeTask(0, [&, gate = release.get_future().share()] {
        running.set_value();
        ASSERT_EQ(gate.wait_for(kWait), std::future_status::ready);
        runningEnded = true;
    });
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(busy)), AddTaskResult::Added);
    // Stopping before the worker has picked up this task could drop it with the rest of the queue,
    // and runningEnded would stay false.
    ASSERT_TRUE(readyInTime(running.get_future()));
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 3; ++i) {
        // The only worker is held at the gate, so these three remain queued until stop discards
        // them.
        auto [task, future] = Pool::makeTask(0, [&] { queuedRan = true; });
        ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(task)), AddTaskResult::Added);
        queued.push_back(std::move(future));
    }
    // Releases the running task only once the pool refuses work, i.e. once stop has begun.
    std::thread releaser([&] {
        // This needs a thread of its own, because stop() blocks the test thread until the busy
        // task ends. Probes accepted before stop begins stay queued behind the held worker and do
        // no work.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto [probe, probeDone] = Pool::makeTask(0, [] {});
            if (pool.addTask(TaskPlacement::Head, std::move(probe)) == AddTaskResult::Stopping) {
                break;
            }
            std::this_thread::yield();
        }
        release.set_value();
    });
    // Returns only after the busy task has finished, so runningEnded can be checked at once
    // without another wait.
    pool.stop();
    EXPECT_TRUE(runningEnded);
    releaser.join();
    for (auto& future : queued) {
        EXPECT_TRUE(isBrokenPromise(future));
    }
    EXPECT_FALSE(queuedRan);
}

TEST(ThreadPool, StopReleasesAProducerWaitingForSpace) {
    // Counts the calls of the queue limit callback, which show from outside that the producer has
    // reached the check for space.
    std::atomic<int> limitChecks{0};
    Pool pool(
        "p",
        [&] {
            ++limitChecks;
            return 1u;
        },
        Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    auto [filler, fillerDone] = Pool::makeTask(0, [] {});
    ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(filler)), AddTaskResult::Added);
    // Calls made while adding the filler are left out; any further call comes from the producer.
    const int checksBefore = limitChecks;

    auto producer = std::async(std::launch::async, [&] {
        auto [task, future] = Pool::makeTask(0, [] {});
        // Bounded so that a missed wake-up fails the test instead of hanging it.
        return pool.addTask(TaskPlacement::Tail, std::move(task), kWait);
    });
    // The producer has found the queue full under the lock; stop can lock only once it waits.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (limitChecks == checksBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const auto before = std::chrono::steady_clock::now();
    pool.stop();
    // Stopping, and not QueueFull, in less than half of kWait shows that stop() woke the producer
    // and that it did not just run into its timeout.
    EXPECT_EQ(producer.get(), AddTaskResult::Stopping);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kWait / 2);
    // The filler is dropped by stop() even though no worker was ever started.
    EXPECT_TRUE(isBrokenPromise(fillerDone));
}

TEST(ThreadPool, StartsAgainAfterStop) {
    Pool pool("p", unlimited(), Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    for (int round = 0; round < 2; ++round) {
        pool.start(createThreadWorker, 2);
        EXPECT_EQ(pool.workerCount(), 2);
        // The result differs per round (0, then 1), so the second round proves that the new
        // workers run new tasks and that an earlier stop() no longer causes refusals.
        auto [task, future] = Pool::makeTask(round, [round] { return round; });
        ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(task)), AddTaskResult::Added);
        ASSERT_TRUE(readyInTime(future));
        EXPECT_EQ(future.get(), round);
        pool.stop();
    }
}

TEST(ThreadPool, ManyProducersAndTagsLoseNoTask) {
    // Tags 1 to 5 may run 2, 3, 1, 2 and 3 tasks at once. The queue holds only 8 of the 800 tasks,
    // so producers keep running into the limit and waiting for space.
    Pool pool(
        "p", [] { return 8u; }, [](const int& tag) -> uint64_t { return tag % 3 + 1; }, 0);
    pool.start(createThreadWorker, 4);
    constexpr int kProducers = 4;
    constexpr int kTasksEach = 200;
    std::atomic<int> ran{0};
    std::mutex countsMutex;
    std::vector<int> runningPerTag(6, 0);
    std::atomic<bool> limitBroken{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                const int tag = (p + i) % 6;
                auto [task, future] = Pool::makeTask(tag, [&, tag] {
                    {
                        std::lock_guard lock(countsMutex);
                        // Tag 0 is left out of the count because it is the default tag, which has
                        // no limit. Counting and comparing under one lock keeps the number exact:
                        // a second running task with tag 3 would give 2 > 1 and set the flag.
                        if (tag != 0 && ++runningPerTag[tag] > tag % 3 + 1) {
                            limitBroken = true;
                        }
                    }
                    // Yielding between the two counts gives other workers a chance to overlap with
                    // this task, without which a broken limit could go unnoticed.
                    std::this_thread::yield();
                    {
                        std::lock_guard lock(countsMutex);
                        if (tag != 0) {
                            --runningPerTag[tag];
                        }
                    }
                    ++ran;
                });
                ASSERT_EQ(pool.addTask(TaskPlacement::Tail, std::move(task), kWait),
                          AddTaskResult::Added);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // The futures are discarded by the producers, so completion is read from the counter instead.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ran < kProducers * kTasksEach && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran, kProducers * kTasksEach);
    EXPECT_FALSE(limitBroken);
}

}  // namespace
