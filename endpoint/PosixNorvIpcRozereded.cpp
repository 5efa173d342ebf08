#include "endpoint/PosixNorvIpcRozereded.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "endpoint/EndpointClientProtobuf.h"
#include "endpoint/EndpointDiscovery.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/IpcRequests.h"
#include "endpoint/PosixNorvIpcConnectionLegacy.h"
#include "endpoint/PosixNorvIpcServer.h"
#include "endpoint/framework/ClientRozereded.h"
#include "endpoint/framework/InternalLogs.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/RunLoopError.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "ipc/Message.pb.h"
#include "libwardhook/tutils/SignalStack.h"

namespace {

using ConnectionError = ERunLoopError<NorvIpcConnectionError>;

constexpr auto kConnectorReplyLimit = std::chrono::seconds(3);
constexpr std::int64_t kDefaultSubmissionTimeoutUs = 3'000'000;

// Waits for the reply of one request: the promise is the only hand-over between the loop
// thread and the caller.
class SyncPairedMessageHandler final : public Service::PairedMessageHandler {
public:
    std::future<FDMessage> future() { return promise_.get_future(); }

    void onReply(FDMessage& reply) override {
        try {
            promise_.set_value(std::move(reply));
        } catch (const std::future_error&) {
        }
    }
    void onConnectionClosed() override {
        try {
            promise_.set_exception(std::make_exception_ptr(
                ConnectionError(makeRunLoopErrorCode(RUN_LOOP_FAILURE_ACCEPTING_SOCKET))));
        } catch (const std::future_error&) {
        }
    }

private:
    ~SyncPairedMessageHandler() override = default;

    std::promise<FDMessage> promise_;
};

// The connector's own connection part, as its login wrapper sees it.
class ConnectorConnection : public INorvIpcConnectionProtobuf {
public:
    // A connection to the daemon and its number (0: none).
    struct Link {
        Ref<Service::MainLoop::ServerConnSocket> socket;
        std::uint64_t number = 0;
    };

    // The connection to the daemon, opened when there is none; none when none can be opened.
    virtual Link currentConnection() = 0;
    // Sends on that connection only and waits for the reply: once it has closed, the request
    // fails at once with code 4. No connection (null) fails at once with code 2.
    virtual FDMessage sendRequestOn(Service::MainLoop::ServerConnSocket* socket,
                                    Kelda::Message& request, const RefFD& descriptor) = 0;
};

// One connection to the daemon seen as a connection of its own: what the login and the
// essential servers of that connection go out on.
class SingleConnection final : public INorvIpcConnectionProtobuf {
public:
    SingleConnection(ConnectorConnection* raw, Service::MainLoop::ServerConnSocket* socket)
        : raw_(raw), socket_(socket) {}

    FDMessage sendRequest(Kelda::Message& request, const RefFD& descriptor) override {
        return raw_->sendRequestOn(socket_, request, descriptor);
    }
    bool isValid() override { return raw_->isValid(); }

private:
    ConnectorConnection* raw_;
    Service::MainLoop::ServerConnSocket* socket_;
};

// Logs in before the first request of every connection, then hands over the essential
// servers; the requests themselves go out in parallel, outside the mutex, and only on a
// connection that logged in.
class PosixNorvIpcConnectionLoginWrapper final : public INorvIpcConnectionProtobuf {
public:
    PosixNorvIpcConnectionLoginWrapper(ConnectorConnection* raw,
                                       IEssentialServersWatchdog* watchdog,
                                       utils::NorvProductVersion version, IReporting* reporting)
        : raw_(raw), watchdog_(watchdog), version_(version), reporting_(reporting) {}

    FDMessage sendRequest(Kelda::Message& request, const RefFD& descriptor) override {
        ConnectorConnection::Link link;
        {
            std::lock_guard lock(mutex_);
            // The connection the request will go out on decides, not a flag that the close of
            // the previous one resets: that close is told on the loop thread only after the
            // requests waiting on it failed, so their callers may already be sending again.
            link = raw_->currentConnection();
            SingleConnection connection(raw_, link.socket.get());
            if (link.number == 0 || link.number != loggedInConnection_) {
                EndpointClientProtobuf(&connection).login();
                const bool reconnected = loggedInConnection_ != 0;
                loggedInConnection_ = link.number;
                if (reconnected && watchdog_ != nullptr) {
                    watchdog_->onPolicyChanged();
                }
            }
            if (version_.major >= 12 && watchdog_ != nullptr) {
                sendEssentialServers(connection);
            }
        }
        // On the connection that logged in, even when it closed meanwhile (the request then
        // fails with code 4): a new one would get the request as its first frame, from an
        // agent that it does not know.
        return raw_->sendRequestOn(link.socket.get(), request, descriptor);
    }
    bool isValid() override { return raw_->isValid(); }

    // The connection ended: the servers are to be sent again. The next connection has a new
    // number, so it logs in anyway. The mutex is not taken here, on the loop thread: a login
    // holds it while it waits for a reply that only the loop thread can read.
    void onConnectionClosed() {
        if (watchdog_ != nullptr) {
            watchdog_->onPolicyChanged();
        }
    }

private:
    void sendEssentialServers(SingleConnection& connection) {
        try {
            const std::vector<EssentialServer> servers = watchdog_->takeEssentialServers();
            if (servers.empty()) {
                return;
            }
            EndpointClientProtobuf(&connection).sendEssentialServers(servers);
            std::vector<std::string> entries;
            for (const EssentialServer& server : servers) {
                entries.push_back(
                    fmt::format("{}:{}", utils::wideToUtf8(server.address), server.port));
            }
            logFormatted(reporting_, ReportingLevelInfo, "Sent essential servers: {}",
                         fmt::join(entries, ", "));
        } catch (const std::exception&) {
            // The list is lost until the watchdog marks it pending again; a request must not
            // fail for it.
        }
    }

    std::uint64_t loggedInConnection_ = 0;  // 0: not logged in
    std::mutex mutex_;
    ConnectorConnection* raw_;
    IEssentialServersWatchdog* watchdog_;
    utils::NorvProductVersion version_;
    IReporting* reporting_;
};

// The connection to the connector daemon: the server answers what the daemon asks on it.
class ConnectorServerConnSocket final : public DispatchingServerConnSocket {
public:
    ConnectorServerConnSocket(IReporting* reporting, PosixNorvIpcServer* server,
                              PosixNorvIpcConnectionLoginWrapper* login, Service::MainLoop* loop,
                              std::int32_t pluginId, int fd, std::uint64_t number)
        : DispatchingServerConnSocket(reporting, server, loop, pluginId, fd),
          login_(login),
          number_(number) {}

    std::uint64_t number() const { return number_; }

    void onServerConnClosed() override {
        login_->onConnectionClosed();
        try {
            server_->dispatchRequest(
                ipc_requests::Request{ipc_requests::EndpointClosedConnection{}});
        } catch (const std::runtime_error&) {
            // Nobody listens for it (no processor): nothing to report.
        } catch (const std::exception& error) {
            logFormatted(reporting_, error, ReportingLevelInfo,
                         "DispatchingServerConnSocket: got exception");
        } catch (...) {
            logFormatted(reporting_, ReportingLevelInfo,
                         "DispatchingServerConnSocket: got unknown exception");
        }
    }

private:
    ~ConnectorServerConnSocket() override = default;

    PosixNorvIpcConnectionLoginWrapper* login_;
    std::uint64_t number_;
};

class PosixNorvIpcRozereded;

// The main loop of the connector: its connection to the connector daemon dispatches.
class ConnectorMainLoop final : public SignalingMainLoop {
public:
    ConnectorMainLoop(const ClientRozerededBase* sockets, PosixNorvIpcRozereded* owner)
        : SignalingMainLoop(new ERunLoopKevent, sockets,
                            std::make_shared<InternalLogs::NullLogger>(InternalLogs::kLevelOff)),
          owner_(owner) {}

    Ref<ServerConnSocket> createServerConnSocket(std::int32_t pluginId, int fd) override;

private:
    PosixNorvIpcRozereded* owner_;
};

// Built before the server part, which needs the loop, and destroyed after it.
struct ConnectorParts {
    ConnectorParts(std::string varRunPath, std::string pkgIdPath)
        : runDirectory(std::move(varRunPath)), pkgidDirectory(std::move(pkgIdPath)) {}

    ClientRozereded sockets;
    std::string runDirectory;
    std::string pkgidDirectory;
    std::unique_ptr<ConnectorMainLoop> loop;
};

class PosixNorvIpcRozereded final : private ConnectorParts,
                                    public PosixNorvIpcServer,
                                    public ConnectorConnection {
public:
    PosixNorvIpcRozereded(ConnectorParts&& parts, IReporting* reporting,
                          ConfigurationManager* configuration, const std::string& resourcesPath,
                          IEssentialServersWatchdog* watchdog, utils::NorvProductVersion version)
        : ConnectorParts(std::move(parts)),
          PosixNorvIpcServer(reporting, configuration, loopOf(*this), resourcesPath),
          submissionTimeoutUs_(configuration->getInt64(
              L"Agent", L"EndpointSandvexFileSubmissionTimeout", kDefaultSubmissionTimeoutUs)),
          reporting_(reporting),
          version_(version),
          login_(std::make_unique<PosixNorvIpcConnectionLoginWrapper>(this, watchdog, version,
                                                                      reporting)) {}

    ~PosixNorvIpcRozereded() override {
        loop->stopAndWait();
        if (thread_.joinable()) {
            thread_.join();
        }
        login_.reset();
    }

    void start() override {
        loop->markThreadStarted();
        thread_ = std::thread(tutils::withSignalStack([this] {
            loopThread_.store(std::this_thread::get_id());
            loop->run();
        }));
    }
    utils::NorvProductVersion endpointVersion() override { return version_; }

    Ref<Service::MainLoop::ServerConnSocket> createSocket(std::int32_t pluginId, int fd) {
        return Ref<Service::MainLoop::ServerConnSocket>::adopt(new ConnectorServerConnSocket(
            reporting_, this, login_.get(), loop.get(), pluginId, fd, ++connections_));
    }

    Link currentConnection() override {
        Link link;
        link.socket =
            loop->GetServerConnSocket(static_cast<std::int32_t>(ROZEREDED_DAEMON_PLUGIN_ID));
        // Every socket for the daemon's id is made by createSocket.
        if (link.socket.get() != nullptr) {
            link.number = static_cast<ConnectorServerConnSocket*>(link.socket.get())->number();
        }
        return link;
    }

    FDMessage sendRequestOn(Service::MainLoop::ServerConnSocket* socket, Kelda::Message& request,
                            const RefFD& descriptor) override;
    FDMessage sendRequest(Kelda::Message& request, const RefFD& descriptor) override {
        return sendRequestOn(currentConnection().socket.get(), request, descriptor);
    }
    bool isValid() override { return true; }

    INorvIpcConnectionProtobuf* loginWrapper() { return login_.get(); }

private:
    static SignalingMainLoop* loopOf(PosixNorvIpcRozereded& self) {
        ConnectorParts& parts = self;
        parts.loop = std::make_unique<ConnectorMainLoop>(&parts.sockets, &self);
        return parts.loop.get();
    }

    std::int64_t submissionTimeoutUs_;
    std::atomic<std::uint64_t> connections_{0};
    std::thread thread_;
    std::atomic<std::thread::id> loopThread_{};
    IReporting* reporting_;
    utils::NorvProductVersion version_;
    std::unique_ptr<PosixNorvIpcConnectionLoginWrapper> login_;
};

Ref<Service::MainLoop::ServerConnSocket> ConnectorMainLoop::createServerConnSocket(
    std::int32_t pluginId, int fd) {
    if (static_cast<std::uint32_t>(pluginId) == ROZEREDED_DAEMON_PLUGIN_ID) {
        return owner_->createSocket(pluginId, fd);
    }
    return SignalingMainLoop::createServerConnSocket(pluginId, fd);
}

FDMessage PosixNorvIpcRozereded::sendRequestOn(Service::MainLoop::ServerConnSocket* socket,
                                               Kelda::Message& request, const RefFD& descriptor) {
    if (std::this_thread::get_id() == loopThread_.load()) {
        // Only the loop thread reads the connection: waiting here would stall all IPC and
        // still end without the reply.
        logFormatted(reporting_, ReportingLevelError,
                     "PosixNorvIpcConnection: a request made on the IPC loop thread is refused");
        throw ConnectionError(makeRunLoopErrorCode(RUN_LOOP_TIMEOUT));
    }
    if (socket == nullptr) {
        throw ConnectionError(makeRunLoopErrorCode(RUN_LOOP_TIMEOUT));
    }
    auto* handler = new SyncPairedMessageHandler;
    std::future<FDMessage> reply = handler->future();
    // Not queued: the framework drops the handler, and the broken promise ends the wait. A
    // connection that has closed tells the handler at once instead (code 4).
    loop->sendPairedMessageOn(*socket, request, Ref<Service::PairedMessageHandler>::adopt(handler),
                              descriptor);

    const auto limit = request.message_oneof_case() == Kelda::Message::kSubmitFileToSdxRequest
                           ? std::chrono::nanoseconds(submissionTimeoutUs_ * 1000)
                           : std::chrono::nanoseconds(kConnectorReplyLimit);
    if (reply.wait_until(std::chrono::steady_clock::now() + limit) != std::future_status::ready) {
        if (request.token() >= kIpcPairedToken) {
            socket->takePairedHandler(request.token() - kIpcPairedToken);
        }
        throw ConnectionError(makeRunLoopErrorCode(RUN_LOOP_TIMEOUT));
    }
    try {
        return reply.get();
    } catch (const std::future_error&) {
        throw ConnectionError(makeRunLoopErrorCode(RUN_LOOP_TIMEOUT));
    }
}

}  // namespace

IpcServerAndConnection createNorvIpcServerAndConnection(IReporting* reporting,
                                                        ConfigurationManager* configuration,
                                                        const std::string& resourcesPath,
                                                        IEssentialServersWatchdog* watchdog) {
    const EndpointDaemonLocation daemon = findEndpointDaemon(reporting);
    std::optional<EndpointInstallation> installation;
    if (daemon.found && daemon.legacy) {
        return createNorvIpcServerAndConnectionLegacy(reporting, configuration, daemon.path,
                                                      resourcesPath);
    }
    if (daemon.found) {
        installation = locateEndpointInstallation(reporting, daemon.path);
    }
    if (!installation) {
        throw ERunLoopError<NorvIpcServerError>(makeRunLoopErrorCode(RUN_LOOP_MISSING_DEAMON));
    }
    const utils::NorvProductVersion& version = installation->version;
    const std::string versionText =
        version.major != 0 ? fmt::format(" version {}.{}.{}.{},", version.major, version.minor,
                                         version.build, version.revision)
                           : std::string();
    logFormatted(reporting, ReportingLevelDebug,
                 "Found endpoint{} varRunPath at: {}, pkgIdPath at: {}", versionText,
                 installation->varRunPath, installation->pkgIdPath);

    ConnectorParts parts(installation->varRunPath, installation->pkgIdPath);
    if (!parts.sockets.loadSocketPaths(parts.runDirectory.c_str(), parts.pkgidDirectory.c_str(),
                                       true)) {
        throw ConnectionError(makeRunLoopErrorCode(RUN_LOOP_MISSING_DEAMON));
    }
    auto connector = std::make_unique<PosixNorvIpcRozereded>(
        std::move(parts), reporting, configuration, resourcesPath, watchdog, version);

    // Hands the login wrapper out; the connector owns it.
    class EndpointConnectionWrapper final : public INorvIpcConnectionProtobuf {
    public:
        explicit EndpointConnectionWrapper(INorvIpcConnectionProtobuf* login) : login_(login) {}
        FDMessage sendRequest(Kelda::Message& request, const RefFD& descriptor) override {
            return login_->sendRequest(request, descriptor);
        }
        bool isValid() override { return login_->isValid(); }

    private:
        INorvIpcConnectionProtobuf* login_;
    };

    IpcServerAndConnection result;
    result.connection = std::unique_ptr<INorvIpcConnectionProtobuf>(
        std::make_unique<EndpointConnectionWrapper>(connector->loginWrapper()));
    result.server = std::move(connector);
    return result;
}

IpcServerAndConnection createNorvIpcServerAndConnection(IReporting* reporting,
                                                        ConfigurationManager* configuration,
                                                        IEssentialServersWatchdog* watchdog) {
    return createNorvIpcServerAndConnection(reporting, configuration, "Contents/Resources",
                                            watchdog);
}
