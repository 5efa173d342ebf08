/*
 * Turns subnet text into masks and back, and tests addresses against them. Both parse methods cut
 * the text with one shared splitter, let inet_pton judge the address for their family, and hand
 * the parts to the constructor, which works out mask and network together. Membership and equality
 * rely on the stored network being already masked, so these fields must change only as a set.
 */
#include "ETWMonitorCommon/Utility/IpSubnet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <cwctype>
#include <optional>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace rules {

namespace {

struct SubnetText {
    std::string address;  // UTF-8
    // Empty when the text has no "/", which the parse methods turn into the full width; an
    // explicit 0 stays distinct, since it matches every address of the family.
    std::optional<std::uint32_t> prefixLength;
};

// Splits "address[/prefix]". After the "/" come optional blanks, an optional '+' and
// decimal digits that run to the end of the text; an empty part, a minus sign or anything
// after the digits is refused.
std::optional<SubnetText> splitSubnetText(std::wstring_view text) {
    SubnetText result;
    const std::size_t slash = text.find(L'/');
    result.address = utils::wideToUtf8(text.substr(0, slash));
    // inet_pton would stop at a NUL and accept what precedes it.
    if (result.address.empty() || result.address.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (slash == std::wstring_view::npos) {
        return result;
    }
    std::size_t i = slash + 1;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) {
        ++i;
    }
    if (i < text.size() && text[i] == L'+') {
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
        // Checked after each digit, so value stays below 2^32 before the next multiplication and
        // cannot wrap in 64 bits. A prefix such as 33 passes here and is limited by the
        // constructor; 4294967296 is refused.
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    result.prefixLength = static_cast<std::uint32_t>(value);
    return result;
}

std::wstring subnetText(const utils::IpAddress& shown, bool addPrefix, std::uint32_t prefixLength) {
    std::wstring text;
    utils::ipAddressToString(shown, text);
    if (addPrefix) {
        text += L"/" + std::to_wstring(prefixLength);
    }
    return text;
}

}  // namespace

InAddrSubnet::InAddrSubnet(in_addr address, std::uint32_t prefixLength)
    : address_(address.s_addr), prefixLength_(std::min<std::uint32_t>(prefixLength, 32)) {
    const std::uint32_t hostOrderMask =
        prefixLength_ == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength_);
    // Converted so that the mask applies directly to s_addr, which is in network byte order;
    // contains then needs no conversion.
    mask_ = htonl(hostOrderMask);
    network_ = address_ & mask_;
}

// The new subnet is assigned only after both the split and inet_pton succeed, which is what keeps
// the old value on failure.
bool InAddrSubnet::parse(std::wstring_view text) {
    const std::optional<SubnetText> parts = splitSubnetText(text);
    in_addr address{};
    if (!parts || inet_pton(AF_INET, parts->address.c_str(), &address) != 1) {
        return false;
    }
    *this = InAddrSubnet(address, parts->prefixLength.value_or(32));
    return true;
}

bool InAddrSubnet::contains(in_addr address) const {
    return (address.s_addr & mask_) == network_;
}

bool InAddrSubnet::operator==(const InAddrSubnet& other) const {
    return network_ == other.network_ && mask_ == other.mask_;
}

std::wstring InAddrSubnet::toString(bool addPrefix, bool useAddress) const {
    in_addr shown{};
    shown.s_addr = useAddress ? address_ : network_;
    return subnetText(shown, addPrefix, prefixLength_);
}

In6AddrSubnet::In6AddrSubnet(const in6_addr& address, std::uint32_t prefixLength) {
    const std::uint32_t p = std::min<std::uint32_t>(prefixLength, 128);
    std::memcpy(address_.data(), address.s6_addr, address_.size());
    for (std::size_t i = 0; i < mask_.size(); ++i) {
        const std::uint32_t bitsHere = p > i * 8 ? std::min<std::uint32_t>(p - i * 8, 8) : 0;
        // The low byte of the shifted value has bitsHere leading ones: 0 gives 0x00, 3 gives 0xE0
        // and 8 gives 0xFF. For a /35 prefix, bytes 0 to 3 are 0xFF, byte 4 is 0xE0 and the rest
        // are 0.
        mask_[i] = static_cast<std::uint8_t>(0xFF00u >> bitsHere);
        network_[i] = address_[i] & mask_[i];
    }
}

bool In6AddrSubnet::parse(std::wstring_view text) {
    const std::optional<SubnetText> parts = splitSubnetText(text);
    in6_addr address{};
    if (!parts || inet_pton(AF_INET6, parts->address.c_str(), &address) != 1) {
        return false;
    }
    *this = In6AddrSubnet(address, parts->prefixLength.value_or(128));
    return true;
}

// Bytes past the prefix have mask and network 0, so they match whatever the address holds there.
bool In6AddrSubnet::contains(const in6_addr& address) const {
    for (std::size_t i = 0; i < mask_.size(); ++i) {
        if ((address.s6_addr[i] & mask_[i]) != network_[i]) {
            return false;
        }
    }
    return true;
}

bool In6AddrSubnet::operator==(const In6AddrSubnet& other) const {
    return network_ == other.network_ && mask_ == other.mask_;
}

// Counted from the mask, as no length is stored: for /44 five full bytes give 40, then 0xF0 adds 4
// and ends the count. A subnet made with a prefix of 200 therefore reports 128.
std::uint32_t In6AddrSubnet::prefixLength() const {
    std::uint32_t length = 0;
    for (const std::uint8_t byte : mask_) {
        const auto ones = static_cast<std::uint32_t>(std::countl_one(byte));
        length += ones;
        if (ones < 8) {
            break;
        }
    }
    return length;
}

std::wstring In6AddrSubnet::toString(bool addPrefix, bool useAddress) const {
    in6_addr shown{};
    std::memcpy(shown.s6_addr, (useAddress ? address_ : network_).data(), sizeof shown.s6_addr);
    return subnetText(shown, addPrefix, prefixLength());
}

}  // namespace rules
