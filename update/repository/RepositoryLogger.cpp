#include "update/repository/RepositoryLogger.h"

#include <cstdio>
#include <vector>

namespace Repository {

void logTo(ILoggable* logger, int level, const char* format, ...) {
    if (logger == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    logger->log(level, format, args);
    va_end(args);
}

}  // namespace Repository

void CRepositoryLogger::log(int /*level*/, const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return;
    }
    // The engine's host has no sink for these messages: they are formatted and dropped.
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
}
