#pragma once
// Address helpers shared by the IP address and subnet tests.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

inline in_addr ipv4(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

inline in6_addr ipv6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// The C library's text of an address of the family.
inline std::string addressText(int family, const void* bytes) {
    char buffer[INET6_ADDRSTRLEN];
    return inet_ntop(family, bytes, buffer, sizeof buffer);
}

// Random IPv6 bytes with many zero groups, so "::" compression is exercised. The first five
// groups are never all zero: in ::/80 the C library writes an embedded IPv4 tail (::1.2.3.4,
// ::ffff:1.2.3.4) where python writes hex groups, and neither is wrong.
inline std::array<std::uint8_t, 16> randomIpv6(std::mt19937& rng) {
    std::array<std::uint8_t, 16> bytes{};
    do {
        for (std::size_t group = 0; group < 8; ++group) {
            const bool zero = rng() % 5 < 2;
            bytes[group * 2] = zero ? 0 : static_cast<std::uint8_t>(rng());
            bytes[group * 2 + 1] = zero ? 0 : static_cast<std::uint8_t>(rng());
        }
    } while (std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }));
    return bytes;
}

}  // namespace test_support
