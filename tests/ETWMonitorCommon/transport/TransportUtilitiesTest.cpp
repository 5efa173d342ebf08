#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/transport/AddressFamily.h"
#include "ETWMonitorCommon/transport/OneShotEvent.h"

namespace {

TEST(OneShotEvent, ZeroWaitReportsTheStateAtOnce) {
    OneShotEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.waitFor(0));
    EXPECT_FALSE(event.waitFor(-5));
    event.set();
    EXPECT_TRUE(event.waitFor(0));
    EXPECT_TRUE(event.waitFor(std::numeric_limits<std::int64_t>::max()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(OneShotEvent, SetWakesEveryWaiterAndTimedWaitsExpire) {
    OneShotEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.waitFor(20'000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    std::vector<std::thread> waiters;
    std::vector<int> results(4, -1);
    for (std::size_t i = 0; i < results.size(); ++i) {
        waiters.emplace_back([&event, &results, i] { results[i] = event.waitFor(60'000'000); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto setAt = std::chrono::steady_clock::now();
    event.set();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - setAt, std::chrono::seconds(10));
    EXPECT_EQ(results, std::vector<int>(4, 1));
    EXPECT_EQ(&OneShotEvent::instance(), &OneShotEvent::instance());
}

TEST(AddressFamily, PlatformNumbersMapToIpVersions) {
    using utils::IpAddressFamily;
    struct Case {
        std::int32_t platform;
        std::int32_t family;
        IpAddressFamily version;
    };
    const std::vector<Case> cases = {
        {0, 2, IpAddressFamily::IPv4},  {0, 23, IpAddressFamily::IPv6},
        {0, 30, IpAddressFamily::None}, {1, 2, IpAddressFamily::IPv4},
        {1, 30, IpAddressFamily::IPv6}, {1, 23, IpAddressFamily::None},
        {1, 10, IpAddressFamily::None}, {2, 10, IpAddressFamily::IPv6},
        {2, 2, IpAddressFamily::IPv4},  {2, 30, IpAddressFamily::None},
        {3, 2, IpAddressFamily::None},  {3, 30, IpAddressFamily::None},
        {-1, 2, IpAddressFamily::None}, {1, 0, IpAddressFamily::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            ipVersionFromAddressFamily(static_cast<AddressFamilyPlatform>(c.platform), c.family),
            c.version)
            << c.platform << " " << c.family;
    }
}

}  // namespace
