#pragma once
// Phase timers for the debug log of long database work. A TimingLog records the end of each
// phase of one run and reports the duration of every phase and the total; a ScopedTimingLog
// reports how long its scope took. Both are off unless their `enabled` flag is set, and then
// record and write nothing. Neither is shared between threads.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

class IReporting;

class TimingLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit TimingLog(bool enabled) : enabled_(enabled) {}

    // Clears the marks and records the start time.
    void start(std::string name);
    // Records the current time as the end of the phase `phase`.
    void mark(const char* phase);
    // At Debug level: "{name}: empty" with fewer than two times, otherwise the name, one line
    // "{phase}: {:.6}s" per phase and "TOTAL: {:.6}s".
    void report(IReporting* reporting) const;

    bool enabled() const { return enabled_; }

private:
    bool enabled_;
    std::string name_;
    std::vector<std::pair<Clock::time_point, const char*>> marks_;
};

class ScopedTimingLog {
public:
    ScopedTimingLog(const char* name, IReporting* reporting, bool enabled);
    // Writes "{name}: {seconds}s" at Debug level when enabled.
    ~ScopedTimingLog();
    ScopedTimingLog(const ScopedTimingLog&) = delete;
    ScopedTimingLog& operator=(const ScopedTimingLog&) = delete;

private:
    const char* name_;
    IReporting* reporting_;
    bool enabled_;
    TimingLog::Clock::time_point start_;
};
