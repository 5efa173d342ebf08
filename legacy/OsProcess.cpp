#include "legacy/OsProcess.h"

#include <unistd.h>

#include <exception>

std::uint32_t OsGetProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

void OsTerminate() {
    std::terminate();
}
