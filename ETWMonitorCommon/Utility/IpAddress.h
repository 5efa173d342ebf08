#pragma once
// The shared IP address value and its text: address and endpoint text, reading an address
// with an optional port from text, addresses from raw-packet address values, and the test
// whether a configured host is this machine.
//
// `splitHostPort` and its family read numeric addresses only and never ask the name
// service: packet texts reach them, and a name in a packet must not make the agent send
// DNS queries or wait for them. Only `isLocalHost`, which judges a configured database
// host, resolves names and may block while doing so.
//
// Nothing here throws; failure is the result. Every function may be called from any thread.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/blank.hpp>
#include <boost/variant.hpp>

namespace utils {

// Empty, an IPv4 address or an IPv6 address, both in network byte order.
using IpAddress = boost::variant<boost::blank, in_addr, in6_addr>;

// Which kind of address an IpAddress holds; the numbers are the positions of its alternatives.
enum class IpAddressFamily : std::int32_t { None = 0, IPv4 = 1, IPv6 = 2 };

inline IpAddressFamily ipAddressFamily(const IpAddress& address) {
    return static_cast<IpAddressFamily>(address.which());
}

// The address attribute of raw packets: 16-bit family at byte 2 (host order; 2 IPv4,
// 30 IPv6), port at bytes 4-5 (network order), IPv4 address at byte 6, IPv6 at byte 10.
inline constexpr std::size_t kRawAddressSize = 30;
using RawAddress = std::span<const std::uint8_t, kRawAddressSize>;

// Dotted quad or the compressed IPv6 form; false for an empty value.
bool ipAddressToString(const IpAddress& address, std::string& text);
bool ipAddressToString(const IpAddress& address, std::wstring& text);
std::optional<std::string> ipAddressToString(const IpAddress& address);

// With `withPort`: "192.0.2.1:443" and "[2001:db8::1]:443"; without it the address alone.
bool endpointToString(const IpAddress& address, std::uint16_t port, std::string& text,
                      bool withPort);
bool endpointToString(const IpAddress& address, std::uint16_t port, std::wstring& text,
                      bool withPort);

// Reads "address", "address:port" or "[IPv6 address]:port". A text with exactly one ':' or
// with a ']' has a port after its last ':'; when `port` is given that part must be a decimal
// number from 0 to 65535 (leading blanks and a sign allowed, anything after the digits
// ignored). Several ':' without ']' is a bare IPv6 address and leaves the port alone.
// Outputs change only on success.
bool splitHostPort(std::string_view text, IpAddress& address, std::uint16_t* port = nullptr);
bool splitHostPort(std::wstring_view text, IpAddress& address, std::uint16_t* port = nullptr);
// The same, true only when the address has that family.
bool splitHostPortV4(std::string_view text, in_addr& address, std::uint16_t* port = nullptr);
bool splitHostPortV4(std::wstring_view text, in_addr& address, std::uint16_t* port = nullptr);
bool splitHostPortV6(std::string_view text, in6_addr& address, std::uint16_t* port = nullptr);
bool splitHostPortV6(std::wstring_view text, in6_addr& address, std::uint16_t* port = nullptr);

bool hasMultipleColons(std::wstring_view text);

// Family 2 gives the IPv4 address, 30 the IPv6 address, and the port comes along; any other
// family leaves both outputs unchanged.
void ipEndpointFromRaw(RawAddress raw, IpAddress& address, std::uint16_t& port);
void ipAddressFromRaw(RawAddress raw, IpAddress& address);

// True for "localhost" and "(local)" in any case, any text whose part before the first '.'
// is "127", "::1", and a host (name or address, with an optional port, and an optional
// "\instance" suffix) that resolves to an address of one of this machine's interfaces.
bool isLocalHost(std::wstring host);

}  // namespace utils
