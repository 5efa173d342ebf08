// Address records: resolution against the real resolver, the BSD layout of the bytes, their
// text and their order.

#include "legacy/OsAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/OsSocket.h"
#include "legacy/PrivateHosts.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint64_t addressLayerCode(std::uint32_t code) {
    return std::uint64_t{code} << 32 | 2;
}

constexpr std::uint64_t addressErrno(int error) {
    return static_cast<std::uint64_t>(error) << 32;
}

OsAddress* ipv4(const char* text, int port) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return OsAddressFromBytes(&address, port, 1);
}

OsAddress* ipv6(const char* text, int port) {
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return OsAddressFromBytes(&address, port, 2);
}

// The records of a list as "family text port type" lines.
std::vector<std::string> describe(const OsAddress* list) {
    std::vector<std::string> lines;
    for (; list != nullptr; list = OsAddressNext(list)) {
        char text[64];
        std::uint16_t port = 0;
        const char* shown = OsAddressToString(list, text, sizeof text, &port);
        lines.push_back(std::to_string(list->family) + " " + (shown != nullptr ? shown : "?") +
                        " " + std::to_string(port) + " " + std::to_string(list->type));
    }
    return lines;
}

// What the system's resolver itself answers, described the same way.
std::vector<std::string> resolverAnswer(const char* host, const addrinfo* hints) {
    std::vector<std::string> lines;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, "80", hints, &found) != 0) {
        return lines;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[64];
        const void* bytes = entry->ai_family == AF_INET
                                ? static_cast<const void*>(
                                      &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                                : &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        inet_ntop(entry->ai_family, bytes, text, sizeof text);
        lines.push_back(std::to_string(entry->ai_family == AF_INET6 ? 30 : entry->ai_family) + " " +
                        text + " 80 " + std::to_string(entry->ai_socktype));
    }
    freeaddrinfo(found);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "; ";
    }
    return text;
}

TEST(OsAddress, ResolvesIPv6ThenIPv4ByTheFlags) {
    const auto report = legacy_test::withPrivateHosts(legacy_test::kDualHostsFile, [] {
        std::string failures;
        // The list must be what the resolver answers for the hints the flags stand for, and
        // only of the family they ask for.
        const auto check = [&](std::uint32_t flags, int family, int socketType,
                               const char* onlyFamily) {
            addrinfo hints{};
            hints.ai_family = family;
            hints.ai_socktype = socketType;
            const std::vector<std::string> expected =
                resolverAnswer(legacy_test::kDualHost, flags != 0 ? &hints : nullptr);
            OsAddress* list = OsResolveAddress(legacy_test::kDualHost, 80, flags);
            const std::vector<std::string> got = describe(list);
            OsAddressFree(list);
            bool familyHeld = !got.empty();
            for (const std::string& line : got) {
                familyHeld = familyHeld && (onlyFamily == nullptr || line.starts_with(onlyFamily));
            }
            if (got != expected || !familyHeld) {
                failures += "flags " + std::to_string(flags) + ": " + joinLines(got) + "expected " +
                            joinLines(expected) + "\n";
            }
        };
        check(0, AF_UNSPEC, 0, nullptr);  // no hints at all
        check(1, AF_INET, 0, "2 127.0.0.1 ");
        check(2, AF_INET6, 0, "30 ::1 ");
        check(3, AF_INET6, 0, "30 ::1 ");  // IPv6 wins
        check(0x100, AF_UNSPEC, SOCK_STREAM, nullptr);
        check(0x201, AF_INET, SOCK_DGRAM, "2 127.0.0.1 80 2");
        return failures;
    });
    if (!report) {
        GTEST_SKIP() << "no private mount namespace for a hosts file of the test's own";
    }
    EXPECT_EQ(*report, "");
}

TEST(OsAddress, NumericResolutionKeepsTheBsdLayout) {
    OsAddress* v4 = OsResolveAddress("127.0.0.1", 443, 0x100 | 8);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->next, nullptr);
    ASSERT_EQ(v4->length, 16u);
    const std::vector<std::uint8_t> v4Bytes(v4->bytes, v4->bytes + 8);
    EXPECT_EQ(v4Bytes, (std::vector<std::uint8_t>{16, 2, 0x01, 0xBB, 127, 0, 0, 1}));
    EXPECT_EQ(v4->family, 2);
    EXPECT_EQ(v4->type, 1);
    EXPECT_EQ(v4->protocol, IPPROTO_TCP);
    EXPECT_EQ(OsSocketAddressFamily(v4), 1);

    OsAddress* v6 = OsResolveAddressIPv6("::1", 80);
    ASSERT_NE(v6, nullptr);
    ASSERT_EQ(v6->length, 28u);
    EXPECT_EQ(v6->bytes[0], 28);
    EXPECT_EQ(v6->bytes[1], 30);
    EXPECT_EQ(v6->family, 30);
    EXPECT_EQ(OsSocketAddressFamily(v6), 2);
    std::uint16_t port = 0;
    const std::uint8_t* raw = OsAddressIPv6(v6, &port);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(raw[15], 1);
    EXPECT_EQ(OsAddressIPv4(v6, nullptr), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), addressLayerCode(10));
    OsAddressFree(v4);
    OsAddressFree(v6);

    // The resolver's own failure, kept in its BSD numbering: a name where only numbers may
    // stand is "no such name" (8), read back as the layer's general failure.
    EXPECT_EQ(OsResolveAddress("localhost", 80, 8), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{8} << 32 | 1);
    EXPECT_EQ(OsGetLastError(), 1u);
}

TEST(OsAddress, UnixPathsOfMoreThan103BytesAreRefused) {
    const std::string exact(103, 'p');
    OsAddress* address = OsUnixSocketAddress(exact.c_str());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->length, 106u);
    EXPECT_EQ(address->bytes[0], 0);
    EXPECT_EQ(address->bytes[1], 1);
    EXPECT_EQ(OsAddressUnixPath(address), exact);

    // One byte more would be cut to another socket's name.
    OsSetLastErrorCode(0);
    EXPECT_EQ(OsUnixSocketAddress((exact + "q").c_str()), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), addressErrno(ENAMETOOLONG));
    EXPECT_EQ(OsAddressFromBytes((exact + "q").c_str(), 0, 3), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), addressErrno(ENAMETOOLONG));

    // A leading NUL stays.
    address->next = OsUnixSocketAddress(std::string("\0abc", 4).c_str());
    ASSERT_NE(address->next, nullptr);
    EXPECT_EQ(address->next->bytes[2], 0);
    OsAddressFree(address);  // the chain with it
    OsAddressFree(nullptr);

    EXPECT_EQ(OsAddressFromBytes("x", 0, 0), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), addressErrno(EAFNOSUPPORT));
}

// A record of the given bytes, as one built elsewhere might be.
struct RawRecord {
    explicit RawRecord(std::vector<std::uint8_t> content) : bytes(std::move(content)) {
        bytes.push_back(0);
        record.bytes = bytes.data();
        record.length = static_cast<std::uint32_t>(bytes.size() - 1);
    }
    std::vector<std::uint8_t> bytes;
    OsAddress record{};
};

TEST(OsAddress, TextOfEachFamily) {
    OsAddress* v4 = ipv4("192.0.2.7", 80);
    OsAddress* v6 = ipv6("2001:db8::5", 443);
    OsAddress* unixRecord = OsUnixSocketAddress("/run/x.sock");
    RawRecord shortUnix({7, 1, '/', 'r', 'u', 'n', 0});
    RawRecord otherFamily({16, 17, 0, 80});

    struct Case {
        const OsAddress* address;
        const char* text;  // null: fails
        std::uint16_t port;
        std::uint64_t error;
    };
    const Case cases[] = {
        {v4, "192.0.2.7", 80, 0},
        {v6, "2001:db8::5", 443, 0},
        {unixRecord, "/run/x.sock", 0, 0},
        {&shortUnix.record, nullptr, 0, addressErrno(EAFNOSUPPORT)},
        {&otherFamily.record, nullptr, 0, addressErrno(EAFNOSUPPORT)},
        {nullptr, nullptr, 0, addressLayerCode(10)},
    };
    for (const Case& c : cases) {
        char buffer[64] = "stale";
        std::uint16_t port = 9;
        OsSetLastErrorCode(0);
        const char* text = OsAddressToString(c.address, buffer, sizeof buffer, &port);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << buffer;
            EXPECT_STREQ(buffer, "");
            EXPECT_EQ(OsGetLastErrorPair(), c.error);
        } else {
            EXPECT_STREQ(text, c.text);
            EXPECT_EQ(port, c.port) << c.text;
        }
    }

    char small[4] = "abc";
    EXPECT_EQ(OsAddressToString(v6, small, sizeof small, nullptr), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(OsAddressUnixPathCopy(unixRecord, small, sizeof small), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), addressErrno(ENAMETOOLONG));
    char buffer[64];
    EXPECT_EQ(OsAddressIPv4ToString(v6, buffer, sizeof buffer, nullptr), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), addressLayerCode(10));
    EXPECT_STREQ(OsAddressIPv6ToString(v6, buffer, sizeof buffer, nullptr), "2001:db8::5");
    EXPECT_EQ(OsAddressUnixPath(v4), nullptr);

    OsAddress* copies = OsAddressCopy(v4);
    ASSERT_NE(copies, nullptr);
    EXPECT_NE(copies->bytes, v4->bytes);
    EXPECT_EQ(OsAddressCompare(copies, v4), 0);
    OsAddressFree(copies);
    for (OsAddress* address : {v4, v6, unixRecord}) {
        OsAddressFree(address);
    }
}

TEST(OsAddress, OrdersByFamilyThenAddressThenPort) {
    struct Case {
        OsAddress* first;
        OsAddress* second;
        int expected;  // compared by sign where `exact` is false
        bool exact;
    };
    RawRecord unknownA({16, 17, 0, 1});
    RawRecord unknownB({16, 17, 0, 1});
    const Case cases[] = {
        {ipv4("127.0.0.1", 80), ipv6("::1", 80), 2 - 30, true},
        {ipv6("::1", 80), ipv4("127.0.0.1", 80), 30 - 2, true},
        {ipv4("10.0.0.1", 80), ipv4("10.0.0.1", 443), 80 - 443, true},
        {ipv4("1.2.3.4", 9), ipv4("1.2.3.5", 9), -1, true},
        {ipv4("200.0.0.0", 9), ipv4("1.0.0.0", 9), 1, true},
        {ipv6("::2", 9), ipv6("::1", 9), 1, true},
        {ipv6("fe80::", 9), ipv6("::ffff", 9), 1, true},
        {ipv6("::1", 7), ipv6("::1", 7), 0, true},
        {OsUnixSocketAddress("/a"), OsUnixSocketAddress("/b"), -1, false},
        {OsUnixSocketAddress("/same"), OsUnixSocketAddress("/same"), 0, true},
    };
    for (const Case& c : cases) {
        char first[64];
        char second[64];
        OsAddressToString(c.first, first, sizeof first, nullptr);
        OsAddressToString(c.second, second, sizeof second, nullptr);
        const int order = OsAddressCompare(c.first, c.second);
        if (c.exact) {
            EXPECT_EQ(order, c.expected) << first << " against " << second;
        } else {
            EXPECT_EQ(order < 0, c.expected < 0) << first << " against " << second;
        }
        OsAddressFree(c.first);
        OsAddressFree(c.second);
    }
    EXPECT_EQ(OsAddressCompare(&unknownA.record, &unknownB.record), -1);
}

TEST(OsAddress, SystemAddressesComeBackInTheBsdLayout) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        OsAddress* wanted = OsResolveAddress(host, 0, 0x100 | 8);
        ASSERT_NE(wanted, nullptr) << host;
        const int socket = OsSocketCreateForAddress(wanted);
        ASSERT_NE(socket, -1) << host;
        ASSERT_EQ(OsSocketBind(socket, wanted), 0) << host;
        OsAddress* local = OsSocketLocalAddress(socket);
        ASSERT_NE(local, nullptr);
        char text[64];
        std::uint16_t port = 0;
        EXPECT_STREQ(OsAddressToString(local, text, sizeof text, &port), host);
        EXPECT_NE(port, 0);
        EXPECT_EQ(local->bytes[1], wanted->bytes[1]);
        EXPECT_EQ(local->family, 0);  // not from the resolver
        OsAddressFree(local);
        OsAddressFree(wanted);
        OsClose(socket);
    }
}

}  // namespace
