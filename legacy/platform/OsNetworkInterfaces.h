#pragma once
// This machine's interface addresses, and the hardware addresses of its Ethernet-type links
// with the kind of each interface and whether it is built in, as machine identity needs them.
//
// Addresses come from the system's list (platform/ifaddrs); kinds and built-in flags from
// the system configuration (platform/SystemConfiguration), read once on the first call of
// OsGetNetworkInterfaces and kept for the life of the process: an interface that appears
// later is of no kind and not built in. (When the system configuration cannot be read, the
// call takes every interface as of no kind and the next call reads it again.) Concurrent first
// calls wait for one another; afterwards any thread may call. Failures leave the reason in the
// calling thread's last error (OsLastError.h).

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kOsInterfaceLinkLayer = 1;
inline constexpr std::uint32_t kOsInterfaceIpv4 = 2;
inline constexpr std::uint32_t kOsInterfaceIpv6 = 4;

struct OsInterfaceIpv4 {
    in_addr address;
    in_addr netmask;
};

struct OsInterfaceIpv6 {
    in6_addr address;
    in6_addr netmask;
};

// One address of an interface, in a list the caller frees with OsFreeInterfaceAddresses.
struct OsInterfaceAddress {
    char name[16];  // terminated; a longer name is cut to 15 characters
    std::uint32_t kind;
    union {
        std::uint8_t hardware[6];  // kOsInterfaceLinkLayer
        OsInterfaceIpv4 ipv4;      // kOsInterfaceIpv4
        OsInterfaceIpv6 ipv6;      // kOsInterfaceIpv6
    } value;
    OsInterfaceAddress* next;
};

// Interface kinds of OsNetworkInterface.
inline constexpr std::uint32_t kOsInterfaceOther = 0;
inline constexpr std::uint32_t kOsInterfaceEthernet = 1;
inline constexpr std::uint32_t kOsInterfaceWireless = 7;  // IEEE 802.11

// One Ethernet-type hardware address, 24 bytes.
struct OsNetworkInterface {
    // The six address bytes in memory order, then two zero bytes: on this little-endian
    // machine the first address byte is the lowest of the value.
    std::uint64_t hardwareAddress;
    std::uint64_t addressLength;  // always 6
    std::uint32_t type;           // kOsInterfaceEthernet, kOsInterfaceWireless or kOsInterfaceOther
    std::uint8_t builtIn;         // 1 when built in
    std::uint8_t reserved[3];     // not written
};
static_assert(sizeof(OsNetworkInterface) == 24);

// The system's IPv4 and IPv6 addresses with their masks, and its Ethernet-type hardware
// addresses of 6 bytes (one per interface name and address), in the system's order; an
// address that cannot be allocated is passed over. Null when the system's list cannot be
// read (the system error stored) or yields nothing (layer code 11).
OsInterfaceAddress* OsGetInterfaceAddresses();
// Frees the list; null is ignored.
void OsFreeInterfaceAddresses(OsInterfaceAddress* list);

// Fills `interfaces` with the hardware addresses of OsGetInterfaceAddresses in its order,
// each with the kind and built-in flag the system configuration gives the interface with the
// same address (none: kOsInterfaceOther, not built in), as many as `*length` bytes hold.
// `*length` becomes the bytes all of them need (24 each), also when they did not fit. 0, or
// -1: layer code 10 for a null length, 8 when they did not all fit, or the failure of
// OsGetInterfaceAddresses. Memory that runs out while the kinds are read ends the process
// with status 71 after an out-of-memory record (0x14100002) to the event log above
// (OsFatalExit, OsEventLog.h).
int OsGetNetworkInterfaces(OsNetworkInterface* interfaces, std::size_t* length);
