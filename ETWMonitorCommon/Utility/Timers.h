#pragma once
// Stopwatches for performance logs, reporting at Debug level in seconds.
//
// StepTimer records labelled checkpoints through a multi-step operation and
// reports each step, or the total, count and average per label. ScopedTimer logs
// how long its scope lasted. ElapsedTimer hands the elapsed time to the caller.
// A disabled timer records nothing and logs nothing. Times come from the system
// clock in microseconds. None of them locks: one thread at a time.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

class IReporting;

namespace timing {
using TimePoint = utils::TimePoint;
using Checkpoint = std::pair<TimePoint, std::string>;

// The texts StepTimer logs for a list of checkpoints, each step carrying the
// label of the checkpoint that closes it; "{name}: empty" below two checkpoints.
std::string formatSteps(const std::string& name, const std::vector<Checkpoint>& checkpoints);
std::string formatSummary(const std::string& name, const std::vector<Checkpoint>& checkpoints);
}  // namespace timing

class StepTimer {
public:
    // Any non-zero `enabled` switches the timer on, for its whole life.
    explicit StepTimer(int enabled) : enabled_(enabled) {}

    // Forgets earlier checkpoints and records the first one, unlabelled.
    void start(std::string name);
    void checkpoint(std::string label);
    void logSteps(IReporting* reporting) const;
    void logSummary(IReporting* reporting) const;

private:
    std::string name_;
    int enabled_;
    std::vector<timing::Checkpoint> checkpoints_;
};

class ScopedTimer {
public:
    // `reporting` is borrowed and must outlive the timer.
    ScopedTimer(std::string name, IReporting* reporting, bool enabled);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::string name_;
    IReporting* reporting_;
    bool enabled_;
    timing::TimePoint start_;
};

class ElapsedTimer {
public:
    // `target` is borrowed; a null target just makes stop() return the value.
    explicit ElapsedTimer(std::chrono::microseconds* target)
        : target_(target), start_(utils::systemNow()) {}

    // Stores the time since construction into the target and returns it.
    std::chrono::microseconds stop();

private:
    std::chrono::microseconds* target_;
    timing::TimePoint start_;
};
