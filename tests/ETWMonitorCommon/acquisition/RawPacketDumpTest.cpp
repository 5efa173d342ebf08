#include "ETWMonitorCommon/acquisition/RawPacketDump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

const std::string kData = test_support::dataPath("rawpackets/");

std::string dumpToString(const CRawPacket& packet, std::uint32_t eventType) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    dumpRawPacket(packet, eventType, out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

class RawPacketGoldenDump : public testing::TestWithParam<const char*> {};

// Packets written by the independent python encoder (tests/data/rawpackets/make_packets.py)
// read back through the agent's reader and print exactly as the hand-written text says.
TEST_P(RawPacketGoldenDump, PrintsTheGoldenText) {
    const std::string bytes = test_support::readFile(kData + GetParam() + ".bin");
    const std::string expected = test_support::readFile(kData + GetParam() + ".txt");
    ASSERT_FALSE(bytes.empty());
    ASSERT_FALSE(expected.empty());
    // A heap copy of exactly the packet's size, so that ASan sees any read past its end.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    const CRawPacket packet(exact.get(), bytes.size());
    const std::uint32_t eventType = packet.GetAttributeDword(hv::ATT_EVENT_TYPE, 0);
    EXPECT_EQ(dumpToString(packet, eventType), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, RawPacketGoldenDump,
                         testing::Values("process_exec", "ip_connect", "truncated"));

TEST(RawPacketDump, ShortValuesAreReadWithinTheirBytes) {
    // Values shorter than their type's width, each the last attribute so that a read past
    // the value would leave the heap block (ASan).
    struct Case {
        std::string bytes;
        std::string line;
    };
    const Case cases[] = {
        {std::string("\x04\x00\x01\x00\x02\x00\x00\x00\x34\x12", 10),
         " ATT_PROCESS_PID(0x00000100): 0x00001234\n"},
        {std::string("\x05\x02\x00\x00\x01\x00\x00\x00\x09", 9),
         " ATT_TIMESTAMP(0x00000002): 0x0000000000000009\n"},
        {std::string("\x02\x00\x02\x00\x01\x00\x00\x00\x61", 9),
         " ATT_PROCESS_PATH(0x00000200): a\n"},
        {std::string("\x08\x81\x03\x00\x04\x00\x00\x00\x0e\x00\x02\x00", 12),
         " ATT_PROCESS_CONNECTION_IP_ADDRESS(0x00000381) v4: 0.0.0.0:0\n"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.bytes.size()]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        const CRawPacket packet(exact.get(), c.bytes.size());
        EXPECT_EQ(dumpToString(packet, 0), "Event EVENT_NONE(0x00000000)\n" + c.line + "\n");
    }
}

TEST(RawPacketDump, EmptyPacketPrintsTheEventLineOnly) {
    const CRawPacket packet(nullptr, 0);
    EXPECT_EQ(dumpToString(packet, 0x7), "Event UnknownEvent(0x00000007)\n\n");
}

}  // namespace
