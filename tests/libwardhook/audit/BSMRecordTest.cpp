#include "libwardhook/audit/BSMRecord.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libwardhook/audit/BsmFixtures.h"

namespace macOS_hips {
namespace {

using namespace test;

TEST(BSMRecord, CollectsTheValuesTheTranslationNeeds) {
    const BSMRecord record(bsmRecords("parser.bsm").at(0));
    EXPECT_EQ(record.event_type, 80u);
    // 1,700,000,000 s and 250 ms.
    EXPECT_EQ(record.timestamp, (HighResolutionTimestamp{1'700'000'000, 17'000'000'002'500'000}));
    EXPECT_EQ(record.paths, (std::vector<std::string>{"/first", "/second"}));
    EXPECT_EQ(record.subject_pid, 2);  // the second subject token wins
    EXPECT_EQ(record.real_uid, 501u);
    EXPECT_EQ(record.real_gid, 20u);
    EXPECT_EQ(record.return_value, -2);
    EXPECT_EQ(record.return_status, 150);
    EXPECT_EQ(record.arg_value, 3u);
    EXPECT_EQ(record.target_pid, 99);
    EXPECT_FALSE(record.address);
    EXPECT_FALSE(record.exec_args);
}

TEST(BSMRecord, UndecodableTokenEndsTheWalk) {
    const BSMRecord record(bsmRecords("parser.bsm").at(1));
    EXPECT_EQ(record.event_type, 80u);
    EXPECT_TRUE(record.timestamp);
    EXPECT_FALSE(record.subject_pid);  // after the bad path token
    EXPECT_TRUE(record.paths.empty());
}

TEST(BSMRecord, ExecArgumentsOfTheLastToken) {
    const auto records = bsmRecords("parser.bsm");
    EXPECT_EQ(BSMRecord(records.at(2)).exec_args, (std::vector<std::string>{"c"}));
    EXPECT_EQ(BSMRecord(records.at(3)).exec_args, std::vector<std::string>{});
    // Past the texts the decoded token points to as well.
    const auto many = BSMRecord(records.at(4)).exec_args;
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 130u);
    for (std::size_t i = 0; i < many->size(); ++i) {
        EXPECT_EQ((*many)[i], "a" + std::to_string(i));
    }
}

TEST(BSMRecord, SocketAddressesKeepThePortInNetworkOrder) {
    const auto v4 = BSMRecord(bsmRecords("connect_v4.bsm").at(0)).address;
    ASSERT_TRUE(v4 && std::holds_alternative<Ipv4Addr>(*v4));
    const auto& ipv4 = std::get<Ipv4Addr>(*v4);
    EXPECT_EQ(ipv4.address, (std::array<std::uint8_t, 4>{93, 184, 216, 34}));
    std::uint8_t port[2];
    std::memcpy(port, &ipv4.port, 2);
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x50);

    const auto v6 = BSMRecord(bsmRecords("connect_v6.bsm").at(0)).address;
    ASSERT_TRUE(v6 && std::holds_alternative<Ipv6Addr>(*v6));
    const auto& ipv6 = std::get<Ipv6Addr>(*v6);
    std::array<std::uint8_t, 16> expected{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", expected.data()), 1);
    EXPECT_EQ(ipv6.address, expected);
    std::memcpy(port, &ipv6.port, 2);
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x50);
}

TEST(BSMRecord, RecordsWithoutAHeader) {
    EXPECT_FALSE(BSMRecord(AuRecord()).event_type);
    // A lone path token.
    const char token[] = "\x23\x00\x03/a";
    auto* bytes = static_cast<u_char*>(std::malloc(sizeof(token)));
    std::memcpy(bytes, token, sizeof(token));
    const BSMRecord record(AuRecord(bytes, sizeof(token)));
    EXPECT_FALSE(record.event_type);
    EXPECT_FALSE(record.timestamp);
    EXPECT_EQ(record.paths, std::vector<std::string>{"/a"});
}

TEST(TokenIterator, WalksEveryTokenOnceAndMeetsTheEnd) {
    const auto records = bsmRecords("connect_v4.bsm");
    const AuRecord& record = records.at(0);
    const TokenIterator end;
    std::vector<int> ids;
    std::uint64_t bytes = 0;
    for (TokenIterator token = record.begin(); token != end; ++token) {
        ids.push_back((*token).id);
        bytes += (*token).len;
    }
    EXPECT_EQ(ids, (std::vector<int>{AUT_HEADER32, AUT_ARG32, AUT_SOCKINET32, AUT_SUBJECT32,
                                     AUT_RETURN32, AUT_TRAILER}));
    EXPECT_EQ(bytes, record.length);

    // Same buffer and place: equal; one step apart, or another buffer: different.
    TokenIterator first = record.begin();
    TokenIterator second = record.begin();
    EXPECT_FALSE(first != second);
    ++second;
    EXPECT_TRUE(first != second);
    const AuRecord copy(records.at(0));
    EXPECT_EQ(copy.data.get(), record.data.get());  // copies share the bytes
    const auto other = bsmRecords("connect_v4.bsm");
    EXPECT_TRUE(first != other.at(0).begin());
    EXPECT_FALSE(AuRecord().begin() != end);
}

}  // namespace
}  // namespace macOS_hips
