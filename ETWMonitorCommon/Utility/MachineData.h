#pragma once
// The machine's description as the agent reports it: the operating-system version with its
// numeric parts, the family codes, and the network interfaces with their hardware and IP
// addresses. Plain values, copied freely; a copy may be used on any thread. The readers
// keep nothing between calls and may be called from any thread.

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

class IReporting;

namespace machine_data {

// ---- Identity ----

// "ProductInstanceID", a key outside any section of the ini file at `path` (a path of this
// file system), read as a UUID of exactly 36 characters (8-4-4-4-12 hexadecimal digits of
// either case, hyphens in place). The nil UUID when the file cannot be read, is no valid
// ini text (boost.property_tree's ini reader decides: a repeated key or section spoils the
// whole file), lacks the key or holds anything else there. Logs nothing.
boost::uuids::uuid readProductInstanceId(const std::string& path);
// The product instance id of the management agent installed beside this one, from its
// "config.cfg" under the platform's root.
boost::uuids::uuid readManagementAgentInstanceId();

// The node name of uname, decoded from UTF-8. False, with `name` untouched, when uname fails.
bool hostName(std::wstring& name);
std::optional<std::wstring> hostName();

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

// 0 x86-32, 1 x86-64.
enum OsArchitecture : std::int32_t { X86_32 = 0, X86_64 = 1 };
// L"x86-32" or L"x86-64"; empty for any other value.
std::wstring_view osArchitectureName(OsArchitecture architecture);

// The agent runs on 64-bit macOS only, never on a server edition.
inline constexpr OsFamily kOsFamilyOsx = 1;
constexpr OsFamily currentOsFamily() {
    return kOsFamilyOsx;
}
constexpr OsArchitecture currentOsArchitecture() {
    return X86_64;
}
constexpr bool isServer() {
    return false;
}

// The system as the module update engine matches packages against it.
struct OsDescription {
    std::uint64_t version = 0;  // packVersion of the system's version parts
    std::string family;         // "mac"
    std::string bits;           // "64"
    bool flag = false;
};

// The low 16 bits of each part, a in bits 63..48 down to d in bits 15..0.
constexpr std::uint64_t packVersion(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                    std::uint32_t d) {
    return (std::uint64_t{a & 0xFFFFu} << 48) | (std::uint64_t{b & 0xFFFFu} << 32) |
           (std::uint64_t{c & 0xFFFFu} << 16) | std::uint64_t{d & 0xFFFFu};
}
// The running system's version (read afresh) packed with a fourth part of 0, "mac", "64".
OsDescription currentOsDescription();

// Physical pages times the page size, in whole MiB and in bytes (the MiB count times 2^20).
std::int64_t physicalMemoryMiB();
std::int64_t physicalMemoryBytes();
// The machine field of uname, decoded from UTF-8; empty when uname fails.
std::optional<std::wstring> machineArchitecture();

// Whether the running macOS is at least major.minor.patch.
bool isOperatingSystemAtLeast(int major, int minor, int patch);
// Full Disk Access exists from macOS 10.14 on.
bool isFullDiskAccessSupported();
// Whether the process holds Full Disk Access: every probe file that exists (paths of the
// macOS file system, looked up under the platform's root) is readable, and at least one
// exists. When none exists, that is logged as an error and the answer is false.
bool hasFullDiskAccess(const std::vector<std::string>& paths, IReporting* reporting);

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

// The order of address sets and map keys. IPv4: the 32-bit value as it lies in memory,
// compared in host order without a byte swap (so on this little-endian machine the last
// octet decides first: 11.0.0.1 sorts before 10.0.0.2). IPv6: byte by byte from the first.
struct InAddrLess {
    bool operator()(const in_addr& a, const in_addr& b) const { return a.s_addr < b.s_addr; }
};
struct In6AddrLess {
    bool operator()(const in6_addr& a, const in6_addr& b) const {
        return std::lexicographical_compare(std::begin(a.s6_addr), std::end(a.s6_addr),
                                            std::begin(b.s6_addr), std::end(b.s6_addr));
    }
};

// inet_pton of the family: an address only when the whole text is one.
std::optional<in_addr> parseIpv4(const std::string& text);
std::optional<in6_addr> parseIpv6(const std::string& text);

// The bytes as pairs of upper-case hexadecimal digits joined by "-", six groups or eight
// for an EUI-64 address: "00-1A-2B-3C-4D-5E".
std::string formatMacAddress(const MacAddress& address);
// The dotted quad, and the compressed IPv6 form (RFC 5952; IPv4-mapped addresses in mixed
// notation, as the system's address conversion writes them).
std::string ipv4ToString(const in_addr& address);
std::string ipv6ToString(const in6_addr& address);

}  // namespace machine_data
