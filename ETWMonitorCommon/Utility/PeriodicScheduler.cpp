#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"

#include <system_error>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FormatTimestamp.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PlatformStubs.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "libwardhook/tutils/SignalStack.h"

namespace {

class SystemPeriodicClock final : public IPeriodicClock {
public:
    utils::TimePoint now() const override { return utils::systemNow(); }
    utils::steady_time::TimePoint steadyNow() const override {
        return utils::steady_time::providerOrDefault(nullptr).now();
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   utils::TimePoint deadline) const override {
        cv.wait_until(lock, deadline);
    }
};

std::string timestampText(utils::TimePoint time) {
    return formatTimestamp(time, "{:%Y-%m-%d %H:%M:%S}", true, true);
}

}  // namespace

const IPeriodicClock* systemPeriodicClock() {
    static const SystemPeriodicClock clock;
    return &clock;
}

PeriodicTask::PeriodicTask(Action body, IReporting* reporting, std::string name,
                           Action initialAction, utils::Duration interval,
                           std::optional<utils::TimePoint> firstRunTime,
                           const IPeriodicClock* clock)
    : reporting_(reporting),
      initialAction_(std::move(initialAction)),
      body_(std::move(body)),
      interval_(interval),
      firstRunTime_(firstRunTime),
      name_(std::move(name)),
      clock_(clock ? clock : systemPeriodicClock()) {}

PeriodicTask::~PeriodicTask() {
    if (runThread_.joinable()) {
        runThread_.join();
    }
}

void PeriodicTask::scheduleAtTimeOfDay(utils::Duration timeOfDay) {
    const auto now = clock_->now();
    const auto base = utils::todayAt(timeOfDay);
    auto first = base;
    if (base < now) {
        if (interval_ <= utils::Duration::zero()) {
            throw PeriodicTaskStartError(fmt::format(
                "Task {} couldn't start because value of scheduled Time for execution of {} task "
                "is set to valuebefore current time {} and time interval of the task is set to 0s",
                name_, timestampText(base), timestampText(now)));
        }
        const auto behind = (now - base).count();
        const auto steps = behind / interval_.count() + (behind % interval_.count() != 0);
        first = base + steps * interval_;
    }
    logFormatted(reporting_, ReportingLevelInfo, "{} sheduled at: {}", name_, timestampText(first));
    firstRunTime_ = first;
}

void PeriodicTask::runInitialAction() {
    if (initialAction_) {
        start(initialAction_, true);
    }
}

void PeriodicTask::runNow() {
    start(body_, false);
}

void PeriodicTask::start(const Action& action, bool initial) {
    if (running_.exchange(true)) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Periodic task {} execution is skipped - it is already running", name_);
        return;
    }
    if (runThread_.joinable()) {
        runThread_.join();  // the previous run has ended: the running flag was clear
    }
    try {
        runThread_ = std::thread(
            tutils::withSignalStack([this, &action, initial] { run(action, initial); }));
    } catch (const std::system_error& e) {
        running_ = false;  // only this run is lost; the next due time tries again
        logFormatted(reporting_, e, ReportingLevelError,
                     "Thread of periodic task could not be created");
    }
}

void PeriodicTask::run(const Action& action, bool initial) {
    utils::setCurrentThreadName(fmt::format("Periodic Task \"{}\"", name_));
    const auto started = clock_->steadyNow();
    const bool logRun = logExecution_ && !initial;
    if (logRun) {
        logFormatted(reporting_, ReportingLevelDebug, "Periodic task {} is starting", name_);
    }
    try {
        action();
        if (logRun) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steadyNow() - started)
                    .count();
            logFormatted(reporting_, ReportingLevelDebug,
                         "Periodic task {} has finished in {}.{:03} seconds", name_, ms / 1000,
                         ms % 1000);
        }
    } catch (const dbc::SQLException& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Periodic task {} database error.", name_);
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError, "Periodic task {} error.", name_);
    }
    running_ = false;
}

PeriodicScheduler::PeriodicScheduler(IReporting* reporting, const IPeriodicClock* clock)
    : reporting_(reporting), clock_(clock ? clock : systemPeriodicClock()) {}

PeriodicScheduler::~PeriodicScheduler() {
    {
        // Set under the lock so the thread cannot miss the wake-up between test and wait.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wakeUp_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    schedule_.clear();  // each task waits for its running run
}

void PeriodicScheduler::addTask(std::unique_ptr<PeriodicTask> task) {
    if (!task) {
        throw std::invalid_argument("Periodic scheduler was given no task");
    }
    if (task->getInterval() <= utils::Duration::zero()) {
        // Such a task would be due again the moment it starts, and the scheduler thread
        // would do nothing but start it or report it still running.
        throw PeriodicTaskStartError(
            fmt::format("Task {} couldn't start because time interval of the task is set to {}",
                        task->getName(), utils::formatDurationUnit(task->getInterval())));
    }
    task->runInitialAction();
    std::lock_guard lock(mutex_);
    const auto time = task->getFirstRunTime().value_or(clock_->now());
    insert(Entry{time, std::move(task)});
    if (!thread_.joinable()) {
        thread_ = std::thread(tutils::withSignalStack([this] { threadMain(); }));
    }
}

void PeriodicScheduler::rescheduleTask(std::string_view name, utils::TimePoint time) {
    std::lock_guard lock(mutex_);
    const auto found = findEntry(name);
    if (found == schedule_.end()) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Task {} called to be rescheduled not found in the task queue.", name);
        return;
    }
    moveEntry(found, time);
}

void PeriodicScheduler::advanceTask(std::string_view name, utils::TimePoint time) {
    std::lock_guard lock(mutex_);
    const auto found = findEntry(name);
    if (found != schedule_.end() && time < found->time) {
        moveEntry(found, time);
    }
}

void PeriodicScheduler::removeTask(std::string_view name) {
    std::lock_guard lock(mutex_);
    schedule_.remove_if([name](const Entry& entry) { return entry.task->getName() == name; });
}

PeriodicTask* PeriodicScheduler::findTask(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto found = findEntry(name);
    return found == schedule_.end() ? nullptr : found->task.get();
}

void PeriodicScheduler::logScheduledTasks() {
    std::string text = "Scheduled periodic tasks:\n";
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : schedule_) {
            text += fmt::format("- {} runs every {}\n", entry.task->getName(),
                                utils::formatDurationUnit(entry.task->getInterval()));
        }
    }
    logFormatted(reporting_, ReportingLevelInfo, "{}", text);
}

void PeriodicScheduler::insert(Entry entry) {
    const auto before = [&entry](const Entry& other) {
        return entry.time < other.time ||
               (entry.time == other.time &&
                std::less<const PeriodicTask*>()(entry.task.get(), other.task.get()));
    };
    auto position = schedule_.begin();
    while (position != schedule_.end() && !before(*position)) {
        ++position;
    }
    const bool first = position == schedule_.begin();
    schedule_.insert(position, std::move(entry));
    if (first) {
        wakeUp_.notify_all();
    }
}

void PeriodicScheduler::moveEntry(Schedule::iterator entry, utils::TimePoint time) {
    Entry moved = std::move(*entry);
    schedule_.erase(entry);
    moved.time = time;
    insert(std::move(moved));
}

PeriodicScheduler::Schedule::iterator PeriodicScheduler::findEntry(std::string_view name) {
    for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
        if (it->task->getName() == name) {
            return it;
        }
    }
    return schedule_.end();
}

void PeriodicScheduler::threadMain() {
    utils::setCurrentThreadName("Periodic Scheduler");
    logFormatted(reporting_, ReportingLevelDebug, "Periodic scheduler thread has been started");
    while (!stop_) {
        std::unique_lock lock(mutex_);
        wakeUp_.wait(lock, [this] { return stop_ || !schedule_.empty(); });
        if (stop_) {
            break;
        }
        if (clock_->now() < schedule_.front().time) {
            clock_->waitUntil(wakeUp_, lock, schedule_.front().time);
            // The schedule may have changed while we slept; look again from the start.
            if (schedule_.empty() || clock_->now() < schedule_.front().time) {
                continue;
            }
        }
        Entry entry = std::move(schedule_.front());
        schedule_.pop_front();
        const auto planned = entry.time;
        const auto now = clock_->now();
        const auto delay = (now - planned).count();
        if (delay < 0) {
            logFormatted(reporting_, ReportingLevelCritical,
                         "Fatal error in {} - negative timeDelay ({}ms) at local time {}.",
                         entry.task->getName(), delay / 1000, timestampText(now));
        } else if (delay > latenessThresholdMs_ * 1000) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "Periodic scheduler for {} is {}ms late, threshold is {}ms (now is {} / "
                         "scheduled at {})",
                         entry.task->getName(), delay / 1000, latenessThresholdMs_,
                         timestampText(now), timestampText(planned));
        }
        entry.task->runNow();
        // From the planned time, so a late run does not shift the later ones.
        entry.time = planned + entry.task->getInterval();
        insert(std::move(entry));
    }
    logFormatted(reporting_, ReportingLevelDebug, "Periodic scheduler thread has stopped");
}

std::unique_ptr<IPeriodicScheduler> createPeriodicScheduler(IReporting* reporting) {
    return std::make_unique<PeriodicScheduler>(reporting);
}
