// The connection table's bookkeeping: who wins an id, what the purges remove, and the
// memory accounting they go by.

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"
#include "support/MockReporting.h"

namespace {

constexpr std::int64_t kSecondNs = 1000000000;

class ConnectionTable : public ::testing::Test {
protected:
    // Stale after 120 s, idle after 600 s; a 100000-byte limit frees 25 bytes (two entries'
    // worth of 24) per purge.
    TcpIpConnectionsManager table{&reporting, 120000000, 100000, 600000000};
    RecordingReporting reporting;

    ExtendedTcpIpConnectionInfo info(std::int64_t created) {
        ExtendedTcpIpConnectionInfo result;
        result.created = created;
        return result;
    }
};

TEST_F(ConnectionTable, TheFirstRegistrationOfAnIdWins) {
    table.addConnection(10, 1, info(5), 5);
    table.addConnection(11, 1, info(6), 6);
    table.addConnection(10, 1, info(7), 7);
    const ConnectionLookup found = table.lookup(1, std::nullopt);
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.pid(), 10u);
    EXPECT_EQ(found.info()->created, 5);
    EXPECT_EQ(table.memoryUsage(), 88u);

    table.releaseConnectionInfo(found);
    EXPECT_EQ(table.memoryUsage(), 24u);
    EXPECT_TRUE(table.findConnection(1, 8).found);
    table.removeProcess(10);
    table.removeProcess(99);
    EXPECT_FALSE(table.findConnection(1, 9).found);
    EXPECT_EQ(table.memoryUsage(), 0u);
}

TEST_F(ConnectionTable, AClosedConnectionsDetailsBlockCarriesOnlyTheNextConnection) {
    ExtendedTcpIpConnectionInfo first = info(5);
    first.inbound = true;
    first.hostName = L"first.example";
    for (std::size_t i = 0; i < sizeof first.address; ++i) {
        first.address[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    table.addConnection(10, 1, first, 5);
    table.markEstablished(table.findConnection(1, 6));
    table.removeConnection(table.findConnection(1, 7));

    // The next connection takes the block the closed one left: nothing of the first may stay.
    ExtendedTcpIpConnectionInfo second = info(8);
    for (std::size_t i = 0; i < sizeof second.address; ++i) {
        second.address[i] = static_cast<std::uint8_t>(i);
    }
    table.addConnection(11, 2, second, 8);
    const ConnectionLookup found = table.lookup(2, std::nullopt);
    ASSERT_TRUE(found.found);
    const ExtendedTcpIpConnectionInfo& kept = *found.info();
    EXPECT_TRUE(
        std::equal(std::begin(kept.address), std::end(kept.address), std::begin(second.address)));
    EXPECT_FALSE(kept.inbound);
    EXPECT_FALSE(kept.established);
    EXPECT_EQ(kept.hostName, L"");
    EXPECT_EQ(kept.created, 8);
    // Unestablished, it still goes stale.
    table.addConnection(11, 3, info(200 * kSecondNs), 200 * kSecondNs);
    EXPECT_FALSE(table.lookup(2, std::nullopt).found);
}

TEST_F(ConnectionTable, OnlyUnestablishedConnectionsGoStale) {
    table.addConnection(10, 1, info(0), 0);
    table.addConnection(10, 2, info(0), 0);
    table.addConnection(10, 3, info(0), 0);
    table.markEstablished(table.findConnection(2, 0));
    table.releaseConnectionInfo(table.findConnection(3, 0));
    // The first pass runs only once the clock exceeds the stale time.
    table.addConnection(10, 4, info(121 * kSecondNs), 121 * kSecondNs);
    EXPECT_FALSE(table.lookup(1, std::nullopt).found);
    EXPECT_TRUE(table.lookup(2, std::nullopt).found);
    EXPECT_TRUE(table.lookup(3, std::nullopt).found);
    EXPECT_EQ(table.connectionCount(), 3u);
    EXPECT_EQ(table.memoryUsage(), 88u + 24u + 88u);
}

TEST_F(ConnectionTable, AMemoryPurgeRemovesTheLongestIdleOrRaisesTheLimit) {
    TcpIpConnectionsManager small(&reporting, 120000000000, 200, 600000000);
    // Three entries (264 bytes) exceed the 200-byte limit at the next addition.
    small.addConnection(10, 1, info(0), 1);
    small.addConnection(10, 2, info(0), 2);
    small.addConnection(10, 3, info(0), 3);
    // Nothing is idle yet: the limit grows by a tenth.
    small.addConnection(10, 4, info(0), 4);
    EXPECT_EQ(small.memoryLimit(), 220u);
    EXPECT_EQ(small.connectionCount(), 4u);

    // Later, every entry is idle; the oldest one frees the 1-byte target.
    small.findConnection(1, 5);  // refreshed: now the newest
    const std::int64_t later = 601 * kSecondNs + 10;
    small.addConnection(10, 5, info(later), later);
    EXPECT_FALSE(small.lookup(2, std::nullopt).found);
    EXPECT_TRUE(small.lookup(1, std::nullopt).found);
    EXPECT_EQ(small.connectionCount(), 4u);
}

}  // namespace
