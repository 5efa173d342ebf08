#pragma once
// The agent's IPC server towards the endpoint product. It listens on the agent's own
// Unix-domain socket (the pkgid file in the bundle's resources names it), serves requests that
// arrive there and on the agent's connection to the product's connector daemon, and pushes the
// agent's JSON status to the one connection that registered for it.
//
// Every request becomes one `ipc_requests` record, goes through dispatchRequest to its
// processor, and is answered on the connection it came from with the request's token and a
// result code: 0 done, 7004 unusable policy file, 7005 unusable export target, 7010 a
// processor failure (none registered included), 7011 no, wrong or bad data, 5000 anything
// else. Members the agent does not serve get a CloseNotification(5000) and no reply.
//
// Peers: only processes whose credentials say uid 0 are served on the listening socket; the
// product's processes run as root, and a request can replace the policy or kill processes.
// Other connections are closed at once. The process id of each connection served is handed
// to the processors (notifyClientConnected, slot 1) before its first request is read.
//
// Abstract: a connector derives from it, supplies the main loop (not owned, outliving the
// server) and implements `start` and `endpointVersion`. Everything except `sendStatus` runs on
// the loop thread; `sendStatus` may be called from any thread. The loop must have stopped
// before the server goes: its sockets call the server. The envelope's generated header stays
// out of here.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/Service.h"

namespace Kelda {
class Message;
}

class ConfigurationManager;
class SignalingMainLoop;

// The agent's plug-in id on the product's IPC.
inline constexpr std::uint32_t AGENT_PLUGIN_ID = PLUGIN_ID_UHV;

class PosixNorvIpcServer : public NorvIpcServerBase {
public:
    // Listens on the socket that the agent's pkgid file (in `resourcesPath`, relative to the
    // bundle unless absolute) names, creating its folder when missing. Throws
    // NorvIpcServerError RUN_LOOP_FAILURE_ACCEPTING_SOCKET when it cannot listen.
    PosixNorvIpcServer(IReporting* reporting, ConfigurationManager* configuration,
                       SignalingMainLoop* loop,
                       const std::string& resourcesPath = "Contents/Resources");
    ~PosixNorvIpcServer() override;

    std::uint32_t pluginId() override { return AGENT_PLUGIN_ID; }
    // Pushes the current status to the registered connection; any thread. Throws nothing: a
    // status processor's failure is logged and nothing is pushed.
    void sendStatus() override;
    // Nothing for 0; anything else throws ERunLoopError<NorvIpcServerError>.
    void checkResult(int code) override;
    std::size_t maxRequestSize() override { return maxRequestSize_; }

    // The latest registration wins; the server keeps a reference to the socket.
    void registerStatusConnection(Service::MessageReadSocket* socket, std::uint64_t cookie);
    // A CfgCallbackNotification (token 0) with the current JSON status, "{}" when no
    // processor answers.
    Kelda::Message buildStatusNotification(std::uint64_t cookie);

    // Answers one request on the socket it came from (loop thread). Catches everything: an
    // exception that no step expects is logged and answered with 5000, so that the loop
    // thread goes on serving.
    void handleMessage(Service::MessageReadSocket& socket, FDMessage& request);

    // The socket that the server listens on.
    const std::string& socketPath() const { return socketPath_; }

    SignalingMainLoop* mainLoop() const { return loop_; }

private:
    // Fills the reply of a served member; false for a member the agent does not serve.
    bool answer(Service::MessageReadSocket& socket, FDMessage& request, Kelda::Message& reply);
    // The result codes of the requests that carry one.
    std::uint32_t exportConfiguration(int fd);
    std::uint32_t applyPolicy(int fd);
    std::uint32_t killProcess(std::uint64_t pid, const std::string& sha1,
                              const std::string& sha256);

    IReporting* reporting_;
    SignalingMainLoop* loop_;
    std::mutex statusMutex_;
    Ref<Service::MessageReadSocket> statusConnection_;
    std::uint64_t statusCookie_ = 0;
    std::size_t maxRequestSize_;
    std::string socketPath_;
};

// A message socket whose requests the server answers: one per accepted connection
// (DispatchingSocket) and the connector's connection to the connector daemon
// (DispatchingServerConnSocket), which the connector derives from for its own close handling.
template <class SocketBase>
class DispatchingSocketBase : public SocketBase {
public:
    template <class... Args>
    DispatchingSocketBase(IReporting* reporting, PosixNorvIpcServer* server, Args&&... args)
        : SocketBase(std::forward<Args>(args)...), reporting_(reporting), server_(server) {}

    void handleMessage(FDMessage& message) override { server_->handleMessage(*this, message); }

protected:
    ~DispatchingSocketBase() override = default;

    IReporting* reporting_;       // not owned
    PosixNorvIpcServer* server_;  // outlives the socket's last message
};

using DispatchingServerConnSocket = DispatchingSocketBase<Service::MainLoop::ServerConnSocket>;
