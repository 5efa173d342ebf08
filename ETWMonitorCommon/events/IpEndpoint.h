#pragma once
// The remote (or local) side of a network event, a logon or a firewall detection: an IP
// address, or none, with a port. The address text is the dotted quad or the RFC 5952 IPv6
// form; with a port an IPv6 address goes in square brackets ("[2001:db8::1]:443").
//
// Addresses are read from numeric text only: a host name in an event never makes the agent
// ask the name service (see utils::splitHostPort).
//
// A plain value; nothing here keeps state or throws for bad input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/IpAddress.h"

struct IpEndpoint {
    // Empty, 4 bytes or 16 bytes, in network order; copying copies only what is held.
    utils::IpAddress address;
    // Host order; 0 when unknown.
    std::uint16_t port = 0;

    utils::IpAddressFamily family() const { return utils::ipAddressFamily(address); }
};

// From the 30-byte address attribute of a raw packet: family 2 is IPv4, 30 IPv6, with the
// big-endian port; any other family gives no address and port 0.
IpEndpoint ipEndpointFromRawAddress(utils::RawAddress raw);

// "address", "address:port" or "[IPv6 address]:port"; none when the text is no address.
std::optional<IpEndpoint> ipEndpointFromText(std::wstring_view text);

bool hasIpAddress(const IpEndpoint& endpoint);

// The address, then ":" and the port when `withPort` is set; none without an address.
std::optional<std::wstring> ipEndpointToWString(const IpEndpoint& endpoint, bool withPort);
std::optional<std::string> ipEndpointToString(const IpEndpoint& endpoint, bool withPort);
