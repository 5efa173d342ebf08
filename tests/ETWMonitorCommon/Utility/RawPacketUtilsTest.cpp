/*
 * Checks three raw-packet helpers: naming a numeric mode, appending serialized attributes to a
 * packet, and stamping a packet with two time attributes. Input bytes are built by attribute and
 * concat, and results are read back from the packet's buffer. The high-resolution time is anchored
 * to a tick count that Python computes, so the last test needs python3.
 */
#include "ETWMonitorCommon/Utility/RawPacketUtils.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/PythonOracle.h"

TEST(RawPacketUtils, ProcessDllsNames) {
    // Cut to eight bits, 256 would become 0 and wrongly give "None".
    const std::pair<int, std::optional<std::string>> cases[] = {
        {0, "None"},       {1, "All"},         {2, "Untrusted"},
        {3, std::nullopt}, {-1, std::nullopt}, {256, std::nullopt},  // not folded into a byte
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(utils::rawpackets::processDllsName(value), name) << value;
    }
}

namespace {

using utils::rawpackets::addTimestamp;
using utils::rawpackets::appendAttributes;
using utils::rawpackets::toBytes;

// Serializes one attribute: a 4-byte little-endian id, a 4-byte little-endian value length, then
// the value from offset 8. A 4-byte value thus gives 12 bytes.
std::vector<std::uint8_t> attribute(std::uint32_t id, std::vector<std::uint8_t> value) {
    std::vector<std::uint8_t> out(8 + value.size());
    hv::storeLe32(out.data(), id);
    hv::storeLe32(out.data() + 4, static_cast<std::uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), out.begin() + 8);
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(RawPacketUtils, AppendsOnlyCompleteAttributes) {
    const auto first = attribute(hv::ATT_PROCESS_PID, {1, 0, 0, 0});
    const auto second = attribute(hv::ATT_PROCESS_PATH, {'/', 0});
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> appended;
    };
    // Seven bytes cannot hold the 8-byte header. Five stray bytes after two whole attributes are
    // dropped while the two are kept. The fourth case announces 0x40 = 64 value bytes but only 3 +
    // 12 = 15 follow, so nothing is appended, not even the complete attribute inside those 15.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, {}},
        {concat({first, second, {9, 9, 9, 9, 9}}), concat({first, second})},
        {concat({attribute(hv::ATT_PROCESS_PID, {1, 0}), {}}),
         attribute(hv::ATT_PROCESS_PID, {1, 0})},
        {concat({{0x04, 0x00, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 1, 2, 3}, first}), {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // The bytes sit in a vector of exactly their size, so ASan sees any read past it.
        CRawPacket target;
        appendAttributes(c.bytes, target);
        EXPECT_EQ(toBytes(target.GetBuffer()), c.appended);
    }

    // A packet constructed from existing bytes does not take the append: it still holds just the
    // 12 bytes of first.
    const std::vector<std::uint8_t> stored = concat({first});
    CRawPacket attached(stored.data(), stored.size());
    appendAttributes(second, attached);
    EXPECT_EQ(toBytes(attached.GetBuffer()), stored);
    EXPECT_TRUE(toBytes(CBuffer()).empty());
}

// The tick count since 1601 comes from python's datetime.
TEST(RawPacketUtils, StampsBothTimeAttributes) {
    // Floor division by one microsecond gives an exact integer, and times 10 turns it into 100 ns
    // ticks. The expected text ends in a newline because print adds one.
    const std::string ticks = test_support::runPython(
        "import datetime\nutc = datetime.timezone.utc\n"
        "d = datetime.datetime(2025, 1, 1, tzinfo=utc) - datetime.datetime(1601, 1, 1, "
        "tzinfo=utc)\n"
        "print(d // datetime.timedelta(microseconds=1) * 10)\n");
    ASSERT_EQ(ticks, "133801632000000000\n");

    CRawPacket packet;
    // The time lies 999999 microseconds past a full second. The plain timestamp drops them, while
    // the high-resolution one keeps them as 999999 * 10 = 9999990 ticks.
    EXPECT_TRUE(addTimestamp(packet, utils::toTimePoint(1735689600LL * 1000000 + 999999)));
    EXPECT_EQ(packet.GetAttributeQword(hv::ATT_TIMESTAMP, 0), 1735689600u);
    EXPECT_EQ(packet.GetAttributeQword(hv::ATT_TIMESTAMP_HI_RESOLUTION, 0),
              133801632000000000u + 9999990u);

    CRawPacket beforeFileTimes;
    // 12000000000 s is about 380 years, so this time falls before 1601 and its tick count would be
    // negative. The seconds are still stored, so a false result does not mean an untouched packet.
    EXPECT_FALSE(addTimestamp(beforeFileTimes, utils::toTimePoint(-12000000000LL * 1000000)));
    EXPECT_TRUE(beforeFileTimes.HasAttribute(hv::ATT_TIMESTAMP));
    EXPECT_FALSE(beforeFileTimes.HasAttribute(hv::ATT_TIMESTAMP_HI_RESOLUTION));

    // C++ has no zero-length arrays, so one byte is declared and length 0 is passed.
    const std::uint8_t none[1] = {0};
    CRawPacket attached(none, 0);
    EXPECT_FALSE(addTimestamp(attached, utils::toTimePoint(0)));
    EXPECT_EQ(attached.GetLength(), 0u);
}

}  // namespace
