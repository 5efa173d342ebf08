#pragma once
// Recurring jobs of the agent: named `PeriodicTask`s handed to one `PeriodicScheduler`.
//
// One scheduler thread keeps the tasks in time order and starts each due task on a
// thread of its own, so a slow task never delays the others. Runs keep a fixed rate
// measured from their planned times; a task whose previous run is still going skips
// its turn instead of queueing up. Run errors are logged and never reach the scheduler.
//
// Thread safety: every `IPeriodicScheduler` operation may be called from any thread.
// `removeTask` and destruction wait for a running task under the scheduler's lock, so
// a task body must not call into the scheduler while its own task may be removed.
// `PeriodicTask`'s setters are plain: use them before the task is added.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ETWMonitorCommon/Utility/SteadyTime.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"

class IReporting;

// The clocks the scheduler and its tasks read, and how the scheduler sleeps on them.
// The system clock is the only production implementation; tests drive their own.
class IPeriodicClock {
public:
    virtual ~IPeriodicClock() = default;
    // The wall clock that due times are measured on.
    virtual utils::TimePoint now() const = 0;
    // Measures how long runs take.
    virtual utils::steady_time::TimePoint steadyNow() const = 0;
    // Sleeps on `cv` (with `lock` held on entry and on return) until it is notified or
    // `now()` reaches `deadline`; may return early for no reason.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           utils::TimePoint deadline) const = 0;
};

// The process-wide system clock; never destroyed.
const IPeriodicClock* systemPeriodicClock();

class PeriodicTaskStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PeriodicTask {
public:
    using Action = std::function<void()>;

    // `initialAction` may be empty; without a first run time the task is due when added.
    // A null clock is the system clock.
    PeriodicTask(Action body, IReporting* reporting, std::string name, Action initialAction,
                 utils::Duration interval, std::optional<utils::TimePoint> firstRunTime,
                 const IPeriodicClock* clock = nullptr);
    // Waits for the latest run to end.
    virtual ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    const std::string& getName() const { return name_; }
    utils::Duration getInterval() const { return interval_; }
    std::optional<utils::TimePoint> getFirstRunTime() const { return firstRunTime_; }
    void setInterval(utils::Duration interval) { interval_ = interval; }
    void setFirstRunTime(std::optional<utils::TimePoint> time) { firstRunTime_ = time; }
    // Switches the Debug messages at the start and end of each run.
    void setLogExecution(bool enabled) { logExecution_ = enabled; }
    // Whether a run (initial or regular) is in progress; a run's last log line comes
    // slightly before it stops counting as running.
    bool isRunning() const { return running_; }

    // Sets the first run to the next time of day `timeOfDay` (since local midnight)
    // on the task's interval grid that is not in the past. Throws
    // PeriodicTaskStartError when that time has passed today and there is no interval.
    void scheduleAtTimeOfDay(utils::Duration timeOfDay);

    // Each starts a run on its own thread, unless a run is still going.
    void runInitialAction();
    void runNow();

private:
    void start(const Action& action, bool initial);
    void run(const Action& action, bool initial);

    IReporting* reporting_;
    Action initialAction_;
    Action body_;
    utils::Duration interval_;
    std::optional<utils::TimePoint> firstRunTime_;
    std::string name_;
    bool logExecution_ = true;
    std::atomic<bool> running_{false};
    std::thread runThread_;
    const IPeriodicClock* clock_;
};

class IPeriodicScheduler {
public:
    virtual ~IPeriodicScheduler() = default;
    // Runs the task's initial action, then schedules it at its first run time (now
    // without one). Names need not be unique. Throws PeriodicTaskStartError for a task
    // without a positive interval, which would otherwise be due again at once forever.
    virtual void addTask(std::unique_ptr<PeriodicTask> task) = 0;
    // Moves the first task of that name to `time`, earlier or later.
    virtual void rescheduleTask(std::string_view name, utils::TimePoint time) = 0;
    // Moves the first task of that name to `time` only when that is earlier.
    virtual void advanceTask(std::string_view name, utils::TimePoint time) = 0;
    // Removes and destroys every task of that name, waiting for a running one.
    virtual void removeTask(std::string_view name) = 0;
    // The first task of that name, valid until it is removed; null without one.
    virtual PeriodicTask* findTask(std::string_view name) = 0;
    virtual void logScheduledTasks() = 0;
};

class PeriodicScheduler : public IPeriodicScheduler {
public:
    // A null clock is the system clock.
    explicit PeriodicScheduler(IReporting* reporting, const IPeriodicClock* clock = nullptr);
    // Stops the scheduler thread, then waits for every running task.
    ~PeriodicScheduler() override;

    void addTask(std::unique_ptr<PeriodicTask> task) override;
    void rescheduleTask(std::string_view name, utils::TimePoint time) override;
    void advanceTask(std::string_view name, utils::TimePoint time) override;
    void removeTask(std::string_view name) override;
    PeriodicTask* findTask(std::string_view name) override;
    void logScheduledTasks() override;

private:
    struct Entry {
        utils::TimePoint time;
        std::unique_ptr<PeriodicTask> task;
    };
    using Schedule = std::list<Entry>;

    // Callers hold mutex_.
    void insert(Entry entry);
    // Takes the entry out and inserts it again at `time`.
    void moveEntry(Schedule::iterator entry, utils::TimePoint time);
    Schedule::iterator findEntry(std::string_view name);
    void threadMain();

    IReporting* reporting_;
    Schedule schedule_;
    std::atomic<bool> stop_{false};
    std::condition_variable wakeUp_;
    std::mutex mutex_;
    std::thread thread_;
    const int64_t latenessThresholdMs_ = 300;
    const IPeriodicClock* clock_;
};

std::unique_ptr<IPeriodicScheduler> createPeriodicScheduler(IReporting* reporting);
