#include "endpoint/framework/LegacyDaemon.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "endpoint/framework/RunLoop.h"
#include "legacy/OsLastError.h"
#include "support/LegacyDaemonPeer.h"

namespace {

using test_support::LegacyDaemonPeer;

std::vector<std::uint8_t> legacyFrameBytes(std::vector<std::uint32_t> header,
                                           const std::string& payload) {
    std::vector<std::uint8_t> bytes(header.size() * 4);
    std::memcpy(bytes.data(), header.data(), bytes.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Every case starts the rendezvous afresh: the key and the cached block are process-wide.
class LegacyRendezvousTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the daemon's block is trusted only when root owns it";
        }
        resetLegacyDaemonRendezvous();
    }
    void TearDown() override {
        setLegacyDaemonKeyPath(std::nullopt);
        resetLegacyDaemonRendezvous();
    }

    // The peer's segment is gone from the system once the peer is.
    static void expectSegmentRemoved(LegacyDaemonPeer& peer) {
        const key_t key = peer.key();
        peer.stop();
        EXPECT_FALSE(LegacyDaemonPeer::segmentListed(key));
    }
};

TEST_F(LegacyRendezvousTest, ARootDaemonsBlockGivesItsSocketAndIsCachedForGood) {
    LegacyDaemonPeer peer(R"({"connections": [[{"delay_ms": 1}]]})");
    EXPECT_EQ(readLegacyDaemonBlock(), nullptr) << "no key path yet";
    resetLegacyDaemonRendezvous();
    setLegacyDaemonKeyPath(peer.keyPath());
    const LegacyDaemonBlock* block = readLegacyDaemonBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block->bytes), peer.socketPath());

    const LegacyDaemonBlock* used = nullptr;
    const int fd = connectLegacyDaemon(1, &used);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(used, block);
    close(fd);
    ASSERT_TRUE(peer.waitDone());
    EXPECT_EQ(peer.errors(), "");

    expectSegmentRemoved(peer);
    EXPECT_EQ(readLegacyDaemonBlock(), block) << "the cache outlives the segment";
    int creator = 0;
    EXPECT_EQ(readLegacyDaemonBlock(&creator), nullptr) << "asking for the creator reads again";
}

struct UntrustedBlockCase {
    const char* name;
    const char* script;
    uid_t owner;  // set on the segment after the daemon made it; 0 leaves it
};

class LegacyUntrustedBlockTest : public LegacyRendezvousTest,
                                 public ::testing::WithParamInterface<UntrustedBlockCase> {};

TEST_P(LegacyUntrustedBlockTest, IsRefusedAsNoDaemon) {
    LegacyDaemonPeer peer(GetParam().script);
    if (GetParam().owner != 0) {
        const int id = shmget(peer.key(), 0, 0);
        ASSERT_NE(id, -1);
        shmid_ds status{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
        status.shm_perm.uid = GetParam().owner;
        ASSERT_EQ(shmctl(id, IPC_SET, &status), 0);
    }
    setLegacyDaemonKeyPath(peer.keyPath());
    EXPECT_EQ(readLegacyDaemonBlock(), nullptr);
    EXPECT_EQ(connectLegacyDaemon(1), -1);
    EXPECT_EQ(OsGetLastError(), OsErrnoToErrorCode(ECONNREFUSED));
    expectSegmentRemoved(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LegacyUntrustedBlockTest,
    ::testing::Values(UntrustedBlockCase{"ShortBlock", R"({"segment": {"size": 511}})", 0},
                      UntrustedBlockCase{"LongBlock", R"({"segment": {"size": 4096}})", 0},
                      UntrustedBlockCase{"WritableByOthers", R"({"segment": {"mode": 438}})", 0},
                      UntrustedBlockCase{"WritableByGroup", R"({"segment": {"mode": 436}})", 0},
                      UntrustedBlockCase{"OwnedByAUser", R"({})", 501}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyRendezvousTest, ADaemonThatIsNotRootIsNotTalkedTo) {
    LegacyDaemonPeer peer(R"({"listen_uid": 65534, "connections": [[{"delay_ms": 1}]]})");
    setLegacyDaemonKeyPath(peer.keyPath());
    ASSERT_NE(readLegacyDaemonBlock(), nullptr);
    EXPECT_EQ(connectLegacyDaemon(1), -1);
    EXPECT_EQ(OsGetLastError(), OsErrnoToErrorCode(EACCES));
    expectSegmentRemoved(peer);
}

TEST(LegacyFrames, OnlyCompleteFramesAreExtracted) {
    ByteBuffer* input = ByteBuffer::create(0);
    ByteBuffer::append(input, "\x18\0\0\0\0\0\0", 7);
    EXPECT_EQ(extractLegacyFrame(*input), nullptr);
    ByteBuffer::clear(input);

    const auto first = legacyFrameBytes({24, 0x901, 1, 2, 0, 0}, "");
    const auto second = legacyFrameBytes({40, 0x900, 3, 4, 0, 0}, "0123456789");
    ByteBuffer::append(input, first.data(), first.size());
    ByteBuffer::append(input, second.data(), second.size());
    ASSERT_EQ(ByteBuffer::size(input), 58u);
    bool malformed = true;
    std::uint8_t* frame = extractLegacyFrame(*input, &malformed);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(malformed);
    EXPECT_EQ(std::memcmp(frame, first.data(), first.size()), 0);
    std::free(frame);
    EXPECT_EQ(ByteBuffer::size(input), 34u);
    EXPECT_EQ(extractLegacyFrame(*input, &malformed), nullptr) << "6 of 40 bytes missing";
    EXPECT_FALSE(malformed);
    EXPECT_EQ(ByteBuffer::size(input), 34u);
    ByteBuffer::free(input);
}

TEST(LegacyFrames, ATotalBelowTheHeaderIsReportedAndNothingIsConsumed) {
    for (const std::uint32_t total : {0u, 4u, 8u, 12u, 23u}) {
        ByteBuffer* input = ByteBuffer::create(0);
        const auto bytes = legacyFrameBytes({total, 0x901, 1, 0, 0, 0}, "<?xml");
        ByteBuffer::append(input, bytes.data(), bytes.size());
        bool malformed = false;
        EXPECT_EQ(extractLegacyFrame(*input, &malformed), nullptr) << total;
        EXPECT_TRUE(malformed) << total;
        EXPECT_EQ(ByteBuffer::size(input), bytes.size()) << total;
        ByteBuffer::free(input);
    }
}

TEST(LegacyFrames, ASentFrameCarriesItsTextAfterTheHeader) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto loop = Ref<ERunLoop>::adopt(new ERunLoopKevent);
    auto descriptor =
        Ref<RecvSendLoopDescriptor>::adopt(new RecvSendLoopDescriptor(ends[0], loop.get(), false));
    {
        framework_test::LoopThread thread(loop.get());
        sendLegacyFrame(descriptor.get(), 1, 0x2001000, "<a/>");
        sendLegacyFrame(descriptor.get(), 0x1000, 0, nullptr);
        std::vector<std::uint8_t> received;
        ASSERT_TRUE(test_support::eventually(
            [&] {
                std::uint8_t chunk[256];
                const ssize_t got = recv(ends[1], chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0) {
                    received.insert(received.end(), chunk, chunk + got);
                }
                return received.size() >= 53;
            },
            std::chrono::seconds(5)));
        auto expected = legacyFrameBytes({29, 1, 0, 0x2001000, 24, 0}, std::string("<a/>\0", 5));
        const auto bare = legacyFrameBytes({24, 0x1000, 0, 0, 0, 0}, "");
        expected.insert(expected.end(), bare.begin(), bare.end());
        EXPECT_EQ(received, expected);
        descriptor->requestClose();
        thread.sync();
    }
    close(ends[1]);
}

}  // namespace
