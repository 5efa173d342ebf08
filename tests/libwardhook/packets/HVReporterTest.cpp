/*
 * Checks the packets that HVReporter builds from events and hands to a callback. Events from
 * lifecycle() go through a reporter whose callback fills a PacketRecorder, and the recorded
 * packets are compared in order with sequences stored by a Python encoder. The failure tests pass
 * the reporter a FailingWriter, which breaks one chosen attribute write, and then look at both
 * what was delivered and the dropped count. They pick that write by its position, so a change in
 * how many attributes an event writes, or in which order, moves their numbers.
 */
#include "libwardhook/packets/HVReporter.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "libwardhook/packets/PacketRecorder.h"

namespace macOS_hips {
namespace {

using namespace test;

// Turns two hex digits into each byte, so "a9" gives 169. `hex` must hold at least 2 * N digits:
// the loop goes by N and does not look for the end of the text.
template <std::size_t N>
std::array<std::uint8_t, N> digestOf(const char* hex) {
    std::array<std::uint8_t, N> digest{};
    for (std::size_t i = 0; i < N; ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return digest;
}

// SHA-1 and SHA-256 of "abc" (FIPS 180 examples) and SHA-1 of "ls", as make_packets.py has
// them from hashlib.
const Sha1Digest kSha1Abc = digestOf<20>("a9993e364706816aba3e25717850c26c9cd0d89d");
const Sha1Digest kSha1Ls = digestOf<20>("ebfdec641529d4b59a54e18f8b0e9730f85939fb");
const Sha256Digest kSha256Abc =
    digestOf<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Fills in the user, directory, suspect, both digests and the program type, so that the packet
// carries its optional attributes too. The failed-write test below counts 12 writes for this
// event; adding or removing a value here changes that count.
ExecveEvent fullExec() {
    ExecveEvent exec(200, T0, "alice:staff", "/usr/bin/curl",
                     {"curl", "-s", "https://example.org/ä"}, "/Users/alice");
    exec.suspected_pid = 1;
    exec.sha1 = kSha1Abc;
    exec.sha256 = kSha256Abc;
    exec.program_type = program_type::script;
    return exec;
}

// The events of LIFECYCLE in make_packets.py, in its order.
std::vector<EventVariant> lifecycle() {
    std::vector<EventVariant> events;
    events.push_back(ForkEvent(100, T0, {}, 200));
    events.push_back(fullExec());
    // The arguments try the encoding of the command line: a space, quotes, a tab, a backslash, a
    // control byte, and bytes that are not valid UTF-8 (FF FE, and a three-byte sequence that
    // stops after E2 82).
    ExecveEvent shell(201, T0, {}, "/bin/sh",
                      {"sh", "-c", "echo \"hi\"\t\\\x01", "\xff\xfe-\xe2\x82"}, {});
    shell.program_type = program_type::several_paths;
    shell.second_path = "/never/written";
    events.push_back(shell);
    // The opposite of fullExec: no user, no arguments and no directory.
    events.push_back(ExecveEvent(202, T0, {}, "/bin/true", {}, {}));
    RenameEvent rename(200, T1, "alice:staff", "/tmp/b", "/tmp/a");
    rename.sha1 = kSha1Abc;
    events.push_back(rename);
    events.push_back(UnlinkEvent(200, T1, {}, "/tmp/b"));
    events.push_back(LoadLibraryEvent(Event(200, T0, {}), "/usr/lib/libz.dylib", {}, kSha256Abc));
    events.push_back(FileModifyEvent(200, T1, {}, "/tmp/m"));
    events.push_back(FileCreateEvent(200, T1, {}, "/tmp/x"));
    events.push_back(FileTruncateEvent(200, T1, {}, "/tmp/t"));
    events.push_back(FileReadEvent(200, T1, {}, "/etc/hosts"));
    events.push_back(FileTamperEvent(200, T1, {}, "/tmp/q"));
    PosixSpawnEvent spawn(200, T1, {}, 300, "/bin/ls", {"ls", "-l"}, "/tmp");
    spawn.sha1 = kSha1Ls;
    events.push_back(spawn);
    events.push_back(KilledEvent(300, T1, {}, 200));
    events.push_back(ExitEvent(7, EARLY, {}));
    ConnectEvent connect(200, T1, {}, 5, V4_WEB, true);
    connect.connection_id = 7;
    events.push_back(connect);
    AcceptEvent accept(200, T1, {}, 6, V6_PEER, true);
    accept.connection_id = 8;
    events.push_back(accept);
    // Built from `accept` after its connection_id is set; built earlier, it would start from an
    // event without the id.
    ConnEstablished established(accept, 6, V6_PEER);
    events.push_back(established);
    CloseEvent close(200, T1, {}, 5);
    // The same id and descriptor as the connect event above, so the close belongs to that
    // connection.
    close.connection_id = 7;
    events.push_back(close);
    events.push_back(InvalidEvent{});
    events.push_back(StoppedEvent{});
    events.push_back(ErrorEvent{});
    return events;
}

// One reporter takes all events in turn, so a packet that is missing, extra or out of order shows
// up as a difference in the sequence. The stored file follows the order of lifecycle(), and the
// two have to change together.
TEST(HVReporter, EveryEventKindGivesThePythonEncodersPackets) {
    PacketRecorder recorder;
    HVReporter reporter(&PacketRecorder::callback, &recorder);
    for (const auto& event : lifecycle()) {
        reporter.report_event(event);
    }
    expectSequence(recorder.packets, readPacketSequence("wardhook_lifecycle.pkts"));
    EXPECT_EQ(reporter.dropped_packets(), 0u);
}

TEST(HVReporter, VersionPacket) {
    PacketRecorder recorder;
    HVReporter reporter(&PacketRecorder::callback, &recorder);
    reporter.report_version(kHipsUserModeVersion, kHipsKernelModeVersion);
    expectSequence(recorder.packets, readPacketSequence("wardhook_version.pkts"));
}

// The dropped count stands for packets that could not be built, not for packets nobody received,
// so it stays 0 without a callback.
TEST(HVReporter, NullCallbackDeliversNothing) {
    HVReporter reporter(nullptr, nullptr);
    for (const auto& event : lifecycle()) {
        reporter.report_event(event);
    }
    reporter.report_version(1, 2);
    EXPECT_EQ(reporter.dropped_packets(), 0u);
}

// Fails the n-th append (counting from 1) by refusing it or by throwing, as an exhausted
// heap would.
class FailingWriter : public AttributeWriter {
public:
    // `failAt` counts from 1. With 0 no call ever matches, and the writer only counts, as the
    // first part of the test below uses it.
    FailingWriter(int failAt, bool throws) : failAt_(failAt), throws_(throws) {}
    bool append(CRawPacket& packet, std::uint32_t id, const void* value,
                std::uint64_t length) const override {
        // The call is counted before it is compared, so the failing one is included. The
        // comparison holds for a single call, and later writes through the same writer succeed
        // again.
        if (++calls_ == failAt_) {
            if (throws_) {
                throw std::bad_alloc();
            }
            return false;
        }
        return AttributeWriter::append(packet, id, value, length);
    }
    int calls() const { return calls_; }

private:
    int failAt_;
    bool throws_;
    // append() is const in the base class, so the count has to be mutable.
    mutable int calls_ = 0;
};

// Whichever attribute of a packet cannot be written, the packet is not delivered short: it
// is dropped and counted.
TEST(HVReporter, PacketWithAFailedWriteIsDroppedNotDeliveredShort) {
    const EventVariant exec = fullExec();
    FailingWriter counter(0, false);
    {
        // A dry run without a callback finds how many writes the event takes, so that the loop
        // below can fail each of them once.
        HVReporter reporter(nullptr, nullptr, counter);
        reporter.report_event(exec);
    }
    // Common part, event id, path, command line, user, suspect, two digests, directory, type.
    ASSERT_EQ(counter.calls(), 12);
    for (int failAt = 1; failAt <= counter.calls(); ++failAt) {
        PacketRecorder recorder;
        FailingWriter writer(failAt, false);
        HVReporter reporter(&PacketRecorder::callback, &recorder, writer);
        reporter.report_event(exec);
        // The exit event comes after the one failure and must arrive whole: a dropped packet does
        // not stop the reporter.
        reporter.report_event(ExitEvent(200, T1, {}));
        ASSERT_EQ(recorder.packets.size(), 1u) << "failing write " << failAt;
        // One packet arrived; its type shows that it is the exit event and not a shortened exec.
        const auto type = hv::findRawAttribute(recorder.packets[0].data(),
                                               recorder.packets[0].size(), hv::ATT_EVENT_TYPE);
        ASSERT_TRUE(type);
        EXPECT_EQ(hv::loadLe32(type->value), hv::EVENT_PROCESS_EXIT_PROCESS);
        EXPECT_EQ(reporter.dropped_packets(), 1u);
    }
}

TEST(HVReporter, FailedPacketOfAPairDropsOnlyThatPacket) {
    // Indexes 8 and 9 are the two packets of the file-create event in lifecycle(). An event added
    // before it there shifts them.
    const auto golden = readPacketSequence("wardhook_lifecycle.pkts");
    const std::string createPacket = golden[8];
    const std::string writePacket = golden[9];
    // Writes are counted across both packets of the event: the 5th still belongs to the first, the
    // 6th to the second. Whichever packet fails, the other one is delivered alone.
    for (const auto& [failAt, delivered] :
         {std::pair{5, writePacket},
          std::pair{6, createPacket}}) {  // path of the 1st, id of the 2nd
        PacketRecorder recorder;
        FailingWriter writer(failAt, false);
        HVReporter reporter(&PacketRecorder::callback, &recorder, writer);
        reporter.report_event(FileCreateEvent(200, T1, {}, "/tmp/x"));
        expectSequence(recorder.packets, {delivered});
        EXPECT_EQ(reporter.dropped_packets(), 1u);
    }
}

// Both packets of an event are built before either is delivered: an exception while
// building the second delivers nothing for the event.
TEST(HVReporter, ExceptionWhileBuildingDeliversNothingOfTheEvent) {
    PacketRecorder recorder;
    // Write 6 falls into the second packet, when the first is already complete. If packets were
    // delivered as soon as they were built, the first would be in the recorder by now.
    FailingWriter writer(6, true);
    HVReporter reporter(&PacketRecorder::callback, &recorder, writer);
    EXPECT_THROW(reporter.report_event(FileCreateEvent(200, T1, {}, "/tmp/x")), std::bad_alloc);
    EXPECT_TRUE(recorder.packets.empty());
    // The exception reaches the caller, which thereby learns of the loss, and the event is not
    // counted as dropped as well.
    EXPECT_EQ(reporter.dropped_packets(), 0u);
}

// The version packet follows the same rule as event packets: a refused write, here the third,
// means no delivery and a count of 1.
TEST(HVReporter, FailedVersionPacketIsDropped) {
    PacketRecorder recorder;
    FailingWriter writer(3, false);
    HVReporter reporter(&PacketRecorder::callback, &recorder, writer);
    reporter.report_version(kHipsUserModeVersion, kHipsKernelModeVersion);
    EXPECT_TRUE(recorder.packets.empty());
    EXPECT_EQ(reporter.dropped_packets(), 1u);
}

}  // namespace
}  // namespace macOS_hips
