#pragma once
// The framework's own small logger. Level 4 means off: a level-4 message never passes, and a
// logger whose minimum is 4 passes nothing below it. The framework reports its failures at
// level 3; the agent hands every main loop a NullLogger at level 4, so nothing of this
// reaches any output there.

#include <cstdint>

namespace InternalLogs {

inline constexpr int kLevelOff = 4;
inline constexpr int kLevelError = 3;

class Logger {
public:
    explicit Logger(int minimumLevel) : minimumLevel_(minimumLevel) {}
    virtual ~Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void log(int level, const char* text) = 0;

    int minimumLevel() const { return minimumLevel_; }

private:
    std::int32_t minimumLevel_;
};

class NullLogger final : public Logger {
public:
    explicit NullLogger(int minimumLevel = kLevelOff) : Logger(minimumLevel) {}
    void log(int, const char*) override {}
};

// printf-style front end: drops level 4 and anything below the minimum, and leaves errno and
// the layer's last error as they were, so that logging never changes what a failing
// operation reported. Texts longer than 1023 characters are passed whole.
void logFormatted(Logger* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace InternalLogs
