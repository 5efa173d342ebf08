#pragma once
// Sinks for the time before the configuration is read: one that discards everything and
// one that writes to standard output.
//
// ConsoleReporting writes each message as one line under its own mutex, so lines from
// different threads never mix: with timestamps "<local time> <thread id> <level name>:
// <message>" (the level name empty when level names are off), else the bare message.

#include <mutex>
#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace utils {

// The calling thread's id as the log lines show it: hexadecimal, at least 5 digits.
std::string threadIdText();

class DebugReporter : public IReporting {
public:
    explicit DebugReporter(int level) : IReporting(level) {}
    void report(int, const std::string&) override {}
};

class ConsoleReporting : public IReporting {
public:
    ConsoleReporting(int level, bool timestamps, bool levelNames);
    void setLevel(int level) override;
    void report(int level, const std::string& message) override;

private:
    DebugReporter debug_;
    bool timestamps_;
    bool levelNames_;
    std::mutex mutex_;
};

}  // namespace utils
