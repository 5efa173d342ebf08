#include "endpoint/PosixNorvIpcConnectionLegacy.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "endpoint/IpcRequests.h"
#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/ClientRozereded.h"
#include "endpoint/framework/InternalLogs.h"
#include "endpoint/framework/LegacyDaemon.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/RunLoopError.h"
#include "endpoint/framework/Service.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/SignalStack.h"

namespace {

constexpr char kLegacyXmlMark[] = "<?xml";
constexpr std::size_t kLegacyXmlMarkLength = sizeof kLegacyXmlMark - 1;

struct FreeLegacyFrame {
    void operator()(std::uint8_t* frame) const { std::free(frame); }
};

}  // namespace

class PosixNorvIpcConnectionLegacy::DispatchingSocket final : public RecvSendLoopDescriptor {
public:
    // Reads once enableRead is called: made on the requesting thread while the loop runs, it
    // must be whole before the loop calls it.
    DispatchingSocket(int fd, ERunLoop* loop, PosixNorvIpcConnectionLegacy* connection,
                      IReporting* reporting)
        : RecvSendLoopDescriptor(fd, loop, false), connection_(connection), reporting_(reporting) {}

    void onClosed() override { connection_->onSocketClosed(this); }

    void OnCloseNotification(int reason) override {
        logFormatted(reporting_, ReportingLevelError,
                     "DispatchingSocket::OnCloseNotification: {} last error: {}", reason,
                     OsLastErrorText());
    }

    void enableRead() override { loop()->postChange(this, kLoopEnableRead); }
    void disableRead() override { loop()->postChange(this, kLoopDisableRead); }

    void OnProviderError() override {
        logFormatted(reporting_, ReportingLevelDebug, "DispatchingSocket::OnProviderError");
    }

    void onData(ByteBuffer& input) override;

protected:
    ~DispatchingSocket() override {
        logFormatted(reporting_, ReportingLevelDebug, "DispatchingSocket::~DispatchingSocket");
    }

private:
    void handleFrame(const std::uint8_t* frame);
    void discardReceivedDescriptors();

    PosixNorvIpcConnectionLegacy* connection_;
    IReporting* reporting_;
};

void PosixNorvIpcConnectionLegacy::DispatchingSocket::onData(ByteBuffer& input) {
    discardReceivedDescriptors();  // the daemon passes none; never keep what it sends
    if (isClosing()) {
        ByteBuffer::clear(&input);
        return;
    }
    for (;;) {
        bool malformed = false;
        std::unique_ptr<std::uint8_t, FreeLegacyFrame> frame(extractLegacyFrame(input, &malformed));
        if (malformed) {
            // A total below the header can never be stepped over, and one above the largest
            // frame is not buffered: the stream is lost.
            const std::uint8_t* head = ByteBuffer::data(&input);
            logFormatted(reporting_, ReportingLevelDebug,
                         "PosixNorvIpcLegacy: unknown, short, or error message: {} {} {}", 0,
                         legacyFrameField(head, 0) < kLegacyHeaderSize, legacyFrameField(head, 1));
            ByteBuffer::clear(&input);
            requestClose();
            return;
        }
        if (!frame) {
            break;
        }
        handleFrame(frame.get());
    }
    if (ByteBuffer::isEnded(&input)) {
        requestClose();
    }
}

void PosixNorvIpcConnectionLegacy::DispatchingSocket::handleFrame(const std::uint8_t* frame) {
    const std::uint32_t total = legacyFrameField(frame, 0);
    const std::uint32_t kind = legacyFrameField(frame, 1);
    const std::uint32_t error = legacyFrameField(frame, 5);
    if (error != 0 || (kind != kLegacyRequestKind && kind != kLegacyReplyKind)) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "PosixNorvIpcLegacy: unknown, short, or error message: {} {} {}", error,
                     total < kLegacyHeaderSize, kind);
        return;
    }
    if (total == kLegacyHeaderSize) {
        logFormatted(reporting_, ReportingLevelDebug, "legacy skipping empty message");
        return;
    }
    const std::uint8_t* payload = frame + kLegacyHeaderSize;
    const std::size_t size = total - kLegacyHeaderSize;
    if (size >= kLegacyXmlMarkLength &&
        std::memcmp(payload, kLegacyXmlMark, kLegacyXmlMarkLength) == 0) {
        connection_->onReply(legacyFrameField(frame, 2),
                             std::string(reinterpret_cast<const char*>(payload), size));
    } else {
        connection_->dispatchEventReport(payload, size);
    }
}

void PosixNorvIpcConnectionLegacy::DispatchingSocket::discardReceivedDescriptors() {
    for (int fd = takeReceivedDescriptor(); fd != -1; fd = takeReceivedDescriptor()) {
        close(fd);
    }
}

PosixNorvIpcConnectionLegacy::PosixNorvIpcConnectionLegacy(IReporting* reporting, ERunLoop* runLoop,
                                                           NorvIpcServerBase* server,
                                                           std::chrono::milliseconds replyTimeout)
    : reporting_(reporting), runLoop_(runLoop), server_(server), replyTimeout_(replyTimeout) {}

PosixNorvIpcConnectionLegacy::~PosixNorvIpcConnectionLegacy() {
    shutdown();
}

std::string PosixNorvIpcConnectionLegacy::sendRequest(const char* text, std::size_t length) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_TIMEOUT);
    }
    if (!socket_) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "PosixNorvIpcLegacy: creating Norv Tarvik Rozereded connection");
        const int fd = connectLegacyDaemon(kLegacyConnectAttempts);
        if (fd == -1) {
            throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_MISSING_DEAMON);
        }
        socket_ =
            Ref<DispatchingSocket>::adopt(new DispatchingSocket(fd, runLoop_, this, reporting_));
        socket_->enableRead();
        logFormatted(reporting_, ReportingLevelDebug,
                     "legacy Norv Tarvik Rozereded connection created");
    }
    const std::uint32_t id = ++counter_;
    PendingRequest& entry = pending_[id];
    entry.socket = socket_.get();

    const std::uint32_t header[kLegacyHeaderSize / sizeof(std::uint32_t)] = {
        static_cast<std::uint32_t>(kLegacyHeaderSize + length + 1),
        kLegacyRequestKind,
        id,
        AGENT_PLUGIN_ID,
        0,
        0};
    std::vector<char> payload(length + 1, '\0');
    std::memcpy(payload.data(), text, length);
    int noDescriptor = -1;
    queueFrame(socket_.get(), header, sizeof header, payload.data(), payload.size(), noDescriptor);

    // The steady clock: a wall-clock step must neither cut a wait short nor stretch it.
    const auto deadline = std::chrono::steady_clock::now() + replyTimeout_;
    for (;;) {
        const bool expired = replyArrived_.wait_until(lock, deadline) == std::cv_status::timeout ||
                             std::chrono::steady_clock::now() >= deadline;
        auto found = pending_.find(id);
        if (!found->second.reply.empty()) {
            std::string reply = std::move(found->second.reply);
            pending_.erase(found);
            return reply;
        }
        if (closed_ || expired || found->second.lost) {
            // The daemon may be stuck: the next request starts on a fresh connection. A newer
            // connection that another request opened meanwhile is left alone. (A lost socket
            // was closed and may be gone: its address proves nothing.)
            if (!found->second.lost && socket_.get() == found->second.socket) {
                socket_.reset();
            }
            pending_.erase(found);
            break;
        }
    }
    throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_TIMEOUT);
}

void PosixNorvIpcConnectionLegacy::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (socket_) {
            socket_->requestClose();
            socket_.reset();
        }
    }
    replyArrived_.notify_all();
}

void PosixNorvIpcConnectionLegacy::onReply(std::uint32_t requestId, std::string reply) {
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(requestId);
        if (found == pending_.end()) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "PosixNorvIpcLegacy: xml reply for unknown request ({})", reply);
        } else {
            found->second.reply = std::move(reply);
        }
    }
    replyArrived_.notify_all();
}

void PosixNorvIpcConnectionLegacy::onSocketClosed(DispatchingSocket* socket) {
    logFormatted(reporting_, ReportingLevelDebug,
                 "PosixNorvIpcLegacy: Norv Tarvik Rozereded connection closed");
    {
        std::lock_guard lock(mutex_);
        if (socket_.get() == socket) {
            socket_.reset();
        }
        // No reply can come for what went out on this socket: its senders need not wait.
        for (auto& [id, entry] : pending_) {
            if (entry.socket == socket) {
                entry.lost = true;
            }
        }
    }
    replyArrived_.notify_all();
}

void PosixNorvIpcConnectionLegacy::dispatchEventReport(const std::uint8_t* data, std::size_t size) {
    try {
        server_->dispatchRequest(ipc_requests::Request(ipc_requests::EventReport{data, size}));
    } catch (const std::exception&) {
        // A batch that no processor takes, or that it fails on, is dropped; the loop goes on.
    }
}

PosixNorvIpcLegacyRozereded::PosixNorvIpcLegacyRozereded(IReporting* reporting,
                                                         ConfigurationManager* configuration,
                                                         const std::string& daemonPath,
                                                         const std::string& resourcesPath,
                                                         std::chrono::milliseconds replyTimeout)
    : SignalingMainLoop(new ERunLoopKevent, &clientRozereded,
                        std::make_shared<InternalLogs::NullLogger>()),
      PosixNorvIpcServer(reporting, configuration, this, resourcesPath),
      PosixNorvIpcConnectionLegacy(reporting, runLoop(), this, replyTimeout),
      daemonPath_(daemonPath) {
    setLegacyDaemonKeyPath(daemonPath_);
}

PosixNorvIpcLegacyRozereded::~PosixNorvIpcLegacyRozereded() {
    shutdown();
    stopAndWait();
    if (thread_.joinable()) {
        thread_.join();
    }
    setLegacyDaemonKeyPath(std::nullopt);
}

void PosixNorvIpcLegacyRozereded::start() {
    if (thread_.joinable()) {
        std::terminate();  // a second loop thread would run the same loop twice
    }
    try {
        thread_ = std::thread(tutils::withSignalStack([this] { SignalingMainLoop::run(); }));
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
    // Only once there is a thread: the destructor's stop then waits for its run to finish.
    markThreadStarted();
}

namespace {

// The connection as the endpoint client holds it; the connector stays the server's.
class EndpointConnectionWrapper final : public INorvIpcConnection {
public:
    explicit EndpointConnectionWrapper(PosixNorvIpcConnectionLegacy* connection)
        : connection_(connection) {}
    std::string sendRequest(const char* text, std::size_t length) override {
        return connection_->sendRequest(text, length);
    }
    bool isValid() override { return connection_->isValid(); }

private:
    PosixNorvIpcConnectionLegacy* connection_;
};

}  // namespace

IpcServerAndConnection createNorvIpcServerAndConnectionLegacy(IReporting* reporting,
                                                              ConfigurationManager* configuration,
                                                              const std::string& daemonPath,
                                                              const std::string& resourcesPath) {
    logFormatted(reporting, ReportingLevelDebug, "Using daemon: {}", daemonPath);
    auto connector = std::make_unique<PosixNorvIpcLegacyRozereded>(reporting, configuration,
                                                                   daemonPath, resourcesPath);
    PosixNorvIpcConnectionLegacy* connection = connector.get();
    IpcServerAndConnection created;
    created.server = std::move(connector);
    created.connection = std::make_unique<EndpointConnectionWrapper>(connection);
    return created;
}
