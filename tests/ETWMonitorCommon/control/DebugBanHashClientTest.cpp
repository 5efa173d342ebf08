#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/control/DebugBanHashClient.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace {

// Replies in turn; each row says what the client reports afterwards and logs for it.
TEST(DebugBanHashClient, LogsBansAndFollowsTheDatabase) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("[Server]\nDatabaseId=db1\n");
    DebugBanHashClient client(&log, config.get());
    EXPECT_TRUE(client.canHandle("banHashes"));
    EXPECT_FALSE(client.canHandle("remoteConf"));
    const struct {
        std::string reply;
        bool fails;
        std::string fields;
        std::vector<std::string> lines;
    } rows[] = {
        {R"({"databaseId": "db1", "banHashVersion": 7, "hashes": []})",
         false,
         R"({"databaseId": "db1","banHashVersion": 7})",
         {"<Debug ch> Received BanHash version: 7 "}},
        {R"({"databaseId": "db2", "banHashVersion": 8, "hashes": ["x",
            {"sha1": "AB12", "blocked": true, "shouldClean": false}]})",
         false,
         R"({"databaseId": "db2","banHashVersion": 8})",
         {"<Debug ch> Received BanHash version: 8 (with DB reset) \nSHA1: AB12 block/clean: "
          "true/false",
          "<Debug ch> Switching DB from \"db1\" to \"db2\""}},
        {R"({"databaseId": "db3", "banHashVersion": 9, "hashes": [{"sha1": "AB12",
            "shouldClean": false}]})",
         true,
         R"({"databaseId": "db2","banHashVersion": 8})",
         {}},
    };
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"<Debug ch> Norv Endpoint has banned hashes version 0"});
    for (const auto& row : rows) {
        log.lines.clear();
        const auto root = parseJsonText(row.reply, true);
        if (row.fails) {
            EXPECT_THROW(client.handleResponse("banHashes", root->asObject(), nullptr),
                         JsonParserError);
        } else {
            client.handleResponse("banHashes", root->asObject(), nullptr);
        }
        EXPECT_EQ(log.messages(), row.lines) << row.reply;
        JsonSerializer serializer(true, "");
        serializer.beginObject();
        client.addRequestFields(&serializer);
        serializer.endObject();
        EXPECT_EQ(serializer.str(), row.fields) << row.reply;
    }
}

}  // namespace
