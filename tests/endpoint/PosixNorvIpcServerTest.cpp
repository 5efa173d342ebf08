#include "endpoint/PosixNorvIpcServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "endpoint/framework/InternalLogs.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/RunLoopError.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "ipc/Message.pb.h"
#include "support/EndpointPeer.h"
#include "support/Eventually.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

namespace sfs = std::filesystem;
using test_support::EndpointPeer;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs the main loop on a thread of its own, as the connector does.
class LoopingIpcServer final : public PosixNorvIpcServer {
public:
    using PosixNorvIpcServer::PosixNorvIpcServer;
    ~LoopingIpcServer() override {
        mainLoop()->stopAndWait();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void start() override {
        mainLoop()->markThreadStarted();
        thread_ = std::thread([loop = mainLoop()] { loop->run(); });
    }
    utils::NorvProductVersion endpointVersion() override { return {12, 1, 0, 0}; }

private:
    std::thread thread_;
};

// Answers every kind with `reply`, recording what it was given.
class ScriptedProcessor final : public IRequestProcessor {
public:
    std::string process(NorvIpcServerBase*, ipc_requests::Request request) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        return reply(request);
    }
    void onClientConnected(std::uint32_t slot, std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        clients_.emplace_back(slot, pid);
    }
    void attach(NorvIpcServerBase*) override {}
    void detach(NorvIpcServerBase*) override {}

    std::vector<ipc_requests::Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clients() const {
        std::lock_guard lock(mutex_);
        return clients_;
    }

    std::function<std::string(const ipc_requests::Request&)> reply =
        [](const ipc_requests::Request&) { return std::string(); };

private:
    mutable std::mutex mutex_;
    std::vector<ipc_requests::Request> requests_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clients_;
};

std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string decodeEnvelope(const std::string& body) {
    return test_support::runProtocOn("Message.proto", "--decode=Kelda.Message", body, {"ipc"});
}

class AgentIpcServer : public ::testing::Test {
protected:
    AgentIpcServer() {
        test_support::writeFile(dir_.path() / "main.ini", "");
        configuration_ = std::make_unique<ConfigurationManager>(
            &reporting_, ApplicationKind::Agent, (dir_.path() / "main.ini").string(),
            (dir_.path() / "policy.ini").string(), &environment_);
        writePkgid(runDir().string(), resources());
    }
    ~AgentIpcServer() override {
        server_.reset();
        loop_.reset();
    }

    sfs::path resources() const { return dir_.path() / "Contents/Resources"; }
    sfs::path runDir() const { return dir_.path() / "run/product"; }

    void writePkgid(const std::string& runDirectory, const sfs::path& folder) {
        sfs::create_directories(folder);
        const sfs::path file = folder / "pkgid";
        std::ofstream(file, std::ios::trunc)
            << R"({"paths": {"varrun_dir": ")" << runDirectory
            << R"("}, "daemons": {"hvd": {"unix_socks": {"PLUGIN_ID_UHV": {"path": "hv.sock"}}}}})";
        sfs::permissions(file, sfs::perms::owner_read | sfs::perms::owner_write);
    }

    // The server on its loop thread, with `processor` for every kind.
    LoopingIpcServer& startServer(std::optional<std::string> resourcesPath = std::nullopt) {
        loop_ = std::make_unique<SignalingMainLoop>(new ERunLoopKevent, nullptr,
                                                    std::make_shared<InternalLogs::NullLogger>());
        server_ = std::make_unique<LoopingIpcServer>(&reporting_, configuration_.get(), loop_.get(),
                                                     resourcesPath.value_or(resources().string()));
        for (std::size_t kind = 0; kind < ipc_requests::kRequestKinds; ++kind) {
            server_->registerRequestProcessor(kind, &processor_);
        }
        server_->start();
        return *server_;
    }

    // The frames the product client received, decoded by protoc, after its script ran
    // without a failed step.
    std::vector<std::string> runClient(const std::string& script) {
        EndpointPeer peer(EndpointPeer::ClientRole{}, server_->socketPath(), script);
        EXPECT_EQ(peer.finish(), 0) << test_support::readFile(peer.recordPath());
        return received(peer);
    }

    static std::vector<std::string> received(const EndpointPeer& peer) {
        std::vector<std::string> frames;
        for (const std::string& line : peer.records()) {
            if (EndpointPeer::member(line, "dir") == "in") {
                frames.push_back(decodeEnvelope(unhex(EndpointPeer::member(line, "body_hex"))));
            }
        }
        return frames;
    }

    template <typename Record>
    std::vector<Record> requestsOf() const {
        std::vector<Record> found;
        for (const ipc_requests::Request& request : processor_.requests()) {
            if (const auto* record = std::get_if<Record>(&request)) {
                found.push_back(*record);
            }
        }
        return found;
    }

    test_support::TempDir dir_;
    RecordingReporting reporting_;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> configuration_;
    ScriptedProcessor processor_;
    std::unique_ptr<SignalingMainLoop> loop_;
    std::unique_ptr<LoopingIpcServer> server_;
};

// Suites of their own, so that each process stays short.
class AgentIpcRequests : public AgentIpcServer {};
class AgentIpcFailures : public AgentIpcServer {};
class AgentIpcStatus : public AgentIpcServer {};

// ---- construction ----

TEST_F(AgentIpcServer, ListensInAFolderItCreatesWithTheSocketReadableByAll) {
    // The default resources folder is the agent bundle's.
    test_support::TempRoot root;
    sfs::remove(resources() / "pkgid");
    writePkgid(runDir().string(), root.bundle() / "Contents/Resources");
    ASSERT_FALSE(sfs::exists(runDir()));
    LoopingIpcServer& server = startServer("Contents/Resources");
    EXPECT_EQ(server.socketPath(), (runDir() / "hv.sock").string());
    struct stat status {};
    ASSERT_EQ(::stat(server.socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(server.pluginId(), PLUGIN_ID_UHV);
    EXPECT_THAT(reporting_.messages(),
                Contains("PosixNorvIpcServer: using server socket in " + server.socketPath()));
}

TEST_F(AgentIpcServer, WithoutASocketToListenOnConstructionFailsWithRunLoopError4) {
    const auto expectRefused = [this] {
        try {
            startServer();
            ADD_FAILURE() << "constructed";
        } catch (const NorvIpcServerError& error) {
            EXPECT_EQ(error.code(), makeRunLoopErrorCode(RUN_LOOP_FAILURE_ACCEPTING_SOCKET));
        }
    };
    sfs::remove(resources() / "pkgid");
    expectRefused();

    // The socket's folder cannot be made below a regular file.
    test_support::writeFile(dir_.path() / "blocker", "");
    writePkgid((dir_.path() / "blocker/run").string(), resources());
    expectRefused();
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                Contains(HasSubstr("Failed to find or create directory " +
                                   (dir_.path() / "blocker/run").string())));
}

TEST_F(AgentIpcServer, AProcessThatIsNotRootIsRefused) {
    startServer();
    // The socket's mode alone keeps other users out; opened up here, the peer check has to.
    sfs::permissions(dir_.path(), sfs::perms::all);
    ASSERT_EQ(::chmod(server_->socketPath().c_str(), 0666), 0);
    runClient(R"({"uid": 501, "steps": [
        {"send": "halvik_uuid_request", "fields": {"uuid": "u"}},
        {"expect_closed": true}]})");
    EXPECT_TRUE(processor_.requests().empty());
    EXPECT_TRUE(processor_.clients().empty());
    EXPECT_THAT(reporting_.messages(),
                Contains("PosixNorvIpcServer: refused a connection of uid 501"));
}

// The processors learn which process connected (slot 1), before its first request is served.
TEST_F(AgentIpcServer, AConnectedProcessIsToldToTheProcessorsBeforeItsFirstRequest) {
    startServer();
    processor_.reply = [this](const ipc_requests::Request&) {
        EXPECT_EQ(processor_.clients().size(), 1u);
        return std::string();
    };
    EndpointPeer peer(EndpointPeer::ClientRole{}, server_->socketPath(), R"({"steps": [
        {"send": "halvik_uuid_request", "fields": {"uuid": "u"}, "token": 7},
        {"expect": "halvik_uuid_response", "token": 7}]})");
    ASSERT_EQ(peer.finish(), 0) << test_support::readFile(peer.recordPath());
    using Client = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_THAT(processor_.clients(),
                ::testing::ElementsAre(Client{1, static_cast<std::uint32_t>(peer.pid())}));
    EXPECT_EQ(processor_.requests().size(), 1u);
}

// ---- requests and replies ----

TEST_F(AgentIpcRequests, APolicyIsReadFromARegularFileOnly) {
    startServer();
    test_support::writeFile(dir_.path() / "policy.json", R"({"policy": 1})");
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "cfg_apply_policy_request", "token": 1},
        {"expect": "cfg_apply_policy_resp", "token": 1},
        {"send": "cfg_apply_policy_request", "token": 2, "fd": {"dir": ")" +
                                                       dir_.path().string() + R"("}},
        {"expect": "cfg_apply_policy_resp", "token": 2},
        {"send": "cfg_apply_policy_request", "token": 3, "fd": {"pipe": "{}"}},
        {"expect": "cfg_apply_policy_resp", "token": 3},
        {"send": "cfg_apply_policy_request", "token": 4,
         "fd": {"path": ")" + (dir_.path() / "policy.json").string() +
                                                       R"(", "mode": "r", "at_end": true}},
        {"expect": "cfg_apply_policy_resp", "token": 4}]})");
    ASSERT_EQ(replies.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i], "token: " + std::to_string(i + 1) +
                                  "\ncfg_apply_policy_resp {\n  ret: 7004\n}\n");
    }
    EXPECT_EQ(replies[3], "token: 4\ncfg_apply_policy_resp {\n}\n");
    const auto policies = requestsOf<ipc_requests::SetPolicy>();
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].policy, R"({"policy": 1})");
}

TEST_F(AgentIpcRequests, AnExportReplacesTheTargetsContentOnlyWhenItIsOpenForReadingAndWriting) {
    startServer();
    processor_.reply = [](const ipc_requests::Request&) { return std::string("<export/>"); };
    const sfs::path target = dir_.path() / "export.xml";
    test_support::writeFile(target, std::string(100, 'x'));
    const auto send = [&](int token, const std::string& mode) {
        return R"({"send": "cfg_export_request", "token": )" + std::to_string(token) +
               R"(, "fd": {"path": ")" + target.string() + R"(", "mode": ")" + mode +
               R"(", "at_end": true}}, {"expect": "cfg_export_resp"})";
    };
    const std::vector<std::string> replies =
        runClient(R"({"steps": [)" + send(1, "r") + "," + send(2, "w") + "," + send(3, "rw") +
                  R"(, {"send": "cfg_export_request", "token": 4, "fd": {"pipe": ""}},
                       {"expect": "cfg_export_resp"}]})");
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], "token: 1\ncfg_export_resp {\n  ret: 7005\n}\n");
    EXPECT_EQ(replies[1], "token: 2\ncfg_export_resp {\n  ret: 7005\n}\n");
    EXPECT_EQ(replies[2], "token: 3\ncfg_export_resp {\n}\n");
    EXPECT_EQ(replies[3], "token: 4\ncfg_export_resp {\n  ret: 7005\n}\n");
    // The unusable descriptors were found only after the export was made; the pipe before.
    EXPECT_EQ(requestsOf<ipc_requests::ExportConfiguration>().size(), 3u);
    // The earlier, longer content is gone.
    EXPECT_EQ(test_support::readFile(target), "<export/>");
}

TEST_F(AgentIpcRequests, AKillRequestCarriesItsPidAndHashesOrIsRefusedAsBadData) {
    startServer();
    const std::string sha1 = "00112233445566778899aabbccddeeffAABBCCDD";
    const std::string sha256(64, 'F');
    const auto kill = [](int token, const std::string& pid, const std::string& sha1Text,
                         const std::string& sha256Text) {
        return R"({"send": "kill_process_by_pid_request", "token": )" + std::to_string(token) +
               R"(, "fields": {"pid": ")" + pid + R"(", "executable_hash_sha1": ")" + sha1Text +
               R"(", "executable_hash_sha2_256": ")" + sha256Text +
               R"("}}, {"expect": "kill_process_by_pid_response"})";
    };
    const std::vector<std::string> replies = runClient(
        R"({"steps": [)" + kill(1, "5", sha1, sha256) + "," + kill(2, "7", sha1.substr(1), "") +
        "," + kill(3, "7", "g" + sha1.substr(1), "") + "," + kill(4, "4294967296", sha1, "") + "," +
        kill(5, "2147483648", "", "") + "," + kill(6, "2147483647", "", "") + "]}");
    ASSERT_EQ(replies.size(), 6u);
    const std::string refused = "kill_process_by_pid_response {\n  response_code: 7011\n}\n";
    const std::string done = "kill_process_by_pid_response {\n}\n";
    EXPECT_EQ(replies[0], "token: 1\n" + done);
    EXPECT_EQ(replies[1], "token: 2\n" + done);
    EXPECT_EQ(replies[2], "token: 3\n" + refused);
    EXPECT_EQ(replies[3], "token: 4\n" + refused);  // not pid 0: every process with the hash
    EXPECT_EQ(replies[4], "token: 5\n" + refused);
    EXPECT_EQ(replies[5], "token: 6\n" + done);

    const auto kills = requestsOf<ipc_requests::KillProcess>();
    ASSERT_EQ(kills.size(), 3u);
    EXPECT_EQ(kills[0].pid, 5);
    ASSERT_TRUE(kills[0].sha1 && kills[0].sha256);
    EXPECT_EQ((*kills[0].sha1)[0], 0x00);
    EXPECT_EQ((*kills[0].sha1)[5], 0x55);
    EXPECT_EQ((*kills[0].sha1)[19], 0xDD);
    EXPECT_EQ((*kills[0].sha256)[31], 0xFF);
    EXPECT_FALSE(kills[0].note);
    EXPECT_EQ(kills[1].pid, 7);
    EXPECT_FALSE(kills[1].sha1);  // 39 characters are no SHA-1
    EXPECT_FALSE(kills[1].sha256);
    EXPECT_EQ(kills[2].pid, 2147483647);
}

TEST_F(AgentIpcRequests, ExportRepliesCarryTheProcessorsEntriesWithTheirCodeSetLast) {
    startServer();
    GetEcsLogsResponse logs;
    logs.set_response_code(99);
    logs.add_logs("entry");
    processor_.reply = [bytes = logs.SerializeAsString()](const ipc_requests::Request& request) {
        if (std::holds_alternative<ipc_requests::EcsDataExport>(request)) {
            return bytes;
        }
        if (std::holds_alternative<ipc_requests::EcsTelemetryExport>(request)) {
            throw std::runtime_error("store closed");
        }
        return std::string("\xff\xff", 2);  // no message parses from a truncated varint
    };
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "get_ecs_logs_request", "fields": {"offset": "3"}},
        {"expect": "get_ecs_logs_response"},
        {"send": "get_remediation_actions_request"},
        {"expect": "get_remediation_actions_response"},
        {"send": "get_ecs_telemetry_events_request"},
        {"expect": "get_ecs_telemetry_events_response"}]})");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "get_ecs_logs_response {\n  logs: \"entry\"\n}\n");
    EXPECT_EQ(replies[1], "get_remediation_actions_response {\n  response_code: 7011\n}\n");
    EXPECT_EQ(replies[2], "get_ecs_telemetry_events_response {\n  response_code: 7011\n}\n");
    const auto exports = requestsOf<ipc_requests::EcsDataExport>();
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].offset, 3u);
}

TEST_F(AgentIpcFailures, ProcessorFailuresBecomeResultCodesAndTheLoopKeepsServing) {
    startServer();
    processor_.reply = [this](const ipc_requests::Request& request) -> std::string {
        if (std::holds_alternative<ipc_requests::EventReport>(request)) {
            const auto& report = std::get<ipc_requests::EventReport>(request);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data), report.size),
                      "batch");
            server_->checkResult(NorvIpcServerBase::kWrongData);
        }
        if (std::holds_alternative<ipc_requests::SetAgentUuid>(request)) {
            throw std::logic_error("broken invariant");
        }
        return {};
    };
    server_->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::EcsDataExport>, nullptr);
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "report_event", "fields": {"packet": "YmF0Y2g="}},
        {"expect": "report_event_ack"},
        {"send": "halvik_uuid_request", "fields": {"uuid": "u-1"}},
        {"expect": "halvik_uuid_response"},
        {"send": "get_ecs_logs_request"},
        {"expect": "get_ecs_logs_response"},
        {"send": "kill_process_by_pid_request", "fields": {"pid": "9"}},
        {"expect": "kill_process_by_pid_response"}]})");
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], "report_event_ack {\n}\n");  // OK, whatever the processor said
    EXPECT_EQ(replies[1], "halvik_uuid_response {\n}\n");
    EXPECT_EQ(replies[2], "get_ecs_logs_response {\n  response_code: 7010\n}\n");
    EXPECT_EQ(replies[3], "kill_process_by_pid_response {\n}\n");
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                Contains("PosixNorvIpcServer: failed processing message 20000. broken invariant"));
    EXPECT_THAT(reporting_.messages(),
                Contains("NorvIpcServerBase: no handler registered for message type: "
                         "(EcsDataExport)"));
    EXPECT_EQ(requestsOf<ipc_requests::SetAgentUuid>().at(0).uuid, "u-1");
}

TEST_F(AgentIpcFailures, AnUnexpectedFailureIsAnswered5000) {
    startServer();
    processor_.reply = [](const ipc_requests::Request& request) -> std::string {
        if (std::holds_alternative<ipc_requests::SetPolicy>(request)) {
            throw std::logic_error("no policy model");
        }
        throw std::bad_alloc();
    };
    test_support::writeFile(dir_.path() / "p", "{}");
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "cfg_apply_policy_request", "fd": {"path": ")" +
                                                       (dir_.path() / "p").string() + R"("}},
        {"expect": "cfg_apply_policy_resp"},
        {"send": "get_ecs_logs_request"},
        {"expect": "get_ecs_logs_response"}]})");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "cfg_apply_policy_resp {\n  ret: 5000\n}\n");
    EXPECT_EQ(replies[1], "get_ecs_logs_response {\n  response_code: 5000\n}\n");
}

// A processor that asks the product and gets no answer fails with the connection's run-loop
// error: the reply carries that code's result, as for the server's own errors, and is no bad
// input (7011) and no unexpected failure.
TEST_F(AgentIpcFailures, AConnectionErrorOfAProcessorIsAnsweredWithItsRunLoopCode) {
    startServer();
    processor_.reply = [](const ipc_requests::Request& request) -> std::string {
        if (std::holds_alternative<ipc_requests::KillProcess>(request)) {
            throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_FAILURE_ACCEPTING_SOCKET);
        }
        throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_TIMEOUT);
    };
    const sfs::path file = dir_.path() / "p";
    test_support::writeFile(file, "{}");
    const std::string fd = R"({"path": ")" + file.string() + R"(", "mode": "rw"})";
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "cfg_apply_policy_request", "fd": )" + fd +
                                                       R"(},
        {"expect": "cfg_apply_policy_resp"},
        {"send": "cfg_export_request", "fd": )" + fd + R"(},
        {"expect": "cfg_export_resp"},
        {"send": "kill_process_by_pid_request", "fields": {"pid": "9"}},
        {"expect": "kill_process_by_pid_response"},
        {"send": "get_ecs_telemetry_events_request"},
        {"expect": "get_ecs_telemetry_events_response"},
        {"send": "halvik_uuid_request", "fields": {"uuid": "u-2"}},
        {"expect": "halvik_uuid_response"},
        {"send": "cfg_register_callback_request", "fields": {"cookie": "5"}},
        {"expect": "cfg_callback_notification"},
        {"send": "report_event", "fields": {"packet": "YmF0Y2g="}},
        {"expect": "report_event_ack"}]})");
    ASSERT_EQ(replies.size(), 7u);
    EXPECT_EQ(replies[0], "cfg_apply_policy_resp {\n  ret: 5000\n}\n");
    EXPECT_EQ(replies[1], "cfg_export_resp {\n  ret: 5000\n}\n");
    EXPECT_EQ(replies[2], "kill_process_by_pid_response {\n  response_code: 5000\n}\n");
    EXPECT_EQ(replies[3], "get_ecs_telemetry_events_response {\n  response_code: 5000\n}\n");
    EXPECT_EQ(replies[4], "halvik_uuid_response {\n}\n");
    EXPECT_EQ(replies[5], "cfg_callback_notification {\n  json: \"{}\"\n  cookie: 5\n}\n");
    EXPECT_EQ(replies[6], "report_event_ack {\n}\n");
    EXPECT_EQ(test_support::readFile(file), "{}");  // nothing exported over the policy
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ::testing::Not(Contains(HasSubstr("failed processing message"))));
    EXPECT_EQ(processor_.requests().size(), 7u);
}

TEST_F(AgentIpcFailures, AnUnservedMemberIsAnsweredWithACloseNotificationOnly) {
    startServer();
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "block_executable_by_hash_request", "token": 5},
        {"expect": "close_notification", "token": 0},
        {"expect_none": 200},
        {"send": "halvik_uuid_request", "token": 6},
        {"expect": "halvik_uuid_response", "token": 6}]})");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "close_notification {\n  reason: 5000\n}\n");
    EXPECT_TRUE(requestsOf<ipc_requests::KillProcess>().empty());
    EXPECT_THAT(reporting_.messages(),
                Contains("PosixNorvIpcServer: unhandled message received, closing"));
}

TEST_F(AgentIpcFailures, ARequestFromTheConnectorDaemonIsAnsweredThereWithItsToken) {
    LoopingIpcServer& server = startServer();
    // The connector daemon's side: a paired request with request id 7.
    EndpointPeer daemon(R"({"connections": [[
        {"send": "halvik_uuid_request", "fields": {"uuid": "d"}, "token": 13835058055282163719},
        {"expect": "halvik_uuid_response"}]]})");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, daemon.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    loop_->addDescriptor(Ref<LoopDescriptor>::adopt(new DispatchingServerConnSocket(
        &reporting_, &server, loop_.get(), static_cast<std::int32_t>(PLUGIN_ID_UNCONND), fd)));

    ASSERT_EQ(daemon.finish(), 0) << test_support::readFile(daemon.recordPath());
    const std::vector<std::string> lines = daemon.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(EndpointPeer::member(lines[1], "token"), "9223372036854775815");  // 0x80...07
    EXPECT_EQ(requestsOf<ipc_requests::SetAgentUuid>().at(0).uuid, "d");
}

// ---- status ----

TEST_F(AgentIpcStatus, WithoutAStatusProcessorARegistrationIsAnsweredWithAnEmptyObject) {
    startServer();
    server_->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::GetJsonStatus>, nullptr);
    const std::vector<std::string> replies = runClient(R"({"steps": [
        {"send": "cfg_register_callback_request", "token": 3, "fields": {"cookie": "77"}},
        {"expect": "cfg_callback_notification", "token": 3}]})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              "token: 3\ncfg_callback_notification {\n  json: \"{}\"\n  cookie: 77\n}\n");
}

TEST_F(AgentIpcStatus, StatusPushesReachTheLaterOfTwoRegistrations) {
    startServer();
    processor_.reply = [](const ipc_requests::Request&) { return std::string(R"({"on":1})"); };
    EndpointPeer peer(EndpointPeer::ClientRole{}, server_->socketPath(), R"({"steps": [
        {"conn": 0, "send": "cfg_register_callback_request", "fields": {"cookie": "1"}},
        {"conn": 0, "expect": "cfg_callback_notification"},
        {"conn": 1, "send": "cfg_register_callback_request", "fields": {"cookie": "2"}},
        {"conn": 1, "expect": "cfg_callback_notification"},
        {"print": "registered"},
        {"conn": 1, "expect": "cfg_callback_notification"},
        {"conn": 0, "expect_none": 300}]})");
    ASSERT_TRUE(peer.waitForLine("registered"));
    server_->sendStatus();
    ASSERT_EQ(peer.finish(), 0) << test_support::readFile(peer.recordPath());
    const std::vector<std::string> frames = received(peer);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2],
              "cfg_callback_notification {\n  json: \"{\\\"on\\\":1}\"\n  cookie: 2\n}\n");
}

// The machine-state manager pushes from its own thread: a status processor's failure ends
// at the server, logged, and nothing goes out.
TEST_F(AgentIpcStatus, AStatusProcessorsFailureOnAPushIsLoggedAndNothingSent) {
    startServer();
    std::atomic<bool> failing{false};
    processor_.reply = [&failing](const ipc_requests::Request&) {
        if (failing) {
            throw std::runtime_error("status broke");
        }
        return std::string(R"({"on":1})");
    };
    EndpointPeer peer(EndpointPeer::ClientRole{}, server_->socketPath(), R"({"steps": [
        {"send": "cfg_register_callback_request", "fields": {"cookie": "1"}},
        {"expect": "cfg_callback_notification"},
        {"print": "registered"},
        {"expect_none": 300}]})");
    ASSERT_TRUE(peer.waitForLine("registered"));
    failing = true;
    EXPECT_NO_THROW(server_->sendStatus());
    ASSERT_EQ(peer.finish(), 0) << test_support::readFile(peer.recordPath());
    EXPECT_EQ(received(peer).size(), 1u);
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                Contains("PosixNorvIpcServer: failed building the status to send. status broke"));
}

TEST_F(AgentIpcStatus, AStatusPushWithoutALiveRegistrationIsLogged) {
    startServer();
    server_->sendStatus();
    const std::string line =
        "PosixNorvIpcServer: trying to send status to uninitialized or closed socket";
    EXPECT_THAT(reporting_.messages(), Contains(line));
    runClient(R"({"steps": [
        {"send": "cfg_register_callback_request", "fields": {"cookie": "1"}},
        {"expect": "cfg_callback_notification"}]})");
    // The peer has gone; once the loop has seen it close, a push is only logged.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            server_->sendStatus();
            const std::vector<std::string> messages = reporting_.messages();
            return messages.back() == line;
        },
        std::chrono::seconds(5)));
}

// ---- dispatch ----

TEST_F(AgentIpcServer, FailureCodesBecomeRunLoopErrorsWithTheirText) {
    LoopingIpcServer& server = startServer();
    server.clearRequestProcessors();
    try {
        server.dispatchRequest(ipc_requests::SetPolicy{"x"});
        FAIL() << "no exception";
    } catch (const ERunLoopError<NorvIpcServerError>& error) {
        EXPECT_EQ(error.code(), makeRunLoopErrorCode(RUN_LOOP_ERROR));
        EXPECT_STREQ(error.what(),
                     "Failed to process a request to/from Norv Keystone/Antivirus. "
                     "RUN_LOOP_ERROR RUN_LOOP_ERROR (1)");
    }
    EXPECT_THAT(reporting_.messages(),
                Contains("NorvIpcServerBase: no handler registered for message type: (SetPolicy)"));
    EXPECT_NO_THROW(server.checkResult(0));
    const std::pair<int, int> codes[] = {
        {257, RUN_LOOP_NO_DATA}, {258, RUN_LOOP_WRONG_DATA}, {7, RUN_LOOP_ERROR}};
    for (const auto& [code, runLoopCode] : codes) {
        try {
            server.checkResult(code);
            ADD_FAILURE() << code;
        } catch (const NorvIpcServerError& error) {
            EXPECT_EQ(error.code(), makeRunLoopErrorCode(runLoopCode)) << code;
        }
    }
}

TEST_F(AgentIpcServer, TheReplySizeLimitIsHeldBetween64KiBAndTheLargestFrame) {
    const std::pair<const char*, std::size_t> cases[] = {
        {nullptr, 4194304}, {"1000", 65536}, {"100000", 100000}, {"10000000", 4194304}};
    for (const auto& [configured, expected] : cases) {
        if (configured != nullptr) {
            environment_.values["HV_Agent_MaxIpcRequestSize"] = configured;
        }
        EXPECT_EQ(readMaxIpcRequestSize(configuration_.get(), 0x400000), expected)
            << (configured != nullptr ? configured : "unset");
    }
    environment_.values["HV_Agent_MaxIpcRequestSize"] = "100000";
    EXPECT_EQ(startServer().maxRequestSize(), 100000u);
}

}  // namespace
