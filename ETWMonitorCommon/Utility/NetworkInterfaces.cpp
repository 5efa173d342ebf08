/*
 * Turns the system's interface list into InterfaceData records, one for each distinct hardware
 * address. collectNetworkInterfaces parses each address text with parseMacAddress and either
 * appends a new record or merges the IP addresses into the record already found. Records keep the
 * order in which their hardware addresses first appear.
 */
#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/SystemConfiguration/NetworkInterfaces.h"

namespace machine_data {

namespace {

bool sameIpv6(const in6_addr& a, const in6_addr& b) {
    // The 16 address bytes fill the structure without padding, so comparing its memory compares
    // the addresses.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Adds what `from` holds and `into` does not, keeping the order of both.
void mergeInterfaceAddresses(InterfaceData& into, const InterfaceData& from) {
    for (const IPv4Address& v4 : from.ipv4Addresses) {
        // The mask takes part in the comparison, so one address with two different masks is kept
        // twice.
        if (std::find(into.ipv4Addresses.begin(), into.ipv4Addresses.end(), v4) ==
            into.ipv4Addresses.end()) {
            into.ipv4Addresses.push_back(v4);
        }
    }
    for (const in6_addr& v6 : from.ipv6Addresses) {
        if (std::none_of(into.ipv6Addresses.begin(), into.ipv6Addresses.end(),
                         [&](const in6_addr& known) { return sameIpv6(known, v6); })) {
            into.ipv6Addresses.push_back(v6);
        }
    }
}

}  // namespace

bool collectNetworkInterfaces(std::vector<InterfaceData>& interfaces) {
    std::vector<platform::NetworkInterface> system;
    const bool read = platform::copyNetworkInterfaces(system);
    std::vector<InterfaceData> collected;
    collected.reserve(system.size());
    for (const platform::NetworkInterface& entry : system) {
        InterfaceData data;
        // An address text that can't be parsed becomes the zero address, so interfaces without a
        // usable hardware address share one record.
        data.macAddress = parseMacAddress(entry.hardwareAddress).value_or(MacAddress{});
        for (const platform::InterfaceIpv4Address& v4 : entry.ipv4) {
            data.ipv4Addresses.push_back({v4.address, v4.mask});
        }
        data.ipv6Addresses = entry.ipv6;
        const auto known = std::find_if(
            collected.begin(), collected.end(),
            [&](const InterfaceData& other) { return other.macAddress == data.macAddress; });
        if (known == collected.end()) {
            collected.push_back(std::move(data));
        } else {
            mergeInterfaceAddresses(*known, data);
        }
    }
    // Replaces the caller's list even when the system read reported failure; the return value
    // alone tells the two apart.
    interfaces = std::move(collected);
    return read;
}

std::optional<MacAddress> parseMacAddress(std::string_view text) {
    // sscanf needs a terminated string; the view may not be one.
    const std::string terminated(text);
    const char* const s = terminated.c_str();
    std::array<unsigned char, 8> b{};
    const auto pack = [&](std::size_t count) {
        std::uint64_t value = 0;
        // The first byte ends up most significant: "00:1a:2b:3c:4d:5e" becomes 0x001A2B3C4D5E.
        for (std::size_t i = 0; i < count; ++i) {
            value = (value << 8) | b[i];
        }
        return MacAddress{value, count == 8};
    };
    // The eight-byte patterns must come first, because a six-byte pattern would also match the
    // start of an EUI-64 address and cut it short. A failed attempt may leave bytes in `b`, but a
    // successful one overwrites all that pack reads.
    for (const char* pattern :
         {"%hhx:%hhx:%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", "%hhx-%hhx-%hhx-%hhx-%hhx-%hhx-%hhx-%hhx"}) {
        if (std::sscanf(s, pattern, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) == 8) {
            return pack(8);
        }
    }
    for (const char* pattern : {"%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", "%hhx-%hhx-%hhx-%hhx-%hhx-%hhx"}) {
        if (std::sscanf(s, pattern, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
            return pack(6);
        }
    }
    return std::nullopt;
}

int getInterfaceData(std::uint32_t /*index*/, InterfaceData& /*data*/) {
    return -1;
}

}  // namespace machine_data
