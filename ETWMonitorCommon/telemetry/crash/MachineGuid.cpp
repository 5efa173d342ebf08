/*
 * Delegates to OsHardwareGuid and passes its result code through unchanged.
 */
#include "ETWMonitorCommon/telemetry/crash/MachineGuid.h"

int OsGetMachineGuid(char* buffer, std::size_t size) {
    return OsHardwareGuid(buffer, size, 0, nullptr, nullptr);
}
