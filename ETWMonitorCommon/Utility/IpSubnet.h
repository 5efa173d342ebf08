#pragma once
// IPv4 and IPv6 subnets as rules write them ("10.0.0.0/8", "2001:db8::/32"): membership,
// equality and text.
//
// Text is an address with an optional "/prefix"; a missing prefix means a single address
// and a prefix above the address width is limited to it. Only numeric addresses of the
// subnet's family are read (no names, no IPv6 zones). Plain values, no shared state.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rules {

class InAddrSubnet {
public:
    InAddrSubnet() = default;
    InAddrSubnet(in_addr address, std::uint32_t prefixLength);

    // True and the subnet replaced when the text is a subnet; false leaves it unchanged.
    bool parse(std::wstring_view text);
    bool contains(in_addr address) const;
    // Network and mask decide; the address the subnet was made from does not.
    bool operator==(const InAddrSubnet& other) const;
    std::uint32_t prefixLength() const { return prefixLength_; }
    // The network (or, with `useAddress`, the address it was made from), with `withPrefix`
    // followed by "/" and the prefix length.
    std::wstring toString(bool withPrefix, bool useAddress) const;

    // Network byte order.
    std::uint32_t network() const { return network_; }
    std::uint32_t mask() const { return mask_; }
    std::uint32_t address() const { return address_; }

private:
    std::uint32_t network_ = 0;
    std::uint32_t mask_ = 0;
    std::uint32_t address_ = 0;
    std::uint32_t prefixLength_ = 0;
};

class In6AddrSubnet {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    In6AddrSubnet() = default;
    In6AddrSubnet(const in6_addr& address, std::uint32_t prefixLength);

    bool parse(std::wstring_view text);
    bool contains(const in6_addr& address) const;
    bool operator==(const In6AddrSubnet& other) const;
    // The leading one bits of the mask.
    std::uint32_t prefixLength() const;
    std::wstring toString(bool withPrefix, bool useAddress) const;

    const Bytes& network() const { return network_; }
    const Bytes& mask() const { return mask_; }
    const Bytes& address() const { return address_; }

private:
    Bytes network_{};
    Bytes mask_{};
    Bytes address_{};
};

}  // namespace rules
