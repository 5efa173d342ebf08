// The control channel against the loopback HTTPS peer: what a status request looks like on
// the wire (read back with python's json), how replies are dispatched, when a channel waits,
// and how the checker starts, restarts and stops its channels.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "support/Eventually.h"
#include "support/FakeEnvironment.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "tests/ETWMonitorCommon/transport/LoopbackHttpsServer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;

const MachineInfo kCheckerMachine{
    L"PC 1",
    MachineInfo::Uuid(boost::uuids::uuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11,
                                          0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}})};

// Records each delay and returns at once, so that back-off runs without sleeping.
class RecordingWait : public IControlCheckerWait {
public:
    void waitFor(std::unique_lock<std::mutex>&, std::condition_variable&, utils::Duration delay,
                 const std::function<bool()>&) override {
        std::lock_guard lock(mutex);
        delays.push_back(delay);
    }
    std::vector<utils::Duration> taken() {
        std::lock_guard lock(mutex);
        return delays;
    }
    std::mutex mutex;
    std::vector<utils::Duration> delays;
};

// Writes one member, records the commands it receives and throws what it is told to.
class ScriptedHandler : public IControlCheckerHandler {
public:
    ScriptedHandler(std::string member, std::string command)
        : member_(std::move(member)), command_(std::move(command)) {}
    void addRequestFields(ISerializer* serializer) override {
        serializer->key(member_.c_str(), member_.size());
        serializer->value(member_);
    }
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel*) override {
        std::string text;
        appendCompactJson(text, arguments);
        std::lock_guard lock(mutex);
        received.push_back(name + text);
        if (const auto cause = arguments->find("throw")) {
            const std::string kind = cause->asString();
            if (kind == "json") {
                throw JsonError("handler refused the arguments");
            }
            if (kind == "runtime") {
                throw std::runtime_error("handler failed");
            }
            if (kind == "uuid") {
                throw boost::bad_lexical_cast();
            }
            if (kind == "foreign") {
                throw 42;
            }
        }
    }
    bool canHandle(const std::string& name) override { return name == command_; }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return received;
    }

    std::mutex mutex;
    std::vector<std::string> received;

private:
    std::string member_;
    std::string command_;
};

class ScriptedSubscriber : public IControlCheckerSubscriber {
public:
    std::vector<std::pair<IControlCheckerHandler*, int>> registrations;
    void subscribe(ControlChecker& checker) override {
        for (const auto& [handler, key] : registrations) {
            checker.registerControlCheckerHandler(handler, key);
        }
    }
};

using test_support::eventually;

class ControlCheckerTest : public transport_test::LoopbackServerSuite {
protected:
    void SetUp() override {
        ON_CALL(machineState_, getMachineInfo()).WillByDefault(Return(kCheckerMachine));
        ON_CALL(endpointClient_, getFileHashType()).WillByDefault(Return(FileHashType::SHA256));
    }
    void TearDown() override {
        checker_.reset();
        server_->plan("{}");
    }

    // The main endpoint is the loopback peer; `settings` ("Section.Key" and value) add to or
    // replace the defaults.
    void configure(const std::map<std::string, std::string>& settings = {}) {
        std::map<std::string, std::map<std::string, std::string>> sections;
        sections["Agent"] = {{"ServerAddress", "127.0.0.1"},
                             {"ServerDataPort", std::to_string(server_->port())},
                             {"CaStorePath", test_support::tlsFixturesDir() + "/ca"},
                             {"RetryIntervalSeconds", "1"},
                             {"RetryIntervalMaximumSeconds", "3"}};
        for (const auto& [path, value] : settings) {
            const std::size_t dot = path.find('.');
            sections[path.substr(0, dot)][path.substr(dot + 1)] = value;
        }
        std::string text;
        for (const auto& [section, keys] : sections) {
            text += "[" + section + "]\n";
            for (const auto& [key, value] : keys) {
                text += key + "=" + value + "\n";
            }
        }
        test_support::writeFile(dir_.path() / "main.ini", text);
        config_ = std::make_unique<ConfigurationManager>(
            &log_, ApplicationKind::Agent, (dir_.path() / "main.ini").string(),
            (dir_.path() / "policy.ini").string(), &environment_);
    }
    void makeChecker(bool recordWaits = true) {
        checker_ = std::make_unique<ControlChecker>(
            &log_, config_.get(), &machineState_, &endpointClient_,
            std::vector<IControlCheckerSubscriber*>{&subscriber_}, recordWaits ? &wait_ : nullptr);
    }
    bool logged(const std::string& text) {
        for (const std::string& line : log_.messages()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::size_t requestCount() { return server_->requests().size(); }
    void clearLog() {
        std::lock_guard lock(log_.mutex);
        log_.lines.clear();
    }

    static std::string uuidText(const MachineInfo& machine) {
        return formatNameWithUuidUtf8(MachineInfo{{}, machine.uuid}, L':');
    }

    test_support::TempDir dir_;
    FakeEnvironment environment_;
    RecordingReporting log_;
    NiceMock<MockMachineStateManager> machineState_;
    NiceMock<MockEndpointClient> endpointClient_;
    RecordingWait wait_;
    ScriptedSubscriber subscriber_;
    std::unique_ptr<ConfigurationManager> config_;
    std::unique_ptr<ControlChecker> checker_;
};

TEST_F(ControlCheckerTest, StatusRequestOnTheWire) {
    ScriptedHandler low("low", "none"), high("high", "none"), second("second", "none");
    subscriber_.registrations = {{&low, 0}, {&high, 10}, {&second, 0}, {&low, 0}};
    server_->plan(R"({"cert": "ip-san", "replies": [{}, {"silent": true}]})");
    configure();
    makeChecker();
    checker_->start();
    ASSERT_TRUE(eventually([&]() { return requestCount() >= 1; }));
    checker_->stop();

    // The request as python's json reads it, duplicate members kept in order.
    const std::vector<std::string> seen = test_support::runPython(
        R"(import json, sys
request = json.loads(sys.stdin.readline())
print(request["method"], request["target"])
print(json.dumps(request["headers"]))
body = json.loads(request["body"], object_pairs_hook=lambda pairs: pairs)
print(json.dumps([name for name, _ in body]))
print(json.dumps(dict(body)["ping"]))
print(len(request["body"].encode()))
)",
        server_->requests().at(0));
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "POST /CONTROL/STATUS/PC%201:" + uuidText(kCheckerMachine));
    EXPECT_EQ(seen[1], fmt::format(R"([["Connection", "close"], ["Content-Length", "{}"], )"
                                   R"(["Host", "127.0.0.1:{}"]])",
                                   seen[4], server_->port()));
    EXPECT_EQ(seen[2], R"(["high", "low", "second", "low", "ping"])");
    EXPECT_THAT(seen[3],
                ::testing::MatchesRegex(R"(\[\["major", [0-9]+\], \["minor", [0-9]+\], )"
                                        R"(\["build", [0-9]+\], \["fileHashType", 1\]\])"));
}

// Identities become one path segment each side of the ':', whatever their names hold.
TEST(ControlCheckerHelpers, IdentityIsEscapedAsPathSegments) {
    class TargetOnly : public ControlCheckerChannelBase {
    public:
        explicit TargetOnly(MachineInfo identity)
            : ControlCheckerChannelBase(dummyReporting(), nullptr, nullptr, std::move(identity),
                                        nullptr, nullptr, false, nullptr) {}
        void addRequestFields(ISerializer*) override {}
        std::vector<IControlCheckerHandler*> handlersFor(const std::string&) override { return {}; }
    };
    const std::string uuid = formatNameWithUuidUtf8(MachineInfo{{}, kCheckerMachine.uuid}, L':');
    const struct {
        MachineInfo identity;
        std::string target;
    } rows[] = {
        {{L"PC 1", {}}, "/CONTROL/STATUS/PC%201"},
        {{L"", kCheckerMachine.uuid}, "/CONTROL/STATUS/" + uuid},
        {{L"a?b#c/d", kCheckerMachine.uuid}, "/CONTROL/STATUS/a%3Fb%23c%2Fd:" + uuid},
        {{L"x\r\nHost: y", {}}, "/CONTROL/STATUS/x%0D%0AHost%3A%20y"},
        {{L"", {}}, "/CONTROL/STATUS/"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TargetOnly(row.identity).statusTarget(), row.target);
    }
}

TEST(ControlCheckerHelpers, EndpointCodesAndTheirLogLines) {
    const struct {
        ServerEndpointConfig endpoint;
        bool requireCaPath;
        int code;
    } endpoints[] = {
        {{"", 443, "ca"}, true, 10},    {{"host", 0, "ca"}, true, 10},
        {{"host", 443, ""}, true, 11},  {{"host", 443, ""}, false, 0},
        {{"host", 443, "ca"}, true, 0},
    };
    for (const auto& row : endpoints) {
        const auto error = validateServerEndpointConfig(row.endpoint, row.requireCaPath);
        EXPECT_EQ(error.value(), row.code) << row.endpoint.host << row.endpoint.port;
        if (row.code != 0) {
            EXPECT_EQ(&error.category(), &emServerConnectionErrCategory());
        }
    }

    RecordingReporting log(ReportingLevelInfo);
    logWithErrorCode(&log, makeServerConnectionErrorCode(11), ReportingLevelError, "Bad {{x}}");
    logWithErrorCode(&log, makeServerConnectionErrorCode(99), ReportingLevelError, "No text");
    logWithErrorCode(&log, makeServerConnectionErrorCode(10), ReportingLevelDebug, "Dropped");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Bad {x}. Invalid certificate path (11)",
                                                        "No text. Error code: 99"}));

    // A peer that closed without a TLS close notification is no failure of the step.
    EXPECT_NO_THROW(throwIfError({}, "getReply"));
    EXPECT_NO_THROW(throwIfError(boost::asio::ssl::error::stream_truncated, "getReply"));
    try {
        throwIfError(boost::asio::error::connection_reset, "sendRequest");
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("sendRequest: "));
    }
}

TEST_F(ControlCheckerTest, RepliesAreDispatchedWithoutWaiting) {
    ScriptedHandler first("first", "known"), second("second", "known");
    subscriber_.registrations = {{&first, 0}, {&second, 0}};
    server_->plan(R"({"cert": "ip-san", "replies": [
        {"raw": "HTTP/1.1 204 No Content\r\n\r\n"},
        {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
        {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"a\": {}, \"b\": {}}"},
        {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"},
        {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"known\": \"x\"}"},
        {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"unknown\": {}}"},
        {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"known\": {\"throw\": \"json\"}}"},
        {"raw": "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"known\": {\"n\": 1, \"Password\": \"p\\\"w\"}}"},
        {"silent": true}]})");
    configure({{"Agent.ControlChannelDebugging", "true"}});
    makeChecker();
    checker_->start();
    ASSERT_TRUE(eventually([&]() { return requestCount() >= 9; }));
    checker_->stop();

    EXPECT_TRUE(wait_.taken().empty());
    EXPECT_TRUE(logged("Control Checker received HTTP status response (204)."));
    EXPECT_TRUE(logged("Json control response must contain one object!"));
    EXPECT_TRUE(logged("The value can not be converted to object type"));
    EXPECT_TRUE(logged("Control Checker received a request for an unknown handler (unknown)."));
    EXPECT_TRUE(logged("handler refused the arguments"));
    // The handler that threw a JSON error kept the second one from seeing that reply; the body
    // that ran to a close without a TLS close notification was dispatched to both.
    EXPECT_EQ(first.calls(), (std::vector<std::string>{R"(known{"throw":"json"})",
                                                       R"(known{"Password":"p\"w","n":1})"}));
    EXPECT_EQ(second.calls(), (std::vector<std::string>{R"(known{"Password":"p\"w","n":1})"}));
    EXPECT_TRUE(logged(R"(Http reply: {"known": {"n": 1, "Password": "***"}} ControlChecker )"
                       R"(reply: {)"));
    EXPECT_FALSE(logged(R"(p\"w)"));
    EXPECT_FALSE(logged("Error while sending control request"));
}

TEST_F(ControlCheckerTest, FailuresBackOffAndABadUuidKeepsTheThread) {
    ScriptedHandler handler("h", "cmd");
    subscriber_.registrations = {{&handler, 0}};
    const std::string fail =
        R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"cmd\": {\"throw\": \"runtime\"}}"})";
    const std::string uuid =
        R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n{\"cmd\": {\"throw\": \"uuid\"}}"})";
    const std::string ok =
        R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"cmd\": {}}"})";
    server_->plan(fmt::format(R"({{"cert": "ip-san", "replies": [{0}, {0}, {0}, {0}, {0}, {1}, {2},
        {0}, {{"silent": true}}]}})",
                              fail, uuid, ok));
    configure();
    makeChecker();
    checker_->start();
    ASSERT_TRUE(eventually([&]() { return requestCount() >= 9; }));
    checker_->stop();

    // 1 s growing by half each time up to 3 s; a completed exchange starts again from 1 s.
    const double expected[] = {1, 1.5, 2.25, 3, 3, 3, 1};
    const std::vector<utils::Duration> delays = wait_.taken();
    ASSERT_EQ(delays.size(), std::size(expected));
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const double seconds = std::chrono::duration<double>(delays[i]).count();
        EXPECT_GE(seconds, expected[i] * 0.5 - 1e-6) << i;
        EXPECT_LE(seconds, expected[i] * 1.5 + 1e-6) << i;
    }
    EXPECT_TRUE(
        logged(fmt::format("Error while sending control request to server at "
                           "\"127.0.0.1:{}\", certificate was set to: <none>. handler "
                           "failed",
                           server_->port())));
    EXPECT_TRUE(logged("bad lexical cast"));
    EXPECT_EQ(handler.calls().size(), 8u);
}

// Not even an exception of no standard type ends the agent: only its channel stops.
TEST_F(ControlCheckerTest, ForeignExceptionEndsOnlyItsChannel) {
    ScriptedHandler handler("h", "cmd");
    subscriber_.registrations = {{&handler, 0}};
    server_->plan(
        R"({"cert": "ip-san", "raw": )"
        R"("HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"cmd\": {\"throw\": \"foreign\"}}"})");
    configure();
    makeChecker();
    checker_->start();
    ASSERT_TRUE(
        eventually([&]() { return logged("Control Checker ended on an unexpected exception"); }));
    EXPECT_TRUE(eventually([&]() { return logged("Control Checker has stopped"); }));
    EXPECT_EQ(requestCount(), 1u);
    checker_->stop();
}

TEST_F(ControlCheckerTest, InvalidMainEndpointStartsNoChannel) {
    for (const auto& [key, value] :
         {std::pair{"Agent.ServerAddress", ""}, std::pair{"Agent.ServerDataPort", "0"}}) {
        clearLog();
        configure({{key, value},
                   {"ServerMultiplier.Instances", "1"},
                   {"ServerMultiplier_0.ServerAddress", "localhost"},
                   {"ServerMultiplier_0.ServerDataPort", "1"}});
        makeChecker();
        checker_->start();
        EXPECT_EQ(checker_->channelCount(), 0u) << key;
        EXPECT_EQ(log_.messages(),
                  std::vector<std::string>{"Control Checker configuration is not valid. Empty "
                                           "server address or missing port (10)"})
            << key;
        checker_.reset();
    }
}

TEST_F(ControlCheckerTest, NegativeMultiplierGivesNoDebugChannel) {
    server_->plan(R"({"cert": "ip-san", "silent": true})");
    configure({{"ServerMultiplier.Instances", "1"},
               {"ServerMultiplier_0.ServerAddress", "localhost"},
               {"ServerMultiplier_0.ServerDataPort", std::to_string(server_->port())},
               {"ServerMultiplier_0.ServerDataMultiplier", "-1"}});
    makeChecker();
    checker_->start();
    EXPECT_EQ(checker_->channelCount(), 1u);
}

TEST_F(ControlCheckerTest, PolicyChangeRestartsWithFreshSettings) {
    ScriptedHandler handler("h", "none");
    subscriber_.registrations = {{&handler, 0}};
    server_->plan(R"({"cert": "ip-san", "silent": true})");
    configure({{"Agent.ServerDataPort", std::to_string(transport_test::closedLoopbackPort())}});
    makeChecker();
    checker_->start();
    ASSERT_TRUE(eventually([&]() { return !wait_.taken().empty(); }));
    EXPECT_EQ(requestCount(), 0u);

    ASSERT_TRUE(config_->setPolicyValue(L"Agent.ServerDataPort",
                                        static_cast<std::uint32_t>(server_->port())));
    clearLog();
    checker_->onPolicyChanged();
    ASSERT_TRUE(eventually([&]() { return requestCount() >= 1; }));
    EXPECT_EQ(checker_->channelCount(), 1u);
    const std::vector<std::string> lines = log_.messages();
    const auto stopLine = std::find(lines.begin(), lines.end(), "Control Checker stop requested");
    const auto startLine =
        std::find(lines.begin(), lines.end(), "Control Checker has been started");
    EXPECT_TRUE(stopLine < startLine && startLine != lines.end());

    // The reply is held: stop shuts the socket down rather than waiting for it.
    const auto before = std::chrono::steady_clock::now();
    checker_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(checker_->channelCount(), 0u);
    EXPECT_TRUE(logged("Control Checker has stopped"));
    checker_->stop();
}

TEST_F(ControlCheckerTest, StopDuringBackOffReturnsAtOnce) {
    configure({{"Agent.RetryIntervalSeconds", "30"},
               {"Agent.ServerDataPort", std::to_string(transport_test::closedLoopbackPort())}});
    makeChecker(false);
    checker_->start();
    ASSERT_TRUE(eventually([&]() { return logged("Error while sending control request"); }))
        << ::testing::PrintToString(log_.messages());
    const auto before = std::chrono::steady_clock::now();
    checker_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

// Two sections, the first without an address: the second's copies are numbered from 1, carry
// their own identities, and are verified against their own host, not the main one.
TEST_F(ControlCheckerTest, DebugChannelsUseTheirOwnIdentityAndHost) {
    ScriptedHandler handler("mainOnly", "banHashes");
    subscriber_.registrations = {{&handler, 0}};
    const std::map<std::string, std::string> sections = {
        {"Server.DatabaseId", "db1"},
        {"ServerMultiplier.Instances", "2"},
        {"ServerMultiplier_0.ServerDataPort", "1"},
        {"ServerMultiplier_1.ServerAddress", "localhost"},
        {"ServerMultiplier_1.ServerDataPort", std::to_string(server_->port())},
        {"ServerMultiplier_1.ServerDataMultiplier", "2"}};
    for (const bool ownCertificate : {true, false}) {
        clearLog();
        server_->plan(
            ownCertificate
                ? R"({"cert": "ip-san", "certs": {"localhost": "san-dns"}, "silent": true})"
                : R"({"cert": "ip-san", "silent": true})");
        configure(sections);
        makeChecker();
        checker_->start();
        EXPECT_EQ(checker_->channelCount(), 3u);
        EXPECT_TRUE(
            logged("Control Checker debug configuration is not valid, disabling it. Empty "
                   "server address or missing port (10)"));
        EXPECT_TRUE(
            eventually([&]() { return logged("Control Checker(Debug 2) has been started"); }));
        if (ownCertificate) {
            ASSERT_TRUE(eventually([&]() { return requestCount() >= 3; }));
        } else {
            ASSERT_TRUE(
                eventually([&]() { return requestCount() >= 1 && wait_.taken().size() >= 2; }));
        }
        checker_.reset();

        std::set<std::string> targets;
        for (const std::string& request : server_->requests()) {
            const auto seen = test_support::runPython(
                R"(import json, sys
request = json.loads(sys.stdin.readline())
body = json.loads(request["body"], object_pairs_hook=lambda pairs: pairs)
print(request["server_name"], request["target"], json.dumps([name for name, _ in body]))
)",
                request);
            ASSERT_EQ(seen.size(), 1u);
            targets.insert(seen[0]);
        }
        boost::uuids::uuid bytes0 = kCheckerMachine.uuid.value();
        for (std::size_t i = 10; i < 15; ++i) {
            bytes0.data[i] = 0;
        }
        boost::uuids::uuid bytes1 = bytes0;
        bytes0.data[15] = 1;
        bytes1.data[15] = 2;
        const MachineInfo copy0{{}, MachineInfo::Uuid(bytes0)};
        const MachineInfo copy1{{}, MachineInfo::Uuid(bytes1)};
        std::set<std::string> expected = {"None /CONTROL/STATUS/PC%201:" +
                                          uuidText(kCheckerMachine) + R"( ["mainOnly", "ping"])"};
        if (ownCertificate) {
            expected.insert("localhost /CONTROL/STATUS/PC%201_dbg0:" + uuidText(copy0) +
                            R"( ["databaseId", "banHashVersion", "ping"])");
            expected.insert("localhost /CONTROL/STATUS/PC%201_dbg1:" + uuidText(copy1) +
                            R"( ["databaseId", "banHashVersion", "ping"])");
        } else {
            EXPECT_TRUE(logged("server at \"localhost:"));
        }
        EXPECT_EQ(targets, expected);
    }
}

}  // namespace
