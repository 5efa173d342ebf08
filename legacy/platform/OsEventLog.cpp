#include "legacy/platform/OsEventLog.h"

#include <unistd.h>

#include <atomic>

namespace {

constexpr std::uint32_t kFatalEventLevel = 0x80000000;

std::atomic<OsEventLogHook> eventLogHook{nullptr};

}  // namespace

void OsSetEventLogHook(OsEventLogHook hook) {
    eventLogHook.store(hook);
}

OsEventLogHook OsGetEventLogHook() {
    return eventLogHook.load();
}

void OsFatalExit(int status, std::uint32_t code) {
    if (const OsEventLogHook hook = eventLogHook.load()) {
        hook(kFatalEventLevel, code);
    }
    _exit(status);
}
