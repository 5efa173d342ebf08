// Frames of Kelda::Message envelopes, the message socket's frame loop, connections to
// plug-ins and the send operations. The only framework unit that parses the envelope.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/ClientRozereded.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/framework/IpcFrames_control.h"
#include "endpoint/framework/SLoopSocket.h"
#include "endpoint/framework/Service.h"
#include "ipc/Message.pb.h"
#include "legacy/OsSocket.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint32_t kFrameInvalidArgument = 10;
constexpr std::uint32_t kFrameTimedOut = 15;
constexpr std::uint32_t kFrameInProgress = 16;
constexpr std::uint32_t kFrameSocketClosed = 28;
constexpr std::uint32_t kFrameBadMessage = 59;
constexpr std::uint32_t kFrameTooLarge = 60;
constexpr std::uint32_t kFrameTooLong = 65;
constexpr std::uint32_t kFrameNoSuchDevice = ENXIO;
constexpr std::size_t kFrameHeaderSize = 4;
constexpr std::size_t kFrameCompactionThreshold = 512000;
constexpr std::size_t kFrameLocalBufferSize = 4096;
constexpr std::uint32_t kFrameUnixStreamSocket = 0x103;
constexpr std::uint32_t kUnknownRequestEvent = 0x1510007B;
constexpr int kCloseNotificationCase = Kelda::Message::kCloseNotification;

void setLastErrorFromErrno(int error) {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
}

// The serialised frame (header and body in one piece) of a message; false with the last
// error set when it is too large or does not serialise.
bool serialiseFrame(const Kelda::Message& message, std::vector<std::uint8_t>& heap,
                    std::uint8_t* local, std::uint8_t*& frame, std::size_t& frameSize) {
    const std::size_t size = message.ByteSizeLong();
    if (size > kIpcMaxFrameBody) {
        OsSetLastErrorCode(kFrameTooLarge);
        return false;
    }
    frameSize = size + kFrameHeaderSize;
    if (frameSize <= kFrameLocalBufferSize) {
        frame = local;
    } else {
        heap.resize(frameSize);
        frame = heap.data();
    }
    const auto length = static_cast<std::uint32_t>(size);
    std::memcpy(frame, &length, kFrameHeaderSize);
    if (!message.SerializeToArray(frame + kFrameHeaderSize, static_cast<int>(size))) {
        OsSetLastErrorCode(kFrameBadMessage);
        return false;
    }
    return true;
}

// Serialises and queues under one lock with the attachment first. On failure the
// attachment is destroyed here, which closes an owned descriptor and leaves the others.
int writeFrameWith(RecvSendLoopDescriptor* socket, const Kelda::Message& message,
                   std::optional<DescriptorAttachment> attachment) {
    if (socket == nullptr) {
        OsSetLastErrorCode(kFrameInvalidArgument);
        return -1;
    }
    std::uint8_t local[kFrameLocalBufferSize];
    std::vector<std::uint8_t> heap;
    std::uint8_t* frame = nullptr;
    std::size_t frameSize = 0;
    if (!serialiseFrame(message, heap, local, frame, frameSize)) {
        return -1;
    }
    if (attachment) {
        socket->queueOutput(frame, frameSize, std::move(*attachment));
    } else {
        socket->queueOutput(frame, frameSize);
    }
    return 0;
}

void closeDescriptor(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// A refused send leaves its own last error for the caller; the close must not replace it.
void closeDescriptorKeepingLastError(int fd) {
    if (fd >= 0) {
        const std::uint64_t pair = OsGetLastErrorPair();
        close(fd);
        OsSetLastErrorPair(pair);
    }
}

// A refused send closes a descriptor that the framework owns (bit 30), as a failed write does.
void disposeOwnedDescriptor(int descriptor) {
    if (descriptor >= 0 && (descriptor & 0x40000000) != 0) {
        closeDescriptorKeepingLastError(descriptor & ~0x40000000);
    }
}

#ifdef NORVS_TEST_CONTROL
// Tests only: what a paired send does between finding its connection and registering there.
std::atomic<bool> pairedRegistrationHookSet{false};
std::mutex pairedRegistrationHookMutex;
std::function<void(Service::MainLoop::ServerConnSocket&)> pairedRegistrationHook;

void runBeforePairedRegistration(Service::MainLoop::ServerConnSocket& socket) {
    if (!pairedRegistrationHookSet.load()) {
        return;
    }
    std::function<void(Service::MainLoop::ServerConnSocket&)> hook;
    {
        std::lock_guard lock(pairedRegistrationHookMutex);
        hook = pairedRegistrationHook;
    }
    if (hook) {
        hook(socket);
    }
}
#endif

}  // namespace

#ifdef NORVS_TEST_CONTROL
namespace framework_control {

void setBeforePairedRegistration(std::function<void(Service::MainLoop::ServerConnSocket&)> hook) {
    std::lock_guard lock(pairedRegistrationHookMutex);
    pairedRegistrationHookSet.store(static_cast<bool>(hook));
    pairedRegistrationHook = std::move(hook);
}

}  // namespace framework_control
#endif

// ---- FDMessage ----

FDMessage::FDMessage() : message(std::make_unique<Kelda::Message>()), descriptor(-1) {}
FDMessage::FDMessage(std::unique_ptr<Kelda::Message> message, RefFD descriptor)
    : message(std::move(message)), descriptor(std::move(descriptor)) {}
FDMessage::FDMessage(FDMessage&&) noexcept = default;
FDMessage& FDMessage::operator=(FDMessage&&) noexcept = default;
FDMessage::~FDMessage() = default;

// ---- frames ----

int writeIpcFrame(RecvSendLoopDescriptor* socket, const Kelda::Message& message, int descriptor) {
    if (descriptor < 0) {
        return writeFrameWith(socket, message, std::nullopt);
    }
    return writeFrameWith(socket, message, attachmentFromTaggedFd(descriptor));
}

int writeIpcFrameHandingOver(RecvSendLoopDescriptor* socket, const Kelda::Message& message,
                             int& descriptor) {
    const int taken = std::exchange(descriptor, -1);
    if (taken < 0) {
        return writeFrameWith(socket, message, std::nullopt);
    }
    return writeFrameWith(socket, message, DescriptorAttachment(UniqueFD(taken)));
}

int writeIpcFrame(RecvSendLoopDescriptor* socket, const Kelda::Message& message,
                  const RefFD& descriptor) {
    if (descriptor.get() < 0) {
        return writeFrameWith(socket, message, std::nullopt);
    }
    return writeFrameWith(socket, message, DescriptorAttachment(descriptor));
}

int readIpcFrame(ByteBuffer& buffer, Kelda::Message& message) {
    const std::size_t available = ByteBuffer::size(&buffer);
    if (available < kFrameHeaderSize) {
        return 0;
    }
    const std::uint8_t* start = ByteBuffer::begin(&buffer);
    std::uint32_t length = 0;
    std::memcpy(&length, start, kFrameHeaderSize);
    if (length > kIpcMaxFrameBody) {
        OsSetLastErrorCode(kFrameTooLong);
        return -1;
    }
    if (available < length + kFrameHeaderSize) {
        return 0;
    }
    const bool parsed = message.ParseFromArray(start + kFrameHeaderSize, static_cast<int>(length));
    ByteBuffer::consume(&buffer, length + kFrameHeaderSize, kFrameCompactionThreshold);
    if (!parsed) {
        OsSetLastErrorCode(kFrameBadMessage);
        return -1;
    }
    return 1;
}

int service_send(RecvSendLoopDescriptor* socket, Kelda::Message& message, int descriptor) {
    if (descriptor >= 0) {
        message.set_has_fd(true);
    }
    return writeIpcFrame(socket, message, descriptor);
}

int service_send(RecvSendLoopDescriptor* socket, Kelda::Message& message, const RefFD& descriptor) {
    if (descriptor.get() != -1) {
        message.set_has_fd(true);
    }
    return writeIpcFrame(socket, message, descriptor);
}

int service_send_handing_over(RecvSendLoopDescriptor* socket, Kelda::Message& message,
                              int& descriptor) {
    if (descriptor != -1) {
        message.set_has_fd(true);
    }
    return writeIpcFrameHandingOver(socket, message, descriptor);
}

int sendFileFrame(RecvSendLoopDescriptor* socket, Kelda::Message& message, const char* path,
                  int mode) {
    int flags = O_RDONLY;
    if (mode == 1) {
        flags = O_WRONLY;
    } else if (mode == 2) {
        flags = O_RDWR;
    }
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    message.set_has_fd(true);
    int owned = fd;
    return writeIpcFrameHandingOver(socket, message, owned);
}

void queueFrame(RecvSendLoopDescriptor* descriptor, const void* header, std::size_t headerLength,
                const void* payload, std::size_t payloadLength, int& passedDescriptor) {
    if (headerLength + payloadLength == 0) {
        std::abort();  // every caller queues at least a header
    }
    // One piece, so one lock: frames of different threads never interleave.
    std::vector<std::uint8_t> bytes(headerLength + payloadLength);
    if (headerLength != 0) {
        std::memcpy(bytes.data(), header, headerLength);
    }
    if (payloadLength != 0) {
        std::memcpy(bytes.data() + headerLength, payload, payloadLength);
    }
    if (passedDescriptor >= 0) {
        descriptor->queueOutput(bytes.data(), bytes.size(),
                                attachmentFromTaggedFd(passedDescriptor));
    } else {
        descriptor->queueOutput(bytes.data(), bytes.size());
    }
}

void logUnknownRequest(const Kelda::Message& message) {
    char reason[32];
    std::snprintf(reason, sizeof reason, "REQ%u",
                  static_cast<unsigned>(message.message_oneof_case()));
    recordFrameworkEvent(kEventLevelFailure, kUnknownRequestEvent, EventLogArg("Reason", reason));
}

// ---- synchronous readers ----

int readIpcMessage(SLoopSocket* socket, std::optional<int> wantedCase, Kelda::Message& message,
                   int* descriptorOut) {
    SLoopSocket::SLoopSocketDescriptor* descriptor = socket->descriptor();
    for (;;) {
        message.Clear();
        const int read = readIpcFrame(*descriptor->input(), message);
        if (read != 1) {
            return read;
        }
        const int fd = message.has_fd() ? descriptor->takeReceivedDescriptor() : -1;
        const int which = static_cast<int>(message.message_oneof_case());
        if (which == kCloseNotificationCase) {
            OsSetLastErrorCode(static_cast<std::uint32_t>(message.close_notification().reason()));
            closeDescriptor(fd);
            return -1;
        }
        const bool matches = !wantedCase || *wantedCase == which;
        if (matches && descriptorOut != nullptr) {
            *descriptorOut = fd;
            return 1;
        }
        if (fd >= 0 && close(fd) != 0) {
            setLastErrorFromErrno(errno);
            return -1;
        }
        if (matches) {
            return 1;
        }
    }
}

int waitIpcMessage(SLoopSocket* socket, std::optional<int> wantedCase, Kelda::Message& message,
                   int timeoutMs, int* descriptorOut) {
    for (;;) {
        const int read = readIpcMessage(socket, wantedCase, message, descriptorOut);
        if (read == 1) {
            return 0;
        }
        if (read == -1) {
            return -1;
        }
        if (socket->descriptor()->fd() == -1) {
            OsSetLastErrorCode(kFrameSocketClosed);
            return -1;
        }
        const int waited = socket->waitForData(timeoutMs);
        if (waited == 0) {
            OsSetLastErrorCode(kFrameTimedOut);
            return -1;
        }
        if (waited < 0) {
            if (errno == EINTR) {
                continue;
            }
            setLastErrorFromErrno(errno);
            return -1;
        }
    }
}

namespace Service {

// ---- message socket ----

MessageReadSocket::MessageReadSocket(MainLoop* mainLoop, int fd) : RecvSendSocket(mainLoop, fd) {}

MessageReadSocket::MessageReadSocket(MainLoop* mainLoop, int fd, bool registerRead)
    : RecvSendSocket(mainLoop, fd, registerRead) {}

void MessageReadSocket::sendClose(int reason) {
    Kelda::Message message;
    message.mutable_close_notification()->set_reason(reason);
    service_send(this, message, -1);
}

void MessageReadSocket::onError(int) {}

Ref<PairedMessageHandler> MessageReadSocket::takePairedHandler(std::uint64_t) {
    return {};
}

int MessageReadSocket::processData(ByteBuffer& buffer) {
    auto envelope = std::make_unique<Kelda::Message>();
    const int read = readIpcFrame(buffer, *envelope);
    if (read == -1) {
        onError(static_cast<int>(OsGetLastError()));
        return kProcessClose;
    }
    if (read == 0) {
        return kProcessNeedMore;
    }
    RefFD holder(-1);
    if (envelope->has_fd()) {
        const int fd = takeReceivedDescriptor();
        if (fd < 0) {
            onError(static_cast<int>(kFrameInvalidArgument));
            return kProcessClose;
        }
        holder = RefFD(fd);
    }
    if (envelope->message_oneof_case() == Kelda::Message::kCloseNotification) {
        OnCloseNotification(envelope->close_notification().reason());
        return kProcessProgress;
    }
    const std::uint64_t token = envelope->token();
    envelope->set_token(token & ~0x4000000000000000ULL);
    FDMessage message(std::move(envelope), std::move(holder));
    if ((token & kIpcTokenKindMask) == kIpcReplyToken) {
        if (Ref<PairedMessageHandler> handler = takePairedHandler(token & ~kIpcTokenKindMask);
            handler.get() != nullptr) {
            handler->onReply(message);
            return kProcessProgress;
        }
    }
    handleMessage(message);
    return kProcessProgress;
}

// ---- connections to plug-ins ----

MainLoop::ServerConnSocket::ServerConnSocket(MainLoop* mainLoop, std::int32_t pluginId, int fd)
    : MessageReadSocket(mainLoop, fd, false), pluginId_(pluginId) {}

std::optional<std::uint64_t> MainLoop::ServerConnSocket::registerPairedHandler(
    const Ref<PairedMessageHandler>& handler) {
    std::lock_guard lock(pendingMutex_);
    // A sender may have found this connection just before it closed: a handler kept now
    // would never be told anything.
    if (closed_) {
        return std::nullopt;
    }
    const std::uint64_t id = nextRequestId_++;
    pending_.emplace(id, handler);
    return id;
}

Ref<PairedMessageHandler> MainLoop::ServerConnSocket::takePairedHandler(std::uint64_t requestId) {
    std::lock_guard lock(pendingMutex_);
    const auto found = pending_.find(requestId);
    if (found == pending_.end()) {
        return {};
    }
    Ref<PairedMessageHandler> handler = std::move(found->second);
    pending_.erase(found);
    return handler;
}

void MainLoop::ServerConnSocket::handleMessage(FDMessage& message) {
    logUnknownRequest(*message.message);
}

std::size_t MainLoop::ServerConnSocket::pendingCount() {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

void MainLoop::ServerConnSocket::onClosed() {
    const Ref<ServerConnSocket> self = Ref<ServerConnSocket>::retain(this);
    mainLoop()->erasePluginSocket(pluginId_, this);
    std::map<std::uint64_t, Ref<PairedMessageHandler>> pending;
    {
        std::lock_guard lock(pendingMutex_);
        closed_ = true;
        pending.swap(pending_);
    }
    for (auto& entry : pending) {
        entry.second->onConnectionClosed();
    }
    pending.clear();
    onServerConnClosed();
    onSocketClosed();
    mainLoop()->removeDescriptor(this);
}

Ref<MainLoop::ServerConnSocket> MainLoop::createServerConnSocket(std::int32_t pluginId, int fd) {
    return Ref<ServerConnSocket>::adopt(new ServerConnSocket(this, pluginId, fd));
}

Ref<MainLoop::ServerConnSocket> MainLoop::GetServerConnSocket(std::int32_t pluginId) {
    {
        std::shared_lock lock(pluginsMutex_);
        if (const auto found = plugins_.find(pluginId); found != plugins_.end()) {
            return found->second;
        }
    }
    std::unique_lock lock(pluginsMutex_);
    if (const auto found = plugins_.find(pluginId); found != plugins_.end()) {
        return found->second;
    }
    const std::optional<std::string> path =
        connector_ != nullptr ? connector_->getSocketPath(static_cast<std::uint32_t>(pluginId))
                              : std::nullopt;
    if (!path) {
        InternalLogs::logFormatted(logger_.get(), InternalLogs::kLevelError,
                                   "GetServerConnSocket: Could not find socket path for plugin %i",
                                   pluginId);
        setLastErrorFromErrno(static_cast<int>(kFrameNoSuchDevice));
        return {};
    }
    const int fd = OsSocketCreate(kFrameUnixStreamSocket);
    if (fd == -1) {
        InternalLogs::logFormatted(logger_.get(), InternalLogs::kLevelError,
                                   "GetServerConnSocket: Could not open socket (error %i)",
                                   static_cast<int>(OsGetLastError()));
        return {};
    }
    OsAddress* address = OsUnixSocketAddress(path->c_str());
    if (address == nullptr) {
        InternalLogs::logFormatted(
            logger_.get(), InternalLogs::kLevelError,
            "GetServerConnSocket: Could not create socket address for path %s (error %i)",
            path->c_str(), static_cast<int>(OsGetLastError()));
        OsClose(fd);
        return {};
    }
    if (OsSocketSetOptionInt(fd, 1, 1) != 0) {
        OsAddressFree(address);
        OsClose(fd);
        return {};
    }
    const int connected = OsSocketConnect(fd, address);
    OsAddressFree(address);
    if (connected != 0) {
        // A full backlog makes a Unix-domain connect fail with EAGAIN, which the layer
        // reports like a connect in progress although nothing is in progress: it is a
        // failed connect, and the next send tries again.
        const std::uint64_t pair = OsGetLastErrorPair();
        const bool wouldBlock = static_cast<std::uint32_t>(pair) == 0 && (pair >> 32) == EAGAIN;
        const std::uint32_t code = OsGetLastError();
        if (code != kFrameInProgress || wouldBlock) {
            InternalLogs::logFormatted(
                logger_.get(), InternalLogs::kLevelError,
                "GetServerConnSocket: Could not connect socket to path %s (error %i)",
                path->c_str(), static_cast<int>(code));
            OsClose(fd);
            OsSetLastErrorPair(pair);
            return {};
        }
    }
    Ref<ServerConnSocket> socket = createServerConnSocket(pluginId, fd);
    plugins_[pluginId] = socket;
    lock.unlock();
    addDescriptorAndEnableRead(Ref<IOLoopDescriptor>::retain(socket.get()));
    return socket;
}

Ref<MainLoop::ServerConnSocket> MainLoop::attachServerConnSocket(std::int32_t pluginId, int fd) {
    Ref<ServerConnSocket> socket = createServerConnSocket(pluginId, fd);
    {
        std::unique_lock lock(pluginsMutex_);
        plugins_[pluginId] = socket;
    }
    addDescriptorAndEnableRead(Ref<IOLoopDescriptor>::retain(socket.get()));
    return socket;
}

void MainLoop::erasePluginSocket(std::int32_t pluginId) {
    Ref<ServerConnSocket> dropped;
    std::unique_lock lock(pluginsMutex_);
    if (const auto found = plugins_.find(pluginId); found != plugins_.end()) {
        dropped = std::move(found->second);
        plugins_.erase(found);
    }
}

void MainLoop::erasePluginSocket(std::int32_t pluginId, ServerConnSocket* only) {
    // A closing connection forgets only itself: a replacement attached meanwhile stays.
    Ref<ServerConnSocket> dropped;
    std::unique_lock lock(pluginsMutex_);
    if (const auto found = plugins_.find(pluginId);
        found != plugins_.end() && found->second.get() == only) {
        dropped = std::move(found->second);
        plugins_.erase(found);
    }
}

bool MainLoop::sendMessage(std::int32_t pluginId, Kelda::Message& message, int descriptor) {
    bool attempted = false;
    const bool sent = sendPlain(pluginId, message, attempted, [&](ServerConnSocket* socket) {
        return service_send(socket, message, descriptor);
    });
    if (!sent && !attempted) {
        disposeOwnedDescriptor(descriptor);
    }
    return sent;
}

bool MainLoop::sendMessage(std::int32_t pluginId, Kelda::Message& message,
                           const RefFD& descriptor) {
    bool attempted = false;
    return sendPlain(pluginId, message, attempted, [&](ServerConnSocket* socket) {
        return service_send(socket, message, descriptor);
    });
}

bool MainLoop::sendMessageHandingOver(std::int32_t pluginId, Kelda::Message& message,
                                      int& descriptor) {
    int taken = std::exchange(descriptor, -1);
    bool attempted = false;
    const bool sent = sendPlain(pluginId, message, attempted, [&](ServerConnSocket* socket) {
        return service_send_handing_over(socket, message, taken);
    });
    // A send that ran took the descriptor; one refused before it still holds it here.
    closeDescriptorKeepingLastError(taken);
    return sent;
}

template <typename Send>
bool MainLoop::sendPlain(std::int32_t pluginId, Kelda::Message& message, bool& attempted,
                         Send&& send) {
    if (message.token() >= kIpcFirstPairedToken) {
        OsSetLastErrorCode(kFrameInvalidArgument);
        return false;
    }
    const Ref<ServerConnSocket> socket = GetServerConnSocket(pluginId);
    if (socket.get() == nullptr) {
        return false;
    }
    attempted = true;
    return send(socket.get()) == 0;
}

template <typename Send>
bool MainLoop::sendPaired(std::int32_t pluginId, Kelda::Message& message,
                          Ref<PairedMessageHandler> handler, const char* refusedText,
                          const char* noSocketText, Send&& send) {
    if (message.token() != 0) {
        if (refusedText != nullptr) {
            InternalLogs::logFormatted(logger_.get(), InternalLogs::kLevelError, "%s", refusedText);
        }
        OsSetLastErrorCode(kFrameInvalidArgument);
        return false;
    }
    const Ref<ServerConnSocket> socket = GetServerConnSocket(pluginId);
    if (socket.get() == nullptr) {
        if (noSocketText != nullptr) {
            InternalLogs::logFormatted(logger_.get(), InternalLogs::kLevelError, "%s",
                                       noSocketText);
        }
        return false;
    }
    return sendPairedOn(*socket, message, std::move(handler), std::forward<Send>(send));
}

template <typename Send>
bool MainLoop::sendPairedOn(ServerConnSocket& socket, Kelda::Message& message,
                            Ref<PairedMessageHandler> handler, Send&& send) {
#ifdef NORVS_TEST_CONTROL
    runBeforePairedRegistration(socket);
#endif
    // Registered before the frame is queued, so that a reply cannot overtake it.
    const std::optional<std::uint64_t> id = socket.registerPairedHandler(handler);
    if (!id) {
        // The connection closed since it was found, and told its waiting handlers then:
        // this one hears it now rather than waiting for a reply that nobody reads.
        handler->onConnectionClosed();
        OsSetLastErrorCode(kFrameSocketClosed);
        return false;
    }
    message.set_token(kIpcPairedToken + *id);
    if (send(&socket) != 0) {
        const std::uint64_t pair = OsGetLastErrorPair();
        socket.takePairedHandler(*id);
        OsSetLastErrorPair(pair);
        return false;
    }
    return true;
}

bool MainLoop::sendPairedMessage(std::int32_t pluginId, Kelda::Message& message,
                                 Ref<PairedMessageHandler> handler, int descriptor) {
    if (descriptor >= 0) {
        message.set_has_fd(true);
    }
    bool attempted = false;
    const bool sent = sendPaired(pluginId, message, std::move(handler), nullptr, nullptr,
                                 [&](ServerConnSocket* socket) {
                                     attempted = true;
                                     return service_send(socket, message, descriptor);
                                 });
    // As for a plain message: a refusal must not leak a descriptor the framework owns.
    if (!attempted) {
        disposeOwnedDescriptor(descriptor);
    }
    return sent;
}

bool MainLoop::sendPairedMessageHandingOver(std::int32_t pluginId, Kelda::Message& message,
                                            Ref<PairedMessageHandler> handler, int& descriptor) {
    int taken = std::exchange(descriptor, -1);
    if (taken != -1) {
        message.set_has_fd(true);
    }
    const bool sent = sendPaired(pluginId, message, std::move(handler), nullptr, nullptr,
                                 [&](ServerConnSocket* socket) {
                                     return service_send_handing_over(socket, message, taken);
                                 });
    closeDescriptorKeepingLastError(taken);
    return sent;
}

bool MainLoop::sendPairedMessage(std::int32_t pluginId, Kelda::Message& message,
                                 Ref<PairedMessageHandler> handler, const RefFD& descriptor) {
    return sendPaired(
        pluginId, message, std::move(handler), nullptr, nullptr,
        [&](ServerConnSocket* socket) { return service_send(socket, message, descriptor); });
}

bool MainLoop::sendPairedMessageOn(ServerConnSocket& socket, Kelda::Message& message,
                                   Ref<PairedMessageHandler> handler, const RefFD& descriptor) {
    if (message.token() != 0) {
        OsSetLastErrorCode(kFrameInvalidArgument);
        return false;
    }
    return sendPairedOn(socket, message, std::move(handler), [&](ServerConnSocket* target) {
        return service_send(target, message, descriptor);
    });
}

bool MainLoop::SendFileMessage(std::int32_t pluginId, Kelda::Message& message, const char* path,
                               int mode) {
    if (message.token() > 0x3FFFFFFFFFFFFFFFULL) {
        InternalLogs::logFormatted(logger_.get(), InternalLogs::kLevelError,
                                   "SendFileMessage: called with a paired message token");
        OsSetLastErrorCode(kFrameInvalidArgument);
        return false;
    }
    const Ref<ServerConnSocket> socket = GetServerConnSocket(pluginId);
    if (socket.get() == nullptr) {
        InternalLogs::logFormatted(logger_.get(), InternalLogs::kLevelError,
                                   "SendFileMessage: could not get server socket");
        return false;
    }
    return sendFileFrame(socket.get(), message, path, mode) == 0;
}

bool MainLoop::SendFilePairedMessage(std::int32_t pluginId, Kelda::Message& message,
                                     Ref<PairedMessageHandler> handler, const char* path,
                                     int mode) {
    return sendPaired(
        pluginId, message, std::move(handler),
        "SendFilePairedMessage: called with a paired message token",
        "SendFilePairedMessage: could not get server socket",
        [&](ServerConnSocket* socket) { return sendFileFrame(socket, message, path, mode); });
}

}  // namespace Service
