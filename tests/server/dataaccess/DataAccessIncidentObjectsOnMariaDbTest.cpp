// The objects, graph, reads and field updates of incidents against a real MariaDB with the
// project's schema: what the operations store and audit (read back by an observer session),
// and what they read from rows the observer wrote. Expected days come from python3's datetime.

#include <algorithm>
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
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/AlarmRecords.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/FakeEnvironment.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

// Every case starts from emptied tables and one incident, made through DataAccess itself, which
// the helpers then fill with objects and edges. Changes go in through access_ and are checked in
// the tables by the observer; for reads the observer often plants the rows, since it can set
// times, removed flags and edges directly. The audit trail in action_history is part of most
// checks, so creation records are filtered out or the table is cleared before a count. Cases that
// need another setting build further DataAccess objects on the same pool.
constexpr const char* kIncidentObjectsDatabase = test_support::MariaDbServer::kSchemaDatabase;
constexpr const char* kIncidentActor = "AAAAAAAA000040008000000000000002";

boost::uuids::uuid objectsUuid(const std::string& text) {
    return utils::uuidFromString(text.c_str(), text.size());
}

// The cases name object types by their stored numbers, so the same number can be compared with the
// columns and the audit text. The cast does not check the range.
DatabaseObjectType objectType(int type) {
    return static_cast<DatabaseObjectType>(type);
}

// access_ borrows the pool, the handler and reporting_, and is declared after them so that it is
// destroyed first. The configuration helper needs scratch_ and environment_ in the same way.
class DataAccessIncidentObjectsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kIncidentObjectsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        // State kept per process could come from another suite in the same program, so it is reset
        // before the case and not only after it.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kIncidentObjectsDatabase);
        // Ids given out after the deletes are not assumed to start again at 1, which is why the
        // expectations are formatted from incident_.
        for (const char* table :
             {"incidents", "incident_types", "incidents_objects", "incident_edges",
              "incident_extra_nodes", "incident_graph_blobs", "clients", "computer_groups",
              "zoa_users", "tags", "tag_translations", "object_tags", "current_incidents",
              "action_history"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kIncidentObjectsDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
        // This comes last because it already goes through access_, and it leaves one creation
        // record in action_history.
        incident_ = newIncident("case");
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Only the first column of the first row is returned, as text, so queries with several columns
    // join them in SQL.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed insert is only
    // noted and the id comes back as -1.
    int newIncident(const std::string& name) {
        int id = -1;
        EXPECT_TRUE(access_->insertNewIncident(name, "d", {}, {}, {}, {}, false, boost::none,
                                               boost::none, &id, &context_, 0, {}, nullptr));
        return id;
    }

    // objectId/secondaryId/operation/result/name of every audit record after the creations.
    std::string objectAudit() {
        // GROUP_CONCAT skips a row whose joined text is NULL, so the inner COALESCE keeps records
        // without a name visible. Over no rows at all it gives NULL, which the outer COALESCE
        // turns into an empty text. With incident 5, adding object 11 of type 1 reads
        // "5/11/102/0/1".
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, '/', secondaryId, '/', operation, '/', "
            "result, '/', COALESCE(name, 'NULL') ORDER BY id SEPARATOR ','), '') FROM "
            "action_history WHERE operation <> 1");
    }

    // The time is fixed at 2023-11-14 22:13:20 UTC, which is where the year 2023 in the object
    // list comes from.
    bool add(long long id, int type, bool origin = false) {
        return access_->insertIncidentObject(incident_, id, objectType(type),
                                             da::SystemTimePoint(std::chrono::seconds(1700000000)),
                                             origin, &context_);
    }

    // One row stands for one edge and one detection, so an edge with two detections takes two
    // calls with the same uuid. The detection is text so that "NULL" can be given for none; the
    // uuid is 32 hex digits without a prefix. The risk score is the same 7 in every row.
    void addEdge(const std::string& uuidHex, long long sourceId, int sourceType, long long targetId,
                 int targetType, const std::string& detection, int severity, bool isPublic = true) {
        runStatement(*observer_,
                     fmt::format("INSERT INTO incident_edges (incidentId, edgeUuid, sourceId, "
                                 "sourceType, targetId, targetType, alarmId, severityScore, "
                                 "riskScore, isPublic) VALUES ({}, 0x{}, {}, {}, {}, {}, {}, {}, "
                                 "7, {})",
                                 incident_, uuidHex, sourceId, sourceType, targetId, targetType,
                                 detection, severity, isPublic ? 1 : 0));
    }

    // Both files have fixed names, so a second call overwrites the first one's text. A case that
    // holds two configurations relies on the earlier one having taken in its values by then.
    std::unique_ptr<ConfigurationManager> configurationWith(const std::string& mainIni) {
        test_support::writeFile(scratch_.path() / "main.ini", mainIni);
        test_support::writeFile(scratch_.path() / "policy.ini", "");
        return std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (scratch_.path() / "main.ini").string(),
            (scratch_.path() / "policy.ini").string(), &environment_);
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    test_support::TempDir scratch_;
    FakeEnvironment environment_;
    audit_log::NullAuditContext context_{objectsUuid("aaaaaaaa-0000-4000-8000-000000000002")};
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::IConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
    // The incident that add() and addEdge() write to. A case may point it at another one.
    int incident_ = 0;
};

TEST_F(DataAccessIncidentObjectsOnMariaDb, AddingAndRemovingAuditsDatabaseObjectsOnly) {
    runStatement(*observer_,
                 "INSERT INTO incident_extra_nodes (extraNodeId, nodeType, label) "
                 "VALUES (31, 19, 'evil.example')");
    runStatement(*observer_, fmt::format("UPDATE incidents SET lastUpdateTime = '2000-01-01' "
                                         "WHERE incidentId = {}",
                                         incident_));
    // The types are mixed on purpose: of the seven, only 1, 3 and 10 leave an audit record, while
    // 9, 17, 19 and 23 are stored without one.
    for (const auto& [id, type] : std::vector<std::pair<long long, int>>{
             {11, 1}, {21, 3}, {31, 19}, {41, 9}, {51, 17}, {61, 23}, {71, 10}}) {
        ASSERT_TRUE(add(id, type, id == 11)) << type;
    }
    EXPECT_EQ(objectAudit(),
              fmt::format("{0}/11/102/0/1,{0}/21/102/0/3,{0}/71/102/0/10", incident_));

    // A second add of an object changes nothing and is not recorded, but still refreshes the
    // incident's last update.
    runStatement(*observer_, fmt::format("UPDATE incidents SET lastUpdateTime = '2000-01-01' "
                                         "WHERE incidentId = {}",
                                         incident_));
    ASSERT_TRUE(add(11, 1));
    EXPECT_EQ(observed(fmt::format("SELECT lastUpdateTime > '2001-01-01' FROM incidents WHERE "
                                   "incidentId = {}",
                                   incident_)),
              "1");
    // Still the three records of the first round, although object 11 was added twice.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history WHERE operation = 102"), "3");

    // Edges: e1 carries detections 11 and 12 between 21 and 71; e2 joins 31 to 21; e3 joins
    // 71 to 21 without detections.
    addEdge("E1000000000000000000000000000000", 71, 10, 21, 3, "11", 60);
    addEdge("E1000000000000000000000000000000", 71, 10, 21, 3, "12", 80);
    addEdge("E2000000000000000000000000000000", 31, 19, 21, 3, "NULL", 0);
    addEdge("E3000000000000000000000000000000", 21, 3, 71, 10, "NULL", 0);
    // With the additions gone, the next audit check sees the removals alone.
    runStatement(*observer_, "DELETE FROM action_history");

    // A detection takes every edge that carries it, whole; an extra node its own row and the
    // edges at either end; a database object that is not held is still recorded.
    ASSERT_TRUE(access_->removeIncidentObject(incident_, 11, objectType(1), &context_));
    // E1 also had a row for detection 12. Deleting only the rows of detection 11 would leave that
    // one, and E1 would still be listed. DISTINCT is there because an edge can have several rows.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(DISTINCT HEX(edgeUuid) ORDER BY edgeUuid) FROM "
                       "incident_edges"),
              "E2000000000000000000000000000000,E3000000000000000000000000000000");
    ASSERT_TRUE(access_->removeIncidentObject(incident_, 31, objectType(19), &context_));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(HEX(edgeUuid)) FROM incident_edges"),
              "E3000000000000000000000000000000");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM incident_extra_nodes"), "0");
    // Object 41 is held but its type is not audited; 999 was never added but its type is. So the
    // audit below shows 999 and not 41.
    ASSERT_TRUE(access_->removeIncidentObject(incident_, 41, objectType(9), &context_));
    ASSERT_TRUE(access_->removeIncidentObject(incident_, 999, objectType(10), &context_));
    EXPECT_EQ(objectAudit(), fmt::format("{0}/11/103/0/1,{0}/999/103/0/10", incident_));

    std::vector<da::IncidentRelatedObject> objects;
    // What is left of the seven after removing 11, 31 and 41. The only origin was 11, so none of
    // the others carries the flag.
    ASSERT_TRUE(access_->getIncidentObjects(incident_, &objects));
    std::vector<std::string> listed;
    for (const auto& object : objects) {
        listed.push_back(fmt::format("{}:{}:{}:{}", object.objectId,
                                     static_cast<int>(object.objectType),
                                     object.timestamp.tm_year + 1900, object.isOrigin));
    }
    EXPECT_THAT(listed, ::testing::ElementsAre("21:3:2023:false", "51:17:2023:false",
                                               "61:23:2023:false", "71:10:2023:false"));

    // Suppressed: the rows change, nothing is recorded.
    access_->setAuditDisabled(true);
    ASSERT_TRUE(add(81, 4));
    ASSERT_TRUE(access_->removeIncidentObject(incident_, 81, objectType(4), &context_));
    // The two are the removals of 11 and 999 from before; adding and removing 81 left no trace.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history WHERE operation IN (102, 103)"), "2");
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, RemovedComputersAreLeftOutWhileTheSettingIsOn) {
    // Computer 23 gets no clients row at all, and it must still be listed: only a row that says
    // removed leaves a computer out.
    runStatement(*observer_, "INSERT INTO clients (groupId, removed) VALUES (21, 1), (22, 0)");
    for (long long id : {21, 22, 23}) {
        ASSERT_TRUE(add(id, 3));
    }
    // Object 24 is of type 4, yet a removed client has the same id. It must stay in the list,
    // which a filter on the id alone would get wrong.
    ASSERT_TRUE(add(24, 4));
    runStatement(*observer_, "INSERT INTO clients (groupId, removed) VALUES (24, 1)");

    const auto idsOf = [](const std::vector<da::IncidentRelatedObject>& objects) {
        std::vector<long long> ids;
        for (const auto& object : objects) {
            ids.push_back(object.objectId);
        }
        return ids;
    };
    // The two settings live side by side with access_, which has no configuration, so each row of
    // the table below can pick its reader against the same stored objects.
    const auto offConfiguration = configurationWith("[Server]\nExcludeRemovedMachinesObjects=0\n");
    DataAccess settingOff(&reporting_, pool_.get(), offConfiguration.get(), &handler_, nullptr, 10);
    const auto onConfiguration = configurationWith("[Server]\nExcludeRemovedMachinesObjects=1\n");
    DataAccess settingOn(&reporting_, pool_.get(), onConfiguration.get(), &handler_, nullptr, 10);

    // The limit counts after the filter: with the setting on, a limit of 1 gives 22, where cutting
    // first would take 21 and then drop it, leaving nothing. With the setting off, a limit of 2
    // gives 21 and 22.
    const struct {
        DataAccess* access;
        int type;
        boost::optional<int> limit;
        std::vector<long long> ids;
    } cases[] = {
        // No configuration reads as the setting's default, on.
        {access_.get(), 3, boost::none, {22, 23}},
        {access_.get(), 3, 1, {22}},
        {&settingOn, 3, boost::none, {22, 23}},
        {&settingOff, 3, boost::none, {21, 22, 23}},
        {&settingOff, 3, 2, {21, 22}},
        // Only computers are filtered.
        {access_.get(), 4, boost::none, {24}},
    };
    for (const auto& c : cases) {
        std::vector<da::IncidentRelatedObject> objects;
        ASSERT_TRUE(c.access->getIncidentObjects(incident_, objectType(c.type), c.limit, &objects));
        EXPECT_EQ(idsOf(objects), c.ids) << c.type << " " << c.limit.value_or(-1);
    }
    // The list starts with one default entry, whose id is 0. Finding it in front of 22 and 23
    // shows that results are appended.
    std::vector<da::IncidentRelatedObject> objects{{}};
    ASSERT_TRUE(access_->getIncidentObjects(incident_, objectType(3), &objects));
    EXPECT_EQ(idsOf(objects), (std::vector<long long>{0, 22, 23}));
    // A negative limit is refused before the database sees it; the list stays as it was.
    for (const int type : {3, 4}) {
        // Type 3 is filtered for removed computers and type 4 is not, so both kinds of read have
        // to refuse the limit.
        EXPECT_FALSE(access_->getIncidentObjects(incident_, objectType(type), -1, &objects));
    }
    EXPECT_EQ(idsOf(objects), (std::vector<long long>{0, 22, 23}));
    const std::vector<std::string> errors = reporting_.messagesAt(ReportingLevelError);
    // One logged error for each of the two refused calls.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& line) {
                                return line.find("negative row limit (-1)") != std::string::npos;
                            }),
              2);
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, PublicEdgesGiveEachDirectedPairOnceWithItsFirstUuid) {
    // A1 and A2 are the same directed pair and fold into one, A3 runs the other way and counts by
    // itself, and A4 is not public. That makes two families from four edges.
    addEdge("A1000000000000000000000000000000", 1, 4, 2, 3, "NULL", 0);
    addEdge("A2000000000000000000000000000000", 1, 4, 2, 3, "NULL", 0);
    addEdge("A3000000000000000000000000000000", 2, 3, 1, 4, "NULL", 0);
    addEdge("A4000000000000000000000000000000", 5, 4, 6, 3, "NULL", 0, false);
    da::IncidentEdgeFamilies families;
    ASSERT_TRUE(access_->getIncidentPublicEdgesInfo(incident_, &families));
    ASSERT_EQ(families.size(), 2U);
    da::IncidentEdgeFamily forward;
    // The endpoints are written type first and then id, the other way round from addEdge(): {4, 1}
    // is object 1 of type 4.
    forward.from = {4, 1};
    forward.to = {3, 2};
    // The key has no uuid set and still finds the entry, so the set compares endpoints only. The
    // uuid of the entry found is that of A1, not of A2.
    const auto found = families.find(forward);
    ASSERT_NE(found, families.end());
    EXPECT_EQ(boost::uuids::to_string(found->edgeUuid.value()),
              "a1000000-0000-0000-0000-000000000000");

    ASSERT_TRUE(add(9, 1));
    ASSERT_TRUE(add(8, 4));
    std::vector<std::string> seen;
    ASSERT_TRUE(access_->getIncidentObjectsInfo(incident_, [&](da::IncidentGraphObjectRef&& o) {
        seen.push_back(
            fmt::format("{}:{}:{}", o.id, static_cast<int>(o.type), o.isGroup.has_value()));
    }));
    EXPECT_THAT(seen, ::testing::ElementsAre("9:1:false", "8:4:false"));
    // An incident without objects is a success with no calls, not a failure.
    const int empty = newIncident("empty");
    EXPECT_TRUE(access_->getIncidentObjectsInfo(
        empty, [](da::IncidentGraphObjectRef&&) { ADD_FAILURE() << "called without objects"; }));
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, TheGraphJoinsObjectsAndEdgesAndTheBlobIsKeptPerHash) {
    // Only computers get a row to take a label from, so nodes 71 and 81 are expected with an empty
    // one.
    runStatement(*observer_,
                 "INSERT INTO computer_groups (groupId, name) VALUES "
                 "(21, 'desk-21'), (22, 'gone-22')");
    runStatement(*observer_, "INSERT INTO clients (groupId, removed) VALUES (22, 1)");
    ASSERT_TRUE(add(71, 4, true));
    ASSERT_TRUE(add(21, 3));
    ASSERT_TRUE(add(22, 3));
    ASSERT_TRUE(add(81, 4));
    // The first two rows share a uuid and must come out as one edge with two detections. The third
    // leads to the removed computer 22.
    addEdge("E1000000000000000000000000000000", 71, 4, 21, 3, "11", 60);
    addEdge("E1000000000000000000000000000000", 71, 4, 21, 3, "12", 80);
    addEdge("E2000000000000000000000000000000", 71, 4, 22, 3, "13", 10);

    da::IncidentGraph graph;
    // access_ has no configuration, so removed computers are excluded here too.
    ASSERT_TRUE(access_->getIncidentGraph(incident_, &graph));
    std::vector<std::string> nodes;
    for (const auto& node : graph.nodes) {
        nodes.push_back(fmt::format("{}:{}:{}:{}", node.object.id,
                                    static_cast<int>(node.object.type), node.label,
                                    node.sourceNode));
    }
    // The removed computer and its edge are left out; the process without edges comes alone.
    EXPECT_THAT(nodes, ::testing::ElementsAre("71:4::true", "21:3:desk-21:false", "81:4::false"));
    ASSERT_EQ(graph.edges.size(), 1U);
    EXPECT_EQ(graph.edges[0].detections,
              (std::vector<da::IncidentGraphDetection>{{11, 60}, {12, 80}}));
    // The highest of 60 and 80, not their sum; the risk score is the 7 that addEdge() writes.
    EXPECT_EQ(graph.edges[0].highestSeverityScore, 80U);
    EXPECT_EQ(graph.edges[0].riskScore, 7U);

    // The two hashes differ in their first byte only, which is enough to make them different keys.
    std::array<std::uint8_t, 20> bytes{};
    bytes[0] = 1;
    const Sha1Hash first{StaticBufferHash<20>(bytes)};
    bytes[0] = 2;
    const Sha1Hash second{StaticBufferHash<20>(bytes)};
    ASSERT_TRUE(access_->storeIncidentGraphBlob(incident_, first, "graph one"));
    // Storing under the second hash replaces the first blob, so an incident keeps one graph at a
    // time.
    ASSERT_TRUE(access_->storeIncidentGraphBlob(incident_, second, "graph two"));
    std::string blob = "none";
    // A hash that does not match returns true and leaves the text as it was. The return value
    // therefore tells that the read worked, not that a blob was found; the caller has to look at
    // the text, as the marker "none" does here.
    ASSERT_TRUE(access_->getIncidentGraphBlob(incident_, first, &blob));
    EXPECT_EQ(blob, "none");
    ASSERT_TRUE(access_->getIncidentGraphBlob(incident_, second, &blob));
    EXPECT_EQ(blob, "graph two");
    ASSERT_TRUE(access_->clearIncidentGraphBlob(incident_));
    // After clearing, the hash that matched before behaves like one that was never stored.
    blob = "cleared";
    ASSERT_TRUE(access_->getIncidentGraphBlob(incident_, second, &blob));
    EXPECT_EQ(blob, "cleared");
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, TheTimelineIsThirtyUtcDaysEndingToday) {
    // The days run from the oldest to today: index 0 is 29 days back and index 29 is today. They
    // are worked out apart from the C++ date code, so an error there cannot hide in the
    // expectation.
    const std::vector<std::string> window = test_support::runPython(
        "import datetime\n"
        "today = datetime.datetime.now(datetime.timezone.utc).date()\n"
        "for i in range(30):\n"
        "    print((today - datetime.timedelta(days=29 - i)).strftime('%Y-%m-%d 00:00:00'))\n",
        "");
    ASSERT_EQ(window.size(), 30U);
    // The expected days follow the real date, so access_ has to use the real time as well.
    access_->setClockForTesting([] { return utils::systemNow(); });
    const int third = newIncident("third");
    const int tenthA = newIncident("tenth a");
    const int tenthB = newIncident("tenth b");
    const int future = newIncident("far ahead");
    const int elsewhere = newIncident("not asked for");
    // The creation time is rewritten after the insert. Callers keep the first ten characters of a
    // window entry, its date, and add a time of their own.
    const auto place = [&](int id, const std::string& time) {
        runStatement(*observer_, fmt::format("UPDATE incidents SET creationTime = '{}' WHERE "
                                             "incidentId = {}",
                                             time, id));
    };
    place(third, window[2].substr(0, 10) + " 05:00:00");
    // The last and the first second of one day, which must land in the same entry. They make the 2
    // expected at index 9.
    place(tenthA, window[9].substr(0, 10) + " 23:59:59");
    place(tenthB, window[9].substr(0, 10) + " 00:00:00");
    // This one is asked for but lies beyond the window, so it must not be counted, not even under
    // the last day.
    place(future, "9999-12-31 12:00:00");
    // It shares its day with "third" but is not in the list of ids. If it were counted, index 2
    // would show 2 instead of 1.
    place(elsewhere, window[2].substr(0, 10) + " 06:00:00");
    // The case incident of SetUp is today's.

    std::vector<da::DailyObjects> days;
    ASSERT_TRUE(access_->getIncidentsTimeline({third, tenthA, tenthB, future, incident_}, &days));
    ASSERT_EQ(days.size(), 30U);
    for (std::size_t i = 0; i < days.size(); ++i) {
        // Third gives index 2, the two tenths index 9 and the incident of SetUp index 29; days
        // without incidents are still present with 0.
        const std::int64_t expected = i == 2 ? 1 : i == 9 ? 2 : i == 29 ? 1 : 0;
        EXPECT_EQ(days[i], (da::DailyObjects{expected, window[i]})) << i;
    }
    ASSERT_TRUE(access_->getIncidentsTimeline({third}, &days));
    // A second call appends its 30 days to those already there, so index 32 is index 2 of the new
    // block.
    EXPECT_EQ(days.size(), 60U);
    EXPECT_EQ(days[32].count, 1);

    std::vector<da::DailyObjects> none;
    // An empty list of ids means no incidents and not all of them: the days come back complete,
    // each with a count of zero.
    ASSERT_TRUE(access_->getIncidentsTimeline({}, &none));
    ASSERT_EQ(none.size(), 30U);
    EXPECT_EQ(none.back(), (da::DailyObjects{0, window.back()}));
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, OneIncidentIsReadInFull) {
    const std::string author = "0a000000-0000-4000-8000-00000000000a";
    // The name is stored apart from the incident. It is what turns the author's uuid into "alice"
    // in the result.
    ASSERT_TRUE(access_->setZoaUserDetails(da::UserUuid(objectsUuid(author)), "alice", boost::none,
                                           boost::none));
    int id = -1;
    // The time point given here, not the clock, is the creation time; hence the year 2023 further
    // down.
    ASSERT_TRUE(access_->insertNewIncident(
        "full", "all of it", {"isolate", {}}, static_cast<incidents::IncidentSeverity>(3),
        da::UserUuid(objectsUuid(author)), {}, true, boost::none,
        da::SystemTimePoint(std::chrono::seconds(1700000000)), &id, &context_, 4, {}, nullptr));
    // From here on add() writes to this incident.
    incident_ = id;
    // One object of type 0, two of type 1 and one of type 3 become the counts for modules, alarms
    // and computers. No object of type 4 is added, so the processes count is 0.
    ASSERT_TRUE(add(1, 0));
    ASSERT_TRUE(add(2, 1));
    ASSERT_TRUE(add(3, 1));
    ASSERT_TRUE(add(4, 3));
    // The double quote in a tag name has to survive the read. Tag 2 gets no translation, and tag 1
    // has one in language 0 and one in language 5, of which only 'bee' may be returned.
    runStatement(*observer_, "INSERT INTO tags (tagId, name) VALUES (1, 'b\"q'), (2, 'a')");
    runStatement(*observer_,
                 "INSERT INTO tag_translations (tagId, language, text) VALUES "
                 "(1, 0, 'bee'), (1, 5, 'other')");
    runStatement(*observer_, fmt::format("INSERT INTO object_tags (objectType, objectId, tagId, "
                                         "removed, revision) VALUES (13, {0}, 1, 0, 1), "
                                         "(13, {0}, 2, 0, 1)",
                                         id));
    ASSERT_TRUE(access_->updateIncidentStatus(id, static_cast<incidents::IncidentStatus>(1),
                                              static_cast<incidents::IncidentStatusReason>(4), true,
                                              &context_));

    da::Incident incident;
    // A leftover tag is planted to show that the read replaces the list. The chatbot flag is set
    // beforehand as well, and must still be true afterwards.
    incident.tags = {{"stale", std::nullopt}};
    incident.supportsAiChatbot = true;
    ASSERT_TRUE(access_->getIncident(id, &incident));
    EXPECT_EQ(incident.id, id);
    EXPECT_EQ(incident.name, "full");
    EXPECT_EQ(incident.description, "all of it");
    EXPECT_EQ(incident.recommendedActions, "isolate");
    EXPECT_EQ(static_cast<int>(incident.status), 1);
    EXPECT_EQ(static_cast<int>(incident.severity), 3);
    EXPECT_TRUE(incident.investigatedByNorv);
    EXPECT_EQ(incident.author, (da::UserReference{da::UserUuid(objectsUuid(author)), "alice"}));
    EXPECT_EQ(incident.assignee, da::UserReference{});
    EXPECT_EQ(incident.modulesCount, 1U);
    EXPECT_EQ(incident.alarmsCount, 2U);
    EXPECT_EQ(incident.computersCount, 1U);
    EXPECT_EQ(incident.processesCount, 0U);
    EXPECT_EQ(incident.accessGroup, 4);
    // Tag "a" comes first although its id is the higher one, and a tag without a translation has
    // an empty second part.
    EXPECT_EQ(incident.tags,
              (std::vector<da::LocalizedName>{{"a", std::nullopt}, {"b\"q", "bee"}}));
    EXPECT_EQ(incident.creationTime.tm_year + 1900, 2023);
    EXPECT_FALSE(incident.optionalTimeA);
    ASSERT_TRUE(incident.optionalTimeB);
    EXPECT_EQ(incident.statusReason, static_cast<incidents::IncidentStatusReason>(4));
    EXPECT_TRUE(incident.supportsAiChatbot);

    // A NULL author reads as the nil uuid; no tags and no reason replace what was there.
    const int bare = newIncident("bare");
    // The same object is used again on purpose: a tag or reason not reset by the read would remain
    // from the first incident.
    ASSERT_TRUE(access_->getIncident(bare, &incident));
    EXPECT_EQ(incident.author, da::UserReference{});
    EXPECT_TRUE(incident.tags.empty());
    EXPECT_FALSE(incident.statusReason);
    // An id 1000 above the last one given out stands for an incident that does not exist. The
    // status read below gives false for it too.
    EXPECT_FALSE(access_->getIncident(bare + 1000, &incident));

    incidents::IncidentStatus status{};
    ASSERT_TRUE(access_->getIncidentStatus(id, status));
    EXPECT_EQ(static_cast<int>(status), 1);
    EXPECT_FALSE(access_->getIncidentStatus(bare + 1000, status));
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, FieldUpdatesAreAuditedWithTheirNewValues) {
    const da::UserUuid assignee(objectsUuid("0b000000-0000-4000-8000-00000000000b"));
    const auto severity = static_cast<incidents::IncidentSeverity>(3);
    ASSERT_TRUE(access_->updateIncidentAssignee(incident_, assignee, true, &context_));
    ASSERT_TRUE(access_->updateIncidentAssignee(incident_, da::UserUuid(), false, &context_));
    // Status 0 is given without a reason and status 2 with reason 5, so the audit text appears in
    // both forms, "0" and "2,5".
    ASSERT_TRUE(access_->updateIncidentStatus(incident_, static_cast<incidents::IncidentStatus>(0),
                                              boost::none, true, &context_));
    ASSERT_TRUE(access_->updateIncidentStatus(incident_, static_cast<incidents::IncidentStatus>(2),
                                              static_cast<incidents::IncidentStatusReason>(5), true,
                                              &context_));
    ASSERT_TRUE(access_->updateIncidentSeverity(incident_, severity, true, &context_));
    // The two bytes are one UTF-8 letter, which must reach both the column and the audit record
    // unchanged.
    ASSERT_TRUE(access_->updateIncidentName(incident_, "renamed \xc3\xa9", true, &context_));
    ASSERT_TRUE(access_->updateIncidentDescription(incident_, "described", true, &context_));
    // An incident that is not there is still recorded: the change was asked for.
    ASSERT_TRUE(access_->updateIncidentSeverity(incident_ + 1000, severity, true, &context_));

    // The secondary id is -1 because no other object is involved. The name holds the new value:
    // operation 100 the assignee, 101 the status, 104 the severity, and 2 either the name or the
    // description, with nothing to tell which.
    EXPECT_EQ(objectAudit(),
              fmt::format("{0}/-1/100/0/0b000000-0000-4000-8000-00000000000b,"
                          "{0}/-1/100/0/00000000-0000-0000-0000-000000000000,"
                          "{0}/-1/101/0/0,{0}/-1/101/0/2,5,{0}/-1/104/0/3,"
                          "{0}/-1/2/0/renamed \xc3\xa9,{0}/-1/2/0/described,{1}/-1/104/0/3",
                          incident_, incident_ + 1000));
    // The columns hold the last value of each field. The nil assignee, written as a full uuid in
    // the audit, is NULL here. No update used status 1, and status1Time is still NULL.
    EXPECT_EQ(observed(fmt::format(
                  "SELECT CONCAT_WS('|', COALESCE(assigneeUuid, 'NULL'), status, statusReason, "
                  "severity, name, description, status0Time IS NOT NULL, status1Time IS NULL) "
                  "FROM incidents WHERE incidentId = {}",
                  incident_)),
              "NULL|2|5|3|renamed \xc3\xa9|described|1|1");

    access_->setAuditDisabled(true);
    ASSERT_TRUE(access_->updateIncidentName(incident_, "quiet", false, &context_));
    // Eight updates came before, counting the one for the missing incident; the quiet rename adds
    // no ninth.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history WHERE operation <> 1"), "8");
}

TEST_F(DataAccessIncidentObjectsOnMariaDb, ListsAndTheRuleActionsIncident) {
    const int second = newIncident("second");
    // The -5 is an entry the caller already had, and it must still be in front afterwards.
    std::vector<int> ids{-5};
    ASSERT_TRUE(access_->getIncidentIds(&ids));
    EXPECT_EQ(ids, (std::vector<int>{-5, incident_, second}));
    // Only this incident is made old, so the one from SetUp must not be offered for closing.
    runStatement(*observer_, fmt::format("UPDATE incidents SET lastUpdateTime = '2000-01-01' "
                                         "WHERE incidentId = {}",
                                         second));
    ids = {-5};
    ASSERT_TRUE(access_->getIncidentsToAutoClose(&ids));
    EXPECT_EQ(ids, (std::vector<int>{-5, second}));

    const da::UserUuid user(objectsUuid("0c000000-0000-4000-8000-00000000000c"));
    ASSERT_TRUE(access_->markCurrentIncident(user, second));
    // The nil user has a mark of its own: it neither replaces the mark of the other user nor
    // serves as a fallback for a user without one.
    ASSERT_TRUE(access_->markCurrentIncident(da::UserUuid(), incident_));
    int current = -1;
    ASSERT_TRUE(access_->getCurrentIncidentId(da::UserUuid(), &current));
    EXPECT_EQ(current, incident_);
    ASSERT_TRUE(access_->getCurrentIncidentId(user, &current));
    EXPECT_EQ(current, second);
    current = -1;
    EXPECT_FALSE(access_->getCurrentIncidentId(
        da::UserUuid(objectsUuid("0d000000-0000-4000-8000-00000000000d")), &current));
    EXPECT_EQ(current, -1);

    runStatement(*observer_,
                 "INSERT INTO computer_groups (groupId, groupUuid) VALUES "
                 "(21, 0x21000000000000000000000000000021), (22, NULL)");
    ASSERT_TRUE(add(22, 3));
    ASSERT_TRUE(add(21, 3));
    // Unlike the id lists above, this one is replaced: it starts with three entries and ends with
    // two.
    std::vector<da::NodeUuid> machines(3);
    ASSERT_TRUE(access_->getIncidentMachines(incident_, &machines));
    ASSERT_EQ(machines.size(), 2U);
    // Computer 22 has no uuid stored. It is returned as nil and not skipped, so a caller can meet
    // nil entries in the list.
    EXPECT_TRUE(machines[0].value().is_nil());
    EXPECT_EQ(boost::uuids::to_string(machines[1].value()), "21000000-0000-0000-0000-000000000021");

    audit_log::NullAuditContext nobody;
    int created = -1;
    const boost::uuids::uuid actions = objectsUuid("99999999-0000-4000-8000-000000000099");
    // The name is a wide string and is stored as UTF-8, so its last letter reads back as the bytes
    // c3 a9.
    ASSERT_TRUE(access_->insertNewIncidentFromRuleAction(
        L"rule \u00e9", "from a rule", {"contain", actions},
        static_cast<incidents::IncidentSeverity>(2), &created,
        da::SystemTimePoint(std::chrono::seconds(1700000000)), &nobody, 6));
    // The context was built without a user, and the author is stored as 16 zero bytes. That
    // differs from the nil assignee in the field updates, which became NULL.
    EXPECT_EQ(observed(fmt::format("SELECT CONCAT_WS('|', name, description, recommendedActions, "
                                   "HEX(recommendedActionsUuid), severity, HEX(authorUuid), "
                                   "creationTime, accessGroupId) FROM incidents WHERE "
                                   "incidentId = {}",
                                   created)),
              "rule \xc3\xa9|from a rule|contain|99999999000040008000000000000099|2|"
              "00000000000000000000000000000000|2023-11-14 22:13:20|6");
    // The creation is recorded for rule actions too: operation 1 with result 0.
    EXPECT_EQ(observed(fmt::format("SELECT CONCAT(operation, '/', result) FROM action_history "
                                   "WHERE objectId = {} AND objectType = 13",
                                   created)),
              "1/0");

    // The default entry put in first is gone afterwards, so this list is replaced. The rule's
    // incident, created with a time in 2023, is missing, while "second" is there although its last
    // update was set to 2000: the last update does not decide what is fresh.
    std::vector<zoa::Incident> open{{}};
    ASSERT_TRUE(access_->getFreshOpenIncidents(&open));
    ASSERT_EQ(open.size(), 2U);
    EXPECT_EQ(open[0].id, incident_);
    EXPECT_EQ(open[0].text1, "case");
    EXPECT_EQ(open[1].id, second);
}

}  // namespace
