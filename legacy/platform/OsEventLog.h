#pragma once
// The event log of the layer above this one (the IPC framework's), for the failures this layer
// reports just before it ends the process. The program installs it once at start-up, before
// its threads start; without one such a failure ends the process unreported.

#include <cstdint>

// A record of (level, event code), as the framework's event log takes it.
using OsEventLogHook = void (*)(std::uint32_t level, std::uint32_t code);

void OsSetEventLogHook(OsEventLogHook hook);
OsEventLogHook OsGetEventLogHook();

// Reports `code` at the failure level 0x80000000 through the hook when one is installed, then
// ends the process with `status` at once: no destructors or exit handlers run.
[[noreturn]] void OsFatalExit(int status, std::uint32_t code);
