#include "endpoint/framework/LoopDescriptor.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/RunLoop.h"
#include "legacy/OsSocket.h"

namespace {

using framework_test::LoopThread;
using framework_test::openDescriptors;
using framework_test::PythonPeer;
using framework_test::taggedDescriptor;
using test_support::eventually;

// Prints "<bytes>:<tags of the descriptors that came with them>" per received message, then
// "end" once the stream ends.
constexpr const char* kPeerReceiver = R"(
import os, socket
s = socket.socket(fileno=3)
out = []
while True:
    data, fds, flags, addr = socket.recv_fds(s, 4096, 8)
    if not data:
        break
    tags = []
    for fd in fds:
        tags.append(os.read(fd, 16).decode())
        os.close(fd)
    out.append("%d:%s" % (len(data), ",".join(tags)))
print(" ".join(out), "end")
)";

// Sends per sys.argv[1] ("one": "hello" with one descriptor, "two": two descriptors in one
// message, "many": twenty), then waits until the other side closes.
constexpr const char* kPeerSender = R"(
import os, socket, sys
s = socket.socket(fileno=3)
def tagged(tag):
    r, w = os.pipe()
    os.write(w, tag)
    os.close(w)
    return r
mode = sys.argv[1]
if mode == "one":
    socket.send_fds(s, [b"hello"], [tagged(b"P")])
elif mode == "two":
    socket.send_fds(s, [b"xy"], [tagged(b"P"), tagged(b"Q")])
else:
    socket.send_fds(s, [b"xy"], [tagged(b"P")] * 20)
while s.recv(4096):
    pass
print("closed")
)";

// Records what the loop hands it; everything but `closed` is read after the loop stopped.
class RecordingSocket : public RecvSendLoopDescriptor {
public:
    using RecvSendLoopDescriptor::RecvSendLoopDescriptor;

    void onData(ByteBuffer& input) override {
        ended = ended || ByteBuffer::isEnded(&input);
        data.append(reinterpret_cast<const char*>(ByteBuffer::data(&input)),
                    ByteBuffer::size(&input));
        for (int fd = takeReceivedDescriptor(); fd != -1; fd = takeReceivedDescriptor()) {
            char tag[16] = {};
            if (read(fd, tag, sizeof tag - 1) > 0) {
                tags.emplace_back(tag);
            }
            close(fd);
        }
        if (closeOnData) {
            requestClose();
        }
        RecvSendLoopDescriptor::onData(input);
    }
    void onClosed() override { closed.store(true); }

    bool closeOnData = false;
    bool ended = false;
    std::string data;
    std::vector<std::string> tags;
    std::atomic<bool> closed{false};
};

class LoopDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = openDescriptors();
        loop_ = Ref<ERunLoop>::adopt(new ERunLoopKevent);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void TearDown() override {
        thread_.reset();
        socket_.reset();
        loop_.reset();
        for (int& end : pair_) {
            if (end != -1) {
                close(end);
                end = -1;
            }
        }
        EXPECT_EQ(openDescriptors(), before_);
    }

    // Our end as a RecordingSocket; the other end goes to a Python peer.
    void startPeer(const char* script, const std::string& argument = "") {
        peer_ = std::make_unique<PythonPeer>(script, pair_[1], argument);
        close(pair_[1]);
        pair_[1] = -1;
    }
    void makeSocket() {
        socket_ = Ref<RecordingSocket>::adopt(new RecordingSocket(pair_[0], loop_.get(), true));
        pair_[0] = -1;  // the socket's now
    }
    void runLoop() { thread_ = std::make_unique<LoopThread>(loop_.get()); }
    void waitForClose() {
        ASSERT_TRUE(eventually([&] { return socket_->closed.load(); }, std::chrono::seconds(5)));
        thread_->stopAndJoin();
    }

    std::set<int> before_;
    Ref<ERunLoop> loop_;
    int pair_[2] = {-1, -1};
    Ref<RecordingSocket> socket_;
    std::unique_ptr<PythonPeer> peer_;
    std::unique_ptr<LoopThread> thread_;
};

TEST_F(LoopDescriptorTest, OwnedDescriptorsLeaveOnePerSendAndCloseAfterDraining) {
    startPeer(kPeerReceiver);
    makeSocket();
    socket_->queueOutput("aaaa", 4, DescriptorAttachment(UniqueFD(taggedDescriptor("A"))));
    socket_->queueOutput("bbbb", 4, attachmentFromTaggedFd(0x40000000 | taggedDescriptor("B")));
    socket_->queueOutput("cccc", 4, DescriptorAttachment(UniqueFD(taggedDescriptor("C"))));
    // Asked before anything was sent: the descriptor stays open until the output is out.
    socket_->requestClose();
    runLoop();
    waitForClose();
    EXPECT_EQ(socket_->fd(), -1);
    EXPECT_EQ(peer_->finish(), "1:A 1:B 10:C end\n");
}

TEST_F(LoopDescriptorTest, BorrowedDescriptorIsPassedButNotClosedAndSharedOneByItsLastHolder) {
    startPeer(kPeerReceiver);
    makeSocket();
    const int borrowed = taggedDescriptor("D");
    RefFD shared(taggedDescriptor("S"));
    socket_->queueOutput("dd", 2, attachmentFromTaggedFd(borrowed));
    socket_->queueOutput("ss", 2, DescriptorAttachment(shared));
    EXPECT_EQ(shared.useCount(), 2);
    socket_->requestClose();
    runLoop();
    waitForClose();
    EXPECT_EQ(peer_->finish(), "1:D 3:S end\n");
    EXPECT_NE(fcntl(borrowed, F_GETFD), -1) << "a borrowed descriptor stays the caller's";
    EXPECT_EQ(shared.useCount(), 1);
    EXPECT_NE(fcntl(shared.get(), F_GETFD), -1);
    close(borrowed);
    shared.reset();  // the last holder closes it; TearDown's count shows it
}

TEST_F(LoopDescriptorTest, ReceivedDescriptorComesWithItsBytes) {
    startPeer(kPeerSender, "one");
    makeSocket();
    socket_->closeOnData = true;
    runLoop();
    waitForClose();
    EXPECT_EQ(peer_->finish(), "closed\n");
    EXPECT_EQ(socket_->data, "hello");
    EXPECT_EQ(socket_->tags, std::vector<std::string>{"P"});
}

// A peer cannot make the agent keep descriptors it did not ask for: a message with more than
// one, or with control data cut short, fails the receive and ends the connection, and every
// descriptor that came with it is closed (TearDown compares the open descriptors).
TEST_F(LoopDescriptorTest, MessageWithSeveralDescriptorsEndsTheConnection) {
    for (const char* mode : {"two", "many"}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        startPeer(kPeerSender, mode);
        makeSocket();
        runLoop();
        waitForClose();
        EXPECT_EQ(peer_->finish(), "closed\n");
        EXPECT_TRUE(socket_->ended);
        EXPECT_EQ(socket_->data, "");
        EXPECT_TRUE(socket_->tags.empty());
    }
}

// Peer closes: the read yields end of input and onData runs once more with the ended flag.
TEST_F(LoopDescriptorTest, PeerThatClosesEndsTheInput) {
    makeSocket();
    runLoop();
    ASSERT_EQ(write(pair_[1], "xyz", 3), 3);
    close(pair_[1]);
    pair_[1] = -1;
    waitForClose();
    EXPECT_TRUE(socket_->ended);
    EXPECT_EQ(socket_->data, "xyz");
}

// A send that a signal interrupts before any byte left must be tried again by the loop on its
// own, with the same descriptor: nobody else will ask for write interest.
class InterruptedSocket final : public RecordingSocket {
public:
    using RecordingSocket::RecordingSocket;

    void onWritable() override {
        if (!filled.exchange(true)) {
            // Fill the socket buffer behind the loop's back, so that the send below blocks.
            const std::string block(4096, 'z');
            for (;;) {
                const ssize_t sent = send(fd(), block.data(), block.size(), MSG_DONTWAIT);
                if (sent > 0) {
                    filler += static_cast<std::size_t>(sent);
                } else {
                    break;
                }
            }
        }
        RecvSendLoopDescriptor::onWritable();
        writableCalls.fetch_add(1);
    }

    std::atomic<bool> filled{false};
    std::size_t filler = 0;
    std::atomic<int> writableCalls{0};
};

void ignoreSignal(int) {}

TEST_F(LoopDescriptorTest, InterruptedSendIsRetriedWithItsDescriptor) {
    struct sigaction handler {};
    handler.sa_handler = ignoreSignal;  // no SA_RESTART: the blocked send fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);

    auto socket =
        Ref<InterruptedSocket>::adopt(new InterruptedSocket(pair_[0], loop_.get(), false));
    pair_[0] = -1;
    // Blocking again, so that the send waits for room instead of failing with EAGAIN.
    ASSERT_EQ(fcntl(socket->fd(), F_SETFL, fcntl(socket->fd(), F_GETFL) & ~O_NONBLOCK), 0);
    socket->queueOutput("frame", 5, DescriptorAttachment(UniqueFD(taggedDescriptor("F"))));
    runLoop();
    // Interrupt until the blocked send gave up.
    ASSERT_TRUE(eventually(
        [&] {
            if (socket->filled.load()) {
                pthread_kill(thread_->handle(), SIGUSR1);
            }
            return socket->writableCalls.load() > 0;
        },
        std::chrono::seconds(5)));

    // Drain as a peer: the filler, then the frame with its descriptor.
    std::string received;
    std::string tag;
    while (tag.empty()) {
        pollfd ready{pair_[1], POLLIN, 0};
        ASSERT_GT(poll(&ready, 1, 5000), 0) << "the interrupted frame never came";
        char bytes[8192];
        int passed = -1;
        const std::int64_t got =
            OsSocketRecvWithDescriptor(pair_[1], bytes, sizeof bytes, 0, &passed);
        ASSERT_GT(got, 0);
        received.append(bytes, static_cast<std::size_t>(got));
        if (passed != -1) {
            char text[4] = {};
            ASSERT_EQ(read(passed, text, 3), 1);
            tag = text;
            close(passed);
        }
    }
    thread_->stopAndJoin();
    EXPECT_EQ(tag, "F");
    EXPECT_EQ(received.size(), socket->filler + 5);
    EXPECT_EQ(received.substr(received.size() - 5), "frame");
    sigaction(SIGUSR1, &previous, nullptr);
}

class AcceptingDescriptor final : public AcceptLoopDescriptor {
public:
    using AcceptLoopDescriptor::AcceptLoopDescriptor;
    void onAccepted(int fd) override {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        accepted.fetch_add(1);
    }
    std::atomic<int> accepted{0};
};

TEST_F(LoopDescriptorTest, ListeningDescriptorAcceptsEachConnection) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "listen.sock").string();
    const int listening = OsSocketCreate(0x103);
    ASSERT_NE(listening, -1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    ASSERT_EQ(OsSocketSetOptionInt(listening, 1, 1), 0);
    auto acceptor =
        Ref<AcceptingDescriptor>::adopt(new AcceptingDescriptor(listening, loop_.get()));
    runLoop();

    OsAddress* target = OsUnixSocketAddress(path.c_str());
    for (int i = 0; i < 2; ++i) {
        const int client = OsSocketCreate(0x103);
        ASSERT_EQ(OsSocketConnect(client, target), 0);
        ASSERT_TRUE(eventually([&] { return acceptor->accepted.load() == i + 1; },
                               std::chrono::seconds(5)));
        close(client);
    }
    OsAddressFree(target);
    acceptor->requestClose();
    thread_->sync();
    thread_->sync();
    EXPECT_EQ(acceptor->fd(), -1);
}

// Plain read and write over a pipe: output drains before the close; the reader sees the
// bytes, then the end.
class PipeReader final : public ReadWriteLoopDescriptor {
public:
    using ReadWriteLoopDescriptor::ReadWriteLoopDescriptor;
    void onData(ByteBuffer& input) override {
        data.append(reinterpret_cast<const char*>(ByteBuffer::data(&input)),
                    ByteBuffer::size(&input));
        ByteBuffer::consume(&input, ByteBuffer::size(&input), 512000);
        if (ByteBuffer::isEnded(&input)) {
            ended.store(true);
            requestClose();
        }
    }
    std::string data;
    std::atomic<bool> ended{false};
};

TEST_F(LoopDescriptorTest, ReadWriteDescriptorsCarryBytesOverAPipe) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    auto reader = Ref<PipeReader>::adopt(new PipeReader(ends[0], loop_.get(), true));
    auto writer = Ref<ReadWriteLoopDescriptor>::adopt(
        new ReadWriteLoopDescriptor(ends[1], loop_.get(), false));
    const std::string big(100000, 'w');
    writer->queueOutput(big.data(), big.size());
    writer->queueOutput("!", 1);
    writer->requestClose();
    runLoop();
    ASSERT_TRUE(eventually([&] { return reader->ended.load(); }, std::chrono::seconds(5)));
    thread_->stopAndJoin();
    EXPECT_EQ(reader->data, big + "!");
    EXPECT_EQ(writer->fd(), -1);
}

// A reply's descriptor is shared between the loop thread, which received it, and the thread
// that waited for it: copies made and dropped on both leave one count, and the last holder
// alone closes the descriptor.
TEST(RefFDSharing, CopiesOnTwoThreadsCountAsOne) {
    const std::set<int> before = openDescriptors();
    RefFD shared(taggedDescriptor("T"));
    const int fd = shared.get();
    constexpr int kCopies = 20000;
    const auto copyAndDrop = [&shared] {
        const RefFD mine(shared);  // each thread copies its own, as a handler would
        for (int i = 0; i < kCopies; ++i) {
            RefFD copy(mine);
            RefFD moved(std::move(copy));
        }
    };
    std::thread other(copyAndDrop);
    copyAndDrop();
    other.join();
    EXPECT_EQ(shared.useCount(), 1);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "still open while one holder is left";
    shared.reset();
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
