/*
 * Captures the call stack at the moment of the throw and stores it in the exception's text,
 * because unwinding destroys it.
 */
#include "server/eventwriter/worker/SqlWriterError.h"

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

void throwSqlWriterError(const std::string& message) {
    constexpr std::size_t kSkippedFrames = 0;
    constexpr std::size_t kMaxFrames = 20;
    const boost::stacktrace::stacktrace trace(kSkippedFrames, kMaxFrames);
    throw SqlWriterError(fmt::format("{} at {} ", message, boost::stacktrace::to_string(trace)));
}
