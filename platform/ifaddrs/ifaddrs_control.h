#pragma once
// Test-only steering of the stand-in in ifaddrs.h. Not for production code.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform_control {

// One entry of a fed list, as Linux's getifaddrs gives it. `address` holds the hardware
// address bytes for AF_PACKET, the 4 or 16 address bytes for AF_INET and AF_INET6; `netmask`
// the mask bytes of those (empty: none). AF_UNSPEC gives an entry without an address. A
// packet entry comes out as macOS gives it, an AF_LINK entry (platform/net/if_dl.h) whose link
// type follows `hardwareType`.
struct FedInterfaceAddress {
    std::string name;
    sa_family_t family = AF_UNSPEC;
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> netmask;
    std::uint16_t hardwareType = 1;  // ARPHRD_ETHER; AF_PACKET only
    unsigned int flags = 0;          // ifa_flags (IFF_UP, IFF_LOOPBACK, ...)
};

// Makes getInterfaceAddresses answer `entries` in this order (or fail with `error` when it is
// not 0) instead of the system's list; std::nullopt returns to the system's.
void setInterfaceAddresses(std::optional<std::vector<FedInterfaceAddress>> entries, int error = 0);

}  // namespace platform_control
