#pragma once
// The logging sink every component receives, the message levels, and the
// formatting front end `logFormatted` through which every message is composed.
//
// Thread safety: any thread may log at any time. The level is atomic; sinks lock
// inside `report` themselves. `ReportingForwarder` does not lock its list of
// sinks: fill it before handing it out.

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

// Wide text in messages is written as UTF-8; every logging site sees the same fmt
// traits for wide strings this way.
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

enum : int {
    ReportingLevelDebug = 0,
    ReportingLevelInfo = 1,
    ReportingLevelError = 2,
    ReportingLevelCritical = 3,
    ReportingLevelPersistent = 4,
};
using ReportingLevel = int;

// "Debug", "Info", "Error", "Critical" or "Persistent"; only 0..4 are defined.
const char* reportingLevelName(int level);

class IReporting {
public:
    explicit IReporting(int level) : level_(level) {}
    virtual ~IReporting() = default;
    IReporting(const IReporting&) = delete;
    IReporting& operator=(const IReporting&) = delete;

    virtual void setLevel(int level) { level_.exchange(level); }
    // Delivers one finished message. Implementations do not test the level:
    // that is the caller's job (see isEnabled / reportIfEnabled).
    virtual void report(int level, const std::string& message) = 0;

    bool isEnabled(int level) const { return level >= level_.load(); }
    int getLevel() const { return level_.load(); }
    void reportIfEnabled(int level, const std::string& message) {
        if (isEnabled(level)) {
            report(level, message);
        }
    }

private:
    std::atomic<int> level_;
};

class DummyIReporting final : public IReporting {
public:
    DummyIReporting() : IReporting(ReportingLevelDebug) {}
    void report(int, const std::string&) override {}
};

// The process-wide no-op sink; never destroyed.
IReporting* dummyReporting();

// Fans each message out to several sinks, each with its own minimum level.
// Sinks are destroyed in reverse order of addition.
class ReportingForwarder : public IReporting {
public:
    ReportingForwarder() : IReporting(ReportingLevelDebug) {}
    ~ReportingForwarder() override;

    void add(std::unique_ptr<IReporting> sink);
    void setLevel(int level) override;
    void report(int level, const std::string& message) override;

private:
    std::vector<std::unique_ptr<IReporting>> sinks_;
};

// For a TLS-category error code, reports "{message}. {TLS library text}: {code message}"
// and returns true; for any other category reports nothing and returns false.
// Does not test the level.
bool logErrorCode(IReporting* r, const boost::system::error_code& ec, int level,
                  const std::string& message);

namespace reporting_detail {
// Messages up to this size are formatted without a heap allocation.
inline constexpr std::size_t kInlineMessageBytes = 500;

template <typename... Args>
std::string format(fmt::format_string<Args...> format, Args&&... args) {
    fmt::basic_memory_buffer<char, kInlineMessageBytes> buffer;
    fmt::vformat_to(fmt::appender(buffer), format, fmt::make_format_args(args...));
    return std::string(buffer.data(), buffer.size());
}

void reportErrorCode(IReporting* r, const boost::system::error_code& ec, int level,
                     const std::string& message);
void reportErrorNumber(IReporting* r, int number, int level, const std::string& message);
}  // namespace reporting_detail

template <typename... Args>
void logFormatted(IReporting* r, int level, fmt::format_string<Args...> format, Args&&... args) {
    if (!r->isEnabled(level)) {
        return;
    }
    r->report(level, reporting_detail::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logFormatted(IReporting* r, const std::exception& e, int level,
                  fmt::format_string<Args...> format, Args&&... args) {
    if (!r->isEnabled(level)) {
        return;
    }
    r->report(level, fmt::format("{}. {}",
                                 reporting_detail::format(format, std::forward<Args>(args)...),
                                 e.what()));
}

template <typename... Args>
void logFormatted(IReporting* r, const boost::system::error_code& ec, int level,
                  fmt::format_string<Args...> format, Args&&... args) {
    if (!r->isEnabled(level)) {
        return;
    }
    reporting_detail::reportErrorCode(
        r, ec, level, reporting_detail::format(format, std::forward<Args>(args)...));
}

// An error number of -1 stands for the current errno; 0 logs the message alone.
template <typename... Args>
void logFormatted(IReporting* r, int errorNumber, int level, fmt::format_string<Args...> format,
                  Args&&... args) {
    if (errorNumber == -1) {
        errorNumber = errno;  // read before formatting can disturb it
    }
    if (!r->isEnabled(level)) {
        return;
    }
    reporting_detail::reportErrorNumber(
        r, errorNumber, level, reporting_detail::format(format, std::forward<Args>(args)...));
}
