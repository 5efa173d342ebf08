#pragma once
// The machine's description as the agent reports it: the operating-system version with its
// numeric parts, the family codes, and the network interfaces with their hardware and IP
// addresses. Plain values, copied freely; a copy may be used on any thread. The readers
// keep nothing between calls and may be called from any thread.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine_data {

// An operating-system version text ("14.2.1 23C71") with its first three numeric parts.
// The parts are read once, when the version is built, so that a version shared by an event
// can be read from several threads at once.
class OsVersion {
public:
    OsVersion() : OsVersion(std::string()) {}
    explicit OsVersion(std::string text);

    const std::string& text() const { return text_; }
    // The part, or 0 when the text has no number there. The text is cut at every blank and
    // every full stop; parts are read from the first piece on and stop at the first piece
    // that is no decimal number (an optional sign, digits, within 32 bits; '-' negates
    // modulo 2^32).
    std::uint32_t major() const { return major_.value_or(0); }
    std::uint32_t minor() const { return minor_.value_or(0); }
    std::uint32_t patch() const { return patch_.value_or(0); }

    // The texts decide; the parts play no role.
    friend bool operator==(const OsVersion& a, const OsVersion& b) { return a.text_ == b.text_; }

private:
    std::optional<std::uint32_t> major_;
    std::optional<std::uint32_t> minor_;
    std::optional<std::uint32_t> patch_;
    std::string text_;
};

// "ProductVersion" and "ProductBuildVersion" joined by a blank, from the system's server
// version list ("/System/Library/CoreServices/ServerVersion.plist") when it can be read,
// else from its system version list ("SystemVersion.plist" beside it); the empty text when
// neither can be read. A list that is no dictionary counts as unreadable; a missing entry
// reads as empty. Read afresh on every call.
OsVersion readOsVersion();
// "ProductName" of the same list; empty (but engaged) when neither can be read.
std::optional<std::string> readOsProductName();

// 0 Windows, 1 OSX, 2 Linux, 3 Any.
using OsFamily = std::int32_t;
// "Windows", "OSX", "Linux" or "Any"; empty for any other value.
std::string_view osFamilyName(OsFamily family);
// The family of one of those names, ASCII case ignored; -1 for any other text.
OsFamily osFamilyFromName(std::wstring_view name);

// A hardware address, first byte most significant: a 6-byte address in the low 48 bits
// (eui64 false) or an 8-byte EUI-64 address in all 64 (eui64 true).
struct MacAddress {
    std::uint64_t value = 0;
    bool eui64 = false;
    friend bool operator==(const MacAddress&, const MacAddress&) = default;
};

struct IPv4Address {
    in_addr address{};  // network byte order
    in_addr mask{};     // network byte order
    friend bool operator==(const IPv4Address& a, const IPv4Address& b) {
        return a.address.s_addr == b.address.s_addr && a.mask.s_addr == b.mask.s_addr;
    }
};

// One network interface: its hardware address and its IP addresses in the order found.
struct InterfaceData {
    MacAddress macAddress;
    std::vector<IPv4Address> ipv4Addresses;
    std::vector<in6_addr> ipv6Addresses;
};

}  // namespace machine_data
