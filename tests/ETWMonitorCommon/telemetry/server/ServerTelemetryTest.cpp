// The server's telemetry pair: dummies when telemetry is off, and the dump-and-send stack that
// asks the service channel before every document whether the server has enough clients.

#include "ETWMonitorCommon/telemetry/server/ServerTelemetry.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/TelemetryClientDummy.h"
#include "ETWMonitorCommon/telemetry/channels/ChannelTestSupport.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannels.h"
#include "ETWMonitorCommon/telemetry/server/ServerTelemetryTestSupport.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

// Fixture with what both tests hand to the factory functions. The settings also provide the folder
// for the dump, and every test starts with its own set.
class ServerTelemetryTest : public ::testing::Test {
protected:
    upload_test::UploadSettings settings_;
    RecordingReporting reporting_;
    MockDataAccessFactory factory_;
};

TEST_F(ServerTelemetryTest, TelemetryOffGivesTheServersDummyPair) {
    const auto configuration =
        server_telemetry_test::configureServer(settings_, {{"Common.Telemetry", "false"}});
    // Set before the setup is built, because the point is that switched-off telemetry never asks
    // for data access.
    EXPECT_CALL(factory_, create(_)).Times(0);
    const TelemetrySetup setup = createServerTelemetry(&reporting_, configuration.get(), &factory_,
                                                       nullptr, nullptr, nullptr, EDbmsType::MySql);
    EXPECT_NE(dynamic_cast<telemetry::TelemetryClientDummy*>(setup.client.get()), nullptr);
    EXPECT_NE(dynamic_cast<telemetry::TelemetryChannelDummy*>(setup.channel.get()), nullptr);
    // The dummy client still has to identify itself as the server.
    EXPECT_EQ(setup.client->identification().application, ApplicationKind::Server);
}

TEST_F(ServerTelemetryTest, DumpAndSendAsksTheServiceChannelBeforeEveryDocument) {
    // The dump is read back at the end, so it goes to a known path in the settings' own folder.
    const std::filesystem::path dump = settings_.folder() / "server-dump.log";
    const auto configuration = server_telemetry_test::configureServer(
        settings_,
        {{"Common.DumpTelemetry", "DumpAndSend"}, {"Common.DumpTelemetryFilename", dump.string()}});
    // Below the default threshold of 50: the service declines every document.
    EXPECT_CALL(*factory_.access, getClientsCount(_))
        .Times(2)
        .WillRepeatedly(DoAll(SetArgPointee<0>(3), Return(true)));
    const auto channel =
        createServerTelemetryChannel(&reporting_, configuration.get(), &factory_, nullptr, false);
    EXPECT_NE(dynamic_cast<telemetry::TelemetryChannelChainer*>(channel.get()), nullptr);
    // The chain reports failure because the service channel declined, even though the dump took
    // the document.
    EXPECT_FALSE(channel->send(R"({"n": 1})"));
    EXPECT_FALSE(channel->send(R"({"n": 2})"));
    // Both documents are in the dump, in the order sent, so a refusal by the service does not stop
    // the dumping.
    EXPECT_EQ(channel_test::dumpDocuments(test_support::readFile(dump)),
              (std::vector<std::string>{R"({"n": 1})", R"({"n": 2})"}));
}

}  // namespace
