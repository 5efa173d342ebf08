// The channels that deliver one document: the dump file (read back by python3's json), the
// chainer, the forwarder against the loopback HTTPS server, and the server's channel to the
// telemetry service (client count, index, body).

#include "ETWMonitorCommon/telemetry/channels/TelemetryChannels.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/channels/ChannelTestSupport.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "server/MySQLException.h"
#include "support/MockDataAccess.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::Throw;

const std::string kFirstDocument = R"({"machineId":"a","m":{"type":"int","value":1}})";
const std::string kSecondDocument = R"({"machineId":"b","text":"x,\ny"})";

std::vector<std::string> sortedJson(const std::vector<std::string>& documents) {
    std::string joined;
    for (const std::string& document : documents) {
        joined += (joined.empty() ? "" : ",\n") + document;
    }
    return channel_test::dumpDocuments(joined);
}

class TelemetryChannelFileTest : public ::testing::Test {
protected:
    std::string path() const { return (dir_.path() / "telemetry.log").string(); }
    std::string contents() const { return test_support::readFile(path()); }

    test_support::TempDir dir_;
    RecordingReporting reporting_;
};

TEST_F(TelemetryChannelFileTest, TruncateStartsEachChannelAnewAndSeparatesItsDocuments) {
    test_support::writeFile(path(), "left from an earlier run");
    {
        telemetry::TelemetryChannelFile channel(path(), false, &reporting_);
        EXPECT_TRUE(channel.send(kFirstDocument));
        EXPECT_TRUE(channel.send(kSecondDocument));
        EXPECT_EQ(contents(), kFirstDocument + ",\n" + kSecondDocument);
        EXPECT_EQ(channel_test::dumpDocuments(contents()),
                  sortedJson({kFirstDocument, kSecondDocument}));
    }
    telemetry::TelemetryChannelFile restarted(path(), false, &reporting_);
    EXPECT_TRUE(restarted.send(kSecondDocument));
    EXPECT_EQ(contents(), kSecondDocument);
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(TelemetryChannelFileTest, AppendKeepsWhatWasThereAndAddsNoLeadingSeparator) {
    test_support::writeFile(path(), kFirstDocument);
    telemetry::TelemetryChannelFile channel(path(), true, &reporting_);
    EXPECT_TRUE(channel.send(kSecondDocument));
    EXPECT_TRUE(channel.send(kFirstDocument));
    EXPECT_EQ(contents(), kFirstDocument + kSecondDocument + ",\n" + kFirstDocument);
}

// The file cannot be opened while its folder is missing: false each time, one Error line
// until a write works again, then one more for the next run of failures.
TEST_F(TelemetryChannelFileTest, UnwritableFileAnswersFalseAndLogsOncePerRunOfFailures) {
    const std::filesystem::path folder = dir_.path() / "missing";
    const std::string target = (folder / "telemetry.log").string();
    telemetry::TelemetryChannelFile channel(target, false, &reporting_);
    EXPECT_FALSE(channel.send(kFirstDocument));
    EXPECT_FALSE(channel.send(kSecondDocument));
    ASSERT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError)[0],
                ::testing::HasSubstr("telemetry.log"));

    std::filesystem::create_directory(folder);
    EXPECT_TRUE(channel.send(kFirstDocument));
    EXPECT_EQ(test_support::readFile(target), kFirstDocument);  // nothing was written before
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(channel.send(kSecondDocument));
    EXPECT_FALSE(channel.send(kSecondDocument));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 2U);
    EXPECT_EQ(reporting_.lines.size(), 2U);
}

TEST(TelemetryChannelChainer, AnswersBothAndServesTheSecondAfterTheFirstFailed) {
    struct Case {
        bool firstResult, firstWants, secondResult, expected;
        std::size_t firstReceived;
    };
    const Case cases[] = {
        {true, true, true, true, 1},
        {false, true, true, false, 1},
        {true, true, false, false, 1},
        {true, false, true, false, 0},  // a channel that does not want it counts as failed
    };
    for (const Case& c : cases) {
        channel_test::ChannelRecord first;
        channel_test::ChannelRecord second;
        first.results = {c.firstResult};
        first.shouldSend = c.firstWants;
        second.results = {c.secondResult};
        telemetry::TelemetryChannelChainer chainer(
            std::make_unique<channel_test::RecordingChannel>(first),
            std::make_unique<channel_test::RecordingChannel>(second));
        EXPECT_EQ(chainer.send(kFirstDocument), c.expected);
        EXPECT_EQ(first.received().size(), c.firstReceived);
        EXPECT_EQ(second.received(), std::vector<std::string>{kFirstDocument});
        chainer.markTestingEnvironment();
        EXPECT_EQ(first.testingMarks, 1);
        EXPECT_EQ(second.testingMarks, 1);
    }
}

class TelemetryChannelForwarderTest : public transport_test::LoopbackServerSuite {
protected:
    std::unique_ptr<ConfigurationManager> configure(std::uint16_t port) {
        settings_.set("Agent.ServerAddress", "localhost");
        settings_.set("Agent.ServerDataPort", std::to_string(port));
        settings_.set("Agent.CaStorePath", test_support::tlsFixturesDir() + "/ca");
        settings_.set("Agent.ConnectionTimeout", "5s");
        return settings_.make();
    }

    upload_test::UploadSettings settings_;
    RecordingReporting reporting_;
    NiceMock<MockMachineStateManager> machineState_;
};

// One PUT per document, the body unchanged; the computer name stays one path segment
// whatever it holds.
TEST_F(TelemetryChannelForwarderTest, PutsEachDocumentToTheMachinesTelemetryPath) {
    server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})");
    const auto configuration = configure(server_->port());
    ON_CALL(machineState_, getMachineInfo())
        .WillByDefault(
            Return(MachineInfo::fromText(L"lab/mac 1:00112233-4455-6677-8899-aabbccddeeff", ':')));
    telemetry::TelemetryChannelForwarder channel(&reporting_, configuration.get(), &machineState_);
    EXPECT_TRUE(channel.send(kFirstDocument));
    EXPECT_TRUE(channel.send(kSecondDocument));

    ASSERT_TRUE(upload_test::waitUntil([&] { return server_->requests().size() == 2; }));
    const auto requests = upload_test::receivedRequests(*server_);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.target, "/TELEMETRY/lab%2Fmac%201:00112233-4455-6677-8899-aabbccddeeff");
    }
    EXPECT_EQ(requests[0].body, kFirstDocument);
    EXPECT_EQ(requests[1].body, kSecondDocument);
    EXPECT_EQ(channel_test::dumpDocuments(requests[1].body), sortedJson({kSecondDocument}));
}

TEST_F(TelemetryChannelForwarderTest, ServerDownOrUnconfiguredAnswersFalse) {
    const auto down = configure(transport_test::closedLoopbackPort());
    telemetry::TelemetryChannelForwarder toClosedPort(&reporting_, down.get(), &machineState_);
    EXPECT_FALSE(toClosedPort.send(kFirstDocument));

    settings_.set("Agent.ServerAddress", "");
    const auto unconfigured = settings_.make();
    telemetry::TelemetryChannelForwarder nowhere(&reporting_, unconfigured.get(), &machineState_);
    EXPECT_FALSE(nowhere.send(kFirstDocument));
}

class TelemetryChannelVantorTest : public transport_test::LoopbackServerSuite {
protected:
    std::unique_ptr<ConfigurationManager> configure(
        const std::map<std::string, std::string>& values, const std::string& mainFile = "") {
        if (!mainFile.empty()) {
            test_support::writeFile(settings_.folder() / "main.ini", mainFile);
        }
        for (const auto& [path, value] : values) {
            settings_.set(path, value);
        }
        return settings_.make();
    }
    ServerEndpointConfig loopback() const {
        return ServerEndpointConfig{"localhost", server_->port(),
                                    test_support::tlsFixturesDir() + "/ca", 1, 5'000'000};
    }

    upload_test::UploadSettings settings_;
    RecordingReporting reporting_;
    MockDataAccessFactory factory_;
};

TEST_F(TelemetryChannelVantorTest, SendsOnceTheServerHasEnoughClientsAndThenStopsCounting) {
    const auto configuration = configure({});
    telemetry::TelemetryChannelVantor channel(&reporting_, configuration.get(), &factory_,
                                              loopback());
    EXPECT_CALL(*factory_.access, getClientsCount(_))
        .WillOnce(DoAll(SetArgPointee<0>(49), Return(true)))
        .WillOnce(Return(false))
        .WillOnce(Throw(dbc::my_sql::MySQLException("connection lost")))
        .WillOnce(DoAll(SetArgPointee<0>(50), Return(true)));
    EXPECT_FALSE(channel.shouldSend());
    EXPECT_FALSE(channel.shouldSend());
    EXPECT_FALSE(channel.shouldSend());
    EXPECT_TRUE(channel.shouldSend());
    EXPECT_TRUE(channel.shouldSend());  // latched: the mock would fail a fifth count
}

TEST_F(TelemetryChannelVantorTest, ThresholdComesFromTheConfiguration) {
    const auto configuration = configure({{"Common.TelemetrySendingClientsThreshold", "3"}});
    telemetry::TelemetryChannelVantor channel(&reporting_, configuration.get(), &factory_,
                                              loopback());
    EXPECT_CALL(*factory_.access, getClientsCount(_))
        .WillOnce(DoAll(SetArgPointee<0>(3), Return(true)));
    EXPECT_TRUE(channel.shouldSend());
}

TEST_F(TelemetryChannelVantorTest, TargetIndexAndTheSwitchToTesting) {
    const char kUncommonMain[] = "[Common]\nDumpTelemetry=DumpOnly\n";
    struct Case {
        std::map<std::string, std::string> values;
        std::string mainFile;
        std::string index, afterMark, infoLine;
    };
    const Case cases[] = {
        {{}, "", "clean.nhv.server", "nhv.server", "Detected testing environment"},
        {{}, kUncommonMain, "nhv.server", "nhv.server", "uncommon for end-user"},
        {{{"Common.TelemetryTargetIndex", "own.index"}},
         "",
         "own.index",
         "own.index",
         "Target telemetry index overwritten. Telemetry will be sent to own.index."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        upload_test::UploadSettings settings;
        if (!c.mainFile.empty()) {
            test_support::writeFile(settings.folder() / "main.ini", c.mainFile);
        }
        for (const auto& [path, value] : c.values) {
            settings.set(path, value);
        }
        const auto configuration = settings.make();
        RecordingReporting reporting;
        telemetry::TelemetryChannelVantor channel(&reporting, configuration.get(), &factory_,
                                                  loopback());
        EXPECT_EQ(channel.targetIndex(), c.index);
        channel.markTestingEnvironment();
        channel.markTestingEnvironment();
        EXPECT_EQ(channel.targetIndex(), c.afterMark);
        const auto info = reporting.messagesAt(ReportingLevelInfo);
        ASSERT_EQ(info.size(), 1U);
        EXPECT_THAT(info[0], ::testing::HasSubstr(c.infoLine));
    }
}

// The body wraps the document as "uuid", "timestamp", "data" in that order, and each
// document of a collection is one PUT to the index's path.
TEST_F(TelemetryChannelVantorTest, PutsEachDocumentWrappedToTheIndexPath) {
    server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})");
    const auto configuration = configure({{"Common.TelemetryTargetIndex", "a/b"}});
    telemetry::TelemetryChannelVantor channel(&reporting_, configuration.get(), &factory_,
                                              loopback());
    channel_test::ScriptedTelemetryClient client;
    client.documents = {kFirstDocument, kSecondDocument};
    EXPECT_TRUE(channel.send(client, [] { return true; }));
    const auto requests = upload_test::receivedRequests(*server_);
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/com.norv.apps.business.a%2Fb");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string& body = requests[i].body;
        EXPECT_EQ(channel_test::memberOrder(body),
                  (std::vector<std::string>{"uuid", "timestamp", "data"}));
        const auto fields = test_support::runPython(
            "import json, re, sys\n"
            "body = json.loads(sys.stdin.read())\n"
            "print(bool(re.fullmatch('[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}', body['uuid'])))\n"
            "print(bool(re.fullmatch(r'\\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d', "
            "body['timestamp'])))\n"
            "print(json.dumps(body['data'], sort_keys=True))\n",
            body);
        EXPECT_EQ(fields,
                  (std::vector<std::string>{"True", "True", sortedJson({client.documents[i]})[0]}));
    }
    EXPECT_EQ(requests[0].body.substr(0, 10), "{\"uuid\": \"");
}

TEST_F(TelemetryChannelVantorTest, CollectionStopsWhenToldAndFailuresAreOnlyLogged) {
    const auto configuration = configure({});
    ServerEndpointConfig closed = loopback();
    closed.port = transport_test::closedLoopbackPort();
    telemetry::TelemetryChannelVantor channel(&reporting_, configuration.get(), &factory_, closed);
    channel_test::ScriptedTelemetryClient client;
    client.documents = {kFirstDocument, kSecondDocument};
    EXPECT_TRUE(channel.send(client, [] { return true; }));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelDebug),
              std::vector<std::string>{"Failed sending one of telemetry data"});
    EXPECT_FALSE(channel.send(client, [] { return false; }));
    EXPECT_EQ(client.collections, 2);
}

// Without a CA folder the service is checked against the system roots alone, which do not
// hold the loopback server's issuer: the handshake fails and no request arrives.
TEST_F(TelemetryChannelVantorTest, PeerIsVerifiedAgainstTheSystemRoots) {
    server_->plan(R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})");
    const auto configuration = configure({});
    ServerEndpointConfig systemRootsOnly = loopback();
    systemRootsOnly.caStorePath.clear();
    telemetry::TelemetryChannelVantor channel(&reporting_, configuration.get(), &factory_,
                                              systemRootsOnly);
    EXPECT_FALSE(channel.send(kFirstDocument));
    EXPECT_TRUE(server_->requests().empty());
}

TEST(TelemetryVantorBody, OmitsTheTimestampWhenTheTimeDidNotConvert) {
    EXPECT_EQ(telemetry::composeVantorBody("u", "2026-01-02_03:04:05", "{}"),
              R"({"uuid": "u","timestamp": "2026-01-02_03:04:05", "data":{}})");
    EXPECT_EQ(telemetry::composeVantorBody("u", "", "[1]"), R"({"uuid": "u", "data":[1]})");
}

}  // namespace
