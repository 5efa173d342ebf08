#include "ETWMonitorCommon/Utility/DnsReplyValue.h"

#include <arpa/inet.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/container_hash/hash.hpp>

namespace {

DnsReplyValue v4(const char* text) {
    IpV4DnsReply reply;
    inet_pton(AF_INET, text, &reply.address);
    return reply;
}

DnsReplyValue v6(const char* text) {
    IpV6DnsReply reply;
    inet_pton(AF_INET6, text, &reply.address);
    return reply;
}

}  // namespace

TEST(DnsReplyValue, EqualityNeedsSameAlternativeAndData) {
    const std::vector<DnsReplyValue> distinct = {
        v4("0.0.0.0"),
        v4("192.0.2.1"),
        v6("::"),
        v6("2001:db8::1"),
        TxtDnsReply{5, L""},
        TxtDnsReply{5, L"example.com"},
        TxtDnsReply{5, L"Example.com"},
        TxtDnsReply{12, L"example.com"},
        UnsupportedDnsReply{5},
        UnsupportedDnsReply{15},
    };
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = 0; j < distinct.size(); ++j) {
            EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " vs " << j;
        }
    }
    // Case alone changes the hash of a name; a named and an other record of the same type
    // differ even though both hash their type.
    EXPECT_NE(hashValue(distinct[5]), hashValue(distinct[6]));

    DnsReplyValue copy = distinct[5];
    EXPECT_TRUE(copy == distinct[5]);
    EXPECT_EQ(hashValue(copy), hashValue(distinct[5]));
    std::get<TxtDnsReply>(copy).recordType = 12;
    EXPECT_TRUE(copy == distinct[7]);

    const std::unordered_set<DnsReplyValue> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    EXPECT_EQ(distinct[3].index(), 1u);
    EXPECT_EQ(distinct[9].index(), 3u);
}

// The hash of each alternative is the one its description fixes; boost's own hash of the
// pair (type, name) is the reference for named records.
TEST(DnsReplyValue, HashesMatchBoost) {
    EXPECT_EQ(hashValue(v4("192.0.2.1")), htonl(0xC0000201));
    EXPECT_EQ(hashValue(UnsupportedDnsReply{33}), 33u);
    using Pair = std::pair<std::uint32_t, std::wstring>;
    const Pair pairs[] = {{5, L""},
                          {5, L"example.com"},
                          {16, L"v=spf1 -all"},
                          {12, L"\u00fcn\u00efc\u00f6d\u00e9.example"}};
    for (const Pair& pair : pairs) {
        const std::uint64_t expected = boost::hash<Pair>()(pair);
        EXPECT_EQ(hashValue(TxtDnsReply{pair.first, pair.second}), expected);
    }
    EXPECT_NE(hashValue(v6("2001:db8::1")), hashValue(v6("2001:db8::2")));
    EXPECT_NE(hashValue(v6("::1")), hashValue(v6("1::")));
}
