#pragma once
// The machine's identity for the crash-report service: the base library's hardware GUID
// (legacy/OsHardwareGuid.h), the same across starts without being stored. Any thread.

#include <cstddef>

#include "legacy/OsHardwareGuid.h"

// The machine's GUID text from its adapters; the zero GUID text when no address can be read.
// Returns 0, or -1 when the buffer cannot hold a GUID text.
int OsGetMachineGuid(char* buffer, std::size_t size);
