#pragma once
// The remote side of a sample event for the ECS tests.

#include <cstdint>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"

namespace ecs_test_support {

// `address` as IPv4 or IPv6 text, or null for an endpoint without an address.
inline IpEndpoint ecsTestEndpoint(const char* address, std::uint16_t port) {
    IpEndpoint endpoint;
    if (address != nullptr) {
        const auto parsed = ipEndpointFromText(utils::utf8ToWide(address));
        EXPECT_TRUE(parsed) << address;
        if (parsed) {
            endpoint = *parsed;
        }
    }
    endpoint.port = port;
    return endpoint;
}

}  // namespace ecs_test_support
