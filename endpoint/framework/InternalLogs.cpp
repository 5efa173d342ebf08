#include "endpoint/framework/InternalLogs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "legacy/platform/OsLastError.h"

namespace InternalLogs {

void logFormatted(Logger* logger, int level, const char* format, ...) {
    if (logger == nullptr || level >= kLevelOff || level < logger->minimumLevel()) {
        return;
    }
    const int savedErrno = errno;
    const std::uint64_t savedLastError = OsGetLastErrorPair();

    char local[1024];
    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (needed >= 0) {
        if (static_cast<std::size_t>(needed) < sizeof local) {
            logger->log(level, local);
        } else {
            std::vector<char> heap(static_cast<std::size_t>(needed) + 1, '\0');
            va_start(args, format);
            const int written = std::vsnprintf(heap.data(), heap.size(), format, args);
            va_end(args);
            if (written >= 0) {
                logger->log(level, heap.data());
            }
        }
    }

    OsSetLastErrorPair(savedLastError);
    errno = savedErrno;
}

}  // namespace InternalLogs
