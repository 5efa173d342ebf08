#pragma once
// The wide text of addresses and subnets, as fmt formatters for wide output, so that "{}" in
// a rule's description or explanation writes:
//   in_addr, in6_addr            the address alone: the dotted quad, the compressed IPv6 form
//   rules::InAddrSubnet,         the network (not the address the subnet was read from), "/"
//   rules::In6AddrSubnet         and the prefix length: 10.0.0.0/8, 2001:db8::/32; an unset
//                                subnet 0.0.0.0/0 or ::/0
// Each takes the string format options (fill, alignment, width, precision).
//
// Apart from IpAddress.h and IpSubnet.h so that their many users do not parse fmt's wide
// formats.

#include <netinet/in.h>

#include <string>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/IpSubnet.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

namespace utils::ip_text {

inline std::wstring wideText(const in_addr& address) {
    std::wstring text;
    ipAddressToString(IpAddress(address), text);
    return text;
}
inline std::wstring wideText(const in6_addr& address) {
    std::wstring text;
    ipAddressToString(IpAddress(address), text);
    return text;
}
inline std::wstring wideText(const rules::InAddrSubnet& subnet) {
    return subnet.toString(true, false);
}
inline std::wstring wideText(const rules::In6AddrSubnet& subnet) {
    return subnet.toString(true, false);
}

// Writes the value's text under the string format options the formatter was given.
template <typename Value>
struct Formatter : fmt::formatter<fmt::wstring_view, wchar_t> {
    template <typename FormatContext>
    auto format(const Value& value, FormatContext& ctx) const {
        return fmt::formatter<fmt::wstring_view, wchar_t>::format(wideText(value), ctx);
    }
};

}  // namespace utils::ip_text

template <>
struct fmt::formatter<in_addr, wchar_t> : utils::ip_text::Formatter<in_addr> {};
template <>
struct fmt::formatter<in6_addr, wchar_t> : utils::ip_text::Formatter<in6_addr> {};
template <>
struct fmt::formatter<rules::InAddrSubnet, wchar_t>
    : utils::ip_text::Formatter<rules::InAddrSubnet> {};
template <>
struct fmt::formatter<rules::In6AddrSubnet, wchar_t>
    : utils::ip_text::Formatter<rules::In6AddrSubnet> {};
