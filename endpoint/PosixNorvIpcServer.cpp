#include "endpoint/PosixNorvIpcServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "endpoint/EndpointDiscovery.h"
#include "endpoint/framework/RunLoopError.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "endpoint/framework/SocketCreation.h"
#include "ipc/Message.pb.h"
#include "legacy/platform/OsFile.h"
#include "platform/unistd/getpeereid.h"
#include "platform/unistd/getpeerpid.h"

namespace {

constexpr std::uint32_t kIpcDone = 0;
constexpr std::uint32_t kIpcPolicyUnusable = 7004;
constexpr std::uint32_t kIpcExportUnusable = 7005;
constexpr std::uint32_t kIpcBadData = 7011;
constexpr std::uint32_t kIpcOtherFailure = 5000;
constexpr mode_t kAgentSocketMode = 0644;
constexpr std::size_t kPolicyReadChunk = 4096;
constexpr std::uint32_t kOsFileRead = 1;
constexpr std::uint32_t kOsFileReadWrite = 3;
// The slot a connected product process takes among the processes whose events are left out;
// slot 0 is the agent itself.
constexpr std::uint32_t kProductClientSlot = 1;

using DispatchingSocket = DispatchingSocketBase<Service::MessageReadSocket>;

// The listening socket: every accepted connection of a root process becomes a DispatchingSocket.
class AcceptingSocket final : public Service::AcceptSocket {
public:
    AcceptingSocket(Service::MainLoop* mainLoop, int listeningFd, IReporting* reporting,
                    PosixNorvIpcServer* server)
        : AcceptSocket(mainLoop, listeningFd), reporting_(reporting), server_(server) {}

    void onAccepted(int fd) override {
        uid_t uid = 0;
        gid_t gid = 0;
        if (getpeereid(fd, &uid, &gid) != 0) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "PosixNorvIpcServer: refused a connection whose peer is unknown ({})",
                         std::strerror(errno));
            ::close(fd);
            return;
        }
        if (uid != 0) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "PosixNorvIpcServer: refused a connection of uid {}", uid);
            ::close(fd);
            return;
        }
        pid_t pid = 0;
        const bool pidKnown = getpeerpid(fd, &pid) == 0;
        const int pidError = errno;
        mainLoop()->addDescriptor(
            Ref<LoopDescriptor>::adopt(new DispatchingSocket(reporting_, server_, mainLoop(), fd)));
        logFormatted(reporting_, ReportingLevelDebug, "PosixNorvIpcServer: accepted connection");
        // The product's process that connected: its own activity is not the machine's. Told
        // on the loop thread, before the connection's first request is read.
        if (pidKnown) {
            server_->notifyClientConnected(kProductClientSlot, static_cast<std::uint32_t>(pid));
        } else {
            logFormatted(reporting_, ReportingLevelDebug,
                         "PosixNorvIpcServer: the connected process is unknown ({})",
                         std::strerror(pidError));
        }
    }

private:
    ~AcceptingSocket() override = default;

    IReporting* reporting_;
    PosixNorvIpcServer* server_;
};

struct OsFileCloser {
    void operator()(OsFile* file) const { OsFileClose(file); }
};
using OsFilePtr = std::unique_ptr<OsFile, OsFileCloser>;

// A descriptor the request carried that names a regular file (not a pipe, socket or folder).
bool isRegularFileDescriptor(int fd) {
    struct stat status {};
    return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// A run-loop error of either side: the server refusing the request, or a processor's request
// to the product that the connection could not carry (a timeout there is no bad input).
std::uint32_t resultCodeOf(const std::system_error& error) {
    return static_cast<std::uint32_t>(toIpcResultCode(error.code().value()));
}

// Exactly `Size` bytes of hexadecimal text become the hash; any other length none. A bad
// digit throws std::runtime_error.
template <std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> hashFromHex(const std::string& text) {
    if (text.size() != 2 * Size) {
        return std::nullopt;
    }
    std::array<std::uint8_t, Size> bytes{};
    utils::hexToBuffer(text.data(), text.size(), bytes.data(), bytes.size());
    return bytes;
}

// The export reply: the processor's bytes parsed as the response, then its code set last.
template <class Record, class Response>
void answerExport(NorvIpcServerBase& server, std::uint64_t offset, Response& response) {
    std::uint32_t code = kIpcDone;
    try {
        const std::string bytes = server.dispatchRequest(Record{offset});
        if (!response.ParseFromString(bytes)) {
            code = kIpcBadData;
        }
    } catch (const NorvIpcServerError& error) {
        code = resultCodeOf(error);
    } catch (const NorvIpcConnectionError& error) {
        code = resultCodeOf(error);
    } catch (const std::runtime_error&) {
        code = kIpcBadData;
    }
    if (code != kIpcDone) {
        response.Clear();
    }
    response.set_response_code(code);
}

// The reply to a request whose handling failed unexpectedly: the request's own reply member,
// carrying the code where it has a field for one.
void failureReply(const Kelda::Message& request, Kelda::Message& reply, std::uint32_t code) {
    reply.Clear();
    switch (request.message_oneof_case()) {
        case Kelda::Message::kReportEvent:
            reply.mutable_report_event_ack()->set_result(NConnd::ReportEventAck::ERROR);
            break;
        case Kelda::Message::kCfgExportRequest:
            reply.mutable_cfg_export_resp()->set_ret(code);
            break;
        case Kelda::Message::kCfgApplyPolicyRequest:
            reply.mutable_cfg_apply_policy_resp()->set_ret(code);
            break;
        case Kelda::Message::kCfgRegisterCallbackRequest: {
            auto* notification = reply.mutable_cfg_callback_notification();
            notification->set_json("{}");
            notification->set_cookie(request.cfg_register_callback_request().cookie());
            break;
        }
        case Kelda::Message::kHalvikUuidRequest:
            reply.mutable_halvik_uuid_response();
            break;
        case Kelda::Message::kKillProcessByPidRequest:
            reply.mutable_kill_process_by_pid_response()->set_response_code(code);
            break;
        case Kelda::Message::kGetEcsLogsRequest:
            reply.mutable_get_ecs_logs_response()->set_response_code(code);
            break;
        case Kelda::Message::kGetRemediationActionsRequest:
            reply.mutable_get_remediation_actions_response()->set_response_code(code);
            break;
        case Kelda::Message::kGetEcsTelemetryEventsRequest:
            reply.mutable_get_ecs_telemetry_events_response()->set_response_code(code);
            break;
        default:
            break;
    }
}

}  // namespace

PosixNorvIpcServer::PosixNorvIpcServer(IReporting* reporting, ConfigurationManager* configuration,
                                       SignalingMainLoop* loop, const std::string& resourcesPath)
    : NorvIpcServerBase(reporting),
      reporting_(reporting),
      loop_(loop),
      maxRequestSize_(readMaxIpcRequestSize(configuration, kIpcMaxFrameBody)) {
    namespace fs = std::filesystem;
    const auto fail = [] {
        throw NorvIpcServerError(makeRunLoopErrorCode(RUN_LOOP_FAILURE_ACCEPTING_SOCKET));
    };
    fs::path resources(resourcesPath);
    if (!resources.is_absolute()) {
        resources = fs::path(ApplicationFileLocations::instance().getBundlePath()) / resources;
    }
    std::optional<std::string> socketPath = readAgentSocketPath(
        reporting_, (resources / "pkgid").string(), static_cast<std::int32_t>(AGENT_PLUGIN_ID));
    if (!socketPath) {
        fail();
    }
    socketPath_ = std::move(*socketPath);

    const fs::path directory = fs::path(socketPath_).parent_path();
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    if (error || status.type() == fs::file_type::not_found) {
        error.clear();
        fs::create_directories(directory, error);
        if (error) {
            logFormatted(reporting_, ReportingLevelError,
                         "Failed to find or create directory {}, error: {}:{}", directory.string(),
                         error.category().name(), error.message());
            fail();
        }
    }

    logFormatted(reporting_, ReportingLevelDebug, "PosixNorvIpcServer: using server socket in {}",
                 socketPath_);
    const int listening =
        create_unix_socket(socketPath_.c_str(), kAgentSocketMode, kSocketReportLevel);
    if (listening == -1) {
        const int failure = errno;
        logFormatted(reporting_, ReportingLevelError,
                     "Failed create_unix_socket on {} Error: {} ({:x})", socketPath_,
                     std::strerror(failure), failure);
        fail();
    }
    loop_->addDescriptor(
        Ref<LoopDescriptor>::adopt(new AcceptingSocket(loop_, listening, reporting_, this)));
}

PosixNorvIpcServer::~PosixNorvIpcServer() = default;

void PosixNorvIpcServer::checkResult(int code) {
    if (code == 0) {
        return;
    }
    throw ERunLoopError<NorvIpcServerError>(makeRunLoopErrorCode(toRunLoopError(code)));
}

void PosixNorvIpcServer::registerStatusConnection(Service::MessageReadSocket* socket,
                                                  std::uint64_t cookie) {
    Ref<Service::MessageReadSocket> taken = Ref<Service::MessageReadSocket>::retain(socket);
    std::lock_guard lock(statusMutex_);
    std::swap(statusConnection_, taken);
    statusCookie_ = cookie;
    // The previous connection's reference goes with `taken`, after the lock.
}

Kelda::Message PosixNorvIpcServer::buildStatusNotification(std::uint64_t cookie) {
    std::string json = "{}";
    try {
        json = dispatchRequest(ipc_requests::GetJsonStatus{});
    } catch (const NorvIpcServerError&) {
        // No status to give (no processor, or it failed): an empty object still answers.
    } catch (const NorvIpcConnectionError&) {
        // The status needed the product, which did not answer: the same empty object.
    }
    Kelda::Message message;
    auto* notification = message.mutable_cfg_callback_notification();
    notification->set_json(std::move(json));
    notification->set_cookie(cookie);
    notification->set_serial_number(0);
    return message;
}

void PosixNorvIpcServer::sendStatus() {
    Ref<Service::MessageReadSocket> connection;
    std::uint64_t cookie = 0;
    {
        std::lock_guard lock(statusMutex_);
        connection = statusConnection_;
        cookie = statusCookie_;
    }
    if (!connection || connection->fd() == -1) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "PosixNorvIpcServer: trying to send status to uninitialized or closed socket");
        return;
    }
    Kelda::Message notification;
    // This runs on the caller's thread (the machine-state manager's): a status processor's
    // failure ends here, and the peer keeps the last status it was given.
    try {
        notification = buildStatusNotification(cookie);
    } catch (const std::exception& error) {
        logFormatted(reporting_, error, ReportingLevelError,
                     "PosixNorvIpcServer: failed building the status to send");
        return;
    } catch (...) {
        logFormatted(reporting_, ReportingLevelError,
                     "PosixNorvIpcServer: failed building the status to send. Unknown exception");
        return;
    }
    if (service_send(connection.get(), notification, -1) != 0) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "PosixNorvIpcServer: failed service_send(sendStatus)");
    }
}

void PosixNorvIpcServer::handleMessage(Service::MessageReadSocket& socket, FDMessage& request) {
    const Kelda::Message& message = *request.message;
    const int which = static_cast<int>(message.message_oneof_case());
    // Event batches arrive by the thousand; a line each would drown the log.
    if (which != Kelda::Message::kReportEvent) {
        logFormatted(reporting_, ReportingLevelDebug, "PosixNorvIpcServer: received message {}",
                     which);
    }
    Kelda::Message reply;
    bool served = true;
    // Nothing below the loop catches: an exception leaving here would end the loop thread
    // and with it all IPC of the agent.
    try {
        served = answer(socket, request, reply);
    } catch (const std::exception& error) {
        logFormatted(reporting_, error, ReportingLevelError,
                     "PosixNorvIpcServer: failed processing message {}", which);
        failureReply(message, reply, kIpcOtherFailure);
    } catch (...) {
        logFormatted(reporting_, ReportingLevelError,
                     "PosixNorvIpcServer: failed processing message {}. Unknown exception", which);
        failureReply(message, reply, kIpcOtherFailure);
    }
    if (!served) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "PosixNorvIpcServer: unhandled message received, closing");
        socket.sendClose(static_cast<int>(kIpcOtherFailure));
        return;
    }
    reply.set_token(message.token());
    if (service_send(&socket, reply, -1) != 0) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "PosixNorvIpcServer: failed service_send(ProcessMessage)");
    }
}

bool PosixNorvIpcServer::answer(Service::MessageReadSocket& socket, FDMessage& request,
                                Kelda::Message& reply) {
    Kelda::Message& message = *request.message;
    const int fd = request.descriptor.get();
    switch (message.message_oneof_case()) {
        case Kelda::Message::kReportEvent: {
            const std::string& packet = message.report_event().packet();
            try {
                dispatchRequest(ipc_requests::EventReport{
                    reinterpret_cast<const unsigned char*>(packet.data()), packet.size()});
            } catch (const std::system_error&) {
                // The product resends nothing: a batch the processor refused is lost either way.
            }
            reply.mutable_report_event_ack()->set_result(NConnd::ReportEventAck::OK);
            return true;
        }
        case Kelda::Message::kCfgExportRequest:
            reply.mutable_cfg_export_resp()->set_ret(exportConfiguration(fd));
            return true;
        case Kelda::Message::kCfgApplyPolicyRequest:
            reply.mutable_cfg_apply_policy_resp()->set_ret(applyPolicy(fd));
            return true;
        case Kelda::Message::kCfgRegisterCallbackRequest: {
            const std::uint64_t cookie = message.cfg_register_callback_request().cookie();
            registerStatusConnection(&socket, cookie);
            reply = buildStatusNotification(cookie);
            return true;
        }
        case Kelda::Message::kHalvikUuidRequest:
            try {
                dispatchRequest(ipc_requests::SetAgentUuid{
                    std::move(*message.mutable_halvik_uuid_request()->mutable_uuid())});
            } catch (const NorvIpcServerError&) {
                // The reply carries no result; the uuid is asked for again at the next start.
            } catch (const NorvIpcConnectionError&) {
            }
            reply.mutable_halvik_uuid_response();
            return true;
        case Kelda::Message::kKillProcessByPidRequest:
            reply.mutable_kill_process_by_pid_response()->set_response_code(
                killProcess(message.kill_process_by_pid_request().pid(),
                            message.kill_process_by_pid_request().executable_hash_sha1(),
                            message.kill_process_by_pid_request().executable_hash_sha2_256()));
            return true;
        case Kelda::Message::kGetEcsLogsRequest:
            answerExport<ipc_requests::EcsDataExport>(*this,
                                                      message.get_ecs_logs_request().offset(),
                                                      *reply.mutable_get_ecs_logs_response());
            return true;
        case Kelda::Message::kGetRemediationActionsRequest:
            answerExport<ipc_requests::RemediationDataExport>(
                *this, message.get_remediation_actions_request().offset(),
                *reply.mutable_get_remediation_actions_response());
            return true;
        case Kelda::Message::kGetEcsTelemetryEventsRequest:
            answerExport<ipc_requests::EcsTelemetryExport>(
                *this, message.get_ecs_telemetry_events_request().offset(),
                *reply.mutable_get_ecs_telemetry_events_response());
            return true;
        default:
            return false;
    }
}

std::uint32_t PosixNorvIpcServer::exportConfiguration(int fd) {
    if (!isRegularFileDescriptor(fd)) {
        return kIpcExportUnusable;
    }
    std::string exported;
    try {
        exported = dispatchRequest(ipc_requests::ExportConfiguration{});
    } catch (const NorvIpcServerError& error) {
        return resultCodeOf(error);
    } catch (const NorvIpcConnectionError& error) {
        return resultCodeOf(error);
    }
    OsFilePtr file(OsFileOpenDescriptor(fd, kOsFileReadWrite));
    if (!file) {
        return kIpcExportUnusable;
    }
    const auto size = static_cast<std::int64_t>(exported.size());
    // The target may hold an earlier, longer export: cut it at what was written, or its
    // tail would read as part of this one.
    bool written = OsFileWrite(file.get(), exported.data(), exported.size()) == size &&
                   OsFileTruncate(file.get(), exported.size()) == 0 && OsFileFlush(file.get()) == 0;
    written = OsFileClose(file.release()) == 0 && written;
    return written ? kIpcDone : kIpcExportUnusable;
}

std::uint32_t PosixNorvIpcServer::applyPolicy(int fd) {
    if (!isRegularFileDescriptor(fd)) {
        return kIpcPolicyUnusable;
    }
    OsFilePtr file(OsFileOpenDescriptor(fd, kOsFileRead));
    if (!file) {
        return kIpcPolicyUnusable;
    }
    std::string policy;
    char chunk[kPolicyReadChunk];
    for (;;) {
        const std::int64_t read = OsFileRead(file.get(), chunk, sizeof chunk);
        if (read < 0) {
            return kIpcPolicyUnusable;
        }
        if (read == 0) {
            break;
        }
        policy.append(chunk, static_cast<std::size_t>(read));
    }
    file.reset();
    try {
        dispatchRequest(ipc_requests::SetPolicy{std::move(policy)});
    } catch (const NorvIpcServerError& error) {
        return resultCodeOf(error);
    } catch (const NorvIpcConnectionError& error) {
        return resultCodeOf(error);
    }
    return kIpcDone;
}

std::uint32_t PosixNorvIpcServer::killProcess(std::uint64_t pid, const std::string& sha1,
                                              const std::string& sha256) {
    // Cutting a larger pid to 32 bits would reach another process (0x100000000 would become
    // 0, every process with the hash).
    if (pid > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return kIpcBadData;
    }
    try {
        ipc_requests::KillProcess record;
        record.pid = static_cast<std::int32_t>(pid);
        record.sha1 = hashFromHex<20>(sha1);
        record.sha256 = hashFromHex<32>(sha256);
        dispatchRequest(record);
    } catch (const NorvIpcServerError& error) {
        return resultCodeOf(error);
    } catch (const NorvIpcConnectionError& error) {
        return resultCodeOf(error);
    } catch (const std::runtime_error&) {
        return kIpcBadData;
    }
    return kIpcDone;
}
