#pragma once
// This machine's network interfaces as the machine-data event and the local-host test need
// them: one record per hardware address, read through the system-configuration stand-in on
// every call, and the hardware-address text of the system configuration.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/MachineData.h"

namespace machine_data {

// Replaces `interfaces` with one record per hardware address, in the order the system lists
// the interfaces. Interfaces that report the same address (or none, or one that does not
// parse: the zero address) become one record: the first one's addresses as read, then each
// later address that the record does not hold yet. False, with the list cleared, when the
// interfaces cannot be read.
bool collectNetworkInterfaces(std::vector<InterfaceData>& interfaces);

// Six or eight hexadecimal bytes joined by ':' or '-' (C scanf "%hhx" groups; text after the
// last group is ignored): eight give an EUI-64 address, six a 6-byte one.
std::optional<MacAddress> parseMacAddress(std::string_view text);

// The interface of a system interface index. This platform has no such lookup: always -1,
// and `data` is left untouched.
int getInterfaceData(std::uint32_t index, InterfaceData& data);

}  // namespace machine_data
