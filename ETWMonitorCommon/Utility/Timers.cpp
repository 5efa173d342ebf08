/*
 * Turns lists of timed checkpoints into debug-log text and runs the stopwatches that fill them. A
 * StepTimer run is start, then a checkpoint after each step, then either report or both, since
 * reporting leaves the list untouched. Entry 0 is only the starting mark, so both formatters begin
 * at index 1 and work on the difference to the entry before. The scope timer logs from its
 * destructor; the elapsed timer logs nothing and may be stopped repeatedly, measuring from its
 * construction each time.
 */
#include "ETWMonitorCommon/Utility/Timers.h"

#include <map>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace timing {
namespace {

double seconds(std::chrono::microseconds d) {
    return static_cast<double>(d.count()) / 1000000.0;
}

// The first item follows "{name}:\n  ", later ones a line break and two blanks.
void beginItem(fmt::memory_buffer& out, const std::string& name, bool first) {
    if (first) {
        fmt::format_to(fmt::appender(out), "{}:\n  ", name);
    } else {
        fmt::format_to(fmt::appender(out), "\n  ");
    }
}

// Needs a non-empty list, which the callers' size check ensures. Steps are contiguous, so last
// minus first equals the sum of all of them. The precision counts significant digits, not
// decimals: 12.345678 s prints as 12.3457.
std::string finish(fmt::memory_buffer& out, const std::vector<Checkpoint>& checkpoints) {
    fmt::format_to(fmt::appender(out), "\n  TOTAL: {:.6}s",
                   seconds(checkpoints.back().first - checkpoints.front().first));
    return fmt::to_string(out);
}

std::string empty(const std::string& name) {
    return fmt::format("{}: empty", name);
}

}  // namespace

std::string formatSteps(const std::string& name, const std::vector<Checkpoint>& checkpoints) {
    if (checkpoints.size() < 2) {
        return empty(name);
    }
    fmt::memory_buffer out;
    // Marks at 0 s, 2.5 s ("load") and 5.75 s ("save") give "load: 2.5s", "save: 3.25s" and a
    // total of 5.75s.
    for (std::size_t i = 1; i < checkpoints.size(); ++i) {
        beginItem(out, name, i == 1);
        fmt::format_to(fmt::appender(out), "{}: {:.6}s", checkpoints[i].second,
                       seconds(checkpoints[i].first - checkpoints[i - 1].first));
    }
    return finish(out, checkpoints);
}

std::string formatSummary(const std::string& name, const std::vector<Checkpoint>& checkpoints) {
    if (checkpoints.size() < 2) {
        return empty(name);
    }
    struct Total {
        std::chrono::microseconds time{0};
        std::size_t count = 0;
    };
    std::map<std::string, Total> byLabel;  // byte-wise order of labels
    for (std::size_t i = 1; i < checkpoints.size(); ++i) {
        // The first use of a label inserts a zeroed entry, so every count is at least 1 by the
        // time the average divides by it. Two "read" steps of 1.5 s and 3 s end as time 4.5, count
        // 2, average 2.25.
        Total& total = byLabel[checkpoints[i].second];
        total.time += checkpoints[i].first - checkpoints[i - 1].first;
        ++total.count;
    }
    fmt::memory_buffer out;
    bool first = true;
    for (const auto& [label, total] : byLabel) {
        beginItem(out, name, first);
        first = false;
        const double time = seconds(total.time);
        fmt::format_to(fmt::appender(out), "{} {{time: {:.6}s, count: {}, avg time: {:.6}s}}",
                       label, time, total.count, time / static_cast<double>(total.count));
    }
    return finish(out, checkpoints);
}

}  // namespace timing

void StepTimer::start(std::string name) {
    if (!enabled_) {
        return;
    }
    name_ = std::move(name);
    checkpoints_.clear();
    checkpoints_.emplace_back(utils::systemNow(), std::string());
}

// Relies on an earlier start: on an empty list this entry would become the baseline, and its label
// would never be reported.
void StepTimer::checkpoint(std::string label) {
    if (enabled_) {
        checkpoints_.emplace_back(utils::systemNow(), std::move(label));
    }
}

// The report is built before logFormatted could test the level, so test it here.
void StepTimer::logSteps(IReporting* reporting) const {
    if (enabled_ && reporting->isEnabled(ReportingLevelDebug)) {
        logFormatted(reporting, ReportingLevelDebug, "{}",
                     timing::formatSteps(name_, checkpoints_));
    }
}

void StepTimer::logSummary(IReporting* reporting) const {
    if (enabled_ && reporting->isEnabled(ReportingLevelDebug)) {
        logFormatted(reporting, ReportingLevelDebug, "{}",
                     timing::formatSummary(name_, checkpoints_));
    }
}

// The name is chosen by the parameter, because the member enabled_ is initialized after name_. The
// clock is read last, which keeps the move of the name out of the measured time.
ScopedTimer::ScopedTimer(std::string name, IReporting* reporting, bool enabled)
    : name_(enabled ? std::move(name) : std::string()),
      reporting_(reporting),
      enabled_(enabled),
      start_(utils::systemNow()) {}

ScopedTimer::~ScopedTimer() {
    if (!enabled_) {
        return;
    }
    try {
        logFormatted(reporting_, ReportingLevelDebug, "{}: {}s", name_,
                     timing::seconds(utils::systemNow() - start_));
    } catch (...) {
        // A destructor must not throw; a lost timing line is harmless.
    }
}

std::chrono::microseconds ElapsedTimer::stop() {
    const std::chrono::microseconds elapsed = utils::systemNow() - start_;
    if (target_ != nullptr) {
        *target_ = elapsed;
    }
    return elapsed;
}
