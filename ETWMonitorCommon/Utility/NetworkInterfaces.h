#pragma once
// This machine's network interfaces with their IPv4 and IPv6 addresses, as the local-host
// test needs them. Read from the system on every call (getifaddrs); see
// NetworkInterfacesControl.h for how tests supply a list of their own.
//
// Thread safety: may be called from any thread.

#include <netinet/in.h>

#include <string>
#include <vector>

namespace machine_data {

struct InterfaceIpv4Address {
    in_addr address;  // network byte order
    in_addr mask;     // network byte order; zero when the system gives none
};

struct NetworkInterface {
    std::string name;
    std::vector<InterfaceIpv4Address> ipv4;
    std::vector<in6_addr> ipv6;
};

// One entry per interface, in the order the system lists them. False, with the list
// cleared, when the interfaces cannot be read.
bool collectNetworkInterfaces(std::vector<NetworkInterface>& interfaces);

}  // namespace machine_data
