#pragma once
// The ".pkts" fixtures that tests/data/rawpackets/make_packets.py writes: what the
// event-collection library hands its host for a scripted run, for every packet a
// little-endian u32 length and the packet's bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

inline std::vector<std::string> readPacketSequence(const std::string& name) {
    const std::string bytes = readFile(dataPath("rawpackets/") + name);
    EXPECT_FALSE(bytes.empty()) << name;
    std::vector<std::string> packets;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::uint32_t length = hv::loadLe32(bytes.data() + at);
        packets.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return packets;
}

}  // namespace test_support
