#pragma once
// The logging seam of the repository manifest code. Every object of that code takes a
// borrowed Repository::ILoggable pointer, possibly null; with null every message is skipped.
// Levels used: 1 and 2 for tracing, 4 for a resource the catalogue cannot read.
//
// CRepositoryLogger is the update engine's logger: it formats each message and drops it, so
// the manifest code costs its formatting but reaches no log. Tests pass a recording logger.

#include <cstdarg>

namespace Repository {

class ILoggable {
public:
    virtual ~ILoggable() = default;
    // A printf-style narrow format with its arguments.
    virtual void log(int level, const char* format, va_list args) = 0;
};

// Hands the message to `logger` when there is one.
void logTo(ILoggable* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace Repository

class CRepositoryLogger final : public Repository::ILoggable {
public:
    void log(int level, const char* format, va_list args) override;
};
