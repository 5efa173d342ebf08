#pragma once
// Test-only steering of OsNetworkInterfaces.h. Not for production code.

namespace legacy_control {

// Forgets the interface kinds read by OsGetNetworkInterfaces, so that its next call reads
// them again from the system configuration.
void forgetNetworkInterfaceKinds();
// Forgets them too, and makes the next read run out of memory while it builds the table.
void failNextNetworkInterfaceKindsBuild();

}  // namespace legacy_control
