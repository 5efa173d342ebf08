#pragma once
// Address-family numbers as each platform writes them, turned into IP versions. Records from
// a macOS machine carry macOS numbers (IPv6 is 30) whatever host reads them, so the numbers
// are the platforms' own constants, never this host's AF_INET6.

#include <cstdint>

#include "ETWMonitorCommon/Utility/IpAddress.h"

enum class AddressFamilyPlatform : std::int32_t { Windows = 0, MacOs = 1, Linux = 2 };

// IPv4, IPv6, or None for a family or platform it does not know.
utils::IpAddressFamily ipVersionFromAddressFamily(AddressFamilyPlatform platform,
                                                  std::int32_t family);
