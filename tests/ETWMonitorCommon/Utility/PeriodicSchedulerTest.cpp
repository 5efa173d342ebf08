#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "support/MockReporting.h"

namespace {

using namespace std::chrono_literals;
using utils::TimePoint;

constexpr auto kSchedulerWait = 10s;  // bounds every wait; a healthy run never comes near it

// A clock that moves only when the test says so. Moving it wakes a scheduler asleep in
// waitUntil; `waitForSleeper` tells the test that the scheduler has dealt with
// everything due and now sleeps until a given time.
class FakeClock : public IPeriodicClock {
public:
    explicit FakeClock(TimePoint start) : now_(start) {}

    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    utils::steady_time::TimePoint steadyNow() const override {
        std::lock_guard lock(mutex_);
        return utils::steady_time::TimePoint(now_.time_since_epoch() + steadyExtra_);
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override {
        std::list<Sleeper>::iterator self;
        {
            std::lock_guard guard(mutex_);
            if (now_ >= deadline) {
                return;
            }
            self = sleepers_.insert(sleepers_.end(), Sleeper{&cv, lock.mutex(), deadline});
            sleepersChanged_.notify_all();
        }
        cv.wait(lock);
        std::lock_guard guard(mutex_);
        sleepers_.erase(self);
    }

    void advanceTo(TimePoint time) {
        std::vector<Sleeper> toWake;
        {
            std::lock_guard lock(mutex_);
            now_ = time;
            toWake.assign(sleepers_.begin(), sleepers_.end());
        }
        for (const auto& sleeper : toWake) {
            // Taking the sleeper's lock means it is inside cv.wait, so the notify lands.
            { std::lock_guard lock(*sleeper.mutex); }
            sleeper.cv->notify_all();
        }
    }
    // Moves only the clock that run durations are measured on; wakes nobody, so a task
    // body may call it while the scheduler's lock is held elsewhere.
    void advanceSteady(std::chrono::microseconds by) {
        std::lock_guard lock(mutex_);
        steadyExtra_ += by;
    }
    bool waitForSleeper(TimePoint deadline) {
        std::unique_lock lock(mutex_);
        return sleepersChanged_.wait_for(lock, kSchedulerWait, [&] {
            return std::any_of(sleepers_.begin(), sleepers_.end(),
                               [&](const Sleeper& s) { return s.deadline == deadline; });
        });
    }

private:
    struct Sleeper {
        std::condition_variable* cv;
        std::mutex* mutex;
        TimePoint deadline;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable sleepersChanged_;
    mutable std::list<Sleeper> sleepers_;
    TimePoint now_;
    std::chrono::microseconds steadyExtra_{0};
};

// Counts runs and lets the test wait for a number of them.
class Runs {
public:
    void hit() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kSchedulerWait, [&] { return count_ >= count; });
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class Gate {
public:
    void open() { promise_.set_value(); }
    void pass() { ASSERT_EQ(future_.wait_for(kSchedulerWait), std::future_status::ready); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

bool waitForLine(const RecordingReporting& sink, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kSchedulerWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = sink.messages();
        if (std::find(lines.begin(), lines.end(), text) != lines.end()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

int countLinesStartingWith(const RecordingReporting& sink, const std::string& prefix) {
    const auto lines = sink.messages();
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::vector<RecordingReporting::Line> snapshot(const RecordingReporting& sink) {
    std::lock_guard lock(sink.mutex);
    return sink.lines;
}

// A run's body returns a moment before the task stops counting as running; a due time
// in between would be skipped.
bool waitUntilIdle(const PeriodicTask* task) {
    const auto deadline = std::chrono::steady_clock::now() + kSchedulerWait;
    while (task->isRunning()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// 2024-03-01 10:00:00 UTC.
const TimePoint kT0{std::chrono::seconds(1709287200)};

class PeriodicSchedulerTest : public ::testing::Test {
protected:
    std::unique_ptr<PeriodicTask> task(const std::string& name, PeriodicTask::Action body,
                                       utils::Duration interval, std::optional<TimePoint> firstRun,
                                       PeriodicTask::Action initial = {}) {
        return std::make_unique<PeriodicTask>(std::move(body), &sink, name, std::move(initial),
                                              interval, firstRun, &clock);
    }

    // Declared before the scheduler: run threads may still use them until it is gone.
    RecordingReporting sink;
    FakeClock clock{kT0};
    Runs runs;
    Runs otherRuns;
    Gate gate;
    std::unique_ptr<PeriodicScheduler> scheduler =
        std::make_unique<PeriodicScheduler>(&sink, &clock);
};

TEST_F(PeriodicSchedulerTest, RunsKeepAFixedRateFromPlannedTimes) {
    clock.advanceTo(kT0 + 2s);
    scheduler->addTask(task(
        "a", [&] { runs.hit(); }, 60s, kT0));
    ASSERT_TRUE(runs.waitFor(1));
    // Two seconds late, yet the next run is planned a whole interval after the planned time.
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 60s));
    EXPECT_EQ(countLinesStartingWith(
                  sink, "Periodic scheduler for a is 2000ms late, threshold is 300ms (now is "),
              1);
    ASSERT_TRUE(waitUntilIdle(scheduler->findTask("a")));
    clock.advanceTo(kT0 + 60s);
    ASSERT_TRUE(runs.waitFor(2));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 120s));
    EXPECT_EQ(runs.count(), 2);
}

TEST_F(PeriodicSchedulerTest, LatenessIsReportedOnlyAboveTheThreshold) {
    const struct {
        std::chrono::milliseconds late;
        int lines;
    } cases[] = {{300ms, 0}, {301ms, 1}, {400ms, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.late.count());
        const std::string name = "late" + std::to_string(c.late.count());
        const auto planned = clock.now();
        clock.advanceTo(planned + c.late);
        scheduler->addTask(task(
            name, [] {}, 1h, planned));
        ASSERT_TRUE(clock.waitForSleeper(planned + 1h));
        EXPECT_EQ(
            countLinesStartingWith(sink, fmt::format("Periodic scheduler for {} is {}ms late, "
                                                     "threshold is 300ms (now is ",
                                                     name, c.late.count())),
            c.lines);
        scheduler->removeTask(name);
    }
}

TEST_F(PeriodicSchedulerTest, FirstRunWaitsForItsTimeOrHappensAtOnce) {
    scheduler->addTask(task(
        "later", [&] { runs.hit(); }, 1h, kT0 + 10s));
    scheduler->addTask(task(
        "atOnce", [&] { otherRuns.hit(); }, 1h, std::nullopt));
    ASSERT_TRUE(otherRuns.waitFor(1));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 10s));
    EXPECT_EQ(runs.count(), 0);
    clock.advanceTo(kT0 + 10s);
    ASSERT_TRUE(runs.waitFor(1));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 1h));  // atOnce's second run comes first
}

TEST_F(PeriodicSchedulerTest, TasksDueTogetherAreOrderedByAddressAndAllRun) {
    scheduler->addTask(task(
        "x", [&] { runs.hit(); }, 1min, kT0 + 1s));
    scheduler->addTask(task(
        "y", [&] { runs.hit(); }, 1min, kT0 + 1s));
    const bool xFirst =
        std::less<PeriodicTask*>()(scheduler->findTask("x"), scheduler->findTask("y"));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 1s));  // the thread has said hello by now
    scheduler->logScheduledTasks();
    EXPECT_EQ(sink.messages().back(), xFirst ? "Scheduled periodic tasks:\n- x runs every 1m\n"
                                               "- y runs every 1m\n"
                                             : "Scheduled periodic tasks:\n- y runs every 1m\n"
                                               "- x runs every 1m\n");
    clock.advanceTo(kT0 + 1s);
    EXPECT_TRUE(runs.waitFor(2));
}

TEST_F(PeriodicSchedulerTest, OverrunningTaskSkipsItsTurnInsteadOfQueueing) {
    scheduler->addTask(task(
        "slow", [&] { runs.hit(), gate.pass(); }, 1s, kT0));
    ASSERT_TRUE(runs.waitFor(1));
    clock.advanceTo(kT0 + 1s);
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 2s));
    EXPECT_EQ(countLinesStartingWith(
                  sink, "Periodic task slow execution is skipped - it is already running"),
              1);
    gate.open();
    EXPECT_TRUE(waitForLine(sink, "Periodic task slow has finished in 1.000 seconds"));
    ASSERT_TRUE(waitUntilIdle(scheduler->findTask("slow")));
    clock.advanceTo(kT0 + 2s);
    ASSERT_TRUE(runs.waitFor(2));  // started again, not reported as still running
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 3s));
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic task slow execution is skipped"), 1);
}

TEST_F(PeriodicSchedulerTest, InitialActionRunsOnAddAndMaySkipTheFirstRun) {
    scheduler->addTask(task(
        "init", [&] { runs.hit(); }, 1min, kT0, [&] { otherRuns.hit(), gate.pass(); }));
    ASSERT_TRUE(otherRuns.waitFor(1));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 1min));
    EXPECT_EQ(runs.count(), 0);
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic task init execution is skipped"), 1);
    gate.open();
    ASSERT_TRUE(waitUntilIdle(scheduler->findTask("init")));
    clock.advanceTo(kT0 + 1min);
    ASSERT_TRUE(runs.waitFor(1));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 2min));
    EXPECT_EQ(otherRuns.count(), 1);
    // The initial run is not announced; the regular one is.
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic task init is starting"), 1);
}

TEST_F(PeriodicSchedulerTest, AdvanceAndRescheduleMoveTheEntry) {
    scheduler->addTask(task(
        "a", [&] { runs.hit(); }, 1h, kT0 + 100s));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 100s));

    scheduler->advanceTask("a", kT0 + 200s);  // later: ignored
    scheduler->advanceTask("missing", kT0);   // unknown: ignored, silently
    scheduler->advanceTask("a", kT0 + 50s);   // earlier: moved, and the thread is woken
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 50s));

    // Later while the thread sleeps for it: nothing runs early when the old time comes.
    scheduler->rescheduleTask("a", kT0 + 80s);
    clock.advanceTo(kT0 + 50s);
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 80s));
    EXPECT_EQ(runs.count(), 0);
    clock.advanceTo(kT0 + 80s);
    ASSERT_TRUE(runs.waitFor(1));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 80s + 1h));

    ASSERT_TRUE(waitUntilIdle(scheduler->findTask("a")));
    const auto linesBefore = sink.messages().size();
    scheduler->rescheduleTask("missing", kT0);
    const auto lines = sink.messages();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(snapshot(sink).back(),
              (RecordingReporting::Line{ReportingLevelDebug,
                                        "Task missing called to be rescheduled not found in the "
                                        "task queue."}));
}

TEST_F(PeriodicSchedulerTest, RemoveTaskRemovesEveryTaskOfTheNameAndWaitsForItsRun) {
    std::atomic<bool> ended{false};
    scheduler->addTask(task(
        "dup", [&] { runs.hit(), gate.pass(), ended = true; }, 1h, kT0));
    scheduler->addTask(task(
        "dup", [] {}, 1h, kT0 + 1min));
    scheduler->addTask(task(
        "other", [] {}, 1h, kT0 + 1min));
    ASSERT_TRUE(runs.waitFor(1));
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.open();
    });
    scheduler->removeTask("dup");
    EXPECT_TRUE(ended);  // the running run finished before removal returned
    opener.join();
    EXPECT_EQ(scheduler->findTask("dup"), nullptr);
    ASSERT_NE(scheduler->findTask("other"), nullptr);
    EXPECT_EQ(scheduler->findTask("other")->getName(), "other");
    scheduler->removeTask("missing");
}

TEST_F(PeriodicSchedulerTest, LogScheduledTasksListsIntervalsInScheduleOrder) {
    scheduler->addTask(task(
        "second", [] {}, 1500ms, kT0 + 2h));
    scheduler->addTask(task(
        "first", [] {}, 30min, kT0 + 1h));
    ASSERT_TRUE(clock.waitForSleeper(kT0 + 1h));
    scheduler->logScheduledTasks();
    EXPECT_EQ(snapshot(sink).back(),
              (RecordingReporting::Line{ReportingLevelInfo,
                                        "Scheduled periodic tasks:\n- first runs every 30m\n"
                                        "- second runs every 1500ms\n"}));
}

TEST_F(PeriodicSchedulerTest, RunErrorsAreLoggedOnceAndTheScheduleKept) {
    const struct {
        std::function<void()> fail;
        std::string line;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, "Periodic task t0 error.. boom"},
        {[] { throw dbc::my_sql::MySQLException("gone away"); },
         "Periodic task t1 database error.. gone away"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string name = "t" + std::to_string(index++);
        const auto start = clock.now();
        scheduler->addTask(task(
            name, [&] { runs.hit(), c.fail(); }, 1min, start));
        ASSERT_TRUE(waitForLine(sink, c.line));
        ASSERT_TRUE(waitUntilIdle(scheduler->findTask(name)));
        clock.advanceTo(start + 1min);
        ASSERT_TRUE(runs.waitFor(2 * index));  // two runs in each round
        ASSERT_TRUE(clock.waitForSleeper(start + 2min));
        scheduler->removeTask(name);
        EXPECT_EQ(countLinesStartingWith(sink, c.line), 2);  // once per run
        const auto lines = snapshot(sink);
        const auto errors = std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.first == ReportingLevelError && l.second.find(name) != std::string::npos;
        });
        EXPECT_EQ(errors, 2);
    }
}

TEST_F(PeriodicSchedulerTest, RunDurationIsWrittenAsSecondsAndMilliseconds) {
    const struct {
        std::chrono::milliseconds took;
        const char* text;
    } cases[] = {{2005ms, "2.005"}, {1050ms, "1.050"}, {12ms, "0.012"}, {61s, "61.000"}};
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "d" + std::to_string(index++);
        scheduler->addTask(task(
            name, [&] { clock.advanceSteady(c.took); }, 1h, clock.now()));
        EXPECT_TRUE(waitForLine(
            sink, fmt::format("Periodic task {} has finished in {} seconds", name, c.text)));
        scheduler->removeTask(name);
    }
    auto quiet = task(
        "quiet", [&] { runs.hit(); }, 1h, clock.now());
    quiet->setLogExecution(false);
    scheduler->addTask(std::move(quiet));
    ASSERT_TRUE(runs.waitFor(1));
    scheduler->removeTask("quiet");  // waits for the run, so its messages would be in by now
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic task quiet"), 0);
}

TEST_F(PeriodicSchedulerTest, TaskWithoutIntervalIsRefused) {
    for (const auto interval : {utils::Duration(0), utils::Duration(-1s)}) {
        EXPECT_THROW(
            {
                try {
                    scheduler->addTask(task(
                        "spin", [&] { runs.hit(); }, interval, kT0, [&] { runs.hit(); }));
                } catch (const PeriodicTaskStartError& e) {
                    EXPECT_NE(std::string(e.what()).find("Task spin couldn't start because time "
                                                         "interval of the task is set to"),
                              std::string::npos);
                    throw;
                }
            },
            PeriodicTaskStartError);
        EXPECT_EQ(runs.count(), 0);  // not even the initial action
    }
    EXPECT_EQ(scheduler->findTask("spin"), nullptr);
    EXPECT_THROW(scheduler->addTask(nullptr), std::invalid_argument);
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic scheduler thread has been started"), 0);
}

TEST_F(PeriodicSchedulerTest, DestructionStopsTheThreadAndWaitsForRunningTasks) {
    std::atomic<bool> ended{false};
    scheduler->addTask(task(
        "busy", [&] { runs.hit(), gate.pass(), ended = true; }, 1h, kT0));
    ASSERT_TRUE(runs.waitFor(1));
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.open();
    });
    scheduler.reset();
    EXPECT_TRUE(ended);
    opener.join();
    // The scheduler thread stops first; the run it started ends before destruction returns.
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic scheduler thread has stopped"), 1);
    EXPECT_EQ(countLinesStartingWith(sink, "Periodic task busy has finished in"), 1);
}

TEST(PeriodicTask, ScheduleAtTimeOfDayPicksTheNextSlotOnTheIntervalGrid) {
    RecordingReporting sink;
    const auto now = utils::systemNow();
    const auto midnight = utils::todayAt(utils::Duration(0));
    const auto sinceMidnight = now - midnight;
    // Like asking at 14:30 for 09:00 every 8 hours: 17:00 today.
    {
        PeriodicTask task([] {}, &sink, "daily", {}, 8h, std::nullopt);
        const auto timeOfDay = sinceMidnight - 5h - 30min;
        task.scheduleAtTimeOfDay(timeOfDay);
        ASSERT_TRUE(task.getFirstRunTime());
        EXPECT_EQ(*task.getFirstRunTime(), midnight + timeOfDay + 8h);
        EXPECT_EQ(countLinesStartingWith(sink, "daily sheduled at: "), 1);
    }
    // A time still ahead today is taken as it is, with or without an interval.
    for (const auto interval : {utils::Duration(0), utils::Duration(8h)}) {
        PeriodicTask task([] {}, &sink, "ahead", {}, interval, std::nullopt);
        task.scheduleAtTimeOfDay(sinceMidnight + 1h);
        EXPECT_EQ(task.getFirstRunTime(), midnight + sinceMidnight + 1h);
    }
    // Passed today and no interval to step on.
    PeriodicTask once([] {}, &sink, "once", {}, utils::Duration(0), std::nullopt);
    try {
        once.scheduleAtTimeOfDay(sinceMidnight - 1h);
        FAIL() << "no PeriodicTaskStartError";
    } catch (const PeriodicTaskStartError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Task once couldn't start because value of "
                                              "scheduled Time for execution of ",
                                              0),
                  0u);
        EXPECT_NE(std::string(e.what()).find("task is set to valuebefore current time "),
                  std::string::npos);
    }
    EXPECT_FALSE(once.getFirstRunTime());
}

}  // namespace
