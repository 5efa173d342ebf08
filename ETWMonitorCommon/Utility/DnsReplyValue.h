#pragma once
// The data of one DNS reply as a resolution event carries it: an IPv4 or IPv6 address, a
// record that carries a name or text (NS, CNAME, PTR, TXT), or just the type of any other
// record. Values compare equal when they hold the same alternative with the same data, and
// hash consistently with that, so replies can be compared and kept in hashed containers.
// Filling them from packets and writing them as text is the event model's business.
//
// Plain values; no shared state.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

struct IpV4DnsReply {
    in_addr address{};  // network byte order
};

struct IpV6DnsReply {
    in6_addr address{};
};

// Record types 2 (NS), 5 (CNAME), 12 (PTR) and 16 (TXT).
struct TxtDnsReply {
    std::uint32_t recordType = 0;
    std::wstring name;
};

// Every other record type.
struct UnsupportedDnsReply {
    std::uint32_t recordType = 0;
};

// The alternatives in this order; the order is the value's index.
class DnsReplyValue
    : public std::variant<IpV4DnsReply, IpV6DnsReply, TxtDnsReply, UnsupportedDnsReply> {
public:
    using variant::variant;

    friend bool operator==(const DnsReplyValue& a, const DnsReplyValue& b);
};

// The address for IPv4; a mix of the 16 bytes for IPv6; for a named record what boost's
// hash gives the pair (record type, name); the record type for any other record.
std::uint64_t hashValue(const DnsReplyValue& value);

inline std::size_t hash_value(const DnsReplyValue& value) {
    return hashValue(value);
}

template <>
struct std::hash<DnsReplyValue> {
    std::size_t operator()(const DnsReplyValue& value) const noexcept { return hashValue(value); }
};
