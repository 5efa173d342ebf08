#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/ClientRozereded.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/IpcFrames_control.h"
#include "endpoint/framework/SLoopSocket.h"
#include "endpoint/framework/Service.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "ipc/Message.pb.h"
#include "legacy/platform/OsLastError.h"
#include "support/EndpointPeer.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using framework_test::openDescriptors;
using framework_test::taggedDescriptor;
using test_support::eventually;

constexpr std::int32_t kFramePlugin = 0x200069E;
constexpr auto kFrameWait = std::chrono::seconds(5);

// ---- the peer's side, written straight on the socket ----

std::string frameBytes(const Kelda::Message& message) {
    const std::string body = message.SerializeAsString();
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    return frame + body;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(wrote, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(wrote);
    }
}

// A sendmsg/recvmsg header over one buffer with room for one passed descriptor.
struct OneDescriptorHeader {
    OneDescriptorHeader(void* bytes, std::size_t size) : part{bytes, size} {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    OneDescriptorHeader(const OneDescriptorHeader&) = delete;
    OneDescriptorHeader& operator=(const OneDescriptorHeader&) = delete;

    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
};

void sendWithDescriptor(int socket, const std::string& bytes, int descriptor) {
    OneDescriptorHeader message(const_cast<char*>(bytes.data()), bytes.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
    ASSERT_EQ(sendmsg(socket, &message.header, 0), static_cast<ssize_t>(bytes.size()));
}

bool readableWithin(int fd, int milliseconds) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, milliseconds) == 1;
}

std::string readBytes(int fd, std::size_t count) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < count && readableWithin(fd, 5000)) {
        const ssize_t got = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

// One frame as the peer reads it: the body bytes (empty on failure).
std::string readFrameBody(int fd) {
    const std::string header = readBytes(fd, 4);
    if (header.size() != 4) {
        return {};
    }
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), 4);
    return readBytes(fd, length);
}

// One frame as the peer reads it, with the descriptor that came with its first bytes (-1
// when none came); the envelope is empty when the frame did not arrive whole.
std::pair<Kelda::Message, int> readFrameWithDescriptor(int peer) {
    std::pair<Kelda::Message, int> frame{Kelda::Message(), -1};
    char bytes[4096];
    OneDescriptorHeader received(bytes, sizeof bytes);
    if (!readableWithin(peer, 5000)) {
        return frame;
    }
    const ssize_t got = recvmsg(peer, &received.header, MSG_CMSG_CLOEXEC);
    if (got < 4) {
        return frame;
    }
    if (cmsghdr* rights = CMSG_FIRSTHDR(&received.header); rights != nullptr) {
        std::memcpy(&frame.second, CMSG_DATA(rights), sizeof frame.second);
    }
    std::uint32_t length = 0;
    std::memcpy(&length, bytes, 4);
    std::string body(bytes + 4, static_cast<std::size_t>(got) - 4);
    body += readBytes(peer, length - body.size());
    frame.first.ParseFromString(body);
    return frame;
}

std::string tagOf(int fd) {
    char bytes[64];
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    if (got < 0) {
        // a pipe: read what it holds
        const ssize_t piped = read(fd, bytes, sizeof bytes);
        return piped > 0 ? std::string(bytes, static_cast<std::size_t>(piped)) : std::string();
    }
    return std::string(bytes, static_cast<std::size_t>(got));
}

// An envelope whose serialised size is exactly `size` bytes.
Kelda::Message envelopeOfSize(std::size_t size) {
    Kelda::Message message;
    for (std::size_t packet = size - 16; packet <= size; ++packet) {
        message.mutable_report_event()->set_packet(std::string(packet, 'p'));
        if (message.ByteSizeLong() == size) {
            return message;
        }
    }
    ADD_FAILURE() << "no envelope of " << size << " bytes";
    return message;
}

Kelda::Message withToken(std::uint64_t token) {
    Kelda::Message message;
    message.set_token(token);
    message.mutable_halvik_uuid_request()->set_uuid("u");
    return message;
}

std::string unhexFrameBody(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// ---- the agent's side ----

struct FrameEvents {
    std::mutex mutex;
    std::vector<std::uint64_t> tokens;
    std::vector<int> cases;
    std::vector<std::string> tags;
    std::vector<int> errors;
    std::vector<int> closeReasons;
    int closed = 0;

    std::size_t handled() {
        std::lock_guard lock(mutex);
        return tokens.size();
    }
};

class RecordingConnection final : public Service::MainLoop::ServerConnSocket {
public:
    RecordingConnection(Service::MainLoop* mainLoop, std::int32_t pluginId, int fd,
                        FrameEvents* events)
        : ServerConnSocket(mainLoop, pluginId, fd), events_(events) {}

    void handleMessage(FDMessage& message) override {
        std::lock_guard lock(events_->mutex);
        events_->tokens.push_back(message.message->token());
        events_->cases.push_back(static_cast<int>(message.message->message_oneof_case()));
        events_->tags.push_back(message.descriptor.get() >= 0 ? tagOf(message.descriptor.get())
                                                              : std::string());
    }
    void onError(int code) override {
        std::lock_guard lock(events_->mutex);
        events_->errors.push_back(code);
    }
    void OnCloseNotification(int reason) override {
        std::lock_guard lock(events_->mutex);
        events_->closeReasons.push_back(reason);
    }
    void onServerConnClosed() override {
        std::lock_guard lock(events_->mutex);
        ++events_->closed;
    }

private:
    FrameEvents* events_;
};

class RecordingMainLoop final : public SignalingMainLoop {
public:
    RecordingMainLoop(const ClientRozerededBase* connector,
                      std::shared_ptr<InternalLogs::Logger> logger, FrameEvents* events)
        : SignalingMainLoop(new ERunLoopKevent, connector, std::move(logger)), events_(events) {}

    Ref<ServerConnSocket> createServerConnSocket(std::int32_t pluginId, int fd) override {
        return Ref<ServerConnSocket>::adopt(new RecordingConnection(this, pluginId, fd, events_));
    }

private:
    FrameEvents* events_;
};

class PathConnector final : public ClientRozerededBase {
public:
    std::optional<std::string> getSocketPath(std::uint32_t pluginId) const override {
        const auto found = paths.find(pluginId);
        return found == paths.end() ? std::nullopt : std::optional(found->second);
    }
    std::map<std::uint32_t, std::string> paths;
};

class LinesLogger final : public InternalLogs::Logger {
public:
    LinesLogger() : Logger(0) {}
    void log(int, const char* text) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Records the one call it gets.
class RecordingHandler final : public Service::PairedMessageHandler {
public:
    RecordingHandler(std::vector<std::string>* order, std::string name)
        : order_(order), name_(std::move(name)) {}
    void onReply(FDMessage& reply) override {
        replyToken.store(reply.message->token());
        replies.fetch_add(1);
    }
    void onConnectionClosed() override {
        // Recorded before the count that a test waits for, so that the test sees it.
        if (order_ != nullptr) {
            order_->push_back(name_);
        }
        closes.fetch_add(1);
    }
    std::atomic<int> replies{0};
    std::atomic<int> closes{0};
    std::atomic<std::uint64_t> replyToken{0};

private:
    std::vector<std::string>* order_;
    std::string name_;
};

Ref<Service::PairedMessageHandler> asHandler(const Ref<RecordingHandler>& handler) {
    return Ref<Service::PairedMessageHandler>::retain(handler.get());
}

int listenOn(const std::string& path, int backlog) {
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listening, backlog), 0);
    return listening;
}

// A main loop running on its own thread with one connection attached to a socket pair whose
// other end is the test's.
class IpcFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_ = std::make_shared<LinesLogger>();
        mainLoop_ = std::make_unique<RecordingMainLoop>(&connector_, logger_, &events_);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        connection_ = mainLoop_->attachServerConnSocket(kFramePlugin, ends[0]);
        peer_ = ends[1];
        mainLoop_->markThreadStarted();
        runner_ = std::thread([this] { mainLoop_->run(); });
    }
    void TearDown() override {
        mainLoop_->stopAndWait();
        runner_.join();
        connection_.reset();
        mainLoop_.reset();
        if (peer_ != -1) {
            close(peer_);
        }
    }

    bool peerSeesEnd() {
        char byte;
        return readableWithin(peer_, 5000) && read(peer_, &byte, 1) == 0;
    }

    FrameEvents events_;
    PathConnector connector_;
    std::shared_ptr<LinesLogger> logger_;
    std::unique_ptr<RecordingMainLoop> mainLoop_;
    Ref<Service::MainLoop::ServerConnSocket> connection_;
    int peer_ = -1;
    std::thread runner_;
};

// ---- frames without a loop ----

TEST(IpcFrameWriterTest, TheLimitIsSentOneByteMoreIsRefusedAndQueuesNothing) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto loop = Ref<ERunLoopKevent>::adopt(new ERunLoopKevent);
    auto socket =
        Ref<RecvSendLoopDescriptor>::adopt(new RecvSendLoopDescriptor(ends[0], loop.get(), false));
    ByteBuffer* output = socket->writeQueue().output();

    ASSERT_EQ(writeIpcFrame(socket.get(), envelopeOfSize(0x400000), -1), 0);
    ASSERT_EQ(ByteBuffer::size(output), 0x400004U);
    std::uint32_t length = 0;
    std::memcpy(&length, ByteBuffer::begin(output), 4);
    EXPECT_EQ(length, 0x400000U);

    OsSetLastErrorCode(0);
    EXPECT_EQ(writeIpcFrame(socket.get(), envelopeOfSize(0x400001), -1), -1);
    EXPECT_EQ(OsGetLastError(), 60U);
    EXPECT_EQ(ByteBuffer::size(output), 0x400004U);

    EXPECT_EQ(writeIpcFrame(nullptr, Kelda::Message(), -1), -1);
    EXPECT_EQ(OsGetLastError(), 10U);

    // A refused frame closes the descriptors the framework owns and leaves the borrowed.
    const int borrowed = taggedDescriptor("b");
    const int owned = taggedDescriptor("o");
    int handedOver = taggedDescriptor("h");
    const int handedOverValue = handedOver;
    const RefFD shared(taggedDescriptor("s"));
    const Kelda::Message tooLarge = envelopeOfSize(0x400001);
    EXPECT_EQ(writeIpcFrame(socket.get(), tooLarge, borrowed), -1);
    EXPECT_EQ(writeIpcFrame(socket.get(), tooLarge, owned | 0x40000000), -1);
    EXPECT_EQ(writeIpcFrameHandingOver(socket.get(), tooLarge, handedOver), -1);
    EXPECT_EQ(writeIpcFrame(socket.get(), tooLarge, shared), -1);
    EXPECT_NE(fcntl(borrowed, F_GETFD), -1);
    EXPECT_EQ(fcntl(owned, F_GETFD), -1);
    EXPECT_EQ(handedOver, -1);
    EXPECT_EQ(fcntl(handedOverValue, F_GETFD), -1);
    EXPECT_EQ(shared.useCount(), 1);
    EXPECT_NE(fcntl(shared.get(), F_GETFD), -1);
    close(borrowed);
    socket.reset();
    close(ends[1]);
}

TEST(IpcFrameReaderTest, WholeFramesOnlyAndTheLengthLimit) {
    ByteBuffer* buffer = ByteBuffer::create(64);
    Kelda::Message message;
    const std::string frame = frameBytes(withToken(3));

    ByteBuffer::append(buffer, frame.data(), 3);
    EXPECT_EQ(readIpcFrame(*buffer, message), 0);
    ByteBuffer::append(buffer, frame.data() + 3, frame.size() - 4);
    EXPECT_EQ(readIpcFrame(*buffer, message), 0);  // one body byte short
    EXPECT_EQ(ByteBuffer::size(buffer), frame.size() - 1);
    ByteBuffer::append(buffer, frame.data() + frame.size() - 1, 1);
    ByteBuffer::append(buffer, "\0\0\0\0", 4);  // an empty envelope follows
    EXPECT_EQ(readIpcFrame(*buffer, message), 1);
    EXPECT_EQ(message.token(), 3U);
    EXPECT_EQ(readIpcFrame(*buffer, message), 1);
    EXPECT_EQ(message.token(), 0U);
    EXPECT_EQ(message.message_oneof_case(), Kelda::Message::MESSAGE_ONEOF_NOT_SET);
    EXPECT_TRUE(ByteBuffer::isEmpty(buffer));

    // A body that does not parse is consumed; a length above the limit is not.
    ByteBuffer::append(buffer, "\x03\0\0\0\xff\xff\xff", 7);
    EXPECT_EQ(readIpcFrame(*buffer, message), -1);
    EXPECT_EQ(OsGetLastError(), 59U);
    EXPECT_TRUE(ByteBuffer::isEmpty(buffer));
    ByteBuffer::append(buffer, "\x01\0\x40\0", 4);
    EXPECT_EQ(readIpcFrame(*buffer, message), -1);
    EXPECT_EQ(OsGetLastError(), 65U);
    EXPECT_EQ(ByteBuffer::size(buffer), 4U);
    ByteBuffer::free(buffer);
}

// ---- frames over a running loop ----

TEST_F(IpcFramesTest, TwoFramesInOneReadAndOneOverTwoReads) {
    writeAll(peer_, frameBytes(withToken(1)) + frameBytes(withToken(2)));
    ASSERT_TRUE(eventually([&] { return events_.handled() == 2; }, kFrameWait));
    const std::string third = frameBytes(withToken(3));
    writeAll(peer_, third.substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events_.handled(), 2U);
    writeAll(peer_, third.substr(5));
    ASSERT_TRUE(eventually([&] { return events_.handled() == 3; }, kFrameWait));
    EXPECT_EQ(events_.tokens, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(IpcFramesTest, ALengthAtTheLimitArrivesAndOneAboveEndsTheConnection) {
    const std::string large = frameBytes(envelopeOfSize(0x400000));
    std::thread writer([&] { writeAll(peer_, large); });
    ASSERT_TRUE(eventually([&] { return events_.handled() == 1; }, kFrameWait));
    writer.join();
    EXPECT_EQ(events_.cases[0], Kelda::Message::kReportEvent);

    writeAll(peer_, std::string("\x01\0\x40\0", 4));
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_TRUE(
        eventually([&] { return !mainLoop_->hasDescriptor(connection_.get()); }, kFrameWait));
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.errors, std::vector<int>{65});
    EXPECT_EQ(events_.closed, 1);
}

TEST_F(IpcFramesTest, AFrameSayingItHasADescriptorThatNeverCameEndsTheConnection) {
    Kelda::Message message = withToken(0);
    message.set_has_fd(true);
    writeAll(peer_, frameBytes(message));
    EXPECT_TRUE(peerSeesEnd());
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.errors, std::vector<int>{10});
    EXPECT_TRUE(events_.tokens.empty());
}

TEST_F(IpcFramesTest, DescriptorsGoToFramesInArrivalOrder) {
    Kelda::Message first = withToken(1);
    first.set_has_fd(true);
    Kelda::Message second = withToken(2);
    second.set_has_fd(true);
    const std::string bytes = frameBytes(first) + frameBytes(second);
    const int a = taggedDescriptor("A");
    const int b = taggedDescriptor("B");
    // Both descriptors are in before the first frame is whole.
    sendWithDescriptor(peer_, bytes.substr(0, 1), a);
    sendWithDescriptor(peer_, bytes.substr(1, 1), b);
    close(a);
    close(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeAll(peer_, bytes.substr(2));
    ASSERT_TRUE(eventually([&] { return events_.handled() == 2; }, kFrameWait));
    EXPECT_EQ(events_.tokens, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(events_.tags, (std::vector<std::string>{"A", "B"}));
}

TEST_F(IpcFramesTest, ReceivedTokensLoseBitSixtyTwoAndUnmatchedRepliesAreMessages) {
    struct Case {
        std::uint64_t sent;
        std::uint64_t seen;
    };
    const Case cases[] = {
        {0xC000000000000005ULL, 0x8000000000000005ULL},  // a request: its reply's token
        {0x4000000000000003ULL, 3},                      // handled like a plain message
        {0x8000000000000009ULL, 0x8000000000000009ULL},  // a reply nobody waits for
        {12, 12},
    };
    std::string bytes;
    for (const Case& c : cases) {
        bytes += frameBytes(withToken(c.sent));
    }
    writeAll(peer_, bytes);
    ASSERT_TRUE(eventually([&] { return events_.handled() == std::size(cases); }, kFrameWait));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(events_.tokens[i], cases[i].seen) << i;
    }
}

TEST_F(IpcFramesTest, APairedRequestIsMatchedWithItsReply) {
    const auto handler = Ref<RecordingHandler>::adopt(new RecordingHandler(nullptr, "r"));
    Kelda::Message request;
    request.mutable_hv_agent_login_request()->set_version("1.2");
    ASSERT_TRUE(mainLoop_->sendPairedMessage(kFramePlugin, request, asHandler(handler)));

    const std::string body = readFrameBody(peer_);
    const std::string text =
        test_support::runProtocOn("Message.proto", "--decode=Kelda.Message", body, {"ipc"});
    EXPECT_NE(text.find("token: 13835058055282163712\n"), std::string::npos) << text;
    EXPECT_NE(text.find("hv_agent_login_request {\n  version: \"1.2\"\n}"), std::string::npos)
        << text;

    Kelda::Message received;
    ASSERT_TRUE(received.ParseFromString(body));
    Kelda::Message reply;
    reply.set_token(received.token() & ~0x4000000000000000ULL);
    reply.mutable_hv_agent_login_response();
    writeAll(peer_, frameBytes(reply));
    ASSERT_TRUE(eventually([&] { return handler->replies.load() == 1; }, kFrameWait));
    EXPECT_EQ(handler->replyToken.load(), 0x8000000000000000ULL);
    EXPECT_EQ(handler->closes.load(), 0);
    EXPECT_EQ(events_.handled(), 0U);
}

TEST_F(IpcFramesTest, SendsWithAPairedTokenAreRefusedAndQueueNothing) {
    const auto handler = Ref<RecordingHandler>::adopt(new RecordingHandler(nullptr, "r"));
    Kelda::Message paired = withToken(7);
    EXPECT_FALSE(mainLoop_->sendPairedMessage(kFramePlugin, paired, asHandler(handler)));
    Kelda::Message plain = withToken(0x4000000000000000ULL);
    EXPECT_FALSE(mainLoop_->sendMessage(kFramePlugin, plain));
    EXPECT_FALSE(mainLoop_->SendFileMessage(kFramePlugin, plain, "/dev/null", 0));
    EXPECT_EQ(OsGetLastError(), 10U);
    // A refused send closes a descriptor the framework owns, never a borrowed one.
    const int owned = taggedDescriptor("o");
    const int borrowed = taggedDescriptor("b");
    const int ownedByPaired = taggedDescriptor("p");
    EXPECT_FALSE(mainLoop_->sendMessage(kFramePlugin, plain, owned | 0x40000000));
    EXPECT_FALSE(mainLoop_->sendPairedMessage(kFramePlugin, paired, asHandler(handler), borrowed));
    EXPECT_FALSE(mainLoop_->sendPairedMessage(kFramePlugin, paired, asHandler(handler),
                                              ownedByPaired | 0x40000000));
    EXPECT_EQ(fcntl(owned, F_GETFD), -1);
    EXPECT_EQ(fcntl(ownedByPaired, F_GETFD), -1);
    EXPECT_NE(fcntl(borrowed, F_GETFD), -1);
    close(borrowed);
    EXPECT_FALSE(readableWithin(peer_, 100));
    EXPECT_EQ(handler->referenceCount(), 1);  // dropped untold
    EXPECT_EQ(handler->closes.load() + handler->replies.load(), 0);
}

TEST_F(IpcFramesTest, AHandedOverDescriptorIsTheFrameworksWhetherSentOrRefused) {
    // Sent: the variable is -1 at once, the frame says it has a descriptor and brings it.
    int plainFd = taggedDescriptor("plain");
    const int plainValue = plainFd;
    Kelda::Message plain = withToken(3);
    ASSERT_TRUE(mainLoop_->sendMessageHandingOver(kFramePlugin, plain, plainFd));
    EXPECT_EQ(plainFd, -1);
    auto [plainFrame, plainPassed] = readFrameWithDescriptor(peer_);
    EXPECT_TRUE(plainFrame.has_fd());
    EXPECT_EQ(plainFrame.token(), 3U);
    EXPECT_EQ(tagOf(plainPassed), "plain");
    close(plainPassed);
    EXPECT_TRUE(eventually([&] { return fcntl(plainValue, F_GETFD) == -1; }, kFrameWait))
        << "the queue closes its copy once sent";

    const auto handler = Ref<RecordingHandler>::adopt(new RecordingHandler(nullptr, "r"));
    int pairedFd = taggedDescriptor("paired");
    Kelda::Message request;
    request.mutable_hv_agent_login_request()->set_version("1");
    ASSERT_TRUE(mainLoop_->sendPairedMessageHandingOver(kFramePlugin, request, asHandler(handler),
                                                        pairedFd));
    EXPECT_EQ(pairedFd, -1);
    auto [pairedFrame, pairedPassed] = readFrameWithDescriptor(peer_);
    EXPECT_TRUE(pairedFrame.has_fd());
    EXPECT_EQ(pairedFrame.token(), 0xC000000000000000ULL);
    EXPECT_EQ(tagOf(pairedPassed), "paired");
    close(pairedPassed);

    // -1 is no descriptor: has_fd stays clear.
    int none = -1;
    Kelda::Message bare = withToken(4);
    ASSERT_TRUE(mainLoop_->sendMessageHandingOver(kFramePlugin, bare, none));
    auto [bareFrame, barePassed] = readFrameWithDescriptor(peer_);
    EXPECT_EQ(bareFrame.token(), 4U);
    EXPECT_FALSE(bareFrame.has_fd());
    EXPECT_EQ(barePassed, -1);

    // Refused before anything is queued: closed, the variable -1, the refusal's error kept.
    struct Refusal {
        const char* what;
        std::function<bool(int&)> send;
        std::uint32_t error;
    };
    const Refusal refusals[] = {
        {"a plain send with a paired token",
         [&](int& fd) {
             Kelda::Message message = withToken(0x4000000000000000ULL);
             return mainLoop_->sendMessageHandingOver(kFramePlugin, message, fd);
         },
         10},
        {"a paired send with a token set",
         [&](int& fd) {
             Kelda::Message message = withToken(7);
             return mainLoop_->sendPairedMessageHandingOver(kFramePlugin, message,
                                                            asHandler(handler), fd);
         },
         10},
        {"a plug-in without a socket path",
         [&](int& fd) {
             Kelda::Message message = withToken(0);
             return mainLoop_->sendMessageHandingOver(999, message, fd);
         },
         static_cast<std::uint32_t>(OsErrnoToErrorCode(ENXIO))},
        {"no socket at all",
         [&](int& fd) {
             Kelda::Message message = withToken(0);
             return service_send_handing_over(nullptr, message, fd) == 0;
         },
         10},
    };
    for (const Refusal& refusal : refusals) {
        int fd = taggedDescriptor("r");
        const int value = fd;
        OsSetLastErrorCode(0);
        EXPECT_FALSE(refusal.send(fd)) << refusal.what;
        EXPECT_EQ(OsGetLastError(), refusal.error) << refusal.what;
        EXPECT_EQ(fd, -1) << refusal.what;
        EXPECT_EQ(fcntl(value, F_GETFD), -1) << refusal.what << ": left open";
    }
    EXPECT_FALSE(readableWithin(peer_, 100));
    EXPECT_EQ(handler->referenceCount(), 2);  // the pending request's and ours
}

TEST_F(IpcFramesTest, AFileTravelsWithItsFrame) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "sent").string();
    test_support::writeFile(dir.path() / "sent", "content");
    Kelda::Message message;
    message.mutable_halvik_uuid_request();
    ASSERT_TRUE(mainLoop_->SendFileMessage(kFramePlugin, message, path.c_str(), 0));

    char bytes[64];
    OneDescriptorHeader received(bytes, sizeof bytes);
    ASSERT_TRUE(readableWithin(peer_, 5000));
    ASSERT_GT(recvmsg(peer_, &received.header, MSG_CMSG_CLOEXEC), 4);
    cmsghdr* rights = CMSG_FIRSTHDR(&received.header);
    ASSERT_NE(rights, nullptr);
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(rights), sizeof passed);
    EXPECT_EQ(tagOf(passed), "content");
    close(passed);

    Kelda::Message missing;
    EXPECT_FALSE(mainLoop_->SendFileMessage(kFramePlugin, missing, "/nonexistent/file", 0));
    EXPECT_EQ(OsGetLastError(), OsErrnoToErrorCode(ENOENT));
}

TEST_F(IpcFramesTest, ACloseNotificationIsReportedAndTheConnectionStays) {
    Kelda::Message close;
    close.mutable_close_notification()->set_reason(5000);
    writeAll(peer_, frameBytes(close) + frameBytes(withToken(4)));
    ASSERT_TRUE(eventually([&] { return events_.handled() == 1; }, kFrameWait));
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.closeReasons, std::vector<int>{5000});
    EXPECT_EQ(events_.tokens, std::vector<std::uint64_t>{4});
    EXPECT_NE(connection_->fd(), -1);
    EXPECT_EQ(events_.closed, 0);
}

TEST_F(IpcFramesTest, PendingRequestsFailInIdOrderOnCloseAndANewConnectionStartsAtZero) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "plugin.sock").string();
    const int listening = listenOn(path, 4);
    constexpr std::int32_t kOther = 0x2001000;
    connector_.paths[kOther] = path;

    std::vector<std::string> order;
    const auto first = Ref<RecordingHandler>::adopt(new RecordingHandler(&order, "first"));
    const auto second = Ref<RecordingHandler>::adopt(new RecordingHandler(&order, "second"));
    Kelda::Message one = withToken(0);
    Kelda::Message two = withToken(0);
    ASSERT_TRUE(mainLoop_->sendPairedMessage(kOther, one, asHandler(first)));
    ASSERT_TRUE(mainLoop_->sendPairedMessage(kOther, two, asHandler(second)));
    EXPECT_EQ(two.token(), 0xC000000000000001ULL);
    const auto opened = mainLoop_->GetServerConnSocket(kOther);
    ASSERT_TRUE(opened.get() != nullptr);
    EXPECT_EQ(static_cast<Service::MainLoop::ServerConnSocket*>(opened.get())->pendingCount(), 2U);

    int accepted = accept(listening, nullptr, nullptr);
    ASSERT_NE(accepted, -1);
    readFrameBody(accepted);
    readFrameBody(accepted);
    close(accepted);
    ASSERT_TRUE(eventually([&] { return second->closes.load() == 1; }, kFrameWait));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(first->closes.load(), 1);
    EXPECT_EQ(first->referenceCount(), 1);
    EXPECT_TRUE(eventually([&] { return !mainLoop_->hasDescriptor(opened.get()); }, kFrameWait));

    Kelda::Message again = withToken(0);
    const auto third = Ref<RecordingHandler>::adopt(new RecordingHandler(nullptr, "third"));
    ASSERT_TRUE(mainLoop_->sendPairedMessage(kOther, again, asHandler(third)));
    EXPECT_EQ(again.token(), 0xC000000000000000ULL);
    EXPECT_NE(mainLoop_->GetServerConnSocket(kOther).get(), opened.get());
    accepted = accept(listening, nullptr, nullptr);
    Kelda::Message received;
    ASSERT_TRUE(received.ParseFromString(readFrameBody(accepted)));
    EXPECT_EQ(received.token(), 0xC000000000000000ULL);
    close(accepted);
    close(listening);
}

// The connection closes after a paired send found it and before the handler is registered:
// the handler hears of the close at once instead of waiting where nobody will answer.
TEST_F(IpcFramesTest, AConnectionThatClosedBeforeTheRegistrationTellsTheHandlerAtOnce) {
    const framework_test::CloseBeforePairedRegistration closing([this] {
        close(peer_);
        peer_ = -1;
    });
    const auto handler = Ref<RecordingHandler>::adopt(new RecordingHandler(nullptr, "late"));
    Kelda::Message request = withToken(0);
    EXPECT_FALSE(mainLoop_->sendPairedMessage(kFramePlugin, request, asHandler(handler)));
    EXPECT_EQ(OsGetLastError(), 28u);
    ASSERT_TRUE(closing.closedInBetween());
    EXPECT_EQ(handler->closes.load(), 1);
    EXPECT_EQ(handler->replies.load(), 0);
    // Nothing keeps it: the closed connection holds no pending request.
    EXPECT_EQ(handler->referenceCount(), 1);
    EXPECT_EQ(connection_->pendingCount(), 0u);
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.closed, 1);
}

TEST_F(IpcFramesTest, AFullBacklogIsAFailedConnectAndTheNextSendTriesAgain) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "full.sock").string();
    const int listening = listenOn(path, 0);
    constexpr std::int32_t kOther = 0x2001000;
    connector_.paths[kOther] = path;
    connector_.paths.erase(kFramePlugin);

    // Fill the backlog from outside.
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int result =
            connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(client);
            break;
        }
        waiting.push_back(client);
    }
    const auto before = openDescriptors();
    Kelda::Message message = withToken(0);
    EXPECT_FALSE(mainLoop_->sendMessage(kOther, message));
    EXPECT_EQ(openDescriptors(), before);
    {
        std::lock_guard lock(logger_->mutex);
        ASSERT_FALSE(logger_->lines.empty());
        EXPECT_EQ(logger_->lines.back(),
                  "GetServerConnSocket: Could not connect socket to path " + path + " (error 16)");
    }
    EXPECT_FALSE(mainLoop_->sendMessage(999, message));
    EXPECT_EQ(OsGetLastError(), OsErrnoToErrorCode(ENXIO));

    for (const int client : waiting) {
        close(accept(listening, nullptr, nullptr));
        close(client);
    }
    EXPECT_TRUE(mainLoop_->sendMessage(kOther, message));
    const int accepted = accept(listening, nullptr, nullptr);
    Kelda::Message received;
    EXPECT_TRUE(received.ParseFromString(readFrameBody(accepted)));
    close(accepted);
    close(listening);
}

// ---- against the stand-in endpoint peer ----

TEST(IpcEndpointPeerTest, RequestsRepliesUnaskedMessagesAndTheCloseOfAPendingRequest) {
    test_support::EndpointPeer peer(R"({"connections": [[
        {"expect": "hv_agent_login_request"},
        {"reply": "hv_agent_login_response", "fields": {"result": "OK"}, "fd_text": "passed"},
        {"send": "report_event", "fields": {"packet": "cGFja2V0"}, "token": 4611686018427387911},
        {"expect": "halvik_uuid_request"},
        {"delay_ms": 50},
        {"close": true}
    ]]})");
    PathConnector connector;
    constexpr std::int32_t kPeerPlugin = 0x200069E;
    connector.paths[kPeerPlugin] = peer.socketPath();
    FrameEvents events;
    RecordingMainLoop mainLoop(&connector, std::make_shared<InternalLogs::NullLogger>(), &events);
    mainLoop.markThreadStarted();
    std::thread runner([&] { mainLoop.run(); });

    struct ReplyKeeper final : Service::PairedMessageHandler {
        void onReply(FDMessage& reply) override {
            std::lock_guard lock(mutex);
            result = reply.message->hv_agent_login_response().result();
            token = reply.message->token();
            text = tagOf(reply.descriptor.get());
            done = true;
        }
        void onConnectionClosed() override { closed = true; }
        std::mutex mutex;
        int result = -1;
        std::uint64_t token = 0;
        std::string text;
        std::atomic<bool> done{false};
        std::atomic<bool> closed{false};
    };
    const auto login = Ref<ReplyKeeper>::adopt(new ReplyKeeper);
    Kelda::Message request;
    request.mutable_hv_agent_login_request()->set_version("8.1");
    ASSERT_TRUE(mainLoop.sendPairedMessage(
        kPeerPlugin, request, Ref<Service::PairedMessageHandler>::retain(login.get())));
    ASSERT_TRUE(eventually([&] { return login->done.load(); }, kFrameWait));
    {
        std::lock_guard lock(login->mutex);
        EXPECT_EQ(login->result, 0);
        EXPECT_EQ(login->token, 0x8000000000000000ULL);
        EXPECT_EQ(login->text, "passed");
    }
    ASSERT_TRUE(eventually([&] { return events.handled() == 1; }, kFrameWait));
    EXPECT_EQ(events.tokens[0], 7U);  // bit 62 cleared on receipt
    EXPECT_EQ(events.cases[0], Kelda::Message::kReportEvent);

    const auto pending = Ref<ReplyKeeper>::adopt(new ReplyKeeper);
    Kelda::Message unanswered;
    unanswered.mutable_halvik_uuid_request()->set_uuid("u-1");
    ASSERT_TRUE(mainLoop.sendPairedMessage(
        kPeerPlugin, unanswered, Ref<Service::PairedMessageHandler>::retain(pending.get())));
    EXPECT_TRUE(eventually([&] { return pending->closed.load(); }, kFrameWait));
    EXPECT_FALSE(pending->done.load());
    EXPECT_EQ(peer.finish(), 0);
    mainLoop.stopAndWait();
    runner.join();

    // The peer's record, read back by protoc.
    const auto lines = peer.records();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(test_support::EndpointPeer::member(lines[0], "dir"), "in");
    const std::string firstIn = test_support::runProtocOn(
        "Message.proto", "--decode=Kelda.Message",
        unhexFrameBody(test_support::EndpointPeer::member(lines[0], "body_hex")), {"ipc"});
    EXPECT_EQ(firstIn,
              "token: 13835058055282163712\nhv_agent_login_request {\n  version: \"8.1\"\n}\n");
    EXPECT_EQ(test_support::EndpointPeer::member(lines[3], "token"), "13835058055282163713");
}

// ---- synchronous readers ----

TEST(IpcSyncReaderTest, OtherCasesAreDiscardedWithTheirDescriptors) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto socket = Ref<SLoopSocket>::adopt(new SLoopSocket(ends[0]));
    Kelda::Message other;
    other.set_has_fd(true);
    other.mutable_halvik_uuid_request();
    Kelda::Message wanted;
    wanted.set_has_fd(true);
    wanted.mutable_kill_process_by_pid_request()->set_pid(42);
    const int a = taggedDescriptor("A");
    const int b = taggedDescriptor("B");
    sendWithDescriptor(ends[1], frameBytes(other), a);
    sendWithDescriptor(ends[1], frameBytes(wanted), b);
    close(a);
    close(b);

    const auto before = openDescriptors();
    Kelda::Message message;
    int descriptor = -1;
    ASSERT_EQ(waitIpcMessage(socket.get(), Kelda::Message::kKillProcessByPidRequest, message, 2000,
                             &descriptor),
              0);
    EXPECT_EQ(message.kill_process_by_pid_request().pid(), 42U);
    EXPECT_EQ(tagOf(descriptor), "B");
    auto after = openDescriptors();
    after.erase(descriptor);
    EXPECT_EQ(after, before);  // A was closed with its message
    close(descriptor);

    Kelda::Message notice;
    notice.mutable_close_notification()->set_reason(77);
    writeAll(ends[1], frameBytes(notice));
    EXPECT_EQ(waitIpcMessage(socket.get(), std::nullopt, message, 2000), -1);
    EXPECT_EQ(OsGetLastError(), 77U);

    EXPECT_EQ(waitIpcMessage(socket.get(), std::nullopt, message, 50), -1);
    EXPECT_EQ(OsGetLastError(), 15U);
    close(ends[1]);
    EXPECT_EQ(waitIpcMessage(socket.get(), std::nullopt, message, 2000), -1);
    EXPECT_EQ(OsGetLastError(), 28U);
}

}  // namespace
