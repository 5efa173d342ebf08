#include "endpoint/PosixNorvIpcConnectionLegacy.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

#include "endpoint/LegacyXmlMessages.h"
#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/framework/FrameworkTestSupport.h"
#include "endpoint/framework/LegacyDaemon.h"
#include "endpoint/framework/RunLoopError.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "support/Eventually.h"
#include "support/FakeEnvironment.h"
#include "support/LegacyDaemonPeer.h"
#include "support/MockReporting.h"
#include "tests/endpoint/LegacyAgentBundle.h"

namespace {

using namespace std::chrono_literals;
using test_support::LegacyAgentBundle;
using test_support::LegacyDaemonPeer;

// Raw event batches as the server's dispatch hands them over; a batch "ff" makes it throw.
class LegacyBatchRecorder : public IRequestProcessor {
public:
    std::string process(NorvIpcServerBase*, ipc_requests::Request request) override {
        const auto& report = std::get<ipc_requests::EventReport>(request);
        std::string batch(reinterpret_cast<const char*>(report.data), report.size);
        std::lock_guard lock(mutex);
        batches.push_back(batch);
        if (batch == "\xff") {
            throw std::runtime_error("unparsable batch");
        }
        return {};
    }
    void attach(NorvIpcServerBase*) override {}
    void detach(NorvIpcServerBase*) override {}

    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return batches;
    }

    std::mutex mutex;
    std::vector<std::string> batches;
};

// The run-loop code a request failed with; none when it returned.
std::optional<int> legacyFailureCode(PosixNorvIpcConnectionLegacy& connection,
                                     const std::string& text, std::string* reply = nullptr) {
    try {
        std::string answer = connection.sendRequest(text.data(), text.size());
        if (reply != nullptr) {
            *reply = std::move(answer);
        }
        return std::nullopt;
    } catch (const ERunLoopError<NorvIpcConnectionError>& error) {
        EXPECT_EQ(&error.code().category(), &ERunLoopErrorCodeCategory());
        return error.code().value();
    }
}

std::string legacyStatus(const std::string& reply) {
    const auto document = parseLegacyReply(reply);
    const auto status = readStatus(*document);
    return status ? std::to_string(*status) : "none";
}

// The legacy connector on its loop thread against the stand-in daemon, the daemon's key file
// given as the daemon path; it is also the server that event batches are dispatched through.
class LegacyConnectionTest : public test_support::LegacyRendezvousFixture {
protected:
    void TearDown() override {
        if (legacy_) {
            legacy_.reset();
            EXPECT_EQ(legacyDaemonKeyPath(), std::nullopt);
        }
        if (peer_) {
            const key_t key = peer_->key();
            peer_.reset();
            EXPECT_FALSE(LegacyDaemonPeer::segmentListed(key));
        }
        LegacyRendezvousFixture::TearDown();
    }

    void start(const std::string& script, std::chrono::milliseconds replyTimeout = 8s) {
        peer_ = std::make_unique<LegacyDaemonPeer>(script);
        legacy_ = std::make_unique<PosixNorvIpcLegacyRozereded>(
            &reporting_, bundle_.configuration(), peer_->keyPath(), bundle_.resources(),
            replyTimeout);
        EXPECT_EQ(legacyDaemonKeyPath(), peer_->keyPath());
        legacy_->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::EventReport>,
                                          &batches_);
        legacy_->start();
        connection_ = legacy_.get();
    }

    std::size_t logged(const std::string& text) {
        const auto messages = reporting_.messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
    }
    bool eventuallyLogged(const std::string& text) {
        return test_support::eventually([&] { return logged(text) > 0; }, 5s);
    }

    RecordingReporting reporting_;
    LegacyAgentBundle bundle_;
    LegacyBatchRecorder batches_;
    std::unique_ptr<LegacyDaemonPeer> peer_;
    std::unique_ptr<PosixNorvIpcLegacyRozereded> legacy_;
    PosixNorvIpcConnectionLegacy* connection_ = nullptr;
};

TEST_F(LegacyConnectionTest, RequestsShareOneSocketWithIdsCountingFromOne) {
    start(R"({"connections": [[
        {"expect": 1}, {"reply": 0, "status": "0", "attrs": {"LAST_BLACKLIST_CHANGE": "2a"}},
        {"expect": 1}, {"reply": -1, "status": "bb8", "kind": 2305},
        {"expect": 1}, {"reply": -1}]]})");
    const std::string first = toRequestText(newLegacyCommand(22), true);
    const std::string second = toRequestText(newLegacyCommand(5).addVersionId(1), false);
    const std::string hundred(100, 'x');

    std::string reply;
    ASSERT_EQ(legacyFailureCode(*connection_, first, &reply), std::nullopt);
    EXPECT_EQ(legacyStatus(reply), "0");
    EXPECT_NE(reply.find("LAST_BLACKLIST_CHANGE=\"2a\""), std::string::npos);
    ASSERT_EQ(legacyFailureCode(*connection_, second, &reply), std::nullopt) << "kind 0x901";
    EXPECT_EQ(legacyStatus(reply), "3000");
    ASSERT_EQ(legacyFailureCode(*connection_, hundred, &reply), std::nullopt);
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "");

    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string texts[] = {first, second, hundred};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const JsonObject& request = *requests[i]->asObject();
        EXPECT_EQ(request.get("conn")->asInt(), 0);
        EXPECT_EQ(request.get("id")->asUInt(), i + 1);
        EXPECT_EQ(request.get("kind")->asUInt(), 0x900u);
        EXPECT_EQ(request.get("sender")->asUInt(), 0x2001000u);
        EXPECT_EQ(request.get("text_offset")->asUInt(), 0u);
        EXPECT_EQ(request.get("error_field")->asUInt(), 0u);
        EXPECT_EQ(request.get("total")->asUInt(), 24 + texts[i].size() + 1);
        EXPECT_TRUE(request.get("ends_with_nul")->isTrue());
        EXPECT_EQ(request.get("text")->asString(), texts[i]);
    }
    EXPECT_EQ(requests[2]->asObject()->get("total")->asUInt(), 125u);
    const JsonObject& parsed = *requests[0]->asObject()->get("request_attrs")->asObject();
    EXPECT_EQ(parsed.get("HVCMDID")->asString(), "16");
    EXPECT_EQ(requests[0]->asObject()->get("product_attrs")->asObject()->get("CODE")->asString(),
              "be1a");
    EXPECT_EQ(logged("PosixNorvIpcLegacy: creating Norv Tarvik Rozereded connection"), 1u);
    EXPECT_EQ(logged("legacy Norv Tarvik Rozereded connection created"), 1u);
}

TEST_F(LegacyConnectionTest, RepliesInReverseOrderReachTheirOwnRequests) {
    start(R"({"connections": [[
        {"expect": 2}, {"reply": 1, "attrs": {"WHO": "second"}},
        {"reply": 0, "attrs": {"WHO": "first"}}]]})");
    // The first request opens the socket, so the second surely follows it on the wire.
    auto firstReply = std::async(std::launch::async, [&] {
        std::string reply;
        EXPECT_EQ(legacyFailureCode(*connection_, "<a/>", &reply), std::nullopt);
        return reply;
    });
    ASSERT_TRUE(test_support::eventually([&] { return peer_->requests().size() == 1; }, 10s));
    std::string secondReply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(legacyFailureCode(*connection_, "<b/>", &secondReply), std::nullopt);
    ASSERT_EQ(firstReply.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(firstReply.get().find("WHO=\"first\""), std::string::npos);
    EXPECT_NE(secondReply.find("WHO=\"second\""), std::string::npos);
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "");
}

TEST_F(LegacyConnectionTest, FramesThatAreNoRepliesAreLoggedOrDispatchedAndTheConnectionStays) {
    // In order: an unknown kind, an error frame, an empty frame, a payload that only nearly
    // starts an XML text, a raw batch, a batch the processor fails on, a reply nobody waits
    // for, then the real reply.
    start(R"({"connections": [[
        {"expect": 1},
        {"frame": {"kind": 2306, "id": 1, "payload_hex": "3c3f786d6c2f3e"}},
        {"frame": {"kind": 2305, "id": 1, "error": 5, "payload_hex": "3c3f786d6c2f3e"}},
        {"frame": {"kind": 2304, "id": 1}},
        {"frame": {"kind": 2305, "id": 1, "payload_hex": "3c3f786d58"}},
        {"frame": {"kind": 2304, "id": 0, "payload_hex": "0102"}},
        {"frame": {"kind": 2304, "id": 0, "payload_hex": "ff"}},
        {"reply": 0, "id": 7, "xml": "<?xml version=\"1.0\"?><NORV STATUS=\"7\"/>"},
        {"reply": 0, "status": "1"}]]})");
    std::string reply;
    ASSERT_EQ(legacyFailureCode(*connection_, "<q/>", &reply), std::nullopt);
    EXPECT_EQ(legacyStatus(reply), "1");
    EXPECT_EQ(logged("PosixNorvIpcLegacy: unknown, short, or error message: 0 false 2306"), 1u);
    EXPECT_EQ(logged("PosixNorvIpcLegacy: unknown, short, or error message: 5 false 2305"), 1u);
    EXPECT_EQ(logged("legacy skipping empty message"), 1u);
    EXPECT_EQ(logged("PosixNorvIpcLegacy: xml reply for unknown request (<?xml version=\"1.0\"?>"
                     "<NORV STATUS=\"7\"/>)"),
              1u);
    EXPECT_EQ(batches_.received(), (std::vector<std::string>{"<?xmX", "\x01\x02", "\xff"}));
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "");
}

// A total below the header can never be stepped over; one above the largest frame would have
// the agent buffer up to 4 GiB for it.
struct LegacyUnreadableTotal {
    std::uint32_t total;
    const char* shortFlag;
};

class LegacyUnreadableTotalTest : public LegacyConnectionTest,
                                  public ::testing::WithParamInterface<LegacyUnreadableTotal> {};

TEST_P(LegacyUnreadableTotalTest, ClosesTheConnectionAndFailsTheRequestAtOnce) {
    start(fmt::format(R"({{"connections": [[
        {{"expect": 1}},
        {{"frame": {{"kind": 2305, "id": 1, "total": {}, "payload_hex": "3c3f786d6c20766572"}}}},
        {{"expect_eof": true}}]]}})",
                      GetParam().total));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(legacyFailureCode(*connection_, "<q/>"), RUN_LOOP_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "") << "the agent closed its end";
    EXPECT_EQ(logged(std::string("PosixNorvIpcLegacy: unknown, short, or error message: 0 ") +
                     GetParam().shortFlag + " 2305"),
              1u);
    EXPECT_TRUE(eventuallyLogged("PosixNorvIpcLegacy: Norv Tarvik Rozereded connection closed"));
    EXPECT_TRUE(batches_.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Totals, LegacyUnreadableTotalTest,
                         ::testing::Values(LegacyUnreadableTotal{4, "true"},
                                           LegacyUnreadableTotal{12, "true"},
                                           LegacyUnreadableTotal{0x400001, "false"},
                                           LegacyUnreadableTotal{0xFFFFFFFF, "false"}));

TEST_F(LegacyConnectionTest, ADaemonThatClosesFailsTheWaitingRequestAtOnceAndTheNextReconnects) {
    start(R"({"connections": [[{"expect": 1}, {"close": true}],
                              [{"expect": 1}, {"reply": 0}]]})");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(legacyFailureCode(*connection_, "<q/>"), RUN_LOOP_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(eventuallyLogged("PosixNorvIpcLegacy: Norv Tarvik Rozereded connection closed"));

    std::string reply;
    EXPECT_EQ(legacyFailureCode(*connection_, "<r/>", &reply), std::nullopt);
    EXPECT_EQ(legacyStatus(reply), "0");
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "");
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]->asObject()->get("conn")->asInt(), 1);
    EXPECT_EQ(requests[1]->asObject()->get("id")->asUInt(), 2u);
    EXPECT_EQ(logged("legacy Norv Tarvik Rozereded connection created"), 2u);
}

TEST_F(LegacyConnectionTest, ShutdownFailsAWaitingRequestAtOnce) {
    start(R"({"connections": [[{"expect": 1}, {"delay_ms": 4000}]]})");
    auto waiting =
        std::async(std::launch::async, [&] { return legacyFailureCode(*connection_, "<q/>"); });
    ASSERT_TRUE(test_support::eventually([&] { return peer_->requests().size() == 1; }, 10s));
    const auto started = std::chrono::steady_clock::now();
    connection_->shutdown();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), RUN_LOOP_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(legacyFailureCode(*connection_, "<r/>"), RUN_LOOP_TIMEOUT) << "nothing goes out";
}

TEST_F(LegacyConnectionTest, AReplyAfterTheTimeoutIsUnknownAndTheNextRequestReconnects) {
    start(R"({"connections": [[{"expect": 1}, {"delay_ms": 1500}, {"reply": 0}],
                              [{"expect": 1}, {"reply": 0, "status": "2"}]]})",
          1s);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(legacyFailureCode(*connection_, "<late/>"), RUN_LOOP_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto messages = reporting_.messages();
            return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
                return message.starts_with(
                    "PosixNorvIpcLegacy: xml reply for unknown request (<?xml");
            });
        },
        5s));
    std::string reply;
    EXPECT_EQ(legacyFailureCode(*connection_, "<next/>", &reply), std::nullopt);
    EXPECT_EQ(legacyStatus(reply), "2");
    EXPECT_EQ(logged("legacy Norv Tarvik Rozereded connection created"), 2u);
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "");
}

TEST_F(LegacyConnectionTest, TheCreatedServerListensAndItsConnectionReachesTheDaemon) {
    peer_ =
        std::make_unique<LegacyDaemonPeer>(R"({"connections": [[{"expect": 1}, {"reply": 0}]]})");
    IpcServerAndConnection created = createNorvIpcServerAndConnectionLegacy(
        &reporting_, bundle_.configuration(), peer_->keyPath(), bundle_.resources());
    EXPECT_EQ(logged("Using daemon: " + peer_->keyPath()), 1u);
    EXPECT_EQ(legacyDaemonKeyPath(), peer_->keyPath());
    ASSERT_EQ(created.connection.index(), 0u);
    auto& connection = *std::get<0>(created.connection);
    EXPECT_TRUE(connection.isValid());
    created.server->start();
    EXPECT_EQ(created.server->pluginId(), 0x2001000u);
    EXPECT_TRUE(
        std::filesystem::exists(static_cast<PosixNorvIpcServer&>(*created.server).socketPath()));

    const std::string text = toRequestText(newLegacyCommand(22), true);
    EXPECT_EQ(legacyStatus(connection.sendRequest(text.data(), text.size())), "0");
    ASSERT_TRUE(peer_->waitDone());
    EXPECT_EQ(peer_->errors(), "");

    std::get<0>(created.connection).reset();
    created.server.reset();
    EXPECT_EQ(legacyDaemonKeyPath(), std::nullopt);
}

TEST_F(LegacyConnectionTest, AServerThatCannotListenLeavesNoKeyPathBehind) {
    try {
        createNorvIpcServerAndConnectionLegacy(&reporting_, bundle_.configuration(),
                                               "/Applications/x/norvs_daemon",
                                               bundle_.resources() + "/missing");
        ADD_FAILURE() << "constructed";
    } catch (const NorvIpcServerError& error) {
        EXPECT_EQ(error.code(), makeRunLoopErrorCode(RUN_LOOP_FAILURE_ACCEPTING_SOCKET));
    }
    EXPECT_EQ(logged("Using daemon: /Applications/x/norvs_daemon"), 1u);
    EXPECT_EQ(legacyDaemonKeyPath(), std::nullopt);
}

// Its own suite: it waits out the five one-second pauses between six connection attempts.
TEST(LegacyConnectionWithoutDaemon, FailsWithMissingDaemonAfterSixAttempts) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "daemon.key", "key");
    resetLegacyDaemonRendezvous();
    setLegacyDaemonKeyPath((dir.path() / "daemon.key").string());
    RecordingReporting reporting;
    DummyNorvIpcServer server(&reporting);
    SignalingMainLoop mainLoop(new ERunLoopKevent, nullptr,
                               std::make_shared<InternalLogs::NullLogger>());
    const auto descriptorsBefore = framework_test::openDescriptors();
    {
        PosixNorvIpcConnectionLegacy connection(&reporting, mainLoop.runLoop(), &server);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(legacyFailureCode(connection, "<q/>"), RUN_LOOP_MISSING_DEAMON);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 5s);
        EXPECT_LT(waited, 7s);
    }
    EXPECT_EQ(framework_test::openDescriptors(), descriptorsBefore) << "no socket remains";
    EXPECT_EQ(
        reporting.messages(),
        std::vector<std::string>{"PosixNorvIpcLegacy: creating Norv Tarvik Rozereded connection"});
    setLegacyDaemonKeyPath(std::nullopt);
    resetLegacyDaemonRendezvous();
}

}  // namespace
