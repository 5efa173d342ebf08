// What the console users' operations make of counts and rows that a real database does not
// give for these statements, on a recording connection: an upsert reporting 3 affected rows,
// and a section that cannot be found after its insert.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ConsoleUserRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/ForwardingConnection.h"
#include "support/TestPaths.h"

namespace {

TEST(DataAccessConsoleUsers, APresetUpsertCountsAsStoredBelowThreeRows) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    const std::string sectionQuery =
        statements.getStatement(ESqlStatement::GET_SETTING_SECTION_BY_NAME).text;
    const da::UserUuid user(utils::uuidFromString("11111111-2222-3333-4444-555555555555", 36));

    // No section after its insert: nothing else runs.
    connections.log->affectedRows = 1;
    EXPECT_FALSE(access.updatePreset(user, "grid", {"p", "d"}));
    EXPECT_FALSE(access.deletePreset(user, "grid", {"p", "d"}));
    EXPECT_FALSE(access.setUserSettings(user, "grid", "v"));
    std::vector<da::Preset> presets;
    EXPECT_FALSE(access.selectPresets(user, "grid", &presets));
    for (const auto& prepared : connections.log->prepared) {
        const std::string& text = prepared->statement.text;
        EXPECT_TRUE(text == sectionQuery ||
                    text == statements.getStatement(ESqlStatement::INSERT_SETTING_SECTION).text)
            << text;
    }

    connections.log->answers[sectionQuery] = {{"12"}};
    for (const auto& [count, stored] :
         std::vector<std::pair<long long, bool>>{{0, true}, {1, true}, {2, true}, {3, false}}) {
        connections.log->affectedRows = count;
        EXPECT_EQ(access.updatePreset(user, "grid", {"p", "d"}), stored) << count;
    }
    // The section id and the preset's data twice.
    const auto& last = connections.log->prepared.back();
    EXPECT_EQ(last->runs.back().at(1).value, "12");
    EXPECT_EQ(last->runs.back().at(3).value, "d");
    EXPECT_EQ(last->runs.back().at(4).value, "d");
}

}  // namespace
