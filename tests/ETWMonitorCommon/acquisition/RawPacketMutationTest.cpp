// Damaged raw packets, wrapped as the agent wraps the library's bytes: every reader and the
// dump stay inside the packet (each packet lies in a heap block of exactly its size, so
// ASan sees a read past it), a missing attribute is refused only with
// MissingRawPacketProperties, and the complete attributes before the first malformed one
// are what copying and removing work on.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/RawPacketUtils.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/RawPacketDump.h"
#include "ETWMonitorCommon/acquisition/RawPacketReading.h"
#include "support/MockReporting.h"
#include "support/MutationRun.h"
#include "support/Mutations.h"
#include "support/RawPacketFixtures.h"

namespace {

constexpr std::uint32_t kRawPacketMutationSeed = 0x52415750;
constexpr std::size_t kRawPacketMutationCount = 2000;

// The single packets of the golden dumps and every packet of the library's sequences.
std::vector<std::string> rawPacketSeeds() {
    std::vector<std::string> seeds;
    for (const char* name : {"built", "ip_connect", "process_exec", "truncated"}) {
        seeds.push_back(
            test_support::readFile(test_support::dataPath("rawpackets/") + name + ".bin"));
    }
    for (const char* name :
         {"wardhook_lifecycle.pkts", "wardhook_connections.pkts", "wardhook_version.pkts",
          "wardhook_buffer_fork_first.pkts", "wardhook_buffer_killed.pkts"}) {
        for (auto& packet : test_support::readPacketSequence(name)) {
            seeds.push_back(std::move(packet));
        }
    }
    return seeds;
}

// Every reading the agent's handlers make of one attribute.
void readEveryWay(const RawPacketReader& reader, const CRawPacket& packet, hv::PacketAttribs id) {
    std::string narrow;
    std::wstring text;
    RawPacketMacAddress mac;
    std::array<std::uint8_t, 16> guid;
    std::array<std::uint8_t, 20> sha1;
    std::array<std::uint8_t, 32> sha256;
    std::array<std::uint8_t, 16> md5;
    bool flag = false;
    utils::TimePoint time;
    const auto attribute = reader.find(id);
    ASSERT_TRUE(attribute);
    readRawPacketNarrowText(*attribute, narrow);
    readRawPacketLowerText(*attribute, text);
    readRawPacketMacAddress(*attribute, mac);
    readRawPacketDetectionGuid(*attribute, guid);
    readRawPacketSha1(*attribute, sha1);
    readRawPacketSha256(*attribute, sha256);
    readRawPacketMd5(*attribute, md5);
    readRawPacketFlag(*attribute, flag);
    readRawPacketTime(reader, id, time, true);
    readRawPacketTime(reader, id, time, false);
    readRawPacketTextLimited(reader, id, 3, true);
    try {
        requireRawPacketFlag(reader, id);  // refuses a value that is not 4 bytes long
    } catch (const MissingRawPacketProperties&) {
    }
    packet.GetAttributeByte(id, 0);
    packet.GetAttributeWord(id, 0);
    packet.GetAttributeDword(id, 0);
    packet.GetAttributeQword(id, 0);
    packet.GetAttributePtr(id, nullptr);
}

std::string packetBytes(const CRawPacket& packet) {
    return packet.GetLength() == 0
               ? std::string()
               : std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetLength());
}

void checkRawPacketInput(const std::string& input, std::FILE* sink) {
    const std::string where = test_support::hexOf(input);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[input.size()]);
    if (!input.empty()) {
        std::memcpy(exact.get(), input.data(), input.size());
    }
    const CRawPacket packet(input.empty() ? nullptr : exact.get(), input.size());
    const RawPacketReader reader(packet);
    const std::uint32_t eventType = packet.GetAttributeDword(hv::ATT_EVENT_TYPE, 0);
    dumpRawPacket(packet, eventType, sink);

    std::vector<hv::PacketAttribs> ids;
    std::size_t completeEnd = 0;
    hv::RawAttributeWalker walker(packet.GetData(), input.size());
    std::set<std::uint32_t> seen;
    while (const auto attribute = walker.next()) {
        ids.push_back(static_cast<hv::PacketAttribs>(attribute->id));
        completeEnd = attribute->offset + hv::kAttributeHeaderSize + attribute->length;
        if (seen.insert(attribute->id).second) {
            readEveryWay(reader, packet, ids.back());
        }
    }
    ASSERT_LE(completeEnd, input.size()) << where;

    RecordingReporting log;
    readModuleHashes(&log, reader, eventType, L"libfoo.dylib", L"/usr/lib/libfoo.dylib");
    for (const auto id : {hv::ATT_PROCESS_PATH, hv::ATT_PROCESS_PID}) {
        try {
            requireRawPacketText(reader, id);
        } catch (const MissingRawPacketProperties&) {
            EXPECT_FALSE(seen.count(id)) << where;
        }
    }

    // An owned copy, made from the packet or replayed from its bytes, holds exactly the
    // complete attributes, and removing them one by one, first of each id first, empties it.
    CRawPacket copy;
    ASSERT_TRUE(copy.CopyAttributes(packet)) << where;
    ASSERT_EQ(packetBytes(copy), input.substr(0, completeEnd)) << where;
    CRawPacket replayed;
    utils::rawpackets::appendAttributes(std::vector<std::uint8_t>(input.begin(), input.end()),
                                        replayed);
    EXPECT_EQ(packetBytes(replayed), packetBytes(copy)) << where;
    for (const auto id : ids) {
        ASSERT_TRUE(copy.HasAttribute(id)) << where;
        ASSERT_TRUE(copy.RemoveAttribute(id)) << where;
    }
    EXPECT_EQ(copy.GetLength(), 0u) << where;
    // An attached packet refuses every change.
    CRawPacket attached(input.empty() ? nullptr : exact.get(), input.size());
    EXPECT_FALSE(attached.AddAttributeDword(hv::ATT_EVENT_TYPE, 1));
    if (!ids.empty()) {
        EXPECT_FALSE(attached.RemoveAttribute(ids.front()));
    }
}

TEST(RawPacketMutations, ReadersStayInsideTheirPacket) {
    const auto seeds = rawPacketSeeds();
    ASSERT_GE(seeds.size(), 20u);
    std::shared_ptr<std::FILE> sink(std::fopen("/dev/null", "w"), &std::fclose);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(test_support::parsesWithin(
        std::chrono::seconds(60),
        test_support::mutations(seeds, kRawPacketMutationSeed, kRawPacketMutationCount),
        [sink](const std::string& input) { checkRawPacketInput(input, sink.get()); }));
}

}  // namespace
