#include "endpoint/framework/LegacyDaemon.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/SLoopSocket.h"
#include "endpoint/framework/StructList.h"
#include "legacy/platform/OsLastError.h"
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

class LegacyRendezvousTest : public test_support::LegacyRendezvousFixture {
protected:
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
    int creator = 0;
    EXPECT_EQ(readLegacyDaemonBlock(&creator), block);
    EXPECT_EQ(creator, peer.pid());

    const LegacyDaemonBlock* used = nullptr;
    const int fd = connectLegacyDaemon(1, &used);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(used, block);
    close(fd);
    ASSERT_TRUE(peer.waitDone());
    EXPECT_EQ(peer.errors(), "");

    expectSegmentRemoved(peer);
    EXPECT_EQ(readLegacyDaemonBlock(), block) << "the cache outlives the segment";
    EXPECT_EQ(readLegacyDaemonBlock(&creator), nullptr) << "asking for the creator reads again";
}

// The stand-in daemon reads the request and then never answers it: it stays silent, or it
// keeps sending frames of another kind. Either way the request ends within its time-out.
TEST_F(LegacyRendezvousTest, ARequestThatGetsNoAnswerEndsWithinItsTimeout) {
    std::string chatter;
    for (int i = 0; i < 30; ++i) {
        chatter += R"(, {"frame": {"kind": 2304}}, {"delay_ms": 100})";
    }
    const std::pair<const char*, std::string> daemons[] = {
        {"silent", R"({"connections": [[{"expect": 1}, {"delay_ms": 3000}]]})"},
        {"chatty", R"({"connections": [[{"expect": 1})" + chatter + "]]}"},
    };
    constexpr int kTimeoutMs = 400;
    for (const auto& [name, script] : daemons) {
        resetLegacyDaemonRendezvous();
        LegacyDaemonPeer peer(script);
        setLegacyDaemonKeyPath(peer.keyPath());
        const int fd = connectLegacyDaemon(1);
        ASSERT_NE(fd, -1) << name;
        auto socket = Ref<SLoopSocket>::adopt(new SLoopSocket(fd));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(legacyRequest(socket.get(), 0x2001000, "<q/>", kTimeoutMs), 1) << name;
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(OsGetLastError(), 15u) << name << ": timed out";
        EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs)) << name;
        EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 1500)) << name;
        socket.reset();
        ASSERT_EQ(peer.requests().size(), 1u) << name;
        peer.stop();
    }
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

TEST_F(LegacyRendezvousTest, APathTooLongForASocketAddressFailsTheConnect) {
    // 104 bytes would have been cut to the 103 a socket address holds, naming another socket.
    const std::string path = "/tmp/" + std::string(99, 'p');
    LegacyDaemonPeer peer(R"({"published_path": ")" + path + R"("})");
    setLegacyDaemonKeyPath(peer.keyPath());
    const LegacyDaemonBlock* block = readLegacyDaemonBlock();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(std::string(block->bytes), path);
    EXPECT_EQ(connectLegacyDaemon(1), -1);
    EXPECT_EQ(OsGetLastError(), OsErrnoToErrorCode(ENAMETOOLONG));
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

TEST(LegacyFrames, ATotalThatCannotBeReadIsReportedAndNothingIsConsumed) {
    struct Case {
        std::uint32_t total;
        bool malformed;
    };
    const Case cases[] = {
        {0, true},         {4, true},          {8, true},
        {12, true},        {23, true},          // below the header
        {0x400000, false},                      // the largest frame: wait
        {0x400001, true},  {0xFFFFFFFF, true},  // above it: never buffered
    };
    for (const Case& c : cases) {
        ByteBuffer* input = ByteBuffer::create(0);
        const auto bytes = legacyFrameBytes({c.total, 0x901, 1, 0, 0, 0}, "<?xml");
        ByteBuffer::append(input, bytes.data(), bytes.size());
        OsSetLastErrorCode(0);
        bool malformed = !c.malformed;
        EXPECT_EQ(extractLegacyFrame(*input, &malformed), nullptr) << c.total;
        EXPECT_EQ(malformed, c.malformed) << c.total;
        EXPECT_EQ(ByteBuffer::size(input), bytes.size()) << c.total;
        if (c.total > 0x400000) {
            EXPECT_EQ(OsGetLastError(), 65u) << "message too long";
        }
        ByteBuffer::free(input);
    }
}

// What `send` queues on one end of a socket pair, served by a running loop, as the other end
// receives it (`length` bytes at most, waited for up to five seconds).
std::vector<std::uint8_t> legacyBytesSent(
    std::size_t length, const std::function<void(RecvSendLoopDescriptor*)>& send) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair";
        return {};
    }
    auto loop = Ref<ERunLoop>::adopt(new ERunLoopKevent);
    auto descriptor =
        Ref<RecvSendLoopDescriptor>::adopt(new RecvSendLoopDescriptor(ends[0], loop.get(), false));
    std::vector<std::uint8_t> received;
    {
        framework_test::LoopThread thread(loop.get());
        send(descriptor.get());
        EXPECT_TRUE(test_support::eventually(
            [&] {
                std::uint8_t chunk[256];
                const ssize_t got = recv(ends[1], chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0) {
                    received.insert(received.end(), chunk, chunk + got);
                }
                return received.size() >= length;
            },
            std::chrono::seconds(5)));
        descriptor->requestClose();
        thread.sync();
    }
    close(ends[1]);
    return received;
}

TEST(LegacyFrames, ASentFrameCarriesItsTextAfterTheHeader) {
    const auto received = legacyBytesSent(53, [](RecvSendLoopDescriptor* descriptor) {
        sendLegacyFrame(descriptor, 1, 0x2001000, "<a/>");
        sendLegacyFrame(descriptor, 0x1000, 0, nullptr);
    });
    auto expected = legacyFrameBytes({29, 1, 0, 0x2001000, 24, 0}, std::string("<a/>\0", 5));
    const auto bare = legacyFrameBytes({24, 0x1000, 0, 0, 0, 0}, "");
    expected.insert(expected.end(), bare.begin(), bare.end());
    EXPECT_EQ(received, expected);
}

TEST(LegacyFrames, PayloadTextsAreFoundByOffsetAndNeverReadPastTheFrame) {
    ByteBuffer* payload = ByteBuffer::create(0);
    EXPECT_EQ(appendLegacyPayloadString(payload, 24, "one"), 24u);
    EXPECT_EQ(appendLegacyPayloadString(payload, 24, "two"), 28u);
    EXPECT_EQ(appendLegacyPayload(payload, 24, "", 0), 0u);
    EXPECT_EQ(appendLegacyPayloadString(payload, 24, nullptr), 0u);
    ByteBuffer* tail = ByteBuffer::create(0);
    ByteBuffer::append(tail, "cut", 3);  // no NUL: runs to the frame's end
    EXPECT_EQ(appendLegacyPayloadBuffer(payload, 24, tail), 32u);
    ByteBuffer::free(tail);
    const auto frame = legacyFrameBytes(
        {static_cast<std::uint32_t>(24 + ByteBuffer::size(payload)), 0x900, 1, 0, 24, 0},
        std::string(reinterpret_cast<const char*>(ByteBuffer::data(payload)),
                    ByteBuffer::size(payload)));
    ByteBuffer::free(payload);

    EXPECT_STREQ(legacyFrameStringAt(frame.data(), 24), "one");
    EXPECT_STREQ(legacyFrameStringAt(frame.data(), 28), "two");
    EXPECT_EQ(legacyFrameStringAt(frame.data(), 32), nullptr) << "no NUL before the end";
    EXPECT_EQ(legacyFrameStringAt(frame.data(), 0), nullptr);
    EXPECT_EQ(legacyFrameStringAt(frame.data(), 35), nullptr) << "at the total";
    EXPECT_EQ(legacyFrameBytesAt(frame.data(), 32).second, 3u);

    ByteBuffer* copy = copyLegacyFrameBytesAt(frame.data(), 28);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ByteBuffer::data(copy)), ByteBuffer::size(copy)),
        std::string("two\0cut", 7));
    ByteBuffer::free(copy);

    for (const auto& [count, texts] : std::vector<std::pair<std::size_t, std::vector<std::string>>>{
             {1, {"one"}}, {5, {"one", "two"}}, {0, {}}}) {
        struct_list* list = legacyFrameStrings(frame.data(), 24, count);
        std::vector<std::string> got;
        for (list_item* item = StructListFirst(list); item != nullptr;
             item = StructListNext(item)) {
            got.emplace_back(static_cast<const char*>(StructListItemData(item)));
        }
        EXPECT_EQ(got, texts) << count;
        StructListFree(list);
    }
}

TEST(LegacyFrames, AStatusFrameCarriesBothTexts) {
    const auto received = legacyBytesSent(41, [](RecvSendLoopDescriptor* descriptor) {
        sendLegacyStatusFrame(descriptor, 0x2001000, "first", 0xbb8, "second");
    });
    EXPECT_EQ(received, legacyFrameBytes({41, 0x1000, 0xbb8, 0x2001000, 35, 0, 28},
                                         std::string("second\0first\0", 13)));
}

// The synchronous receive over one end of a socket pair; the test writes the other.
class LegacySyncReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        socket_ = Ref<SLoopSocket>::adopt(new SLoopSocket(ends[0]));
        daemon_ = ends[1];
    }
    void TearDown() override {
        if (daemon_ != -1) {
            close(daemon_);
        }
    }
    void daemonWrites(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(write(daemon_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    static void expectLocalFrame(std::uint8_t* frame, std::uint32_t kind) {
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(legacyFrameField(frame, 1), kind);
        EXPECT_EQ(legacyFrameField(frame, 2), kLegacyNoRequest);
        EXPECT_EQ(legacyFrameField(frame, 5), 24u);
        EXPECT_GT(legacyFrameField(frame, 0), 24u) << "a warning record follows the header";
        std::free(frame);
    }

    Ref<SLoopSocket> socket_;
    int daemon_ = -1;
};

TEST_F(LegacySyncReceiveTest, GivesFramesThenATimeoutThenTheClose) {
    daemonWrites(legacyFrameBytes({26, 0x901, 4, 0, 0, 0}, "ok"));
    std::uint8_t* frame = receiveLegacyFrame(socket_.get(), 2000);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(legacyFrameField(frame, 2), 4u);
    EXPECT_EQ(std::memcmp(frame + 24, "ok", 2), 0);
    std::free(frame);

    expectLocalFrame(receiveLegacyFrame(socket_.get(), 50), kLegacyTimeoutKind);
    close(daemon_);
    daemon_ = -1;
    expectLocalFrame(receiveLegacyFrame(socket_.get(), 2000), kLegacyClosedKind);
}

TEST_F(LegacySyncReceiveTest, ATotalBelowTheHeaderOrAboveTheLargestFrameEndsTheStreamAsClosed) {
    daemonWrites(legacyFrameBytes({4, 0x901, 4, 0, 0, 0}, ""));
    expectLocalFrame(receiveLegacyFrame(socket_.get(), 2000), kLegacyClosedKind);
    EXPECT_EQ(OsGetLastError(), 28u);

    TearDown();
    SetUp();  // a fresh connection
    daemonWrites(legacyFrameBytes({0x400001, 0x901, 4, 0, 0, 0}, "<?xml"));
    expectLocalFrame(receiveLegacyFrame(socket_.get(), 2000), kLegacyClosedKind);
    EXPECT_EQ(OsGetLastError(), 65u) << "message too long";
    EXPECT_EQ(socket_->descriptor()->isClosing(), true);
}

TEST_F(LegacySyncReceiveTest, ARequestWaitsForItsKindOrTheClose) {
    daemonWrites(legacyFrameBytes({24, 0x900, 0, 0, 0, 0}, ""));
    daemonWrites(legacyFrameBytes({24, 1, 0, 0, 0, 0}, ""));
    EXPECT_EQ(legacyRequest(socket_.get(), 0x2001000, "hello"), 0);
    std::uint8_t request[30] = {};
    ASSERT_EQ(recv(daemon_, request, sizeof request, MSG_WAITALL), 30);
    EXPECT_EQ(std::vector<std::uint8_t>(request, request + 30),
              legacyFrameBytes({30, 1, 0, 0x2001000, 24, 0}, std::string("hello\0", 6)));

    shutdown(daemon_, SHUT_WR);
    EXPECT_EQ(legacyRequest(socket_.get(), 0x2001000, "again"), 1);
}

}  // namespace
