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
// Ownership: the run loop, the server and the reporting sink belong to the caller; all must
// outlive the connection (the sink also the loop, whose sockets log as they go), and the loop
// must have stopped before the connection is destroyed (a socket it still watches refers to
// the connection).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "endpoint/IpcConnections.h"
#include "endpoint/PosixNorvIpcServer.h"
#include "endpoint/framework/LegacyDaemon.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/RefObj.h"
#include "endpoint/framework/SignalingMainLoop.h"

class ConfigurationManager;
class ERunLoop;
class IReporting;
class NorvIpcServerBase;

inline constexpr std::uint32_t kLegacyRequestKind = 0x900;
inline constexpr std::uint32_t kLegacyReplyKind = 0x901;
inline constexpr int kLegacyConnectAttempts = 6;
inline constexpr std::chrono::milliseconds kLegacyReplyTimeout{kLegacyRequestTimeoutMs};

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

// The connector of the legacy path: the agent's main loop with its loop thread, the agent's
// own IPC server and the legacy connection in one object, as the start-up creates it when
// only the product's older daemon is there. Creating it publishes the daemon path as the
// rendezvous key path (process-wide: one connector at a time); start() runs the loop on a
// thread of its own; destroying it shuts the connection, stops and joins the loop, then
// clears the key path. Raw event batches from the daemon go to the server's own dispatch.
class PosixNorvIpcLegacyRozereded final : public SignalingMainLoop,
                                          public PosixNorvIpcServer,
                                          public PosixNorvIpcConnectionLegacy {
public:
    // Throws what the server's construction throws (it cannot listen).
    PosixNorvIpcLegacyRozereded(IReporting* reporting, ConfigurationManager* configuration,
                                const std::string& daemonPath,
                                const std::string& resourcesPath = "Contents/Resources",
                                std::chrono::milliseconds replyTimeout = kLegacyReplyTimeout);
    ~PosixNorvIpcLegacyRozereded() override;

    // Starts the loop thread; once only (a second call ends the process). std::system_error
    // "thread constructor failed" when no thread can be made.
    void start() override;

    const std::string& daemonPath() const { return daemonPath_; }

private:
    std::string daemonPath_;
    std::thread thread_;
};

// The server and, in the first alternative, the legacy connection (a wrapper over the
// connector's connection part, to be destroyed before the server). Logs "Using daemon: ...".
// `resourcesPath` is where the agent's own pkgid file lies (the bundle's by default).
IpcServerAndConnection createNorvIpcServerAndConnectionLegacy(
    IReporting* reporting, ConfigurationManager* configuration, const std::string& daemonPath,
    const std::string& resourcesPath = "Contents/Resources");
