// The incident records of DataAccess against a real MariaDB with the project's schema: what the
// creation and edits store and audit (read back by an observer session), the shared type rows,
// the current-incident marks and the per-author counts with the virtual user folded in.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "DataAccessMariaDbSupport.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/Utility/VirtualUsersManager.h"
#include "server/WebConsoleUserEx.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;
using ::testing::_;

// The observer session and the pool under DataAccess open the same database, so the observer can
// check what DataAccess stored.
constexpr const char* kIncidentsDatabase = test_support::MariaDbServer::kSchemaDatabase;

boost::uuids::uuid incidentUuid(const std::string& text) {
    return utils::uuidFromString(text.c_str(), text.size());
}

da::UserUuid incidentUser(const std::string& text) {
    return da::UserUuid(incidentUuid(text));
}

// Each test works through a new DataAccess and checks the stored rows with a separate observer
// session. The insert helper creates incidents with fixed values for whatever a test does not care
// about, auditTrail turns the audit table into one string, and context_ supplies the user whom the
// audit records name.
class DataAccessIncidentsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kIncidentsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        // Reset here as well as in TearDown, so that state left in the process by other tests
        // cannot reach the first test of this suite.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kIncidentsDatabase);
        // The tests read whole tables, so these must start empty. DELETE does not restart an
        // auto-increment counter, which is why the tests compare with the ids that insert returns
        // and not with fixed numbers.
        for (const char* table :
             {"incidents", "incident_types", "current_incidents", "zoa_users", "action_history"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kIncidentsDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // One entry is objectId/secondaryId/objectType/operation/result/user, in the order written.
    // GROUP_CONCAT over no rows is NULL, which COALESCE turns into an empty string. An entry with
    // a NULL part would be left out without notice.
    std::string auditTrail() {
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, '/', secondaryId, '/', objectType, '/', "
            "operation, '/', result, '/', HEX(userUuid) ORDER BY id), '') FROM action_history");
    }

    // The fixed arguments come back in the creation test's row: severity 2, investigatedByNorv 1
    // and access group 7. With an empty generator and a null result pointer, no uuid is asked for.
    int insert(const std::string& name, const boost::optional<std::string>& type,
               boost::optional<da::SystemTimePoint> creationTime = boost::none,
               const da::UserUuid& author = {}, const da::UserUuid& assignee = {},
               const rules::RecommendedActionsLocalized& actions = {}) {
        // EXPECT lets the test go on after a failed insert; unless the call wrote an id, the -1
        // then shows up in later checks.
        int id = -1;
        EXPECT_TRUE(access_->insertNewIncident(
            name, "described", actions, static_cast<incidents::IncidentSeverity>(2), author,
            assignee, true, type, creationTime, &id, &context_, 7, {}, nullptr));
        return id;
    }

    // The order matters at the end of a test: access_ is destroyed first, then pool_, and the
    // handler, the reporting and the context they may refer to come last.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    // The acting user the audit records name.
    audit_log::NullAuditContext context_{incidentUuid("aaaaaaaa-0000-4000-8000-000000000001")};
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::IConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessIncidentsOnMariaDb, CreationStoresTheIncidentSharesTypeRowsAndAudits) {
    const da::UserUuid author = incidentUser("11111111-2222-3333-4444-555555555555");
    const boost::uuids::uuid actionsUuid = incidentUuid("99999999-8888-7777-6666-555555555555");
    // The time has a fraction of .456789 s. The expected text stops at the whole second,
    // 1700000123, as does the stored column.
    const auto created = da::SystemTimePoint(std::chrono::microseconds(1700000123456789LL));
    // Python works out the expected text, so the check does not depend on the C++ time conversion
    // it is meant to test. UTC is given explicitly, or the result would follow the machine's time
    // zone.
    const std::string createdText =
        test_support::runPython(
            "import datetime,sys\nprint(datetime.datetime.fromtimestamp("
            "1700000123, datetime.timezone.utc).strftime('%Y-%m-%d %H:%M:%S'))",
            "")
            .at(0);

    const int first =
        insert("first", std::string("Malware"), created, author, {}, {"isolate", actionsUuid});
    // This type differs from the first one in case alone, so both incidents have to end up on the
    // same type row.
    const int second = insert("second", std::string("malware"));
    const int untyped = insert("untyped", boost::none);
    // Only the ASCII letters are lowered: the bytes of "É" pass unchanged.
    const int accented = insert("accented", std::string("\xc3\x89TUDE Malware"));

    // Three typed incidents leave two rows, in the order they were first needed, and the untyped
    // one adds none.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(name ORDER BY incidentTypeId) FROM incident_types"),
              "malware,\xc3\x89tude malware");
    EXPECT_EQ(access_->getIncidentType(first), boost::optional<std::string>("malware"));
    EXPECT_EQ(access_->getIncidentType(second), boost::optional<std::string>("malware"));
    EXPECT_EQ(access_->getIncidentType(accented),
              boost::optional<std::string>("\xc3\x89tude malware"));
    // An incident without a type and an id that does not exist both give none, so a caller cannot
    // tell the two apart by this result.
    EXPECT_EQ(access_->getIncidentType(untyped), boost::none);
    EXPECT_EQ(access_->getIncidentType(untyped + 1000), boost::none);

    // CONCAT_WS skips NULL arguments, which would shift the later fields; COALESCE holds the place
    // of the assignee, who is NULL here. HEX gives the uuids in upper case without dashes.
    EXPECT_EQ(
        observed(fmt::format("SELECT CONCAT_WS('|', name, description, recommendedActions, "
                             "HEX(recommendedActionsUuid), severity, HEX(authorUuid), "
                             "COALESCE(assigneeUuid, 'NULL'), investigatedByNorv, accessGroupId, "
                             "creationTime) FROM incidents WHERE incidentId = {}",
                             first)),
        "first|described|isolate|99999999888877776666555555555555|2|"
        "11111111222233334444555555555555|NULL|1|7|" +
            createdText);
    // Without a type, a creation time, an author or a recommended-actions uuid: NULLs, and
    // the time of the insert.
    EXPECT_EQ(
        observed(fmt::format("SELECT CONCAT_WS('|', COALESCE(recommendedActionsUuid, 'NULL'), "
                             "COALESCE(authorUuid, 'NULL'), COALESCE(incidentTypeId, 'NULL'), "
                             "creationTime > UTC_TIMESTAMP() - INTERVAL 1 HOUR) FROM incidents "
                             "WHERE incidentId = {}",
                             untyped)),
        "NULL|NULL|NULL|1");

    // This is the uuid of context_ as HEX prints it. The first incident has another author, yet
    // its record names this user: the audit follows who acts, not who is entered as the author.
    const std::string actor = "AAAAAAAA000040008000000000000001";
    EXPECT_EQ(auditTrail(), fmt::format("{0}/-1/13/1/0/{4},{1}/-1/13/1/0/{4},{2}/-1/13/1/0/{4},"
                                        "{3}/-1/13/1/0/{4}",
                                        first, second, untyped, accented, actor));
}

// Three inserts cover the combinations: generator and result pointer, generator alone, and result
// pointer alone. Each insert succeeds, as the uuid is an optional extra.
TEST_F(DataAccessIncidentsOnMariaDb, TheNewUuidComesFromTheGeneratorOnlyWhenBothAreGiven) {
    const boost::uuids::uuid generated = incidentUuid("12345678-1234-4234-8234-123456789abc");
    // A marker that is neither nil nor the generated value, so that writing a nil uuid would be
    // noticed as well.
    const boost::uuids::uuid untouched = incidentUuid("ffffffff-ffff-4fff-8fff-ffffffffffff");
    int calls = 0;
    const da::UuidGenerator generator = [&] {
        ++calls;
        return generated;
    };
    int id = 0;
    boost::uuids::uuid result = untouched;
    ASSERT_TRUE(access_->insertNewIncident("n", "d", {}, {}, {}, {}, false, boost::none,
                                           boost::none, &id, &context_, 0, generator, &result));
    EXPECT_EQ(result, generated);
    // With nowhere to put the uuid the generator is not even called, as the count at the end
    // shows.
    EXPECT_TRUE(access_->insertNewIncident("n", "d", {}, {}, {}, {}, false, boost::none,
                                           boost::none, &id, &context_, 0, generator, nullptr));
    // The first insert overwrote result, so the marker has to be put back before the check for an
    // untouched value means anything.
    result = untouched;
    EXPECT_TRUE(access_->insertNewIncident("n", "d", {}, {}, {}, {}, false, boost::none,
                                           boost::none, &id, &context_, 0, {}, &result));
    EXPECT_EQ(result, untouched);
    // One call over three inserts: neither the null pointer nor the empty generator led to
    // another.
    EXPECT_EQ(calls, 1);
}

TEST_F(DataAccessIncidentsOnMariaDb, AnEditIsDoneOnlyWhenOneRowChangedAndIsAudited) {
    const int id = insert("before", boost::none);
    // Removes the record of the creation, so that the trail below holds the edits alone.
    runStatement(*observer_, "DELETE FROM action_history");

    EXPECT_TRUE(access_->updateIncident("after", "changed", true, id, &context_));
    EXPECT_EQ(
        observed(fmt::format(
            "SELECT CONCAT(name, '|', description) FROM incidents WHERE incidentId = {}", id)),
        "after|changed");
    // No row has this id, so nothing changes and the call returns false.
    EXPECT_FALSE(access_->updateIncident("ghost", "none", true, id + 1000, &context_));
    const std::string actor = "AAAAAAAA000040008000000000000001";
    // Both attempts are recorded with operation 2, where a creation has 1. The last number before
    // the user is the result: 0 for the edit that was done, 2 for the one that found no row.
    EXPECT_EQ(auditTrail(),
              fmt::format("{}/-1/13/2/0/{},{}/-1/13/2/2/{}", id, actor, id + 1000, actor));

    // Suppressed: the edits and creations still run and leave no record.
    access_->setAuditDisabled(true);
    EXPECT_TRUE(access_->updateIncident("quiet", "edit", false, id, &context_));
    insert("quiet", boost::none);
    // Still the two records from before: neither the edit nor the creation made while auditing is
    // off adds one.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history"), "2");
    EXPECT_EQ(observed(fmt::format("SELECT name FROM incidents WHERE incidentId = {}", id)),
              "quiet");
}

// The nil user is stored as NULL. In SQL a NULL does not equal another NULL, so a unique key alone
// would not stop a second row for that user; marking 5 and then 8 must still leave one.
TEST_F(DataAccessIncidentsOnMariaDb, TheCurrentIncidentIsOnePerUserAlsoForTheNilUser) {
    const da::UserUuid user = incidentUser("22222222-0000-4000-8000-000000000002");
    ASSERT_TRUE(access_->markCurrentIncident(da::UserUuid(), 5));
    ASSERT_TRUE(access_->markCurrentIncident(user, 6));
    ASSERT_TRUE(access_->markCurrentIncident(da::UserUuid(), 8));
    // Incident 5 is gone, replaced by 8, and the other user's 6 is untouched. Without COALESCE the
    // row of the nil user would drop out of the GROUP_CONCAT and the check would miss it.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(COALESCE(HEX(userUuid), 'NULL'), '=', incidentId "
                       "ORDER BY incidentId) FROM current_incidents"),
              "22222222000040008000000000000002=6,NULL=8");
}

TEST_F(DataAccessIncidentsOnMariaDb, TopAuthorsFoldTheVirtualUsersMembersAndKeepTheLimit) {
    // The four uuids differ in their first byte and have different names, except that v1 and v2
    // are both called service.
    const std::string a = "0a000000-0000-4000-8000-00000000000a";
    const std::string b = "0b000000-0000-4000-8000-00000000000b";
    const std::string v1 = "01000000-0000-4000-8000-000000000001";
    const std::string v2 = "02000000-0000-4000-8000-000000000002";
    for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{
             {a, "alice"}, {b, "bob"}, {v1, "service"}, {v2, "service"}}) {
        ASSERT_TRUE(access_->setZoaUserDetails(incidentUser(uuid), name, boost::none, boost::none));
    }
    std::vector<int> ids;
    // The counts are chosen so that folding changes the ranking: v1 and v2 are behind bob's 4 with
    // 3 and 2, but together they reach 5. The users are inserted out of count order, so a sorted
    // result cannot come from the insertion order.
    for (const auto& [uuid, count] :
         std::vector<std::pair<std::string, int>>{{a, 5}, {v1, 3}, {b, 4}, {v2, 2}, {"", 1}}) {
        for (int i = 0; i < count; ++i) {
            ids.push_back(insert("i", boost::none, boost::none,
                                 uuid.empty() ? da::UserUuid() : incidentUser(uuid)));
        }
    }
    // Only incidents that are asked for count: one more of alice's stays out.
    insert("elsewhere", boost::none, boost::none, incidentUser(a));

    ::testing::NiceMock<MockDataAccess> users;
    // Both service accounts are reported as console users; the manager built from this list is the
    // one that folds them.
    ON_CALL(users, getWebConsoleUsers(_))
        .WillByDefault([&](std::vector<da::WebConsoleUserEx>* list) {
            *list = {{incidentUuid(v1), "service", 2}, {incidentUuid(v2), "service", 2}};
            return true;
        });
    const VirtualUsersManager folded(users, &reporting_);
    // Guards the set-up: if no virtual user had formed, the checks on folding below would have
    // nothing to fold.
    ASSERT_TRUE(folded.hasVirtualUser());
    // Built over the same mock as folded, so it is given the same two users; the manager without
    // them is the next one.
    const VirtualUsersManager none(users, &reporting_);
    ::testing::NiceMock<MockDataAccess> noUsers;
    // The mock has no action set, so gMock's default returns false and leaves the list empty: this
    // manager learns of no members.
    const VirtualUsersManager unfolded(noUsers, &reporting_);

    const auto summary = [](const std::vector<da::IncidentCountByAuthor>& list) {
        std::vector<std::string> texts;
        for (const auto& entry : list) {
            texts.push_back(fmt::format("{}:{}:{}", entry.name, entry.count,
                                        boost::uuids::to_string(entry.uuid)));
        }
        return texts;
    };
    const std::string virtualUuid = boost::uuids::to_string(VirtualUsersManager::kVirtualUserUuid);

    std::vector<da::IncidentCountByAuthor> top;
    // The folding has to come before the cut to 2. Cutting first would keep alice with 5 and bob
    // with 4 and lose both service rows; folding first gives service 3 + 2 = 5, which pushes bob
    // out.
    ASSERT_TRUE(access_->getTopIncidentCountByAuthor(ids, 2, &top, folded));
    // Both entries have a count of 5, so their order is left open.
    EXPECT_THAT(summary(top),
                ::testing::UnorderedElementsAre("alice:5:" + a, "service:5:" + virtualUuid));

    // Without members the rows keep the statement's order, the NULL author as the nil uuid.
    top.clear();
    // The list is emptied first because the call keeps what is already in it. A limit of 10 is
    // more than the five authors, so nothing is cut.
    ASSERT_TRUE(access_->getTopIncidentCountByAuthor(ids, 10, &top, unfolded));
    // Here v1 and v2 stay separate under the same name, and the incident without an author has an
    // empty name.
    EXPECT_THAT(summary(top), ::testing::ElementsAre("alice:5:" + a, "bob:4:" + b,
                                                     "service:3:" + v1, "service:2:" + v2,
                                                     ":1:00000000-0000-0000-0000-000000000000"));

    // Limit 0 cuts what the caller put in as well; no ids count nothing.
    top = {{"kept", 9, {}}};
    // The limit applies to the whole list after the call, not just to the rows that were added.
    ASSERT_TRUE(access_->getTopIncidentCountByAuthor(ids, 0, &top, folded));
    EXPECT_TRUE(top.empty());
    top = {{"kept", 9, {}}};
    ASSERT_TRUE(access_->getTopIncidentCountByAuthor({}, 5, &top, none));
    // With no ids nothing is added, and the one entry the caller put in is within the limit of 5,
    // so it stays.
    EXPECT_THAT(summary(top),
                ::testing::ElementsAre("kept:9:00000000-0000-0000-0000-000000000000"));
}

}  // namespace
