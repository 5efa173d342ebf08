#include "ETWMonitorCommon/Utility/ConsoleReporting.h"

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace utils {

std::string threadIdText() {
    std::ostringstream text;
    text << std::hex << std::setfill('0') << std::setw(5) << std::this_thread::get_id();
    return text.str();
}

ConsoleReporting::ConsoleReporting(int level, bool timestamps, bool levelNames)
    : IReporting(level),
      debug_(ReportingLevelDebug),
      timestamps_(timestamps),
      levelNames_(levelNames) {}

void ConsoleReporting::setLevel(int level) {
    IReporting::setLevel(level);
    debug_.setLevel(level);
}

void ConsoleReporting::report(int level, const std::string& message) {
    debug_.reportIfEnabled(level, message);
    std::lock_guard lock(mutex_);
    std::tm local{};
    if (timestamps_ && toTm(systemNow(), local, true)) {
        // Written with stdio, which reports a short write by its result alone (printing would
        // throw it into whatever logged): only the message is lost.
        const std::string line =
            fmt::format("{:%Y-%m-%d %H:%M:%S} {} {}: {}\n", local, threadIdText(),
                        levelNames_ ? reportingLevelName(level) : "", message);
        std::fwrite(line.data(), 1, line.size(), stdout);
    } else {
        std::puts(message.c_str());
    }
}

}  // namespace utils
