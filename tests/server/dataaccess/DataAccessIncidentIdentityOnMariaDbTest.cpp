// Where incidents were last reported, their identity in the external incident store and their
// activity history, against a real MariaDB with the project's schema; the rows are written by
// an observer session and what cannot be decoded is checked against the logged line.

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional.hpp>

#include "DataAccessMariaDbSupport.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "RowFaultPool.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentActivityRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

// The cases compare what DataAccess returns with rows the fixture wrote past it, through a
// separate observer connection. DataAccess reaches the database through a fault-injecting pool
// laid over the real one, so a case can break a chosen read part way and watch the retry. One case
// works the other way round: it maps incidents to uuids through DataAccess, looks at the stored
// column through the observer, then reads the mapping back. The cases use fixed ids and share one
// schema, so each depends on SetUp having prepared the tables it names.
constexpr const char* kIdentityDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The length is fixed at 36, the hyphenated form (32 digits and 4 hyphens), so the text must be at
// least that long.
boost::uuids::uuid identityUuid(const char* text) {
    return utils::uuidFromString(text, 36);
}

// Members are destroyed in reverse order, so access_ goes before the pool it borrows, pool_ before
// the real_ it wraps, and reporting_ and handler_ outlast them all. Keep that order when adding a
// member.
class DataAccessIncidentIdentityOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kIdentityDatabase, ""); }

    // Without a server nothing below can be built, so the observer, the pools and access_ stay
    // null.
    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        observer_ = server_->connect(kIdentityDatabase);
        server_test::startDataAccessCase(
            *observer_, {"incidents", "incidents_objects", "incident_kyr_identities",
                         "action_history", "computer_groups", "processes", "modules", "alarms"});
        real_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kIdentityDatabase);
        // Only the named statement is subject to faults. The counter is set to zero here so that
        // no read fails until a case arms it.
        pool_ = std::make_unique<server_test::RowFaultPool>(
            real_.get(), ESqlStatement::GET_UNMIGRATED_INCIDENT_IDS_TO_KYR);
        *pool_->failuresLeft = 0;
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    // The reset is a static call and needs no access_, so it also works after SetUp returned
    // early.
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    void run(const std::string& text) { runStatement(*observer_, text); }

    // The one time fills both creationTime and lastUpdateTime. The type is pasted in unquoted,
    // which lets the default become an SQL NULL and "7" a number; the name and texts are fillers
    // no case looks at.
    void addIncident(int id, const std::string& created = "2024-01-01 00:00:00",
                     const std::string& type = "NULL") {
        run(
            fmt::format("INSERT INTO incidents (incidentId, name, description, "
                        "recommendedActions, severity, incidentTypeId, creationTime, "
                        "lastUpdateTime) VALUES ({0}, 'i', '', '', 1, {2}, '{1}', '{1}')",
                        id, created, type));
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::IConnectionManager> real_;
    std::unique_ptr<server_test::RowFaultPool> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessIncidentIdentityOnMariaDb, LastReportedIncidentsByComputerAndWindow) {
    // Computer 55 holds incidents 1 (10:00) and 3 (09:00). The older one has the higher id, so an
    // answer of 1 shows that time decides and not the id.
    addIncident(1, "2024-01-01 10:00:00", "7");
    addIncident(2, "2024-01-01 10:01:00", "7");
    addIncident(3, "2024-01-01 09:00:00", "8");
    run("INSERT INTO incidents_objects (incidentId, objectId, objectType) VALUES "
        "(1, 55, 3), (2, 56, 3), (3, 55, 3)");
    int incident = -1;
    ASSERT_TRUE(access_->getLastReportedIncidentIdForComputer(55, &incident));
    EXPECT_EQ(incident, 1);
    // The marker shows that a computer without incidents gives false and leaves the output alone.
    incident = -1;
    EXPECT_FALSE(access_->getLastReportedIncidentIdForComputer(57, &incident));
    EXPECT_EQ(incident, -1);

    // The time is passed in, so the windows do not depend on when the test runs. Midnight of that
    // day is 1704067200, and 36090 seconds later is 10:01:30.
    const std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1704103290));  // 10:01:30
    // 90,500,000 microseconds are 90 seconds: 10:00:00 is not after 10:00:00.
    ASSERT_TRUE(access_->getLastReportedIncidentIdInLastXSeconds(
        7, now, std::chrono::microseconds(90500000), &incident));
    EXPECT_EQ(incident, 2);
    // The same window that found incident 2 by type finds nothing here: computer 55 has only
    // incident 1, exactly on the limit, and incident 3, an hour older.
    EXPECT_FALSE(access_->getLastReportedIncidentIdInLastXSecondsForComputer(
        55, now, std::chrono::microseconds(90500000), &incident));
    // One second more moves the limit to 09:59:59, and incident 1 falls inside.
    ASSERT_TRUE(access_->getLastReportedIncidentIdInLastXSecondsForComputer(
        55, now, std::chrono::microseconds(91000000), &incident));
    EXPECT_EQ(incident, 1);
}

TEST_F(DataAccessIncidentIdentityOnMariaDb, KyrIdentitiesMapBothWays) {
    // Incident 3 is never mapped. It serves as the missing identity below and as one of the
    // unmigrated ids at the end.
    for (int id : {1, 2, 3}) {
        addIncident(id);
    }
    const boost::uuids::uuid kyr = identityUuid("c0000000-0000-4000-8000-000000000001");
    const da::NodeUuid computer(identityUuid("d0000000-0000-4000-8000-000000000001"));
    ASSERT_TRUE(access_->mapIncidentIdWithKyrUuid(1, kyr, computer));
    // A nil computer is stored as none and read back nil.
    ASSERT_TRUE(access_->mapIncidentIdWithKyrUuid(
        2, identityUuid("c0000000-0000-4000-8000-000000000002"), da::NodeUuid()));
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT computerUuid FROM incident_kyr_identities WHERE "
                         "incidentId = 2")
                  .at(0),
              "NULL");

    // The result is optional twice over: the outer level says whether the incident has an
    // identity, the inner one whether a computer is given.
    const da::IncidentKyrIdentity first = access_->getIncidentKyrUuidByDbId(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, kyr);
    ASSERT_TRUE(first->second);
    EXPECT_EQ(*first->second, computer);
    const da::IncidentKyrIdentity second = access_->getIncidentKyrUuidByDbId(2);
    ASSERT_TRUE(second);
    // Although the column is NULL, the inner optional is set and holds the nil uuid, so a caller
    // cannot tell "no computer" by testing it for emptiness.
    ASSERT_TRUE(second->second);
    EXPECT_EQ(*second->second, da::NodeUuid());
    EXPECT_FALSE(access_->getIncidentKyrUuidByDbId(3));

    EXPECT_EQ(access_->getIncidentDbIdByKyrUuid(kyr).value_or(-1), 1);
    // Incident 3 has no identity, yet a nil uuid must not find it.
    EXPECT_FALSE(access_->getIncidentDbIdByKyrUuid(boost::uuids::uuid{}));

    // The first attempt fails after its first row: the list gets each id once.
    addIncident(4);
    *pool_->failuresLeft = 1;
    // The 9 stands for what the caller already had. A retry must drop the 3 added by the failed
    // attempt but keep the 9: without the first the list would be 9, 3, 3, 4, and clearing it
    // whole would lose the 9.
    std::vector<int> unmigrated = {9};
    access_->getIncidentIdsUnmigratedToKyr(&unmigrated);
    // Zero left proves that the fault was really used; otherwise the list would look right without
    // any retry.
    EXPECT_EQ(*pool_->failuresLeft, 0);
    EXPECT_THAT(unmigrated, ::testing::ElementsAre(9, 3, 4));
}

TEST_F(DataAccessIncidentIdentityOnMariaDb, ActivitiesDecodeTheirRowsAndLogWhatTheyCannot) {
    // Group 31 is the computer that gets added as an object and that the alarm belongs to; 32 is
    // the computer of the processes.
    run("INSERT INTO computer_groups (groupId, groupUuid) VALUES "
        "(31, 0xD0000000000040008000000000000031), (32, 0xD0000000000040008000000000000032)");
    // Each module has just one of the two hashes: 61 lends its SHA-1 to the process identity, 62
    // is decoded as an object itself.
    run("INSERT INTO modules (moduleId, sha1, sha256) VALUES "
        "(61, 0x6161616161616161616161616161616161616161, NULL), "
        "(62, NULL, 0x6262626262626262626262626262626262626262626262626262626262626262)");
    // The three processes cover the ways to an identity: 41 has no uuid, so it is built from pid,
    // start time, module hash and parent pid; 42 has its own uuid, which is used as it is; 43 has
    // neither a uuid nor a start time and cannot be identified.
    run("INSERT INTO processes (processId, clientId, moduleId, pid, startTime, parentPid, "
        "processUuid) VALUES (41, 32, 61, 1234, '2024-01-01 10:00:00', 77, NULL), "
        "(42, 32, 61, 1235, '2024-01-01 10:00:00', NULL, 0xE0000000000040008000000000000042), "
        "(43, 32, 61, 1236, NULL, NULL, NULL)");
    run("INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid) VALUES "
        "(51, 0, 31, 0xA0000000000040008000000000000051)");
    // (id, operation, secondary id, name)
    const std::vector<std::tuple<int, int, int, std::string>> rows = {
        {1, 1, -1, "created"}, {2, 2, -1, "edited"},
        {3, 101, -1, "2,5"},   {4, 101, -1, "x"},
        {5, 100, -1, "nope"},  {6, 100, -1, "b0000000-0000-4000-8000-000000000001"},
        {7, 104, -1, "3"},     {8, 102, 31, "3"},
        {9, 103, 41, "4"},     {10, 102, 42, "2"},
        {11, 102, 43, "4"},    {12, 102, 51, "1"},
        {13, 102, 62, "0"},    {14, 102, 70, "7"},
        {15, 105, -1, "3"},
    };
    // For operations 102 (added) and 103 (removed) the name holds the object type as a number and
    // the secondary id the object; for 100, 101 and 104 it holds the new value itself. Row 8 thus
    // reads as "computer 31 added", row 3 as status 2 with a second number that the decoded change
    // does not carry.
    for (const auto& [id, operation, secondary, name] : rows) {
        run(
            fmt::format("INSERT INTO action_history (id, objectId, secondaryId, objectType, "
                        "operation, userUuid, name, time) VALUES ({}, 9, {}, 13, {}, "
                        "0xB0000000000040008000000000000009, '{}', '2024-01-02 03:04:05')",
                        id, secondary, operation, name));
    }
    // No incidents row with id 9 is written: the history is read by object id alone.
    std::vector<da::IncidentActivity> activities;
    access_->getIncidentActivities(9, &activities);

    const boost::uuids::uuid computer32 = identityUuid("d0000000-0000-4000-8000-000000000032");
    Sha1Hash sha1;
    {
        std::array<std::uint8_t, 20> bytes{};
        bytes.fill(0x61);
        sha1 = Sha1Hash(StaticBufferHash<20>(bytes));
    }
    std::array<std::uint8_t, 32> sha256Bytes{};
    sha256Bytes.fill(0x62);
    // The missing SHA-1 of module 62 is expected as a default hash beside the real SHA-256.
    const UniqueModuleIdentifier module62{Sha1Hash{},
                                          Sha256Hash{StaticBufferHash<32>{sha256Bytes}}};
    // 2024-01-01 10:00:00 UTC
    const utils::TimePoint start(std::chrono::seconds(1704103200));
    using Change = decltype(da::IncidentActivity::change);
    // The order is that of the history ids: rows 3, 6, 7, 8, 9, 10, 12 and 13. Rows 1, 2 and 15
    // are passed over, and 4, 5, 11 and 14 fail to decode, which leaves 8 of 15.
    const std::vector<Change> expected = {
        incidents::IncidentStatus{2},
        identityUuid("b0000000-0000-4000-8000-000000000001"),
        incidents::IncidentSeverity{3},
        da::IncidentObjectChange{true, identityUuid("d0000000-0000-4000-8000-000000000031")},
        da::IncidentObjectChange{
            false,
            kyr::ProcessIdentifier{
                makeProcessUuid(1234, start.time_since_epoch().count(), sha1, 77), computer32}},
        da::IncidentObjectChange{
            true, kyr::ProcessIdentifier{identityUuid("e0000000-0000-4000-8000-000000000042"),
                                         computer32}},
        da::IncidentObjectChange{
            true,
            da::IncidentDetectionIdentity{identityUuid("a0000000-0000-4000-8000-000000000051"),
                                          identityUuid("d0000000-0000-4000-8000-000000000031")}},
        da::IncidentObjectChange{true, module62},
    };
    std::vector<Change> changes;
    for (const da::IncidentActivity& activity : activities) {
        changes.push_back(activity.change);
        EXPECT_EQ(activity.userUuid, identityUuid("b0000000-0000-4000-8000-000000000009"));
        EXPECT_EQ(activity.time.tm_hour, 3);
    }
    EXPECT_EQ(changes, expected);
    // The match is exact, so the rows passed over must not log at this level, and one bad row must
    // not stop those after it.
    EXPECT_THAT(
        reporting_.messagesAt(2),
        ::testing::ElementsAre(
            "Failed to process activity for incident: 9 and activity id: 4. Cannot parse the "
            "status: x",
            "Failed to process activity for incident: 9 and activity id: 5. Cannot parse the uuid "
            "of assignee: nope",
            "Failed to process activity for incident: 9 and activity id: 11. ProcessPid and "
            "ProcessStartedAt and ProcessDeviceId must be set",
            "Failed to process activity for incident: 9 and activity id: 14. Unknown action "
            "detail for Changed objects"));
}

}  // namespace
