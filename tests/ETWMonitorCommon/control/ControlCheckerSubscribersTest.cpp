// The server's steering commands: end to end through the control channel against the
// loopback HTTPS peer (status requests read back with python's json, the policy file with
// python's configparser), and the failure paths of each handler on its own.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/transport/IBatchUploader.h"
#include "support/Eventually.h"
#include "support/MockEndpoint.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"
#include "tests/ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "tests/ETWMonitorCommon/transport/MockBatchUploader.h"
#include "tests/rules/host/MockRulesHost.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;
using namespace control_checker_subscribers;

// A reply of the control peer carrying one command, as a step of its plan.
std::string subscriberReply(const std::string& json) {
    std::string escaped;
    for (const char c : json) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return fmt::format(R"({{"raw": "HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}"}})",
                       json.size(), escaped);
}

std::shared_ptr<JsonValue> subscriberArguments(const std::string& json) {
    return parseJsonText(json, true);
}

// The members a handler writes into a request object, as compact JSON read by python.
std::string requestMembersOf(IControlCheckerHandler& handler) {
    JsonSerializer serializer(false, "");
    serializer.beginObject();
    handler.addRequestFields(&serializer);
    serializer.endObject();
    const auto out = test_support::runPython(
        "import json, sys\nprint(json.dumps(json.load(sys.stdin), sort_keys=True))\n",
        serializer.str());
    return out.empty() ? std::string("<not JSON>") : out[0];
}

bool loggedLine(const RecordingReporting& log, const std::string& text) {
    for (const std::string& line : log.messages()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The response actions' hash-ban handler as the checker sees it: key 0, after the database.
class BanHashesRecorder : public IControlCheckerSubscriber, public IControlCheckerHandler {
public:
    explicit BanHashesRecorder(std::vector<std::string>& sequence) : sequence_(sequence) {}
    void subscribe(ControlChecker& checker) override {
        checker.registerControlCheckerHandler(this, 0);
    }
    void addRequestFields(ISerializer*) override {}
    void handleResponse(const std::string&, const JsonObject* arguments,
                        const IControlCheckerChannel*) override {
        sequence_.push_back("ban:" + arguments->get("databaseId")->asString());
    }
    bool canHandle(const std::string& name) override { return name == "banHashes"; }

private:
    std::vector<std::string>& sequence_;
};

class ControlCheckerSubscribersTest : public transport_test::LoopbackServerSuite {};

TEST_F(ControlCheckerSubscribersTest, CommandsReachTheirComponentsAndThePolicyFile) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make(fmt::format("[Agent]\nServerAddress=127.0.0.1\n"
                                               "ServerDataPort={}\nCaStorePath={}/ca\n"
                                               "[Server]\nDatabaseId=db1\n",
                                               server_->port(), test_support::tlsFixturesDir()),
                                   &log);
    std::vector<std::string> sequence;
    NiceMock<MockMachineStateManager> machineState;
    ON_CALL(machineState, getMachineInfo()).WillByDefault(Return(MachineInfo{L"PC", {}}));
    NiceMock<MockEndpointClient> endpoint;
    StrictMock<MockRulesEvaluationDummyGroupsManager> groups;
    StrictMock<MockRulesEvaluationDataStorage> storage;
    StrictMock<MockModuleInfoCache> cache;
    const auto uploader = std::make_shared<StrictMock<MockBatchUploader>>();
    auto ownedDownloader = std::make_unique<StrictMock<MockRulesEvaluationDataDownloader>>();
    auto& downloader = *ownedDownloader;

    EXPECT_CALL(groups, getComputerInfo()).WillRepeatedly(Return(ComputerInfo{{"g"}, {}}));
    EXPECT_CALL(groups, update(ComputerInfo{{"a", "b"}, {"t"}}, true));
    EXPECT_CALL(storage, reset()).WillOnce(Invoke([&]() { sequence.push_back("reset"); }));
    EXPECT_CALL(cache, resetSafeFlags());
    EXPECT_CALL(endpoint, resetBlacklist());
    EXPECT_CALL(endpoint, invalidateMetadataCache());
    {
        InSequence order;
        EXPECT_CALL(*uploader, stop());
        EXPECT_CALL(*uploader, start(true));
    }
    EXPECT_CALL(downloader, currentRulesVersion()).WillRepeatedly(Return(1));
    EXPECT_CALL(downloader, currentExclusionsVersion()).WillRepeatedly(Return(2));
    EXPECT_CALL(downloader, currentSafeFlagsVersion()).WillRepeatedly(Return(-1));
    EXPECT_CALL(downloader, currentModulesTagsVersion()).WillRepeatedly(Return(4));
    EXPECT_CALL(downloader, downloadAndStoreRulesToVersion(5));
    EXPECT_CALL(downloader, downloadAndStoreModulesTagsToVersion(7));

    ComputerInfoUpdateHandler computerInfo(&log, &groups);
    DatabaseChangeHandler database(&log, config.get(), &endpoint, &storage, &cache);
    RemoteOfflineFolderDeleter offline(config.get(), uploader);
    RulesEvaluationDataUpdateHandler rules(&log, config.get(), std::move(ownedDownloader));
    ServerInfoUpdateHandler serverInfo(&log, config.get());
    BanHashesRecorder bans(sequence);

    server_->plan(fmt::format(
        R"({{"cert": "ip-san", "replies": [{}, {}, {}, {}, {}, {}, {{"silent": true}}]}})",
        subscriberReply(R"({"banHashes": {"databaseId": "db1"}})"),
        subscriberReply(R"({"banHashes": {"databaseId": "db2"}})"),
        subscriberReply(R"({"clearOffline": {"value": "t1"}})"),
        subscriberReply(R"({"rulesUpdate": {"rulesVersion": 5, "modulesTagsVersion": 7}})"),
        subscriberReply(
            R"({"serverInfo": {"FilterOutDatabaseEvents": 1, "serverVersionInfo": "9.1"}})"),
        subscriberReply(
            R"({"computerInfo": {"computerGroups": ["a", "b"], "computerTags": ["t"]}})")));
    {
        ControlChecker checker(&log, config.get(), &machineState, &endpoint,
                               {&computerInfo, &database, &offline, &rules, &serverInfo, &bans});
        checker.start();
        ASSERT_TRUE(test_support::eventually([&]() { return server_->requests().size() >= 7; }))
            << ::testing::PrintToString(log.messages());
        checker.stop();
    }
    const std::vector<std::string> requests = server_->requests();
    const std::string script = R"(import json, sys
request = json.loads(sys.stdin.readline())
pairs = json.loads(request["body"], object_pairs_hook=lambda pairs: pairs)
print(json.dumps([name for name, _ in pairs]))
body = json.loads(request["body"])
del body["ping"]
print(json.dumps(body, sort_keys=True))
)";
    const auto first = test_support::runPython(script, requests.at(0));
    const auto last = test_support::runPython(script, requests.at(6));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(last.size(), 2u);
    // The database handler's key puts its member first; the others follow their subscription.
    EXPECT_EQ(first[0], R"(["databaseId", "computerInfo", "clearOffline", "rulesUpdate", )"
                        R"("FilterOutDatabaseEvents", "serverVersionInfo", "ping"])");
    EXPECT_EQ(first[1], R"({"FilterOutDatabaseEvents": 0, "clearOffline": "", "computerInfo": )"
                        R"({"computerGroups": ["g"], "computerTags": []}, "databaseId": "db1", )"
                        R"("rulesUpdate": {"exclusionsVersion": 2, "moduleSafeFlagsVersion": -1, )"
                        R"("modulesTagsVersion": 4, "rulesVersion": 1}, "serverVersionInfo": ""})");
    EXPECT_EQ(last[1],
              R"({"FilterOutDatabaseEvents": 1, "clearOffline": "t1", "computerInfo": )"
              R"({"computerGroups": ["g"], "computerTags": []}, "databaseId": "db2", )"
              R"("rulesUpdate": {"exclusionsVersion": 2, "moduleSafeFlagsVersion": -1, )"
              R"("modulesTagsVersion": 4, "rulesVersion": 1}, "serverVersionInfo": "9.1"})");

    // The same database reset nothing and still reached the hash-ban handler; a new one was
    // reset before the hash-ban handler saw it.
    EXPECT_EQ(sequence, (std::vector<std::string>{"ban:db1", "reset", "ban:db2"}));
    EXPECT_TRUE(loggedLine(log, "Received new DB db2 which is different than db1"));
    EXPECT_TRUE(loggedLine(log, "Received new computer info: Hierarchy/Tags a/b, t"));
    EXPECT_TRUE(loggedLine(log, "Received new server info: FilterOutDatabaseEvents=1"));
    EXPECT_TRUE(loggedLine(log, "Received server version: 9.1"));

    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()),
              "Agent.FilterOutDatabaseEvents=1\nAgent.LastOfflineClean=t1\n"
              "Agent.ServerVersion=9.1\nServer.DatabaseId=db2\n");
}

TEST(DatabaseChangeHandler, AFailedResetKeepsTheOldId) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("[Server]\nDatabaseId=db1\n");
    NiceMock<MockEndpointClient> endpoint;
    StrictMock<MockRulesEvaluationDataStorage> storage;
    NiceMock<MockModuleInfoCache> cache;
    DatabaseChangeHandler handler(&log, config.get(), &endpoint, &storage, &cache);
    EXPECT_TRUE(handler.canHandle("banHashes"));
    EXPECT_FALSE(handler.canHandle("BanHashes"));

    EXPECT_CALL(storage, reset()).WillOnce(Throw(std::runtime_error("disk full")));
    EXPECT_CALL(endpoint, resetBlacklist()).Times(0);
    try {
        handler.handleResponse(
            "banHashes", subscriberArguments(R"({"databaseId": "db2"})")->asObject(), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const ControlCheckerError& e) {
        EXPECT_STREQ(e.what(), "DatabaseChangeHandler: disk full");
    }
    EXPECT_TRUE(loggedLine(log, "Unable to reset rules/exclusions/banned hashes. disk full"));
    EXPECT_EQ(requestMembersOf(handler), R"({"databaseId": "db1"})");
    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "");

    // A missing or mistyped id reaches the channel as a JSON error.
    for (const char* bad : {R"({})", R"({"databaseId": 3})"}) {
        EXPECT_THROW(
            handler.handleResponse("banHashes", subscriberArguments(bad)->asObject(), nullptr),
            JsonParserError)
            << bad;
    }
}

TEST(DatabaseChangeHandler, WithoutStoresTheEndpointIsStillReset) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("");
    StrictMock<MockEndpointClient> endpoint;
    EXPECT_CALL(endpoint, resetBlacklist());
    EXPECT_CALL(endpoint, invalidateMetadataCache());
    DatabaseChangeHandler handler(&log, config.get(), &endpoint, nullptr, nullptr);
    handler.handleResponse("banHashes", subscriberArguments(R"({"databaseId": "new"})")->asObject(),
                           nullptr);
    EXPECT_EQ(requestMembersOf(handler), R"({"databaseId": "new"})");
    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "Server.DatabaseId=new\n");
}

bool everyLineIsOne(const RecordingReporting& log) {
    for (const std::string& line : log.messages()) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            return false;
        }
    }
    return true;
}

// An id the policy file cannot keep resets nothing and is not kept; blanks around an id are
// dropped, so the id held now is the one the next start reads and a repeat resets nothing.
TEST(DatabaseChangeHandler, KeepsOnlyWhatThePolicyFileTook) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("[Server]\nDatabaseId=db1\n");
    StrictMock<MockEndpointClient> endpoint;
    StrictMock<MockRulesEvaluationDataStorage> storage;
    DatabaseChangeHandler handler(&log, config.get(), &endpoint, &storage, nullptr);
    const auto reply = [&](const std::string& id) {
        JsonSerializer json(false, "");
        json.beginObject();
        json.key("databaseId", 10);
        json.value(id);
        json.endObject();
        handler.handleResponse("banHashes", subscriberArguments(json.str())->asObject(), nullptr);
    };

    EXPECT_THROW(reply("db2\n[Server]\nDatabaseId=db3"), ControlCheckerError);
    EXPECT_EQ(requestMembersOf(handler), R"({"databaseId": "db1"})");
    EXPECT_TRUE(loggedLine(
        log, R"(Received new DB db2\n[Server]\nDatabaseId=db3 which is different than db1)"));
    EXPECT_TRUE(everyLineIsOne(log));

    EXPECT_CALL(storage, reset());
    EXPECT_CALL(endpoint, resetBlacklist());
    EXPECT_CALL(endpoint, invalidateMetadataCache());
    reply(" db2\t");
    reply("db2");
    EXPECT_EQ(requestMembersOf(handler), R"({"databaseId": "db2"})");
    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "Server.DatabaseId=db2\n");
    const auto restarted = files.make("[Server]\nDatabaseId=db1\n");
    DatabaseChangeHandler next(&log, restarted.get(), &endpoint, &storage, nullptr);
    EXPECT_EQ(requestMembersOf(next), R"({"databaseId": "db2"})");
}

// Nothing is purged for a text that is not kept: one the policy file cannot hold, or any text
// when there is no policy unit (the uploader then goes on with what it stored).
TEST(RemoteOfflineFolderDeleter, PurgesOnlyForATextThePolicyFileTook) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("[Agent]\nLastOfflineClean=t0\n", &log);
    const auto uploader = std::make_shared<StrictMock<MockBatchUploader>>();
    RemoteOfflineFolderDeleter handler(config.get(), uploader);
    handler.handleResponse("clearOffline",
                           subscriberArguments(R"({"value": "t1\r\nx"})")->asObject(), nullptr);
    EXPECT_EQ(requestMembersOf(handler), R"({"clearOffline": "t0"})");
    EXPECT_TRUE(loggedLine(log, R"(refused clear-offline text t1\r\nx)"));
    EXPECT_TRUE(everyLineIsOne(log));

    {
        InSequence order;
        EXPECT_CALL(*uploader, stop());
        EXPECT_CALL(*uploader, start(true));
    }
    for (const char* text : {R"({"value": " t1 "})", R"({"value": "t1"})"}) {
        handler.handleResponse("clearOffline", subscriberArguments(text)->asObject(), nullptr);
    }
    EXPECT_EQ(requestMembersOf(handler), R"({"clearOffline": "t1"})");
    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "Agent.LastOfflineClean=t1\n");

    ConfigurationManager withoutPolicy(&log, files.mainPath(), ApplicationKind::Agent, nullptr,
                                       std::nullopt);
    const auto other = std::make_shared<StrictMock<MockBatchUploader>>();
    {
        InSequence order;
        EXPECT_CALL(*other, stop());
        EXPECT_CALL(*other, start(false));
    }
    RemoteOfflineFolderDeleter orphan(&withoutPolicy, other);
    orphan.handleResponse("clearOffline", subscriberArguments(R"({"value": "t2"})")->asObject(),
                          nullptr);
    EXPECT_EQ(requestMembersOf(orphan), R"({"clearOffline": "t0"})");
}

TEST(RemoteOfflineFolderDeleter, OnlyANewTextWithAWriterPurges) {
    control_test::SettingsFiles files;
    const auto config = files.make("[Agent]\nLastOfflineClean=t0\n");
    const auto uploader = std::make_shared<StrictMock<MockBatchUploader>>();
    RemoteOfflineFolderDeleter handler(config.get(), uploader);
    EXPECT_TRUE(handler.canHandle("clearOffline"));

    // The text already seen, and malformed replies, leave the uploader alone.
    handler.handleResponse("clearOffline", subscriberArguments(R"({"value": "t0"})")->asObject(),
                           nullptr);
    for (const char* bad : {R"({})", R"({"value": 1})"}) {
        EXPECT_THROW(
            handler.handleResponse("clearOffline", subscriberArguments(bad)->asObject(), nullptr),
            JsonParserError);
    }
    EXPECT_EQ(requestMembersOf(handler), R"({"clearOffline": "t0"})");

    // Without a server writer a new text changes nothing, so it is asked for again.
    RemoteOfflineFolderDeleter orphan(config.get(), std::weak_ptr<IBatchUploader>());
    orphan.handleResponse("clearOffline", subscriberArguments(R"({"value": "t1"})")->asObject(),
                          nullptr);
    EXPECT_EQ(requestMembersOf(orphan), R"({"clearOffline": "t0"})");
    config->sync();
    EXPECT_EQ(control_test::settingsInFile(files.policyPath()), "");
}

TEST(RulesEvaluationDataUpdateHandler, VersionsAreRequestedUpToAMalformedOne) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("");
    auto owned = std::make_unique<StrictMock<MockRulesEvaluationDataDownloader>>();
    auto& downloader = *owned;
    RulesEvaluationDataUpdateHandler handler(&log, config.get(), std::move(owned));
    {
        InSequence order;
        EXPECT_CALL(downloader, downloadAndStoreModulesTagsToVersion(3));
        EXPECT_CALL(downloader, downloadAndStoreRulesToVersion(5));
    }
    handler.handleResponse(
        "rulesUpdate", subscriberArguments(R"({"modulesTagsVersion": 3})")->asObject(), nullptr);
    handler.handleResponse("rulesUpdate",
                           subscriberArguments(R"({"rulesVersion": 5, "exclusionsVersion": "x",
                               "moduleSafeFlagsVersion": 1, "modulesTagsVersion": 2})")
                               ->asObject(),
                           nullptr);
    EXPECT_TRUE(loggedLine(log, "Failed to download rules evaluation data. "));
}

TEST(ServerInfoUpdateHandler, TheFilterIsRequiredAndStoredFirst) {
    const struct {
        const char* reply;
        const char* policy;
        bool failure;
    } rows[] = {
        {R"({"serverVersionInfo": "9.1"})", "", true},
        {R"({"FilterOutDatabaseEvents": "1"})", "", true},
        {R"({"FilterOutDatabaseEvents": 2, "serverVersionInfo": 5})",
         "Agent.FilterOutDatabaseEvents=2\n", true},
        {R"({"FilterOutDatabaseEvents": 3})", "Agent.FilterOutDatabaseEvents=3\n", false},
        // A version text cannot add lines of its own to the policy file.
        {R"({"FilterOutDatabaseEvents": 4,
             "serverVersionInfo": "9.1\n[Agent]\nIgnoreRemoteClientConfiguration="})",
         "Agent.FilterOutDatabaseEvents=4\n", false},
    };
    for (const auto& row : rows) {
        control_test::SettingsFiles files;
        RecordingReporting log;
        const auto config = files.make("");
        ServerInfoUpdateHandler handler(&log, config.get());
        handler.handleResponse("serverInfo", subscriberArguments(row.reply)->asObject(), nullptr);
        config->sync();
        EXPECT_EQ(control_test::settingsInFile(files.policyPath()), row.policy) << row.reply;
        EXPECT_EQ(loggedLine(log, "Failed to parse 'serverInfo' response. "), row.failure)
            << row.reply;
        // No version of these rows is stored, so none is reported as received.
        EXPECT_FALSE(loggedLine(log, "Received server version")) << row.reply;
        EXPECT_TRUE(everyLineIsOne(log)) << row.reply;
    }

    // The server's own form of the reply, as the handler reads it.
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("");
    ServerInfoUpdateHandler handler(&log, config.get());
    const auto reply = subscriberArguments(ServerInfoUpdateHandler::buildServerInfoReply(7));
    handler.handleResponse("serverInfo", reply->asObject()->get("serverInfo")->asObject(), nullptr);
    EXPECT_EQ(requestMembersOf(handler),
              fmt::format(R"({{"FilterOutDatabaseEvents": 7, "serverVersionInfo": "{}"}})",
                          build_info::versionString()));
}

TEST(ComputerInfoUpdateHandler, AnUnknownGroupOrAMalformedReplyChangesNothing) {
    RecordingReporting log;
    StrictMock<MockRulesEvaluationDummyGroupsManager> groups;
    ComputerInfoUpdateHandler handler(&log, &groups);
    EXPECT_TRUE(handler.canHandle("computerInfo"));

    EXPECT_CALL(groups, getComputerInfo())
        .WillOnce(Throw(std::runtime_error("Could not find the group")));
    EXPECT_EQ(requestMembersOf(handler), "{}");
    EXPECT_TRUE(loggedLine(
        log, "Failed getting computer info from configuration. Could not find the group"));

    for (const char* bad :
         {R"({"computerGroups": ["a"]})", R"({"computerGroups": "a", "computerTags": []})",
          R"({"computerGroups": ["a", 1], "computerTags": []})"}) {
        handler.handleResponse("computerInfo", subscriberArguments(bad)->asObject(), nullptr);
    }
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const auto& line) {
                                return line.second.rfind("Failed to parse response. ", 0) == 0;
                            }),
              3);
}

}  // namespace
