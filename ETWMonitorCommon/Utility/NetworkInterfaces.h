#pragma once
// This machine's network interfaces with their IPv4 and IPv6 addresses, as the local-host
// test needs them, read through the system-configuration stand-in on every call.
//
// Thread safety: may be called from any thread.

#include <vector>

#include "platform/SystemConfiguration/NetworkInterfaces.h"

namespace machine_data {

using InterfaceIpv4Address = platform::InterfaceIpv4Address;
using NetworkInterface = platform::NetworkInterface;

// One entry per interface. False, with the list cleared, when the interfaces cannot be read.
bool collectNetworkInterfaces(std::vector<NetworkInterface>& interfaces);

}  // namespace machine_data
