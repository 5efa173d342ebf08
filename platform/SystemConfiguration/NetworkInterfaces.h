#pragma once
// The part of the system network configuration the agent reads: this machine's network
// interfaces with their hardware addresses, their IPv4 addresses and masks and their IPv6
// addresses. On Linux they come from getifaddrs, read afresh on every call.
//
// Thread safety: may be called from any thread.

#include <netinet/in.h>

#include <string>
#include <vector>

namespace platform {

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
};

// One entry per interface, in the order the system lists them. False, with the list
// cleared, when the interfaces cannot be read.
bool copyNetworkInterfaces(std::vector<NetworkInterface>& interfaces);

}  // namespace platform
