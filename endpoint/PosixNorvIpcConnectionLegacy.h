#pragma once
// The legacy connection to the endpoint product's main daemon: one Unix-domain stream on
// which the agent sends XML requests in legacy frames and the daemon answers with XML replies
// matched by request id, and pushes batches of raw event packets, which go to the IPC
// server's dispatch as event reports.
//
// Threads: sendRequest runs on any thread but the loop's; it connects when there is no
// socket (up to six tries, one second apart, holding the connection's lock, so concurrent
// first requests share one connection), queues the frame and waits for its reply at most the
// reply timeout. The loop thread reads frames, stores replies and wakes the waiters. One
// mutex guards the counter, the current socket and the pending requests; it is never held
// while a request waits or an event report is dispatched.
//
// Failures are ERunLoopError<NorvIpcConnectionError>: RUN_LOOP_MISSING_DEAMON when the daemon
// cannot be reached, RUN_LOOP_TIMEOUT when no reply came in time, the daemon closed the
// connection the request was sent on, or the connection was shut down.
//
// Ownership: the run loop and the server belong to the caller; both must outlive the
// connection, and the loop must have stopped before the connection is destroyed (a socket
// it still watches refers to the connection).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "endpoint/IpcConnections.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/RefObj.h"
#include "endpoint/framework/SignalingMainLoop.h"

class ERunLoop;
class IReporting;
class NorvIpcServerBase;

// The sender id in the agent's legacy frames: its own IPC server's plug-in.
inline constexpr std::uint32_t AGENT_PLUGIN_ID = PLUGIN_ID_UHV;
inline constexpr std::uint32_t kLegacyRequestKind = 0x900;
inline constexpr std::uint32_t kLegacyReplyKind = 0x901;
inline constexpr int kLegacyConnectAttempts = 6;
inline constexpr std::chrono::milliseconds kLegacyReplyTimeout{60000};

class PosixNorvIpcConnectionLegacy : public INorvIpcConnection {
public:
    class DispatchingSocket;

    PosixNorvIpcConnectionLegacy(IReporting* reporting, ERunLoop* runLoop,
                                 NorvIpcServerBase* server,
                                 std::chrono::milliseconds replyTimeout = kLegacyReplyTimeout);
    ~PosixNorvIpcConnectionLegacy() override;
    PosixNorvIpcConnectionLegacy(const PosixNorvIpcConnectionLegacy&) = delete;
    PosixNorvIpcConnectionLegacy& operator=(const PosixNorvIpcConnectionLegacy&) = delete;

    // The reply text (the whole XML payload) of one request text.
    std::string sendRequest(const char* text, std::size_t length) override;
    bool isValid() override { return true; }

    // Stops all traffic: closes the socket and fails every waiting request at once.
    void shutdown();

private:
    friend class DispatchingSocket;

    struct PendingRequest {
        std::string reply;  // empty until it arrives (a reply is never empty)
        const DispatchingSocket* socket = nullptr;
        bool lost = false;  // the daemon closed the socket the request went out on
    };

    // Loop thread.
    void onReply(std::uint32_t requestId, std::string reply);
    void onSocketClosed(DispatchingSocket* socket);
    void dispatchEventReport(const std::uint8_t* data, std::size_t size);

    IReporting* reporting_;
    ERunLoop* runLoop_;
    NorvIpcServerBase* server_;
    const std::chrono::milliseconds replyTimeout_;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable replyArrived_;
    std::uint32_t counter_ = 0;
    Ref<DispatchingSocket> socket_;
    std::map<std::uint32_t, PendingRequest> pending_;
};

// The legacy connection with the main loop and the loop thread that serve it, as the agent's
// IPC server embeds them on the legacy path: creating it publishes the daemon path as the
// rendezvous key path (process-wide: one at a time), start() runs the loop on a thread of its
// own, and destroying it shuts the connection, stops and joins the loop, then clears the key
// path. The server (event reports) and the sink must outlive it.
class PosixNorvIpcLegacyLoop : public SignalingMainLoop {
public:
    PosixNorvIpcLegacyLoop(IReporting* reporting, NorvIpcServerBase* server,
                           const std::string& daemonPath,
                           std::chrono::milliseconds replyTimeout = kLegacyReplyTimeout);
    ~PosixNorvIpcLegacyLoop() override;

    // Starts the loop thread; once only. std::system_error "thread constructor failed" when
    // no thread can be made.
    virtual void start();

    PosixNorvIpcConnectionLegacy& connection() { return connection_; }
    const std::string& daemonPath() const { return daemonPath_; }

private:
    PosixNorvIpcConnectionLegacy connection_;
    std::string daemonPath_;
    std::thread thread_;
};
