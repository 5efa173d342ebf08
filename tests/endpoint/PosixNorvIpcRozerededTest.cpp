#include "endpoint/PosixNorvIpcConnectionLegacy.h"
#include "endpoint/PosixNorvIpcRozereded.h"

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/EndpointClientError.h"
#include "endpoint/EndpointClientProtobuf.h"
#include "endpoint/IRequestProcessor.h"
#include "endpoint/PosixNorvIpcServer.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/RunLoopError.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "support/Eventually.h"
#include "tests/endpoint/ConnectorTestSupport.h"

namespace {

using connector_test::ConnectorMachine;
using connector_test::ListWatchdog;
using connector_test::ProductSetup;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoginOk =
    R"({"answer": {"result": "OK"}, "expect": "hv_agent_login_request"})";
constexpr const char* kServersOk =
    R"({"answer": {"result": "OK"}, "expect": "hv_nis_whitelist_request"})";
constexpr const char* kResetOk =
    R"({"answer": {"andvar_code": 0}, "expect": "reset_blacklist_request"})";

std::string connections(const std::vector<std::vector<std::string>>& steps) {
    std::string script = R"({"connections": [)";
    for (std::size_t c = 0; c < steps.size(); ++c) {
        script += c == 0 ? "[" : ", [";
        for (std::size_t s = 0; s < steps[c].size(); ++s) {
            script += (s == 0 ? "" : ", ") + steps[c][s];
        }
        script += "]";
    }
    return script + "]}";
}

// The run-loop code of a connection failure; -1 when the call succeeded.
template <class Call>
int connectionCode(Call&& call) {
    try {
        call();
    } catch (const NorvIpcConnectionError& error) {
        EXPECT_EQ(&error.code().category(), &ERunLoopErrorCodeCategory());
        return error.code().value();
    }
    return -1;
}

INorvIpcConnectionProtobuf* connectionOf(IpcServerAndConnection& ipc) {
    return std::get<std::unique_ptr<INorvIpcConnectionProtobuf>>(ipc.connection).get();
}

// Starts the connector and sends two requests: the first fails with code 4 well before the
// 3 s limit (its connection closed under it), the second goes through on a new connection.
void expectALostRequestThenOneThatGoesThrough(IpcServerAndConnection& ipc) {
    ipc.server->start();
    EndpointClientProtobuf client(connectionOf(ipc));
    const auto started = Clock::now();
    EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }), RUN_LOOP_FAILURE_ACCEPTING_SOCKET);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }), -1);
}

std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(ConnectorRequests, LogsInOnEveryConnectionAndSendsTheServersFromVersion12) {
    struct Row {
        const char* version;
        bool servers;
    };
    for (const Row& row : {Row{"[12, 0, 0, 0]", true}, Row{"[11, 5, 0, 0]", false}}) {
        SCOPED_TRACE(row.version);
        std::vector<std::string> first{kLoginOk};
        std::vector<std::string> second{kLoginOk};
        if (row.servers) {
            first.push_back(kServersOk);
            second.push_back(kServersOk);
        }
        // The first connection closes while the request waits for its reply.
        first.push_back(R"({"silent": true, "expect": "reset_blacklist_request"})");
        first.push_back(R"({"close": true})");
        second.push_back(kResetOk);
        second.push_back(R"({"hold_ms": 300})");
        ProductSetup setup;
        setup.version = row.version;
        ConnectorMachine machine(connections({first, second}), setup);
        ListWatchdog watchdog({{L"a.example", 443}, {L"10.0.0.1", 53}});
        {
            IpcServerAndConnection ipc = machine.create(&watchdog);
            EXPECT_EQ(ipc.server->endpointVersion().major, row.servers ? 12 : 11);
            expectALostRequestThenOneThatGoesThrough(ipc);
        }
        EXPECT_EQ(machine.peer.finish(), 0);
        std::vector<std::string> expected;
        for (int connection = 0; connection < 2; ++connection) {
            expected.push_back("hv_agent_login_request");
            if (row.servers) {
                expected.push_back("hv_nis_whitelist_request");
            }
            expected.push_back("reset_blacklist_request");
        }
        EXPECT_EQ(machine.received(), expected);
        EXPECT_THAT(machine.receivedText(0), HasSubstr("version: \""));
        if (row.servers) {
            EXPECT_THAT(machine.receivedText(1), HasSubstr("address: \"a.example\""));
            EXPECT_THAT(machine.reporting.messagesAt(ReportingLevelInfo),
                        ElementsAre("Sent essential servers: a.example:443, 10.0.0.1:53",
                                    "Sent essential servers: a.example:443, 10.0.0.1:53"));
        } else {
            // No processor hears of the lost connection, and nothing says so.
            EXPECT_THAT(machine.reporting.messagesAt(ReportingLevelInfo), ElementsAre());
            EXPECT_EQ(watchdog.takes, 0);
        }
    }
}

// The daemon closes after the login instead of answering the essential servers. The
// request that was to follow fails with code 4 rather than going out as the first frame of
// a new connection, which would not know the agent; the next request logs in there first.
TEST(ConnectorRequests, ARequestGoesOutOnlyOnAConnectionThatLoggedIn) {
    ConnectorMachine machine(
        connections({{kLoginOk, R"({"silent": true, "expect": "hv_nis_whitelist_request"})",
                      R"({"close": true})"},
                     {kLoginOk, kServersOk, kResetOk, R"({"hold_ms": 300})"}}));
    ListWatchdog watchdog({{L"a.example", 443}});
    {
        IpcServerAndConnection ipc = machine.create(&watchdog);
        expectALostRequestThenOneThatGoesThrough(ipc);
    }
    EXPECT_EQ(machine.peer.finish(), 0);
    EXPECT_EQ(
        machine.receivedByConnection(),
        (std::map<int, std::vector<std::string>>{
            {0, {"hv_agent_login_request", "hv_nis_whitelist_request"}},
            {1,
             {"hv_agent_login_request", "hv_nis_whitelist_request", "reset_blacklist_request"}}}));
}

// The connection closes between the moment the login finds it and the moment the login
// registers there: the login, and with it the request, fails at once with code 4 instead
// of waiting out its limit; the next request reconnects.
TEST(ConnectorRequests, ALoginOnAConnectionThatJustClosedFailsAtOnce) {
    ConnectorMachine machine(
        connections({{R"({"close": true})"}, {kLoginOk, kResetOk, R"({"hold_ms": 300})"}}));
    {
        IpcServerAndConnection ipc = machine.create(nullptr);
        ipc.server->start();
        EndpointClientProtobuf client(connectionOf(ipc));
        {
            const framework_test::CloseBeforePairedRegistration closing;
            const auto started = Clock::now();
            EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }),
                      RUN_LOOP_FAILURE_ACCEPTING_SOCKET);
            EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
            EXPECT_TRUE(closing.closedInBetween());
        }
        EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }), -1);
    }
    EXPECT_EQ(machine.peer.finish(), 0);
    EXPECT_EQ(machine.received(),
              (std::vector<std::string>{"hv_agent_login_request", "reset_blacklist_request"}));
}

// A login that the daemon refuses, or does not answer in time, leaves the connection open
// but not logged in: the request behind it fails, and the next request on the same
// connection logs in again before it goes out.
TEST(ConnectorRequests, AFailedLoginIsTriedAgainOnTheSameConnection) {
    struct Row {
        const char* name;
        const char* firstLogin;
        int code;
    };
    const Row rows[] = {
        {"refused", R"({"answer": {"result": 2}, "expect": "hv_agent_login_request"})", -2},
        {"timed out", R"({"silent": true, "expect": "hv_agent_login_request"})", RUN_LOOP_TIMEOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectorMachine machine(
            connections({{row.firstLogin, kLoginOk, kResetOk, R"({"hold_ms": 300})"}}));
        {
            IpcServerAndConnection ipc = machine.create(nullptr);
            ipc.server->start();
            EndpointClientProtobuf client(connectionOf(ipc));
            if (row.code == -2) {
                EXPECT_THROW(client.resetBlacklist(), AndvarError);
            } else {
                EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }), row.code);
            }
            EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }), -1);
        }
        EXPECT_EQ(machine.peer.finish(), 0);
        EXPECT_EQ(machine.receivedByConnection(),
                  (std::map<int, std::vector<std::string>>{
                      {0,
                       {"hv_agent_login_request", "hv_agent_login_request",
                        "reset_blacklist_request"}}}));
    }
}

// A silent daemon: the request gives up after 3 s and leaves nothing pending; its late reply
// is dropped and the next request gets its own.
TEST(ConnectorRequests, ASilentDaemonTimesOutAfterThreeSeconds) {
    ConnectorMachine machine(connections({{kLoginOk,
                                           R"({"answer": {"andvar_code": 0}, "delay_ms": 4500,
                                               "expect": "reset_blacklist_request"})",
                                           R"({"answer": {"andvar_code": 0, "change_id": 8},
                                               "expect": "get_last_blacklist_change_request"})",
                                           R"({"hold_ms": 300})"}}));
    {
        IpcServerAndConnection ipc = machine.create(nullptr);
        ipc.server->start();
        EndpointClientProtobuf client(connectionOf(ipc));
        const auto started = Clock::now();
        EXPECT_EQ(connectionCode([&] { client.resetBlacklist(); }), RUN_LOOP_TIMEOUT);
        const auto waited = Clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(2990));
        // The reply comes at 4.5 s: the bound leaves room for a loaded machine.
        EXPECT_LT(waited, std::chrono::milliseconds(4500));
        auto* server = dynamic_cast<PosixNorvIpcServer*>(ipc.server.get());
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(
            server->mainLoop()->GetServerConnSocket(ROZEREDED_DAEMON_PLUGIN_ID)->pendingCount(),
            0u);
        EXPECT_EQ(client.getLastBlacklistChange(), 8);
    }
    EXPECT_EQ(machine.peer.finish(), 0);
}

TEST(ConnectorRequests, ASubmissionWaitsTheConfiguredTime) {
    ProductSetup setup;
    setup.mainIni = "[Agent]\nEndpointSandvexFileSubmissionTimeout=400000\n";
    ConnectorMachine machine(
        connections({{kLoginOk, R"({"silent": true, "expect": "submit_file_to_sdx_request"})",
                      R"({"hold_ms": 2500})"}}),
        setup);
    IpcServerAndConnection ipc = machine.create(nullptr);
    ipc.server->start();
    EndpointClientProtobuf client(connectionOf(ipc));
    const auto started = Clock::now();
    EXPECT_EQ(connectionCode([&] { client.submitFileToSdx(UniqueModuleIdentifier(), L"", false); }),
              RUN_LOOP_TIMEOUT);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(390));
    // Below the default 3 s, with room for a loaded machine.
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

TEST(Connector, NoSocketOfTheDaemonFailsAtOnce) {
    ProductSetup setup;
    setup.withConnectorSocket = false;
    ConnectorMachine machine(connections({}), setup);
    IpcServerAndConnection ipc = machine.create(nullptr);
    ipc.server->start();
    const auto started = Clock::now();
    EXPECT_EQ(connectionCode([&] { EndpointClientProtobuf(connectionOf(ipc)).resetBlacklist(); }),
              RUN_LOOP_TIMEOUT);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(Connector, AProductWithoutPathsIsMissingAndStartsNothing) {
    ProductSetup setup;
    setup.withPaths = false;
    ConnectorMachine machine(connections({}), setup);
    const std::size_t threads = threadCount();
    try {
        machine.create(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const NorvIpcServerError& error) {
        EXPECT_EQ(error.code(), makeRunLoopErrorCode(RUN_LOOP_MISSING_DEAMON));
    }
    EXPECT_EQ(threadCount(), threads);
}

TEST(Connector, OnlyTheMainDaemonTakesTheLegacyPath) {
    ConnectorMachine machine(connections({}));
    const std::filesystem::path macos = machine.root / "/Applications/Product.app/Contents/MacOS";
    std::filesystem::rename(macos / "nconnd", macos / "norvs_daemon");
    std::filesystem::rename(macos / "nconnd.cms", macos / "norvs_daemon.cms");
    IpcServerAndConnection ipc = machine.create(nullptr);
    EXPECT_EQ(ipc.connection.index(), 0u);
    auto* legacy = dynamic_cast<PosixNorvIpcLegacyRozereded*>(ipc.server.get());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(std::filesystem::path(legacy->daemonPath()).filename(), "norvs_daemon");
}

TEST(Connector, AnUnstartedConnectorGoesAtOnce) {
    ConnectorMachine machine(connections({}));
    const auto started = Clock::now();
    {
        IpcServerAndConnection ipc = machine.create(nullptr);
        EXPECT_TRUE(connectionOf(ipc)->isValid());
    }
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
}

// The loop thread could never read the reply of its own request: it is refused at once.
class RequestingProcessor final : public IRequestProcessor {
public:
    explicit RequestingProcessor(INorvIpcConnectionProtobuf* connection)
        : connection_(connection) {}
    std::string process(NorvIpcServerBase*, ipc_requests::Request) override {
        const auto started = Clock::now();
        const int code =
            connectionCode([&] { EndpointClientProtobuf(connection_).resetBlacklist(); });
        std::lock_guard lock(mutex);
        codes.push_back(code);
        elapsed = Clock::now() - started;
        return {};
    }
    void attach(NorvIpcServerBase*) override {}
    void detach(NorvIpcServerBase*) override {}

    std::mutex mutex;
    std::vector<int> codes;
    Clock::duration elapsed{};

private:
    INorvIpcConnectionProtobuf* connection_;
};

TEST(ConnectorRequests, ARequestFromTheLoopThreadIsRefusedAtOnce) {
    ConnectorMachine machine(connections({{kLoginOk, kResetOk, R"({"close": true})"}}));
    IpcServerAndConnection ipc = machine.create(nullptr);
    RequestingProcessor processor(connectionOf(ipc));
    ipc.server->registerRequestProcessor(
        ipc_requests::kindOf<ipc_requests::EndpointClosedConnection>, &processor);
    ipc.server->start();
    EndpointClientProtobuf(connectionOf(ipc)).resetBlacklist();
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(processor.mutex);
        return !processor.codes.empty();
    }));
    {
        std::lock_guard lock(processor.mutex);
        // A reconnect that the peer no longer answers may close a second connection before
        // the check: every notification is refused the same way.
        EXPECT_THAT(processor.codes, ::testing::Each(RUN_LOOP_TIMEOUT));
        EXPECT_LT(processor.elapsed, std::chrono::milliseconds(1500));
        EXPECT_THAT(machine.reporting.messagesAt(ReportingLevelError),
                    ::testing::Contains(HasSubstr("IPC loop thread")));
    }
    ipc.server->clearRequestProcessors();
    // A dispatch that read the processor's entry before the table was cleared may still be
    // running on the loop thread: the loop ends before the processor and the connection it
    // calls are destroyed.
    ipc.server.reset();
}

}  // namespace
