/*
 * Tests which filter masks are accepted, how they are named and changed, and how they are written
 * as JSON. The constructor takes any combination of the low fifteen bits, or all 32 bits set, and
 * throws for other values. Adding and removing bits makes no such check, so a changed object can
 * become invalid and isValid() has to be asked. Both 0x7fff and 0xffffffff mean that everything is
 * filtered, and normalize() turns the first into the second.
 */
#include "server/eventwriter/EventFilterFlags.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"

namespace {

TEST(EventFilterFlags, ValidityAndNames) {
    EXPECT_THROW(EventFilterFlags(0x8000), std::runtime_error);
    EXPECT_THROW(EventFilterFlags(0x7fffffff), std::runtime_error);
    // Caught by hand because EXPECT_THROW does not look at the message.
    try {
        EventFilterFlags flags(0xfffffffe);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not supported value to initialize event filters!");
    }
    EXPECT_EQ(EventFilterFlags(0x7fff).name(), "lightweight");
    EXPECT_EQ(EventFilterFlags(0xffffffff).name(), "lightweight");
    EXPECT_EQ(EventFilterFlags(0).name(), "full");
    EXPECT_EQ(EventFilterFlags(1).name(), "custom");
    EXPECT_EQ(EventFilterFlags(0x4000).name(), "custom");

    EventFilterFlags flags(0xffffffff);
    // Removing all fifteen bits from the all-ones mask gives 0 and not 0xffff8000, whereas
    // removing one bit keeps the high bits and leaves an invalid value.
    flags.remove(0x7fff);
    EXPECT_EQ(flags.value(), 0u);
    flags = EventFilterFlags(0xffffffff);
    flags.remove(0x1);
    EXPECT_EQ(flags.value(), 0xfffffffeu);
    EXPECT_FALSE(flags.isValid());
    flags = EventFilterFlags();
    flags.add(0x8000);
    EXPECT_FALSE(flags.isValid());

    for (const std::uint32_t mask : {0u, 1u, 0x7ffeu, 0x7fffu, 0xffffffffu}) {
        const EventFilterFlags each(mask);
        EXPECT_TRUE(each.isValid());
        EXPECT_TRUE(each.filtersOut(0));
        // True only if each asked bit is set: 0x7ffe lacks bit 0 and fails. Asking for no bits
        // succeeds with any mask.
        EXPECT_EQ(each.filtersOut(0x7fff), mask == 0x7fff || mask == 0xffffffff) << mask;
    }
    flags = EventFilterFlags(0x7fff);
    flags.normalize();
    EXPECT_EQ(flags.value(), 0xffffffffu);
    flags = EventFilterFlags(0x7ffe);
    flags.normalize();
    EXPECT_EQ(flags.value(), 0x7ffeu);
}

std::string serializedFlags(std::uint32_t mask) {
    JsonSerializer json(true, "");
    EventFilterFlags(mask).serialize(json);
    return json.str();
}

TEST(EventFilterFlags, SerializesFifteenMembersInTheirOrder) {
    // 0x80 is bit 7 but sets the eleventh member, so the order of the members is not that of the
    // bits.
    EXPECT_EQ(serializedFlags(0x80),
              "{\"filterOutFilesystemEvents\": false,\"filterOutRegistryEvents\": false,"
              "\"filterOutTCPEvents\": false,\"filterOutHTTPEvents\": false,"
              "\"filterOutDNSEvents\": false,\"filterOutCodeInjectionEvents\": false,"
              "\"filterOutOpenProcessEvents\": false,\"filterOutUserActivityEvents\": false,"
              "\"filterOutAmsiEvents\": false,\"filterOutWmiEvents\": false,"
              "\"filterOutDllLoadEvents\": true,\"filterOutModuleDropEvents\": false,"
              "\"filterOutDriverEvents\": false,\"filterOutSystemApiCallEvents\": false,"
              "\"filterOutBehavioralEvents\": false}");
    const std::string all = serializedFlags(0xffffffff);
    EXPECT_EQ(all.find("false"), std::string::npos);
    std::size_t trues = 0;
    for (std::size_t at = all.find("true"); at != std::string::npos;
         at = all.find("true", at + 1)) {
        ++trues;
    }
    EXPECT_EQ(trues, 15u);
}

}  // namespace
