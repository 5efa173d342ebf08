#include <gtest/gtest.h>

#include "ETWMonitorCommon/control/DbMigrationListener.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace {

TEST(DbMigrationListener, GatesUpdateModulesUntilTheNextSyncClearsIt) {
    control_test::SettingsFiles files;
    RecordingReporting log;
    const auto config = files.make("[Database]\nMigration=false\n");
    ASSERT_TRUE(config->setPolicyValue(L"Database.Migration", true));
    DbMigrationListener migration(&log);
    config->addListener(migration.getListener());
    EXPECT_TRUE(migration.isTaskSkippedForMigration("UpdateModules"));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Task UpdateModules is skipped due to database migration process"});

    ASSERT_TRUE(config->setPolicyValue(L"Database.Migration", false));
    EXPECT_TRUE(migration.isTaskSkippedForMigration("UpdateModules"));
    config->sync();
    log.lines.clear();
    EXPECT_FALSE(migration.isTaskSkippedForMigration("UpdateModules"));
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
