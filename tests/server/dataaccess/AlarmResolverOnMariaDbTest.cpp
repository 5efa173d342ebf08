// The alarm resolver against a real MariaDB with the project's schema, inside the audited
// wrapper as the data access runs it: what the alarms hold afterwards, the count it reports and
// the audit records it appends for the alarms whose state really changed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/access/AuditContext.h"
#include "server/dataaccess/AlarmResolver.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kResolverDatabase = test_support::MariaDbServer::kSchemaDatabase;

class AlarmResolverOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kResolverDatabase, ""); }

    void SetUp() override {
        if (!prepare(kResolverDatabase, {"alarms", "action_history"})) {
            return;
        }
        run("INSERT INTO alarms (alarmId, eventId, groupId, resolved, resolutionType) VALUES "
            "(1, 1, 1, 0, 0), (2, 2, 1, 1, 3), (3, 3, 1, 0, 0)");
    }

    // Runs the resolver over `infos` in one audited call, as the data access does; with
    // `recording` off it is given no record list.
    std::int64_t resolve(const std::vector<AlarmResolutionInfo>& infos, bool recording = true) {
        std::int64_t changed = -1;
        EXPECT_TRUE(access_->retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                AlarmResolver resolver(&reporting_, &handler_, configuration(), connection,
                                       recording ? records : nullptr, &context_);
                changed = resolver.setAlarmsResolvedFlag(infos);
                return true;
            },
            &context_));
        return changed;
    }
    // id:resolved:resolutionType of every alarm.
    std::string alarms() {
        return observed(
            "SELECT GROUP_CONCAT(alarmId, ':', resolved, ':', resolutionType ORDER BY alarmId) "
            "FROM alarms");
    }

    const boost::uuids::uuid contextUser_{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC1}};
    audit_log::NullAuditContext context_{contextUser_};
};

TEST_F(AlarmResolverOnMariaDb, ChangedAlarmsAreCountedAndRecordedOncePerListing) {
    const boost::uuids::uuid operatorUser{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}};
    // Alarm 2 is resolved already, 9 is not stored, and 1 is listed twice.
    const std::int64_t changed = resolve({{1, true, 5, boost::none},
                                          {2, true, 5, boost::none},
                                          {3, true, 5, operatorUser},
                                          {9, true, 5, boost::none},
                                          {1, true, 5, boost::none}});
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(alarms(), "1:1:5,2:1:3,3:1:5");
    EXPECT_EQ(auditTrail(), "1:1:11:C1,3:1:11:AB,1:1:11:C1");

    run("DELETE FROM action_history");
    EXPECT_EQ(resolve({{3, false, 0, boost::none}}), 1);
    EXPECT_EQ(auditTrail(), "3:1:10:C1");
}

TEST_F(AlarmResolverOnMariaDb, NoAlarmsOrNoRecordListStillRunAndRecordNothing) {
    EXPECT_EQ(resolve({}), 0);
    EXPECT_EQ(auditTrail(), "");
    EXPECT_EQ(resolve({{1, true, 5, boost::none}}, false), 1);
    EXPECT_EQ(alarms(), "1:1:5,2:1:3,3:0:0");
    EXPECT_EQ(auditTrail(), "");
}

}  // namespace
