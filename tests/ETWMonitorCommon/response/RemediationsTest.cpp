#include <chrono>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/Forwarder.h"
#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"
#include "ETWMonitorCommon/response/KillProcessAndLog.h"
#include "ETWMonitorCommon/response/Remediations.h"
#include "endpoint/NorvIpcServerBase.h"
#include "support/MockBlockedEntities.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/response/ResponseTestSupport.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;
using KillResult = IEndpointClient::KillProcessResult;

class MockConsumer : public IEventsConsumer {
public:
    MOCK_METHOD(bool, consume, (BaseEvent * event), (override));
    MOCK_METHOD(bool, finish, (), (override));
};

// Commands as the server sends them, and the identifier texts and log lines they should
// give, all written by python.
const char* const kRemediationsScript = R"(
def idtext(h1, h2):
    return "sha1: %s, sha256: %s" % (h1.upper() or "<EMPTY>", h2.upper() or "<EMPTY>")
def ban(h1, h2, blocked, clean, n=1):
    return {"id": n, "sha1": h1, "sha256": h2, "blocked": blocked, "shouldClean": clean}
a1, a2, b1, c1, c2 = sha1("a"), sha256("a"), sha1("b"), sha1("c"), sha256("c")
emit("ids", {"a": idtext(a1, a2), "b": idtext(b1, ""), "c": idtext(c1, c2)})
emit("ban3", {"banHashVersion": 42, "hashes": [ban(a1, a2, True, False), "x", 7,
              ban(b1, "", False, True, 2), ban(c1, c2, True, True, 3)]})
emit("ban3Lines", [
    "Remediation: received BanHash version: 42 for hashes: [" + ", ".join(
        "SHA1: %s SHA256: %s block/clean: %s/%s" % e for e in
        [(a1, a2, "true", "false"), (b1, "", "false", "true"), (c1, c2, "true", "true")]) + "]",
    "Remediation: banned module. Hash: " + idtext(a1, a2),
    "Remediation: banned hash triggered successful kill.",
    "Remediation: unbanned hash: " + idtext(b1, ""),
    "Remediation: cleaned module. Hash: " + idtext(b1, ""),
    "Remediation: banned module. Hash: " + idtext(c1, c2),
    "Remediation: banned hash failed to trigger successful kill. Reason: generic error",
    "Remediation: cleaned module. Hash: " + idtext(c1, c2),
    "Banned hashes has been successfully sent to VORK"])
emit("banEmpty", {"banHashVersion": 9, "hashes": []})
emit("banMissingMember", {"banHashVersion": 9, "hashes": [ban(a1, a2, True, False),
     {"id": 2, "sha1": b1, "sha256": "", "blocked": True}]})
emit("banMistyped", {"banHashVersion": 9, "hashes": [ban(a1, a2, "yes", False)]})
emit("banShortSha1", {"banHashVersion": 9, "hashes": [ban(a1, a2, True, False),
     ban(b1[:39], "", True, False)]})
emit("banShortSha256", {"banHashVersion": 9, "hashes": [ban(a1, a2, True, False),
     ban(b1, a2[:63], True, False)]})
emit("banBadDigit", {"banHashVersion": 9, "hashes": [ban(a1, a2, True, False),
     ban("G" + b1[1:], "", True, False)]})
emit("banTwo", {"banHashVersion": 9, "hashes": [ban(a1, a2, True, False), ban(b1, "", True, False)]})
emit("kill", {"pid": 7, "sha1": a1, "sha256": a2})
emit("killSystem", {"pid": 1, "sha1": "0" * 40, "sha256": ""})
emit("submit", {"sha1": a1, "sha256": a2, "commandLine": "/bin/zsh -c '\u00e9cho'", "fromRule": True})
emit("submitModule", {"sha1": a1, "sha256": "", "commandLine": "x", "fromRule": False,
     "moduleId": 1234567890123})
emit("submitModuleKey", {"sha1": a1, "sha256": "", "commandLine": "x", "fromRule": False,
     "moduleId": 5, "submissionHashKey": sha256("k").upper()})
emit("submitModuleNullKey", {"sha1": a1, "sha256": "", "commandLine": "x", "fromRule": True,
     "moduleId": 6, "submissionHashKey": None})
emit("keyK", [sha256("k")])
)";

const std::map<std::string, std::string>& remediationFixtures() {
    static const auto documents = response_test::runFixtureScript(kRemediationsScript);
    return documents;
}

std::shared_ptr<JsonValue> fixture(const std::string& name) {
    return response_test::parseFixture(remediationFixtures(), name);
}

std::string fixtureIdText(const std::string& key) {
    return fixture("ids")->asObject()->get(key)->asString();
}

auto isId(const std::string& key) {
    return ::testing::Truly([text = fixtureIdText(key)](const UniqueModuleIdentifier& id) {
        return response_test::idText(id) == text;
    });
}

std::system_error exchangeFailure() {
    return std::system_error(std::make_error_code(std::errc::connection_refused), "no product");
}

std::string requestFields(remediations::BanHashes& handler) {
    JsonSerializer serializer(true, "");
    serializer.beginObject();
    handler.addRequestFields(&serializer);
    serializer.endObject();
    return serializer.str();
}

TEST(BanHashes, AppliesInOrderAndOnlyTheLastCarriesTheServerVersion) {
    StrictMock<MockEndpointClient> client;
    NiceMock<MockBlockedEntities> blocked;
    RecordingReporting log;
    remediations::BanHashes handler(&log, &client, &blocked);
    {
        InSequence order;
        EXPECT_CALL(client, getLastBlacklistChange()).WillOnce(Return(5));
        EXPECT_CALL(client, addFileHashToBlacklist(isId("a"), 5));
        EXPECT_CALL(client, killProcess(0u, isId("a"))).WillOnce(Return(KillResult::Killed));
        EXPECT_CALL(client, removeFileHashFromBlacklist(isId("b"), 5));
        EXPECT_CALL(client, addFileHashToBlacklistAndClean(isId("b"), 5));
        EXPECT_CALL(client, addFileHashToBlacklist(isId("c"), 42));
        EXPECT_CALL(client, killProcess(0u, isId("c"))).WillOnce(Return(KillResult::GenericError));
        EXPECT_CALL(client, addFileHashToBlacklistAndClean(isId("c"), 42));
    }
    handler.handleResponse("banHashes", fixture("ban3")->asObject(), nullptr);
    std::vector<std::string> expected{"Norv Endpoint has banned hashes version 5"};
    const auto lines = fixture("ban3Lines");
    for (const auto& line : *lines->asArray()) {
        expected.push_back(line->asString());
    }
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(log.lines[1].first, ReportingLevelPersistent);

    // An empty list reads the version and changes nothing; the version is logged once.
    log.lines.clear();
    EXPECT_CALL(client, getLastBlacklistChange()).WillOnce(Return(9));
    handler.handleResponse("banHashes", fixture("banEmpty")->asObject(), nullptr);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Remediation: received BanHash version: 9 for hashes: []",
                                        "Banned hashes has been successfully sent to VORK"}));
}

// Not even the change id is asked for.
TEST(BanHashes, MalformedCommandFailsBeforeAnyCall) {
    for (const char* name : {"banMissingMember", "banMistyped"}) {
        SCOPED_TRACE(name);
        StrictMock<MockEndpointClient> client;
        NiceMock<MockBlockedEntities> blocked;
        RecordingReporting log;
        remediations::BanHashes handler(&log, &client, &blocked);
        EXPECT_THROW(handler.handleResponse("banHashes", fixture(name)->asObject(), nullptr),
                     JsonParserError);
    }
}

// The entries before the failing one stay applied; the rest are not tried.
TEST(BanHashes, FailureWhileApplyingIsAControlCheckerError) {
    const struct {
        const char* fixture;
        bool endpointFails;
        const char* error;
    } rows[] = {
        {"banTwo", true, "banHashes: no product: Connection refused"},
        {"banShortSha1", false,
         "banHashes: Invalid SHA-1 length: 39 hexadecimal digits, 40 expected"},
        {"banShortSha256", false,
         "banHashes: Invalid SHA-256 length: 63 hexadecimal digits, 64 expected"},
        {"banBadDigit", false, "banHashes: Hash byte incorrect. Its value: '71'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        StrictMock<MockEndpointClient> client;
        NiceMock<MockBlockedEntities> blocked;
        RecordingReporting log;
        remediations::BanHashes handler(&log, &client, &blocked);
        EXPECT_CALL(client, getLastBlacklistChange()).WillOnce(Return(5));
        EXPECT_CALL(client, addFileHashToBlacklist(isId("a"), 5));
        EXPECT_CALL(client, killProcess(0u, isId("a"))).WillOnce(Return(KillResult::Killed));
        if (row.endpointFails) {
            EXPECT_CALL(client, addFileHashToBlacklist(isId("b"), 9))
                .WillOnce(Throw(exchangeFailure()));
        }
        try {
            handler.handleResponse("banHashes", fixture(row.fixture)->asObject(), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const ControlCheckerError& e) {
            EXPECT_STREQ(e.what(), row.error);
        }
        const std::string detail = std::string(row.error).substr(std::string("banHashes: ").size());
        EXPECT_EQ(log.messages().back(), "Error during hashes banning. " + detail);
    }
}

TEST(BanHashes, ConsoleBlockListTakesPrecedence) {
    StrictMock<MockEndpointClient> client;
    MockBlockedEntities blocked;
    RecordingReporting log;
    remediations::BanHashes handler(&log, &client, &blocked);
    EXPECT_CALL(blocked, isEnabled()).WillRepeatedly(Return(true));
    handler.handleResponse("banHashes", fixture("ban3")->asObject(), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Remediation: RudaDER blocked entities "
                                                       "enabled - ignoring HV server response"});
    EXPECT_CALL(client, getLastBlacklistChange()).WillOnce(Return(77));
    EXPECT_EQ(requestFields(handler), R"({"banHashVersion": 77})");
}

TEST(BanHashes, RequestFieldsCarryTheProductVersion) {
    StrictMock<MockEndpointClient> client;
    NiceMock<MockBlockedEntities> blocked;
    RecordingReporting log;
    remediations::BanHashes handler(&log, &client, &blocked);
    EXPECT_TRUE(handler.canHandle("banHashes"));
    EXPECT_FALSE(handler.canHandle("BanHashes"));
    EXPECT_CALL(client, getLastBlacklistChange())
        .WillOnce(Return(3))
        .WillOnce(Return(4))
        .WillOnce(Throw(exchangeFailure()));
    EXPECT_EQ(requestFields(handler), R"({"banHashVersion": 3})");
    EXPECT_EQ(requestFields(handler), R"({"banHashVersion": 4})");
    try {
        requestFields(handler);
        ADD_FAILURE() << "no error";
    } catch (const ControlCheckerError& e) {
        EXPECT_STREQ(e.what(), "banHashes: no product: Connection refused");
    }
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Norv Endpoint has banned hashes version 3",
                  "Failure to obtain banned hashes version. no product: Connection refused"}));
}

TEST(KillProcessCommand, LogsTheKillOutcome) {
    const struct {
        const char* fixture;
        std::function<KillResult()> result;
        std::string line;
    } rows[] = {
        {"kill", [] { return KillResult::Killed; }, "Process 7 was successfully killed"},
        {"killSystem", [] { return KillResult::SystemProcess; },
         "Failed killing process 1 (seems system)"},
        {"kill", [] { return KillResult::GenericError; },
         "Failed killing process 7 (generic error)"},
        {"kill", [] { return static_cast<KillResult>(99); },
         "Failed killing process 7 (unknown error)"},
        {"kill", []() -> KillResult { throw exchangeFailure(); },
         "Failing killing process 7. no product: Connection refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        StrictMock<MockEndpointClient> client;
        RecordingReporting log;
        remediations::KillProcess handler(&log, &client, nullptr);
        const auto document = fixture(row.fixture);
        const JsonObject* command = document->asObject();
        const auto pid = static_cast<std::uint32_t>(command->get("pid")->asInt());
        const auto expectedId = remediations::decodeModuleIdentifier(
            command->get("sha1")->asString(), command->get("sha256")->asString());
        EXPECT_CALL(client, killProcess(pid, expectedId)).WillOnce(Invoke(row.result));
        handler.handleResponse("killProcess", command, nullptr);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      fmt::format("Remediaton: received request to kill process with PID: {}", pid),
                      row.line}));
    }
}

TEST(DecodeModuleIdentifier, TakesOnlyWholeHashes) {
    const auto document = fixture("kill");
    const JsonObject* ids = document->asObject();
    const std::string sha1 = ids->get("sha1")->asString();
    const std::string sha256 = ids->get("sha256")->asString();
    EXPECT_EQ(response_test::idText(remediations::decodeModuleIdentifier(sha1, sha256)),
              fixtureIdText("a"));
    EXPECT_EQ(remediations::decodeModuleIdentifier(sha1, "").sha256().isValid(), false);
    for (const auto& [badSha1, badSha256] :
         std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                          {sha1.substr(1), ""},
                                                          {sha1 + "0", ""},
                                                          {sha1, sha256.substr(1)},
                                                          {sha1, sha256 + "00"},
                                                          {sha1, "x" + sha256.substr(1)}}) {
        EXPECT_THROW(remediations::decodeModuleIdentifier(badSha1, badSha256), std::runtime_error)
            << badSha1 << " " << badSha256;
    }
}

using Pool = remediations::SharedThreadPool;

std::unique_ptr<Pool> startPool(std::uint32_t queueLimit) {
    auto pool = std::make_unique<Pool>(
        "remediations-test", [queueLimit] { return queueLimit; },
        Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    pool->start(
        [](ITaskQueue* queue, std::uint32_t index) { return createThreadWorker(queue, index); }, 1);
    return pool;
}

ipc_requests::Request killRequest(std::int32_t pid) {
    ipc_requests::KillProcess request;
    request.pid = pid;
    request.sha1 = std::array<std::uint8_t, 20>{0xAB};
    return request;
}

// The IPC run loop gets its answer while the kill is still pending on the pool; with the
// queue full it waits a bounded time and drops the request.
TEST(KillProcessIpc, AnswersAtOnceAndKillsOnThePool) {
    NiceMock<MockEndpointClient> client;
    RecordingReporting log;
    auto pool = startPool(1);
    remediations::KillProcess handler(&log, &client, pool.get());
    DummyIReporting serverLog;
    DummyNorvIpcServer server(&serverLog);
    handler.attach(&server);

    std::promise<void> firstStarted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> secondDone;
    EXPECT_CALL(client, killProcess(11u, _)).WillOnce(Invoke([&](std::uint32_t, const auto&) {
        firstStarted.set_value();
        released.wait();
        return KillResult::Killed;
    }));
    EXPECT_CALL(client, killProcess(12u, _)).WillOnce(Invoke([&](std::uint32_t, const auto&) {
        secondDone.set_value();
        return KillResult::GenericError;
    }));
    EXPECT_CALL(client, killProcess(13u, _)).Times(0);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server.dispatchRequest(killRequest(11)), "");
    firstStarted.get_future().wait();
    EXPECT_EQ(server.dispatchRequest(killRequest(12)), "");  // queued
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    started = std::chrono::steady_clock::now();
    EXPECT_EQ(server.dispatchRequest(killRequest(13)), "");  // no room: dropped
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(remediations::KillProcess::kQueueWaitSeconds));
    EXPECT_LT(waited, std::chrono::seconds(remediations::KillProcess::kQueueWaitSeconds + 2));
    release.set_value();
    ASSERT_EQ(secondDone.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    pool->stop();

    const std::string hash = "sha1: AB" + std::string(38, '0') + ", sha256: <EMPTY>";
    EXPECT_THAT(log.messages(),
                ::testing::IsSupersetOf(std::vector<std::string>{
                    "IPCRemediations: Processing request to kill process. Pid: 11, hash: " + hash,
                    "Process 11 was successfully killed",
                    "IPCRemediations: thread pool is full, dropping request to kill process. "
                    "Pid: 13, hash: " +
                        hash,
                    "Failed killing process 12 (generic error)"}));

    // A stopped pool drops silently; other request kinds are not this handler's.
    log.lines.clear();
    EXPECT_EQ(server.dispatchRequest(killRequest(13)), "");
    EXPECT_EQ(handler.process(&server, ipc_requests::GetJsonStatus{}), "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
    handler.detach(&server);
    EXPECT_THROW(server.dispatchRequest(killRequest(13)), std::runtime_error);
}

TEST(SubmitToSandvex, SubmitsAndRecordsTheActionForAModule) {
    const struct {
        const char* fixture;
        int outcome;  // 1 accepted, 0 refused, -1 the exchange fails
        std::optional<std::int64_t> moduleId;
        bool key;
    } rows[] = {
        {"submit", 1, std::nullopt, false},
        {"submitModule", 0, 1234567890123, false},
        {"submitModuleKey", 1, 5, true},
        {"submitModuleNullKey", -1, 6, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        StrictMock<MockEndpointClient> client;
        StrictMock<MockConsumer> consumer;
        RecordingReporting log;
        remediations::SubmitToSandvex handler(&log, &client, &consumer);
        const auto document = fixture(row.fixture);
        const JsonObject* command = document->asObject();
        const auto id = remediations::decodeModuleIdentifier(command->get("sha1")->asString(),
                                                             command->get("sha256")->asString());
        const bool fromRule = command->get("fromRule")->asBool();
        const std::wstring commandLine = row.fixture == std::string("submit")
                                             ? std::wstring(L"/bin/zsh -c '\u00e9cho'")
                                             : std::wstring(L"x");
        auto& submit = EXPECT_CALL(client, submitFileToSdx(id, commandLine, fromRule));
        if (row.outcome < 0) {
            submit.WillOnce(Throw(exchangeFailure()));
        } else {
            submit.WillOnce(Return(row.outcome == 1));
        }
        std::optional<ActionTakenEvent> seen;
        if (row.moduleId) {
            EXPECT_CALL(consumer, consume(_)).WillOnce(Invoke([&](BaseEvent* event) {
                seen.emplace(*dynamic_cast<ActionTakenEvent*>(event));
                return true;
            }));
        }
        handler.handleResponse("submitToSandvex", command, nullptr);
        const std::string idText = response_test::idText(id);
        std::vector<std::string> lines{fmt::format(
            "Remediaton: received request to submit module to sandvex, {}, fromRule: {}", idText,
            fromRule)};
        lines.push_back(
            row.outcome < 0
                ? "Failed submitting file to Sandvex. no product: Connection refused"
                : fmt::format("Module with hash {} submit to Sandvex: {}. From rule: {}", idText,
                              row.outcome == 1 ? "success" : "failure", fromRule));
        EXPECT_EQ(log.messages(), lines);
        if (!row.moduleId) {
            continue;
        }
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->subjectId, *row.moduleId);
        EXPECT_EQ(seen->subjectType, 0);
        EXPECT_EQ(seen->actionStatus, row.outcome == 1 ? 0 : 1);
        const auto& action = std::get<SandboxSubmissionAction>(seen->actionType);
        ASSERT_EQ(action.submissionHashKey.has_value(), row.key);
        if (row.key) {
            const auto& bytes = *action.submissionHashKey;
            EXPECT_EQ(utils::toHex(bytes.data(), bytes.size(), true, 0),
                      fixture("keyK")->asArray()->at(0)->asString());
        }
    }
}

TEST(SyncForce, FinishesEveryConsumer) {
    for (const bool secondFinishes : {true, false}) {
        Forwarder forwarder;
        auto first = std::make_unique<StrictMock<MockConsumer>>();
        auto second = std::make_unique<StrictMock<MockConsumer>>();
        EXPECT_CALL(*first, finish()).WillOnce(Return(true));
        EXPECT_CALL(*second, finish()).WillOnce(Return(secondFinishes));
        forwarder.addConsumer(std::move(first));
        forwarder.addConsumer(std::move(second));
        RecordingReporting log;
        remediations::SyncForce handler(&log, &forwarder);
        EXPECT_TRUE(handler.canHandle("sync"));
        handler.handleResponse("sync", nullptr, nullptr);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{fmt::format("Force sync requested ({})",
                                                       secondFinishes ? "success" : "failed")});
    }
}

TEST(Remediations, AttachServesKillRequestsUntilDetached) {
    NiceMock<MockEndpointClient> client;
    NiceMock<MockBlockedEntities> blocked;
    NiceMock<MockConsumer> consumer;
    RecordingReporting log;
    auto pool = startPool(4);
    auto component =
        remediations::createRemediations(&log, &client, &consumer, pool.get(), &blocked);
    DummyNorvIpcServer server(&log);
    component->attach(&server);
    std::promise<void> killed;
    EXPECT_CALL(client, killProcess(21u, _)).WillOnce(Invoke([&](std::uint32_t, const auto&) {
        killed.set_value();
        return KillResult::Killed;
    }));
    EXPECT_EQ(server.dispatchRequest(killRequest(21)), "");
    ASSERT_EQ(killed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(component->process(&server, killRequest(22)), "");
    component->detach(&server);
    EXPECT_THROW(server.dispatchRequest(killRequest(23)), std::runtime_error);
    pool->stop();
}

TEST(EndpointClient, ResetFallsBackToRemovingTheAllZeroSha1) {
    StrictMock<MockEndpointClient> client;
    EXPECT_CALL(client, resetBlacklist()).WillOnce(Invoke([&] {
        client.IEndpointClient::resetBlacklist();
    }));
    const UniqueModuleIdentifier zeroSha1{Sha1Hash(StaticBufferHash<20>()), Sha256Hash()};
    EXPECT_CALL(client, removeFileHashFromBlacklist(zeroSha1, 0));
    client.resetBlacklist();
}

}  // namespace
