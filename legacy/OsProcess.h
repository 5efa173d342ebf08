#pragma once
// The calling process as the OS layer names it.

#include <cstdint>

// The process id.
std::uint32_t OsGetProcessId();

// Ends the process at once, through std::terminate: for states the layer cannot go on from.
[[noreturn]] void OsTerminate();
