// Alarms changed in bulk and the console's pending detection states, against a real MariaDB
// with the project's schema: what the alarms and the pending rows hold afterwards, the audit
// trail, the statements that reach the server, and a state that arrives during a merge.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "server/access/AuditContext.h"
#include "server/dataaccess/AlarmResolver.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/AlarmResolutionRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"

namespace {

constexpr const char* kResolutionDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The suite's pool, each connection telling `hook` of every statement it prepares.
class HookedPool : public dbc::IConnectionManager {
public:
    // `real` is borrowed, not owned, so the wrapped pool has to outlive this one. The tests pass
    // the fixture's pool_.get() and keep the HookedPool in a local variable.
    HookedPool(dbc::IConnectionManager* real, std::function<void(const SqlStatement&)> hook)
        : real_(real), hook_(std::move(hook)) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        // Each request wraps a connection of the real pool, so statements still run on MariaDB and
        // the hook can act at the moment one is prepared.
        return std::make_shared<server_test::StatementFaultConnection>(
            real_->getConnection(attempts), hook_);
    }
    const std::string& getHost() const override { return real_->getHost(); }

private:
    dbc::IConnectionManager* real_;
    std::function<void(const SqlStatement&)> hook_;
};

// A uuid whose last two bytes hold `n`, and its hex digits as MariaDB's HEX() writes them.
boost::uuids::uuid numberedUuid(int n, std::uint8_t first = 0xA0) {
    // Value-initialised, so bytes 1 to 13 stay zero. With n = 2499 (0x09C3), byte 14 becomes 0x09
    // and byte 15 becomes 0xC3. Numbers above 65535 would repeat earlier uuids, since only 16 bits
    // are kept.
    boost::uuids::uuid uuid{};
    uuid.data[0] = first;
    uuid.data[14] = static_cast<std::uint8_t>(n >> 8);
    uuid.data[15] = static_cast<std::uint8_t>(n);
    return uuid;
}

class DataAccessAlarmResolutionOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kResolutionDatabase, ""); }

    void SetUp() override {
        // When prepare() returns false the setup stops here and inserts no alarms.
        if (!prepare(kResolutionDatabase,
                     {"alarms", "action_history", "pending_detection_events"})) {
            return;
        }
        // Alarm 2 is resolved already; alarm 3 has no uuid.
        run("INSERT INTO alarms (alarmId, eventId, groupId, process, resolved, resolutionType, "
            "alarmUuid) VALUES "
            "(1, 1, 7, 70, 0, 0, " +
            uuidLiteral(numberedUuid(1)) + "), (2, 2, 8, NULL, 1, 3, " +
            uuidLiteral(numberedUuid(2)) + "), (3, 3, 9, 90, 0, 0, NULL)");
    }

    static std::string uuidLiteral(const boost::uuids::uuid& uuid) {
        // Two digits per byte, zeros included: a byte 0x01 written as "1" would shift all the
        // digits after it. numberedUuid(1) becomes 0xa0, then 28 zeros, then 01.
        return "0x" + fmt::format("{:02x}", fmt::join(uuid.data, uuid.data + 16, ""));
    }
    // `column` goes into the SQL text as it is, so pass a plain column name. Rows come back as
    // id:value, and GROUP_CONCAT skips a row whose value is NULL, so such an alarm would be absent
    // from the string.
    std::string alarms(const char* column) {
        return observed(fmt::format(
            "SELECT GROUP_CONCAT(alarmId, ':', {} ORDER BY alarmId) FROM alarms", column));
    }
    // uuid's last two bytes:state:user's last byte of every pending row.
    std::string pending() {
        // GROUP_CONCAT over no rows is NULL, which COALESCE turns into an empty string. A row
        // "0001:2:06" is the alarm uuid ending in 0001, state 2, set by the user whose uuid ends
        // in 06.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(HEX(RIGHT(alarmUuid, 2)), ':', state, ':', "
            "HEX(RIGHT(userUuid, 1)) ORDER BY alarmUuid), '') FROM pending_detection_events");
    }

    // Its last byte, C1, is what the audit trail shows for changes made through context_. It has
    // to be declared before context_, which is constructed from it.
    const boost::uuids::uuid user_{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC1}};
    audit_log::NullAuditContext context_{user_};
};

TEST_F(DataAccessAlarmResolutionOnMariaDb, PriorityRecordsEveryListedIdAndSetsIt) {
    // The repeated 3 is deliberate: the priority is set once per alarm, but the trail gets a
    // record per listed id, so alarm 3 appears twice.
    ASSERT_TRUE(access_->updateAlarmWithPriority({3, 3, 1}, 4, &context_));
    EXPECT_EQ(alarms("priority"), "1:4,2:0,3:4");
    EXPECT_EQ(auditTrail(), "3:1:12:C1,3:1:12:C1,1:1:12:C1");

    // No ids: nothing to change and nothing recorded, and no "IN ()" reaches the server.
    run("DELETE FROM action_history");
    EXPECT_TRUE(access_->updateAlarmWithPriority({}, 9, &context_));
    EXPECT_EQ(alarms("priority"), "1:4,2:0,3:4");
    EXPECT_EQ(auditTrail(), "");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, GlobalMarksLoadExactlyTheListedIds) {
    EXPECT_TRUE(access_->markAlarmsAsGlobal({}));
    EXPECT_EQ(alarms("isGlobal"), "1:0,2:0,3:0");
    // An id that is no alarm is loaded and changes nothing.
    EXPECT_TRUE(access_->markAlarmsAsGlobal({3, 1, 4000000000LL}));
    EXPECT_EQ(alarms("isGlobal"), "1:1,2:0,3:1");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, ResolutionStoresTheResolversCount) {
    // 99 is a value the call would not produce, so a count left untouched is told apart from a
    // stored one.
    unsigned long count = 99;
    // Alarm 2 is resolved already: two listed, one changed.
    ASSERT_TRUE(access_->updateAlarmWithResolved(
        {{1, true, 5, boost::none}, {2, true, 5, boost::none}}, &count, &context_));
    // Only the alarm that really changes is counted and audited. Alarm 2 was inserted as resolved,
    // so it adds neither to the count nor to the trail.
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(alarms("resolved"), "1:1,2:1,3:0");
    EXPECT_EQ(auditTrail(), "1:1:11:C1");

    count = 99;
    // An empty list still writes the count: it becomes 0 rather than staying at 99.
    ASSERT_TRUE(access_->updateAlarmWithResolved({}, &count, &context_));
    EXPECT_EQ(count, 0U);
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, PendingStatesGoOutInBatchesOfAThousand) {
    std::vector<std::string> batches;
    HookedPool hooked(pool_.get(), [&](const SqlStatement& statement) {
        if (statement.id == ESqlStatement::UPDATE_PENDING_DETECTION_EVENTS) {
            batches.push_back(statement.text);
        }
    });
    // A second DataAccess on the hooked pool. Calls through access_ use pool_ directly and would
    // not reach the hook.
    DataAccess access(&reporting_, &hooked, configuration(), &handler_, nullptr, 10);

    std::vector<zoa::BrannockToHvDetectionEventState> states;
    for (int n = 0; n < 2500; ++n) {
        // State and user are both derived from n, so the queries below can recompute what each row
        // must hold without a list of expected rows.
        states.push_back(
            {numberedUuid(n), static_cast<std::uint8_t>(n % 3), numberedUuid(n, 0xB0)});
    }
    ASSERT_TRUE(access.updatePendingDetectionEvents(states));

    ASSERT_EQ(batches.size(), 3U);
    std::vector<std::size_t> tuples;
    for (const std::string& text : batches) {
        std::size_t found = 0;
        // Each tuple opens with its alarm uuid literal, so counting "(0x" counts tuples. The
        // user's literal follows a comma and is not matched.
        for (auto at = text.find("(0x"); at != std::string::npos; at = text.find("(0x", at + 1)) {
            ++found;
        }
        tuples.push_back(found);
        // The two positions agree only if the first tuple directly follows "VALUES "; a separator
        // in between would make the longer search fail.
        EXPECT_EQ(text.find("VALUES (0x"), text.find("VALUES ")) << "a batch starts with a comma";
    }
    EXPECT_EQ(tuples, (std::vector<std::size_t>{1000, 1000, 500}));
    // What MariaDB decoded from the literals is every state as given.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM pending_detection_events"), "2500");
    // The alarm's number is read back from its uuid: 0x09C3 is 2499, and 2499 % 3 = 0 must be the
    // stored state. Alarm and user uuid may differ in their first byte only.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM pending_detection_events WHERE "
                       "CONV(HEX(RIGHT(alarmUuid, 2)), 16, 10) % 3 = state AND "
                       "RIGHT(alarmUuid, 15) = RIGHT(userUuid, 15) AND LEFT(alarmUuid, 1) = "
                       "0xA0 AND LEFT(userUuid, 1) = 0xB0"),
              "2500");
    EXPECT_EQ(observed("SELECT HEX(alarmUuid) FROM pending_detection_events WHERE "
                       "RIGHT(alarmUuid, 2) = 0x09C3"),
              "A00000000000000000000000000009C3");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, TheLastStateOfAUuidWinsAlsoOverAStoredOne) {
    ASSERT_TRUE(
        access_->updatePendingDetectionEvents({{numberedUuid(1), 0, numberedUuid(1, 0xB0)}}));
    // Both entries name the uuid that is already stored. One row remains, with the state and the
    // user of the later entry, so a uuid repeated within one batch is legal and its order counts.
    ASSERT_TRUE(
        access_->updatePendingDetectionEvents({{numberedUuid(1), 1, numberedUuid(5, 0xB0)},
                                               {numberedUuid(1), 2, numberedUuid(6, 0xB0)}}));
    EXPECT_EQ(pending(), "0001:2:06");
    EXPECT_TRUE(access_->updatePendingDetectionEvents({}));
    EXPECT_EQ(pending(), "0001:2:06");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, AMergeResolvesThePendingAlarmsAndConsumesTheRows) {
    unsigned long count = 99;
    // With no pending rows the merge succeeds, writes 0 to the count and records nothing.
    EXPECT_TRUE(access_->mergePendingDetectionEvents(&count));
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(auditTrail(), "");

    // Alarm 1 resolved by user ..B1; alarm 2 unresolved by ..B2; a uuid with no alarm.
    ASSERT_TRUE(access_->updatePendingDetectionEvents({{numberedUuid(1), 1, numberedUuid(1, 0xB1)},
                                                       {numberedUuid(2), 0, numberedUuid(2, 0xB2)},
                                                       {numberedUuid(7), 1, numberedUuid(7)}}));
    count = 99;
    EXPECT_TRUE(access_->mergePendingDetectionEvents(&count));
    // The third state matches no alarm and is not counted, yet its row is consumed like the
    // others. Alarm 2 also changes its resolutionType, from 3 to 4, although it becomes
    // unresolved.
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(alarmId, ':', resolved, ':', resolutionType ORDER BY "
                       "alarmId) FROM alarms"),
              "1:1:4,2:0:4,3:0:0");
    // The users are those of the pending rows (01 and 02), not the C1 of context_, which the merge
    // is not given. The third field is 11 for the resolved alarm and 10 for the unresolved one.
    EXPECT_EQ(auditTrail(), "1:1:11:01,2:1:10:02");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(origin) FROM action_history"), "1,1");
    EXPECT_EQ(pending(), "");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, AStateArrivingDuringAMergeWaitsForTheNext) {
    ASSERT_TRUE(access_->updatePendingDetectionEvents(
        {{numberedUuid(1), 1, numberedUuid(1)}, {numberedUuid(2), 0, numberedUuid(2)}}));
    // While the merge resolves, the console sends a new state for alarm 1 and one for an alarm
    // not read yet.
    bool sent = false;
    HookedPool hooked(pool_.get(), [&](const SqlStatement& statement) {
        // `sent` limits this to the first merge. Without it the second merge would send the states
        // again and the pending table would not end up empty.
        if (statement.id == ESqlStatement::UPDATE_ALARMS_RESOLUTION && !sent) {
            sent = true;
            run("INSERT INTO pending_detection_events VALUES (" + uuidLiteral(numberedUuid(1)) +
                ", 0, " + uuidLiteral(numberedUuid(3)) + "), (" + uuidLiteral(numberedUuid(9)) +
                ", 1, " + uuidLiteral(numberedUuid(9)) +
                ") ON DUPLICATE KEY UPDATE state = VALUES(state), userUuid = VALUES(userUuid)");
        }
    });
    DataAccess access(&reporting_, &hooked, configuration(), &handler_, nullptr, 10);
    unsigned long count = 0;
    EXPECT_TRUE(access.mergePendingDetectionEvents(&count));
    EXPECT_TRUE(sent);
    EXPECT_EQ(alarms("resolved"), "1:1,2:0,3:0");
    // The merge applied the state it had read, so alarm 1 is resolved. Its row was overwritten
    // meanwhile and survives with state 0 and user 03, while the unchanged row of alarm 2 is
    // consumed.
    EXPECT_EQ(pending(), "0001:0:03,0009:1:09");

    // The next merge applies them.
    EXPECT_TRUE(access.mergePendingDetectionEvents(&count));
    // Only alarm 1 counts, going back to unresolved; uuid 9 belongs to no alarm.
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(alarms("resolved"), "1:0,2:0,3:0");
    EXPECT_EQ(pending(), "");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, AMergeWhoseRowsWereTakenMeanwhileIsFalse) {
    ASSERT_TRUE(access_->updatePendingDetectionEvents({{numberedUuid(1), 1, numberedUuid(1)}}));
    HookedPool hooked(pool_.get(), [&](const SqlStatement& statement) {
        if (statement.id == ESqlStatement::UPDATE_ALARMS_RESOLUTION) {
            // Removes the rows after the merge has read them and before it can consume them
            // itself.
            run("DELETE FROM pending_detection_events");
        }
    });
    DataAccess access(&reporting_, &hooked, configuration(), &handler_, nullptr, 10);
    unsigned long count = 0;
    // False does not mean that nothing happened: the count is written and alarm 1 stays resolved.
    EXPECT_FALSE(access.mergePendingDetectionEvents(&count));
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(alarms("resolved"), "1:1,2:1,3:0");
}

TEST_F(DataAccessAlarmResolutionOnMariaDb, AlarmLookupsLeaveTheirOutputsWithoutARow) {
    // -5 is in no row, so the second lookup shows that a missing alarm returns false and leaves
    // both outputs as they were.
    int group = -5;
    long long process = -5;
    ASSERT_TRUE(access_->getGroupAndProcessForAlarm(1, &group, &process));
    EXPECT_EQ(group, 7);
    EXPECT_EQ(process, 70);
    group = -5;
    process = -5;
    EXPECT_FALSE(access_->getGroupAndProcessForAlarm(44, &group, &process));
    EXPECT_EQ(group, -5);
    EXPECT_EQ(process, -5);

    long long count = -1;
    // Both ends of the range are included: alarms 2 and 3 make 2. A range without alarms is a
    // success with count 0, unlike the lookup above.
    ASSERT_TRUE(access_->getAlarmsCountForIdRange(2, 3, &count));
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(access_->getAlarmsCountForIdRange(10, 20, &count));
    EXPECT_EQ(count, 0);
}

}  // namespace
