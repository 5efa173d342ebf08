#pragma once
// The part of the system network configuration the agent reads: this machine's network
// interfaces with their hardware addresses, their IPv4 addresses and masks, their IPv6
// addresses, their kind and whether they are built in. On Linux they come from getifaddrs
// (platform/ifaddrs) and the kernel's interface folders (/sys/class/net), read afresh on
// every call.
//
// Thread safety: may be called from any thread.

#include <netinet/in.h>

#include <string>
#include <vector>

namespace platform {

// Interface kinds as the system configuration names them.
inline constexpr const char* kNetworkInterfaceTypeEthernet = "Ethernet";
inline constexpr const char* kNetworkInterfaceTypeIEEE80211 = "IEEE80211";
inline constexpr const char* kNetworkInterfaceTypeBridge = "Bridge";

struct InterfaceIpv4Address {
    in_addr address;  // network byte order
    in_addr mask;     // network byte order; zero when the system gives none
};

struct NetworkInterface {
    std::string name;
    // As the system configuration writes it: lower-case hexadecimal bytes joined by ':'
    // ("00:1a:2b:3c:4d:5e"); empty for an interface without one.
    std::string hardwareAddress;
    std::vector<InterfaceIpv4Address> ipv4;
    std::vector<in6_addr> ipv6;
    // One of the kinds above; empty for any other kind (loopback, tunnels, ...). On Linux:
    // an Ethernet-type link is wireless when the kernel gives it wireless extensions or an
    // 802.11 radio, a bridge when it has bridge settings, else Ethernet.
    std::string type{};
    // Part of the machine: its device is not plugged in through USB. A virtual interface
    // (without a device) is not built in.
    bool builtIn = false;
};

// One entry per interface, in the order the system lists them. False, with the list
// cleared, when the interfaces cannot be read.
bool copyNetworkInterfaces(std::vector<NetworkInterface>& interfaces);

}  // namespace platform
