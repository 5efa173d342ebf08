/*
 * Splits a run into phases and logs how long each took, using a steady clock so that changes to
 * the system time do not distort the figures. start places an unnamed first mark, each later mark
 * closes the phase since the one before, and report turns neighbouring marks into durations
 * without clearing them.
 */
#include "ETWMonitorCommon/Utility/TimingLog.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace {

double secondsBetween(TimingLog::Clock::time_point from, TimingLog::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void TimingLog::start(std::string name) {
    if (!enabled_) {
        return;
    }
    name_ = std::move(name);
    marks_.clear();
    marks_.emplace_back(Clock::now(), "");
}

// Only the pointer is kept, so the text must stay valid until the last report; a string literal
// does.
void TimingLog::mark(const char* phase) {
    if (enabled_) {
        marks_.emplace_back(Clock::now(), phase);
    }
}

void TimingLog::report(IReporting* reporting) const {
    if (!enabled_) {
        return;
    }
    if (marks_.size() < 2) {
        logFormatted(reporting, ReportingLevelDebug, "{}: empty", name_);
        return;
    }
    std::string text = name_;
    for (std::size_t i = 1; i < marks_.size(); ++i) {
        text += fmt::format("\n{}: {:.6f}s", marks_[i].second,
                            secondsBetween(marks_[i - 1].first, marks_[i].first));
    }
    text +=
        fmt::format("\nTOTAL: {:.6f}s", secondsBetween(marks_.front().first, marks_.back().first));
    logFormatted(reporting, ReportingLevelDebug, "{}", text);
}

// The name is borrowed as well and read again in the destructor, so it must outlive the scope.
ScopedTimingLog::ScopedTimingLog(const char* name, IReporting* reporting, bool enabled)
    : name_(name), reporting_(reporting), enabled_(enabled), start_(TimingLog::Clock::now()) {}

ScopedTimingLog::~ScopedTimingLog() {
    if (!enabled_) {
        return;
    }
    try {
        logFormatted(reporting_, ReportingLevelDebug, "{}: {}s", name_,
                     secondsBetween(start_, TimingLog::Clock::now()));
    } catch (...) {
        // A destructor must not throw; a lost timing line is harmless.
    }
}
