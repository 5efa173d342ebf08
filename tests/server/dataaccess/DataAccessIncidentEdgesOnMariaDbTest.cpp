// The stored edges and extra nodes of incident graphs, their public form by uuid, and the graph
// of objects and edges that no incident holds, against a real MariaDB with the project's schema.
// What the operations store is read back by an observer session.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "DataAccessMariaDbSupport.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/MySQLException.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/FakeEnvironment.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

// The pool and the observer both connect to this one schema, so what DataAccess writes through the
// pool is what the observer reads back.
constexpr const char* kIncidentEdgesDatabase = test_support::MariaDbServer::kSchemaDatabase;

boost::uuids::uuid edgesUuid(const std::string& text) {
    return utils::uuidFromString(text.c_str(), text.size());
}

// The cast is unchecked, so a test can write types as the same numbers it expects in the type
// columns, and can use 99 as a start value that the read has to overwrite.
DatabaseObjectType edgesType(int type) {
    return static_cast<DatabaseObjectType>(type);
}

// The alarm comes before the uuid here, unlike in the record, so that the uuid can be left out. An
// edge built without one carries nullopt, which is stored as NULL.
da::IncidentEdge edgeOf(int sourceType, long long sourceId, int targetType, long long targetId,
                        int alarmId, std::optional<boost::uuids::uuid> uuid = std::nullopt) {
    return {edgesType(sourceType), sourceId, edgesType(targetType), targetId, uuid, alarmId};
}

// A plain statement whose COMMITs fail with a lock wait time-out while `commitFailures` lasts.
class CommitFaultStatement : public dbc::Statement {
public:
    // Takes ownership of the real statement but only borrows the counter, which lives in the pool.
    // The pool therefore has to outlive its statements.
    CommitFaultStatement(std::unique_ptr<dbc::Statement> real, int* commitFailures)
        : real_(std::move(real)), commitFailures_(commitFailures) {}
    bool execute(const SqlStatement& statement) override {
        // Only a COMMIT sent through execute() can fail. The counter drops before the throw, so
        // with commitFailures at 1 the first COMMIT fails and the second reaches the server.
        if (statement.id == ESqlStatement::COMMIT && *commitFailures_ > 0) {
            --*commitFailures_;
            // The throw replaces the call to the real statement, so the server never sees this
            // COMMIT and the rows of the attempt are still uncommitted at this point. Error 1205
            // is the server's own code for a lock wait time-out.
            throw dbc::my_sql::MySQLException("Lock wait timeout exceeded", "HY000", 1205,
                                              statement.text);
        }
        return real_->execute(statement);
    }
    long long executeUpdate(const SqlStatement& statement) override {
        return real_->executeUpdate(statement);
    }
    std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement& statement) override {
        return real_->executeQuery(statement);
    }

private:
    std::unique_ptr<dbc::Statement> real_;
    int* commitFailures_;
};

class CommitFaultPool : public dbc::IConnectionManager {
public:
    explicit CommitFaultPool(std::unique_ptr<dbc::IConnectionManager> real)
        : real_(std::move(real)) {}
    // Every connection handed out is wrapped, and all wrappers point to the same counter. A retry
    // therefore sees the count its predecessor left, whether it keeps its connection or asks for
    // another.
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        class Connection : public test_support::ForwardingConnection {
        public:
            Connection(std::shared_ptr<dbc::Connection> real, int* failures)
                : ForwardingConnection(std::move(real)), failures_(failures) {}
            std::unique_ptr<dbc::Statement> createStatement() override {
                return std::make_unique<CommitFaultStatement>(real().createStatement(), failures_);
            }

        private:
            int* failures_;
        };
        return std::make_shared<Connection>(real_->getConnection(attempts), &commitFailures);
    }
    const std::string& getHost() const override { return real_->getHost(); }

    // Zero lets every COMMIT through, which the fixture relies on when SetUp stores its incident.
    // A test raises the count afterwards, just before the call that is to meet the fault.
    int commitFailures = 0;

private:
    std::unique_ptr<dbc::IConnectionManager> real_;
};

// Each test works through access_, whose connections come from the fault pool, and checks the
// outcome through observer_, a session of its own that sees only what was committed. SetUp leaves
// one fresh incident in incident_, which the helpers and most checks refer to.
class DataAccessIncidentEdgesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kIncidentEdgesDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server nothing below can be built, so the observer, the pool and access_ stay
        // null. TearDown touches none of them and can still run.
        if (!server_) {
            return;
        }
        observer_ = server_->connect(kIncidentEdgesDatabase);
        // Several checks read whole tables without a filter, such as kEdgeRows and the count of
        // extra nodes. Rows left by another test would show up in them, so a table newly used by a
        // test belongs in this list.
        server_test::startDataAccessCase(
            *observer_, {"incidents", "incidents_objects", "incident_edges", "incident_extra_nodes",
                         "computer_groups", "clients", "alarms", "action_history"});
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        // The directory written into the setting is the same one given to the pool below, so
        // DataAccess and its connections agree on where bulk files lie.
        test_support::writeFile(
            scratch_.path() / "main.ini",
            fmt::format("[Server]\nTemporaryBulksDirectory={}\n", bulkDirectory));
        test_support::writeFile(scratch_.path() / "policy.ini", "");
        configuration_ = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (scratch_.path() / "main.ini").string(),
            (scratch_.path() / "policy.ini").string(), &environment_);
        pool_ = std::make_unique<CommitFaultPool>(server_test::makeLocalMariaDbPool(
            &reporting_, *server_, kIncidentEdgesDatabase, bulkDirectory));
        access_ = std::make_unique<DataAccess>(&reporting_, pool_.get(), configuration_.get(),
                                               &handler_, nullptr, 10);
        // This has to come last, because newIncident() already stores through access_.
        incident_ = newIncident();
    }

    // The state reset here belongs to the process and not to access_, so it would otherwise carry
    // over into the next test.
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Yields the first column of the first row as text. at(0) throws when there is no column to
    // return, so a query passed here should give a row even for an empty table, as the aggregates
    // do.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // EXPECT_TRUE is used because the ASSERT macros need a function returning void. When the
    // insert fails, the test is marked as failed and goes on with whatever id holds, -1 if it was
    // not written.
    int newIncident() {
        int id = -1;
        EXPECT_TRUE(access_->insertNewIncident("case", "d", {}, {}, {}, {}, false, boost::none,
                                               boost::none, &id, &context_, 0, {}, nullptr));
        return id;
    }

    // A failed ASSERT_TRUE leaves only this helper, not the test that called it. The object always
    // goes into incident_, at a fixed time.
    void addObject(long long id, int type, const std::string& nodeUuid, bool origin = false) {
        ASSERT_TRUE(access_->insertIncidentObject(
            incident_, id, edgesType(type), da::SystemTimePoint(std::chrono::seconds(1700000000)),
            origin, edgesUuid(nodeUuid), &context_));
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    test_support::TempDir scratch_;
    FakeEnvironment environment_;
    audit_log::NullAuditContext context_;
    std::unique_ptr<ConfigurationManager> configuration_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<CommitFaultPool> pool_;
    // Declared after the handler, reporting, configuration and pool it points to, so it is
    // destroyed before them. Moving it up would leave it with dangling pointers during
    // destruction.
    std::unique_ptr<DataAccess> access_;
    int incident_ = 0;
};

// Folds the table into one line, an edge per item in order of id, for example 1/4/11/0/12/8/NULL
// for an edge without a uuid. The inner COALESCE is needed because GROUP_CONCAT skips a row when
// one of its parts is NULL. The outer one turns the NULL of an empty table into an empty string.
constexpr const char* kEdgeRows =
    "SELECT COALESCE(GROUP_CONCAT(incidentId, '/', sourceType, '/', sourceId, '/', targetType, "
    "'/', targetId, '/', alarmId, '/', COALESCE(HEX(edgeUuid), 'NULL') ORDER BY id), '') "
    "FROM incident_edges";

TEST_F(DataAccessIncidentEdgesOnMariaDb, BulkEdgesAreLoadedOnceWhenTheFirstCommitFails) {
    pool_->commitFailures = 1;
    const std::vector<da::IncidentEdge> edges = {
        edgeOf(4, 10, 4, 11, 7, edgesUuid("e1000000-0000-4000-8000-000000000001")),
        edgeOf(4, 11, 0, 12, 8)};
    // True in spite of the failed COMMIT means that the load was tried again.
    EXPECT_TRUE(access_->bulkInsertIncidentEdges(incident_, edges));
    // Zero proves that the fault was really met; otherwise the test would pass without any retry.
    EXPECT_EQ(pool_->commitFailures, 0);
    // Each edge appears once, so the rows of the failed attempt were not kept beside those of the
    // second. The uuid is read through HEX, hence upper case and no hyphens.
    EXPECT_EQ(observed(kEdgeRows),
              fmt::format("{0}/4/10/4/11/7/E1000000000040008000000000000001,{0}/4/11/0/12/8/NULL",
                          incident_));
    // An empty list counts as success, with nothing to load.
    EXPECT_TRUE(access_->bulkInsertIncidentEdges(incident_, {}));

    // Read back without uuids, appended to what the caller holds.
    std::vector<da::IncidentEdge> read = {edgeOf(1, 1, 1, 1, 1)};
    ASSERT_TRUE(access_->getIncidentEdges(incident_, &read));
    EXPECT_THAT(read, ::testing::ElementsAre(edgeOf(1, 1, 1, 1, 1), edgeOf(4, 10, 4, 11, 7),
                                             edgeOf(4, 11, 0, 12, 8)));
}

TEST_F(DataAccessIncidentEdgesOnMariaDb, SingleEdgesChecksAndRemovals) {
    // A second incident without edges, nodes or objects. It shows that removing nothing returns
    // false, and later that lookups are bound to one incident.
    const int empty = newIncident();
    EXPECT_FALSE(access_->removeIncidentEdges(empty));
    EXPECT_FALSE(access_->removeIncidentExtraNodes(empty));

    // A nil uuid is stored as none; an edge between ends that have one adds nothing.
    ASSERT_TRUE(
        access_->insertIncidentEdge(incident_, boost::uuids::uuid{}, edgeOf(4, 1, 4, 2, 5)));
    // The ends 4/1 and 4/2 are already joined by the edge with alarm 5, so the different alarm 6
    // does not make a new edge. The call still returns true; the table read below holds no row for
    // it.
    ASSERT_TRUE(access_->insertIncidentEdge(incident_, edgeOf(4, 1, 4, 2, 6)));
    const boost::uuids::uuid second = edgesUuid("e2000000-0000-4000-8000-000000000002");
    ASSERT_TRUE(access_->insertIncidentEdge(incident_, second, edgeOf(4, 2, 3, 9, 6)));
    EXPECT_EQ(observed(kEdgeRows),
              fmt::format("{0}/4/1/4/2/5/NULL,{0}/4/2/3/9/6/E2000000000040008000000000000002",
                          incident_));

    EXPECT_TRUE(access_->checkIfIncidentEdgeExists(incident_, second));
    EXPECT_FALSE(access_->checkIfIncidentEdgeExists(empty, second));
    // The first edge was given a nil uuid and holds NULL, so asking for the nil uuid does not find
    // it.
    EXPECT_FALSE(access_->checkIfIncidentEdgeExists(incident_, boost::uuids::uuid{}));
    EXPECT_TRUE(access_->removeIncidentGraphEdge(incident_, second));
    EXPECT_FALSE(access_->checkIfIncidentEdgeExists(incident_, second));
    // Returning true here also shows that the removal by uuid above took only its own edge: the
    // one without a uuid was still there to remove.
    EXPECT_TRUE(access_->removeIncidentEdges(incident_));
    EXPECT_EQ(observed(kEdgeRows), "");

    long long nodeId = -1;
    ASSERT_TRUE(access_->insertIncidentExtraNode({incident_, "evil.example"}, &nodeId));
    EXPECT_EQ(observed(fmt::format("SELECT CONCAT(incidentId, '/', label) FROM "
                                   "incident_extra_nodes WHERE extraNodeId = {}",
                                   nodeId)),
              fmt::format("{}/evil.example", incident_));
    da::IncidentExtraNode node{-1, "before"};
    ASSERT_TRUE(access_->getIncidentExtraNode(nodeId, &node));
    EXPECT_EQ(node.incidentId, incident_);
    EXPECT_EQ(node.data, "evil.example");
    EXPECT_TRUE(access_->removeIncidentExtraNodes(incident_));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM incident_extra_nodes"), "0");
    // The start values are put back so that the checks below can tell an untouched record from one
    // that was filled.
    node = {-1, "before"};
    EXPECT_FALSE(access_->getIncidentExtraNode(nodeId, &node));
    EXPECT_EQ(node.incidentId, -1);
    EXPECT_EQ(node.data, "before");
    // With the table gone the statement itself fails. That has to surface as an exception, while a
    // row that is merely missing gives false, as above.
    runStatement(*observer_, "RENAME TABLE incident_extra_nodes TO incident_extra_nodes_away");
    EXPECT_THROW(access_->getIncidentExtraNode(nodeId, &node), dbc::SQLException);
    // The schema serves the whole suite, so the table must get its name back. EXPECT_THROW does
    // not end the test when it fails, so this line is still reached.
    runStatement(*observer_, "RENAME TABLE incident_extra_nodes_away TO incident_extra_nodes");

    addObject(42, 4, "a4000000-0000-4000-8000-000000000042");
    EXPECT_TRUE(access_->incidentHasObject(incident_, 42, edgesType(4)));
    // An object is identified by id and type together: 42 as type 0 is not the 42 stored as type
    // 4.
    EXPECT_FALSE(access_->incidentHasObject(incident_, 42, edgesType(0)));
    EXPECT_FALSE(access_->incidentHasObject(empty, 42, edgesType(4)));
    long long objectId = -7;
    DatabaseObjectType type = edgesType(99);
    EXPECT_TRUE(access_->getIncidentNodeIdAndTypeByUuid(
        incident_, &objectId, &type, edgesUuid("a4000000-0000-4000-8000-000000000042")));
    EXPECT_EQ(objectId, 42);
    EXPECT_EQ(type, edgesType(4));
    // Reset so that the miss below can be seen to leave the id alone.
    objectId = -7;
    EXPECT_FALSE(access_->getIncidentNodeIdAndTypeByUuid(
        empty, &objectId, &type, edgesUuid("a4000000-0000-4000-8000-000000000042")));
    EXPECT_EQ(objectId, -7);
}

TEST_F(DataAccessIncidentEdgesOnMariaDb, PublicNodesAreLabelledByTextOrObjectUuid) {
    long long extraId = 0;
    ASSERT_TRUE(access_->insertIncidentExtraNode({incident_, "evil.example"}, &extraId));
    // Group 8 has a uuid and group 9 has none, which gives the two label cases for objects of type
    // 3.
    runStatement(*observer_,
                 "INSERT INTO computer_groups (groupId, name, groupUuid) "
                 "VALUES (8, 'pc8', 0xC8000000000040008000000000000008), (9, 'pc9', NULL)");
    // The object's id is the id of the extra node, and through it a node of type 20 gets the
    // stored text as its label.
    addObject(extraId, 20, "a0000000-0000-4000-8000-000000000001", true);
    // 9 is added before 8 on purpose of the check below: the expected nodes follow this order and
    // not the object ids.
    addObject(9, 3, "a0000000-0000-4000-8000-000000000002");
    addObject(8, 3, "a0000000-0000-4000-8000-000000000003");
    addObject(1, 4, "a0000000-0000-4000-8000-000000000004");
    // Detections are no nodes: they are carried by the edges.
    addObject(5, 1, "a0000000-0000-4000-8000-000000000005");

    // The vector starts with one blank entry. The list expected below has exactly four nodes, so
    // the read replaces the content, unlike getIncidentEdges, which appends.
    std::vector<da::IncidentGraphPublicNode> nodes(1);
    ASSERT_TRUE(access_->getIncidentGraphPublicNodes(incident_, &nodes));
    const boost::uuids::uuid incidentUuid = utils::uuidFromNumber(incident_, 13);
    const auto node = [&](const char* uuid, int type, const char* label, bool origin) {
        return da::IncidentGraphPublicNode{edgesUuid(uuid), incidentUuid, edgesType(type), label,
                                           origin};
    };
    // Type 20 shows its text. Group 9 has no uuid and falls back to the nil one, while group 8
    // shows its own. Object 1 of type 4 gets a uuid in which 01 and 04 match its id and type.
    EXPECT_THAT(nodes, ::testing::ElementsAre(
                           node("a0000000-0000-4000-8000-000000000001", 20, "evil.example", true),
                           node("a0000000-0000-4000-8000-000000000002", 3,
                                "00000000-0000-0000-0000-000000000000", false),
                           node("a0000000-0000-4000-8000-000000000003", 3,
                                "c8000000-0000-4000-8000-000000000008", false),
                           node("a0000000-0000-4000-8000-000000000004", 4,
                                "01000000-0000-4000-8000-040000000000", false)));
}

TEST_F(DataAccessIncidentEdgesOnMariaDb, PublicEdgesGatherTheDetectionsOfOneUuidInRowOrder) {
    runStatement(
        *observer_,
        "INSERT INTO alarms (alarmId, groupId, alarmUuid) VALUES "
        "(71, 1, 0xAA000000000040008000000000000071), (72, 1, 0xBB000000000040008000000000000072)");
    addObject(1, 4, "f1000000-0000-4000-8000-000000000001");
    addObject(2, 4, "f2000000-0000-4000-8000-000000000002");
    addObject(3, 4, "f3000000-0000-4000-8000-000000000003");
    const std::string edge = "0xE0000000000040008000000000000001";
    // Three rows share one edge uuid and source 1: alarm 71 to target 2, then alarm 72 to target
    // 3, then alarm 71 to target 3. The targets differ so that the result shows which row supplies
    // the end.
    for (const auto& [alarm, target] :
         std::vector<std::pair<int, int>>{{71, 2}, {72, 3}, {71, 3}}) {
        runStatement(*observer_, fmt::format("INSERT INTO incident_edges (incidentId, edgeUuid, "
                                             "sourceId, sourceType, targetId, targetType, "
                                             "alarmId) VALUES ({}, {}, 1, 4, {}, 4, {})",
                                             incident_, edge, target, alarm));
    }
    da::IncidentGraphPublicEdges edges;
    // An old entry under the nil uuid. The size of 1 checked below shows that the read drops it.
    edges[boost::uuids::uuid{}] = {};
    ASSERT_TRUE(access_->getIncidentGraphPublicEdges(incident_, &edges));
    // Must be fatal, since begin() is dereferenced next.
    ASSERT_EQ(edges.size(), 1U);
    const da::IncidentGraphPublicEdge& read = edges.begin()->second;
    const boost::uuids::uuid a = edgesUuid("aa000000-0000-4000-8000-000000000071");
    const boost::uuids::uuid b = edgesUuid("bb000000-0000-4000-8000-000000000072");
    // The three rows become one edge. Its detections are a, b, a, so a repeated alarm is kept, and
    // its target is object 2, taken from the first row. The extra parentheses keep the commas of
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(read,
              (da::IncidentGraphPublicEdge{edgesUuid("e0000000-0000-4000-8000-000000000001"),
                                           utils::uuidFromNumber(incident_, 13),
                                           {a, b, a},
                                           edgesUuid("f1000000-0000-4000-8000-000000000001"),
                                           edgesUuid("f2000000-0000-4000-8000-000000000002")}));
}

TEST_F(DataAccessIncidentEdgesOnMariaDb, UnstoredGraphEqualsTheStoredOne) {
    runStatement(*observer_,
                 "INSERT INTO computer_groups (groupId, name) VALUES "
                 "(8, 'pc8')");
    addObject(8, 3, "a0000000-0000-4000-8000-000000000001", true);
    addObject(21, 4, "a0000000-0000-4000-8000-000000000002");
    addObject(22, 4, "a0000000-0000-4000-8000-000000000003");
    addObject(23, 0, "a0000000-0000-4000-8000-000000000004");
    // No edge touches this object, yet it has to appear as a node in both graphs.
    addObject(24, 0, "a0000000-0000-4000-8000-000000000005");
    // Two edges without uuids stay two edges.
    const std::vector<da::IncidentEdge> edges = {
        edgeOf(3, 8, 4, 21, 5, edgesUuid("e0000000-0000-4000-8000-000000000001")),
        edgeOf(3, 8, 4, 21, 6, edgesUuid("e0000000-0000-4000-8000-000000000001")),
        edgeOf(4, 21, 4, 22, 7), edgeOf(4, 22, 0, 23, 8)};
    // The same vector is stored here and handed to the unstored variant below, so both graphs
    // start from equal input.
    ASSERT_TRUE(access_->bulkInsertIncidentEdges(incident_, edges));

    da::IncidentGraph stored;
    ASSERT_TRUE(access_->getIncidentGraph(incident_, &stored));
    std::vector<da::IncidentRelatedObject> objects;
    ASSERT_TRUE(access_->getIncidentObjects(incident_, &objects));
    da::IncidentGraph unstored;
    // The objects come from the stored incident and the edges straight from memory. Comparing
    // whole graphs also covers the order of nodes and edges.
    ASSERT_TRUE(access_->getIncidentGraphWithoutStoring(objects, edges, &unstored));
    EXPECT_EQ(unstored, stored);
    // Four edges went in. The two with the same uuid merge into one with the detections of alarms
    // 5 and 6, and the two without a uuid stay apart, which makes three.
    ASSERT_EQ(stored.edges.size(), 3U);
    EXPECT_EQ(stored.edges[0].detections.size(), 2U);
    EXPECT_EQ(stored.nodes.size(), 5U);
    EXPECT_EQ(stored.nodes[0].label, "pc8");

    // Nothing stays behind: a second run sees only its own rows.
    da::IncidentGraph again;
    // The objects are passed again but no edges, so an edge in this result could only come from
    // the run before.
    ASSERT_TRUE(access_->getIncidentGraphWithoutStoring(objects, {}, &again));
    EXPECT_EQ(again.edges.size(), 0U);
    EXPECT_EQ(again.nodes.size(), 5U);
}

}  // namespace
