// Computers and the computer-group tree against a real MariaDB with the project's schema: the
// tree stored and read back by the operations the group managers use, lookups, removed marks,
// the machines filter table and its connection; a computer's full record, adapters, display
// name, isolation and counts. Rows are put in with plain SQL; what the operations leave is read
// by an observer session. The SQL Server ordering and the alarm-status mapping run on the
// recording connection.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/GroupInfo.h"
#include "server/GroupMachineInfo.h"
#include "server/MySQLException.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/RowFaultPool.h"
#include "server/groups/INode.h"
#include "server/groups/Node.h"
#include "server/records/MachineRecords.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/TemporaryTable.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

// The suite setup, the observer and the pool all use this one name, so rows put in by one session
// are found by the others.
constexpr const char* kComputersDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Fills the bytes with 0x10, 0x11 and so on up to 0x1E and ends with the given byte, so
// computerUuid(4) is 10 11 12 ... 1E 04. The bytes of one value mostly differ, so a swapped byte
// order in storage or reading would show.
boost::uuids::uuid computerUuid(std::uint8_t last) {
    boost::uuids::uuid value{};
    for (std::size_t i = 0; i < value.size(); ++i) {
        value.data[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    value.data[15] = last;
    return value;
}

da::NodeUuid computerNodeUuid(std::uint8_t last) {
    return da::NodeUuid(computerUuid(last));
}

// Upper case and without dashes, the form MariaDB's HEX() returns, so it can be compared with an
// observed column. Put after 0x it is also a binary literal for an INSERT.
std::string computerUuidHex(const boost::uuids::uuid& value) {
    std::string hex;
    for (const std::uint8_t byte : value) {
        hex += fmt::format("{:02X}", byte);
    }
    return hex;
}

// The tests tell nodes apart by the id alone; the name follows from it, "g7" for 7.
std::shared_ptr<INode> filterNode(int id) {
    return std::make_shared<Node>(NodeInfo{L"g" + std::to_wstring(id), {}}, true, id, 0,
                                  NodeInfo::Uuid{});
}

using server_test::RowFaultPool;

// Starts the server once per suite and then builds a fresh observer, pool and DataAccess for each
// test. The tests of a suite share one database, so SetUp clears the tables they touch instead of
// counting on an earlier test to clean up.
class ComputersOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kComputersDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server there is nothing to connect to, so observer_, pool_ and access_ stay
        // null.
        if (!server_) {
            return;
        }
        // This state is static and outlives a single DataAccess. It is cleared before the test
        // installs its own wait, and again in TearDown so that nothing leaks into the next suite.
        DataAccess::resetProcessStateForTesting();
        SqlRetryWait wait;
        // Returns at once instead of sleeping, so a retried statement costs no time. The retry
        // itself still takes place, as RetriedReadsAppendOnce expects.
        wait.wait = [](std::int64_t) { return false; };
        DataAccess::setRetryWaitForTesting(wait);
        // A session apart from the pool's. It sees what the operations committed, not what a
        // pooled session still holds open, and it can't see their temporary tables.
        observer_ = server_->connect(kComputersDatabase);
        // The tests insert rows with fixed ids, so a row left by an earlier test would collide
        // with them or change the counts. A table that a new test fills belongs in this list too.
        for (const char* table :
             {"computer_groups", "clients", "alarms", "processes", "daily_events", "object_tags",
              "tags", "tag_translations", "os_descriptions", "client_interfaces",
              "interface_ipv4_addresses", "interface_ipv6_addresses", "rules", "exclusions",
              "incidents", "background_task_access_groups"}) {
            // DELETE does not restart the auto-increment counters, so generated ids may begin at
            // any number. Tests therefore compare them with each other and not with fixed values.
            run(fmt::format("DELETE FROM {}", table));
        }
        // The configuration and the pool get the same directory and must agree on it.
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        configuration_ =
            std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), bulkDirectory);
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kComputersDatabase,
                                                  bulkDirectory);
        access_ = makeAccess(pool_.get());
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Builds another DataAccess over the given pool, sharing the fixture's reporting,
    // configuration and statements. A test can pass a wrapper around pool_ to make chosen
    // statements fail. The pool is held by plain pointer and must outlive the result.
    std::unique_ptr<DataAccess> makeAccess(dbc::IConnectionManager* pool) {
        return std::make_unique<DataAccess>(
            &reporting_, pool, const_cast<ConfigurationManager*>(configuration_->get()), &handler_,
            nullptr, 10);
    }

    void run(const std::string& text) { server_test::runStatement(*observer_, text); }
    // Gives only the first column of the first row. Queries over several rows therefore fold them
    // with GROUP_CONCAT, and queries over several columns with CONCAT.
    std::string observed(const std::string& query) {
        return server_test::firstRowOf(*observer_, query).at(0);
    }
    // Picks the messages that contain "Sql error" or "failed", with that exact case. Other
    // messages are allowed, so a test can require that no error was logged without requiring
    // silence.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        for (const auto& line : reporting_.messages()) {
            if (line.find("Sql error") != std::string::npos ||
                line.find("failed") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Loads the project's own statement texts from the source tree, so the tests run the same SQL
    // as the server and not a copy.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    test_support::TempDir scratch_;
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    // Declared last and so destroyed first: it holds plain pointers to the reporting, the
    // statements, the configuration and the pool declared above it.
    std::unique_ptr<DataAccess> access_;
};

// The two empty classes only give the group tests and the computer tests suite names of their own.
// GoogleTest runs SetUpTestSuite once for each of them.
class DataAccessComputerGroupsOnMariaDb : public ComputersOnMariaDb {};
class DataAccessComputersOnMariaDb : public ComputersOnMariaDb {};

// Gives groups and computers different values on purpose: a group has location type 2 and a tenant
// uuid ending in EE, a computer has 0 and a nil tenant. A read that mixes up the two kinds or
// drops a column then fails a comparison.
da::GroupInfo storedGroupInfo(const std::string& name, const da::NodeUuid& uuid, bool isClient) {
    da::GroupInfo group;
    group.name = name;
    group.uuid = uuid;
    group.isClient = isClient;
    group.locationType = isClient ? 0 : 2;
    group.tenantUuid = isClient ? da::NodeUuid{} : computerNodeUuid(0xEE);
    return group;
}

TEST_F(DataAccessComputerGroupsOnMariaDb, ATreeRoundTripsWithTheRootWithoutParent) {
    da::GroupInfo root = storedGroupInfo("", da::NodeUuid(kRootGroupUuid), false);
    da::GroupInfo office = storedGroupInfo("Office", computerNodeUuid(1), false);
    da::GroupInfo computer = storedGroupInfo("pc.example.org", computerNodeUuid(2), true);
    // Starts as true, so the false expected after the root group shows that newGroup wrote the
    // flag. The flag tells whether a client row was added, not whether the group row was: the root
    // is new here and still gives false.
    bool inserted = true;
    ASSERT_TRUE(access_->newGroup(&root, NotConnected, &inserted));
    EXPECT_FALSE(inserted);
    ASSERT_TRUE(access_->newGroup(&office, NotConnected, &inserted));
    ASSERT_TRUE(access_->newGroup(&computer, StatusCheck, &inserted));
    EXPECT_TRUE(inserted);
    EXPECT_GT(root.id, 0);
    // The ids are generated, and nothing else writes to the table between the calls, so they
    // follow one another.
    EXPECT_EQ(office.id, root.id + 1);
    EXPECT_EQ(computer.id, root.id + 2);
    // The parent comes first and the child second. Swapped arguments would still be accepted, but
    // would turn the tree upside down.
    ASSERT_TRUE(access_->updateGroupParent(root.id, office.id));
    ASSERT_TRUE(access_->updateGroupParent(office.id, computer.id));
    // A parent stored on the root's row is not the root's parent.
    run(fmt::format("UPDATE computer_groups SET parentId = {} WHERE groupId = {}", office.id,
                    root.id));

    // Only the computer has its client row, first seen on a status check; its row is not a
    // group's.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(CONCAT(groupId, ':', lastStatusTime IS NOT NULL, ':',"
                       " lastConnectionTime IS NULL)) FROM clients"),
              fmt::format("{}:1:1", computer.id));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(isGroup ORDER BY groupId) FROM computer_groups"),
              "1,1,0");

    // The checks below index into the result, so they also require the order of the ids: root,
    // office, computer.
    std::vector<da::GroupInfoAndParentId> groups;
    ASSERT_TRUE(access_->getAllGroups(&groups));
    ASSERT_EQ(groups.size(), 3U);
    EXPECT_EQ(groups[0].id, root.id);
    // The root's row holds the office's id as its parent at this point. The read must know the
    // root by its uuid and leave the parent out, otherwise root and office would form a cycle.
    EXPECT_FALSE(groups[0].parentId.has_value());
    EXPECT_EQ(groups[0].uuid, da::NodeUuid(kRootGroupUuid));
    EXPECT_EQ(groups[1].name, "Office");
    EXPECT_EQ(groups[1].parentId, root.id);
    EXPECT_FALSE(groups[1].isClient);
    EXPECT_EQ(groups[1].locationType, 2);
    EXPECT_EQ(groups[1].tenantUuid, computerNodeUuid(0xEE));
    EXPECT_EQ(groups[2].name, "pc.example.org");
    EXPECT_EQ(groups[2].uuid, computerNodeUuid(2));
    EXPECT_EQ(groups[2].parentId, office.id);
    EXPECT_TRUE(groups[2].isClient);
    EXPECT_EQ(groups[2].tenantUuid, da::NodeUuid{});

    // A group without parent has none; the tree's root is found by its uuid.
    ASSERT_TRUE(access_->updateGroupParent(0, office.id));
    da::GroupsWithRoot tree;
    ASSERT_TRUE(access_->getGroupsWithRoot(&tree));
    EXPECT_EQ(tree.rootGroupId, root.id);
    ASSERT_EQ(tree.groups.size(), 3U);
    // The call above stored parent 0 for the office. It reads back as no parent at all, not as a
    // parent whose id is 0.
    EXPECT_FALSE(tree.groups[1].parentId.has_value());

    std::set<int> ids;
    ASSERT_TRUE(access_->getAllGroupIds(&ids));
    EXPECT_EQ(ids, (std::set<int>{root.id, office.id, computer.id}));

    run(fmt::format("DELETE FROM computer_groups WHERE groupId = {}", root.id));
    da::GroupsWithRoot rootless;
    // Without a root row the call reports failure but still hands over the two groups it read, so
    // a caller must check the result before using rootGroupId.
    EXPECT_FALSE(access_->getGroupsWithRoot(&rootless));
    EXPECT_EQ(rootless.groups.size(), 2U);
}

// The connection state passed to newGroup decides which time is set on a new client row:
// NotConnected sets neither, StatusCheck sets lastStatusTime and EventsUpload sets
// lastConnectionTime.
TEST_F(DataAccessComputerGroupsOnMariaDb, AComputerNotSeenYetGetsAClientRowWithoutTimes) {
    da::GroupInfo computer = storedGroupInfo("new.example.org", computerNodeUuid(4), true);
    bool inserted = false;
    ASSERT_TRUE(access_->newGroup(&computer, NotConnected, &inserted));
    EXPECT_TRUE(inserted);
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(CONCAT(groupId, ':', lastStatusTime IS NULL, ':', "
                       "lastConnectionTime IS NULL)) FROM clients"),
              fmt::format("{}:1:1", computer.id));
    // Found again, it gets no second row.
    ASSERT_TRUE(access_->newGroup(&computer, NotConnected, &inserted));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(observed("SELECT COUNT(*) FROM clients"), "1");
}

// Looking up comes before inserting in newGroup: a match fills in the stored id and name and adds
// no row to either table.
TEST_F(DataAccessComputerGroupsOnMariaDb, NewGroupFindsAStoredGroupByUuidOrElseByName) {
    da::GroupInfo stored = storedGroupInfo("Lab", computerNodeUuid(3), false);
    bool inserted = false;
    ASSERT_TRUE(access_->newGroup(&stored, NotConnected, &inserted));
    da::GroupInfo named = storedGroupInfo("Branch", da::NodeUuid{}, false);
    ASSERT_TRUE(access_->newGroup(&named, NotConnected, &inserted));

    // By uuid, whatever the name; without a uuid by the name, in any case.
    da::GroupInfo again = storedGroupInfo("renamed", computerNodeUuid(3), true);
    // Set back to true, so the false below must come from this call and not from an earlier one.
    inserted = true;
    ASSERT_TRUE(access_->newGroup(&again, EventsUpload, &inserted));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(again.id, stored.id);
    EXPECT_EQ(again.name, "Lab");
    EXPECT_TRUE(again.isClient) << "fields other than id and name stay as the caller set them";
    da::GroupInfo byName = storedGroupInfo("BRANCH", da::NodeUuid{}, false);
    ASSERT_TRUE(access_->newGroup(&byName, NotConnected, &inserted));
    EXPECT_EQ(byName.id, named.id);
    EXPECT_EQ(byName.name, "Branch");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM computer_groups"), "2");
    // The group found by uuid was passed in as a computer, yet no client row was made: only a
    // newly stored computer gets one.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM clients"), "0");

    // A new computer first seen uploading events; the lookup gives it back uninverted.
    da::GroupInfo computer = storedGroupInfo(std::string(300, 'c'), computerNodeUuid(4), true);
    // The name has 300 characters. It is cut to 256 when stored and does not make the insert fail,
    // as the name read back below shows.
    ASSERT_TRUE(access_->newGroup(&computer, EventsUpload, &inserted));
    EXPECT_TRUE(inserted);
    EXPECT_EQ(observed("SELECT CONCAT(groupId, ':', lastConnectionTime IS NOT NULL) FROM clients"),
              fmt::format("{}:1", computer.id));
    da::GroupInfo found;
    ASSERT_TRUE(access_->getGroupDataByUuidAndFqdn(computerNodeUuid(4), "", &found));
    EXPECT_EQ(found.id, computer.id);
    // The table stores isGroup while the structure holds isClient, so the value has to be turned
    // round on the way in and again on the way out. Missing one of the two would give false here.
    EXPECT_TRUE(found.isClient);
    EXPECT_EQ(found.name, std::string(256, 'c'));
    // A group named "Lab" exists, but a uuid that matches nothing is not followed by a search for
    // the name. The name counts only when the uuid is nil.
    EXPECT_FALSE(access_->getGroupDataByUuidAndFqdn(computerNodeUuid(9), "Lab", &found));
}

TEST_F(DataAccessComputerGroupsOnMariaDb, GroupChangesAndLookups) {
    // Group 7 gets no client row on purpose; the lookups below that read from clients must fail
    // for it.
    run("INSERT INTO computer_groups (groupId, name, isGroup) VALUES (5, 'a', 0), (6, 'b', 0),"
        " (7, 'c', 1)");
    run("INSERT INTO clients (groupId, osFamily, osArchitecture, osIsServer) VALUES (5, NULL, 64,"
        " 1), (6, 2, 32, 0)");
    run("INSERT INTO alarms (alarmId, eventId, groupId) VALUES (40, 1, 6)");
    // The first process id does not fit in 32 bits, so an id narrowed on its way to the query
    // would find nothing. The second process has no computer.
    run("INSERT INTO processes (processId, clientId) VALUES (900000000001, 5), (2, NULL)");

    int groupId = 0;
    ASSERT_TRUE(access_->getGroupIdForAlarm(40, &groupId));
    EXPECT_EQ(groupId, 6);
    EXPECT_FALSE(access_->getGroupIdForAlarm(41, &groupId));
    ASSERT_TRUE(access_->getGroupIdForProcess(900000000001LL, &groupId));
    EXPECT_EQ(groupId, 5);
    // The row exists but its clientId is NULL. That counts as not found and must not come back as
    // group 0.
    EXPECT_FALSE(access_->getGroupIdForProcess(2, &groupId));

    da::GroupMachineInfo data;
    // Set to a value other than the expected 3, so that the check proves the call wrote the field.
    data.osFamily = 0;
    ASSERT_TRUE(access_->getGroupMachineDataFromDb(5, &data));
    EXPECT_EQ(data.osFamily, 3) << "a NULL family is Any";
    EXPECT_EQ(data.osArchitecture, 64U);
    EXPECT_TRUE(data.osIsServer);
    ASSERT_TRUE(access_->getGroupMachineDataFromDb(6, &data));
    EXPECT_EQ(data.osFamily, 2);
    // Group 7 is in computer_groups but not in clients, and the machine data comes from the client
    // row.
    EXPECT_FALSE(access_->getGroupMachineDataFromDb(7, &data));

    ASSERT_TRUE(access_->updateGroupFqdnUuid(7, MachineInfo{L"Renamed", computerNodeUuid(7)}));
    ASSERT_TRUE(access_->updateLocationType(7, 4));
    ASSERT_TRUE(access_->updateTenantUuid(7, computerNodeUuid(8)));
    EXPECT_EQ(observed("SELECT CONCAT(name, ':', HEX(groupUuid), ':', locationType, ':', "
                       "HEX(tenantUuid)) FROM computer_groups WHERE groupId = 7"),
              fmt::format("Renamed:{}:4:{}", computerUuidHex(computerUuid(7)),
                          computerUuidHex(computerUuid(8))));
    // A nil uuid is stored as NULL and not as sixteen zero bytes, so it clears the tenant set just
    // above.
    ASSERT_TRUE(access_->updateTenantUuid(7, da::NodeUuid{}));
    EXPECT_EQ(observed("SELECT tenantUuid IS NULL FROM computer_groups WHERE groupId = 7"), "1");

    // Removed marks: none still runs; the listed computers only.
    ASSERT_TRUE(access_->markGroupsWithRemoved({}, true));
    // Id 99 has no client row. An unknown id in the list is passed over and does not fail the
    // call.
    ASSERT_TRUE(access_->markGroupsWithRemoved({6, 99}, true));
    bool removed = false;
    ASSERT_TRUE(access_->isGroupRemoved(6, removed));
    EXPECT_TRUE(removed);
    ASSERT_TRUE(access_->isGroupRemoved(5, removed));
    EXPECT_FALSE(removed);
    // False here means that the question had no answer, since group 7 has no client row. The
    // removed argument is meaningful only when the call returns true.
    EXPECT_FALSE(access_->isGroupRemoved(7, removed));
    ASSERT_TRUE(access_->markGroupsWithRemoved({6}, false));
    ASSERT_TRUE(access_->isGroupRemoved(6, removed));
    EXPECT_FALSE(removed);

    // Both rows have to go. A result of "01" below would mean that the client row outlived its
    // group.
    ASSERT_TRUE(access_->removeGroup(5));
    EXPECT_EQ(observed("SELECT CONCAT((SELECT COUNT(*) FROM computer_groups WHERE groupId = 5),"
                       " (SELECT COUNT(*) FROM clients WHERE groupId = 5))"),
              "00");
    // The lookups that found nothing above are ordinary answers, so they must not have logged an
    // error.
    EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(reporting_.messages());
}

TEST_F(DataAccessComputerGroupsOnMariaDb, GroupNamesComeInTheOrderOfTheIds) {
    run("INSERT INTO computer_groups (groupId, name) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    // The vector starts with an entry to show that names are appended and earlier content is kept.
    std::vector<std::string> names{"kept"};
    EXPECT_TRUE(access_->getGroupsNames({3, 1, 2}, &names));
    // The names follow the ids as passed, 3, 1, 2, and not the order of the table or the alphabet.
    // Callers can pair names with ids by position only while the call returns true.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "three", "one", "two"}));

    names.clear();
    // Id 8 does not exist. The call returns false but still appends the names it found, so "three"
    // moves up to the second place and positions no longer match the ids.
    EXPECT_FALSE(access_->getGroupsNames({2, 8, 3}, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"two", "three"}));

    names.clear();
    // An empty list of ids is a success that appends nothing.
    EXPECT_TRUE(access_->getGroupsNames({}, &names));
    EXPECT_TRUE(names.empty());
}

TEST_F(DataAccessComputerGroupsOnMariaDb, RemovedGroupsHandTheirObjectsToAnotherAccessGroup) {
    run("INSERT INTO clients (groupId, accessGroupId) VALUES (1, 5), (2, 6), (3, 7)");
    run("INSERT INTO rules (ruleId, familyId, revision, accessGroupId) VALUES (1, 1, 0, 6)");
    run("INSERT INTO background_task_access_groups (taskId, accessGroupId) VALUES (1, 5)");
    // Each entry names the group that takes over and the groups being removed: 9 takes what 5 and
    // 6 owned, and 8 with its empty list takes nothing. The third client belongs to group 7, which
    // is not listed, and must keep it.
    ASSERT_TRUE(access_->updateAccessGroupsOnGroupRemoval({{9, {5, 6}}, {8, {}}}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(accessGroupId ORDER BY groupId) FROM clients"),
              "9,9,7");
    EXPECT_EQ(observed("SELECT accessGroupId FROM rules"), "9");
    EXPECT_EQ(observed("SELECT accessGroupId FROM background_task_access_groups"), "9");
}

TEST_F(DataAccessComputerGroupsOnMariaDb, TheMachinesFilterLivesOnTheConnectionItHolds) {
    std::vector<std::shared_ptr<INode>> nodes;
    // More nodes than go into one INSERT, so the count below also proves that the second batch
    // reached the same table.
    for (int id = 1; id <= 1500; ++id) {
        nodes.push_back(filterNode(id));
    }
    std::unique_ptr<TemporaryTable> table = access_->createMachinesFilterTable(nodes);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->sharedConnection(), nullptr);
    // The table must hold the connection it was created on. A temporary table exists only in its
    // own session, so a query sent through another connection would not find it.
    EXPECT_EQ(table->connection(), table->sharedConnection().get());
    // Other pooled connections may come and go: the table's stays.
    for (int i = 0; i < 3; ++i) {
        da::GroupsWithRoot tree;
        access_->getGroupsWithRoot(&tree);
    }
    // Reads through the table's own connection, since observer_ could not see a temporary table of
    // another session.
    const auto rows = table->connection()->createStatement()->executeQuery(server_test::statementOf(
        fmt::format("SELECT COUNT(*), MIN(groupId), MAX(groupId) FROM {}", table->name())));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->getInt(0), 1500);
    EXPECT_EQ(rows->getInt(1), 1);
    EXPECT_EQ(rows->getInt(2), 1500);

    // A weak pointer lets the test watch the connection without keeping it alive. A shared pointer
    // here would make the check after the reset fail.
    const std::weak_ptr<dbc::Connection> held = table->sharedConnection();
    table.reset();
    EXPECT_TRUE(held.expired()) << "the table was the last holder of its connection";
    EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(reporting_.messages());
}

// Breaks one read per operation and lets the retry succeed. If rows collected before the failure
// were kept, they would appear twice in the results.
TEST_F(DataAccessComputerGroupsOnMariaDb, RetriedReadsAppendOnce) {
    run("INSERT INTO computer_groups (groupId, name) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    run("INSERT INTO client_interfaces (interfaceId, clientId, macAddress) VALUES (1, 4, 1), "
        "(2, 4, 2)");
    run("INSERT INTO interface_ipv4_addresses (interfaceId, address, mask) VALUES "
        "(1, '10.0.0.1', '255.0.0.0'), (2, '10.0.0.2', '255.0.0.0')");

    // Wraps the real pool and fails only for the named statement. The failure counter reaching 0
    // proves that the fault was really hit; without that check the test would also pass if nothing
    // had failed.
    RowFaultPool groupsPool(pool_.get(), ESqlStatement::GET_ALL_GROUPS_INFO);
    std::vector<da::GroupInfoAndParentId> groups;
    ASSERT_TRUE(makeAccess(&groupsPool)->getAllGroups(&groups));
    EXPECT_EQ(*groupsPool.failuresLeft, 0);
    EXPECT_EQ(groups.size(), 3U);

    RowFaultPool namesPool(pool_.get(), ESqlStatement::GET_GROUPS_NAMES);
    std::vector<std::string> names;
    // The order of the ids has to survive the retry too, hence 2 before 1.
    EXPECT_TRUE(makeAccess(&namesPool)->getGroupsNames({2, 1}, &names));
    EXPECT_EQ(*namesPool.failuresLeft, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"two", "one"}));

    RowFaultPool adaptersPool(pool_.get(), ESqlStatement::GET_INTERFACES_BY_CLIENT);
    std::vector<da::NetworkAdapter> adapters;
    ASSERT_TRUE(makeAccess(&adaptersPool)->getInterfacesFromID(&adapters, 4));
    EXPECT_EQ(*adaptersPool.failuresLeft, 0);
    EXPECT_EQ(adapters.size(), 2U);
}

// A statements file of the test's own, with SQL Server texts.
class GroupsOnSqlServer : public ::testing::Test {
protected:
    // The file has to be written before the handler is made, because the handler reads its
    // statements from that directory. Hence the assignment in the body and the unique_ptr member.
    GroupsOnSqlServer() {
        // The statement has two placeholders, the first for the list of ids and the second for the
        // ordering expression.
        test_support::writeFile(scratch_.path() / "sql_statements.json", R"json({
  "macros": {"TEMP_TABLE": {"MicrosoftSQL": "#{}"}},
  "statements": {
    "GET_GROUPS_NAMES": {"MicrosoftSQL": "SELECT name FROM groups WHERE groupId IN ({}) ORDER BY {}"}
  }
})json");
        statements_ =
            std::make_unique<SqlStatementsHandler>(EDbmsType::MsSql, scratch_.path().string());
    }

    test_support::TempDir scratch_;
    std::unique_ptr<SqlStatementsHandler> statements_;
    test_support::RecordingConnections connections_;
    RecordingReporting reporting_;
};

TEST_F(GroupsOnSqlServer, NamesAreOrderedByACaseOverTheIds) {
    // The recording connections keep the statement text and run nothing, so SQL Server syntax can
    // be checked without such a server.
    DataAccess access(&reporting_, &connections_, nullptr, statements_.get(), nullptr, 10);
    std::vector<std::string> names;
    // The recording connection gives no rows, so both names are missing and the call reports
    // failure. Only the text of the prepared statement matters here.
    EXPECT_FALSE(access.getGroupsNames({7, 3}, &names));
    ASSERT_EQ(connections_.log->prepared.size(), 1U);
    // The CASE turns each id's position in the list into the sort key: 7 gives 0 and 3 gives 1.
    // Ordering by groupId itself would put 3 first.
    EXPECT_EQ(connections_.log->prepared[0]->statement.text,
              "SELECT name FROM groups WHERE groupId IN (7,3) ORDER BY CASE WHEN groupId = 7 "
              "THEN 0 WHEN groupId = 3 THEN 1 END");
}

TEST(MachinesFilterTable, FillsAtMostAThousandRowsPerInsert) {
    test_support::TempDir scratch;
    // Short texts of the test's own keep the recorded statements predictable. The macro leaves the
    // table name as it is, so it appears as plain machinesFilter below.
    test_support::writeFile(scratch.path() / "sql_statements.json", R"json({
  "macros": {"TEMP_TABLE": {"MySQL": "{}"}},
  "statements": {
    "CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS": {"MySQL": "CREATE TEMPORARY TABLE IF NOT EXISTS {} ({})"},
    "TRUNCATE_TABLE": {"MySQL": "DELETE FROM {}"},
    "INSERT_VALUES": {"MySQL": "INSERT INTO {} VALUES {}"}
  }
})json");
    const SqlStatementsHandler statements(EDbmsType::MySql, scratch.path().string());
    test_support::RecordingConnections connections;
    RecordingReporting reporting;
    DataAccess access(&reporting, &connections, nullptr, &statements, nullptr, 10);

    // Builds a filter table for the given number of nodes and returns how many rows each INSERT
    // carried, in order. It also checks the first and the last statement of the table's life.
    const auto rowsPerInsert = [&](std::size_t nodeCount) {
        // Clears the previous case's statements; otherwise its inserts would be counted again and
        // front() would still show its CREATE.
        connections.log->statements.clear();
        std::vector<std::shared_ptr<INode>> nodes;
        for (std::size_t id = 1; id <= nodeCount; ++id) {
            nodes.push_back(filterNode(static_cast<int>(id)));
        }
        auto table = access.createMachinesFilterTable(nodes);
        std::vector<std::size_t> counts;
        for (const std::string& text : connections.log->texts()) {
            if (text.rfind("INSERT INTO machinesFilter VALUES ", 0) == 0) {
                // The INSERT has no column list, so each opening bracket in the text starts one
                // row: "VALUES (1),(2)" counts as 2.
                counts.push_back(
                    static_cast<std::size_t>(std::count(text.begin(), text.end(), '(')));
            }
        }
        EXPECT_EQ(connections.log->texts().front(),
                  "CREATE TEMPORARY TABLE IF NOT EXISTS machinesFilter (groupId INT PRIMARY KEY)");
        // The rows are deleted when the table object is destroyed, so the reset has to come before
        // the check of the last statement.
        table.reset();
        EXPECT_EQ(connections.log->texts().back(), "DELETE FROM machinesFilter");
        return counts;
    };
    // 2500 nodes give two full batches and a rest of 500. The next case sits on the limit itself:
    // exactly 1000 nodes must not be followed by an empty INSERT, which would not be valid SQL.
    EXPECT_EQ(rowsPerInsert(2500), (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(rowsPerInsert(1000), (std::vector<std::size_t>{1000}));
    // Without nodes the table is still created and later cleared, but nothing is inserted.
    EXPECT_EQ(rowsPerInsert(0), (std::vector<std::size_t>{}));
}

TEST_F(DataAccessComputersOnMariaDb, AComputersFullRecord) {
    // The parent of computer 4; its name is what the record gives as groupName.
    run("INSERT INTO computer_groups (groupId, name, isGroup) VALUES (1, 'Office', 1)");
    run(
        fmt::format("INSERT INTO computer_groups (groupId, parentId, name, groupUuid, isGroup) "
                    "VALUES (4, 1, 'pc.example.org', 0x{}, 0)",
                    computerUuidHex(computerUuid(4))));
    // Version and name come from the same table and are told apart by the ids in the client row:
    // osVersionId 1 leads to '14.2' and osNameId 2 to 'macOS'.
    run("INSERT INTO os_descriptions (descriptionId, kind, description) VALUES (1, 0, '14.2'), "
        "(2, 1, 'macOS')");
    // Some values test the edges: osArchitecture is NULL and must read as -1, lastStatusTime is
    // not given at all, and fileHashType is 2 to the power of 32 plus 2, of which the low 32 bits
    // are 2.
    run("INSERT INTO clients (groupId, removed, lastEventTime, lastConnectionTime, osFamily, "
        "osArchitecture, osVersionId, osNameId, pluginMajor, pluginMinor, pluginBuild, "
        "description, isolationStatus, supportsNetworkIsolation, fileHashType) VALUES (4, 1, "
        "'2024-03-01 10:20:30', '2024-03-02 11:00:00', 1, NULL, 1, 2, 8, 1, 3, 'desk', 2, 1, "
        "4294967298)");
    // The days are summed per computer: 3000000000 + 5 received, which needs more than 32 bits,
    // and 10 + 1 stored. The row of owner 1 must stay out of both sums.
    run("INSERT INTO daily_events (ownerId, day, totalCount, keptCount) VALUES "
        "(4, '2024-03-01', 3000000000, 10), (4, '2024-03-02', 5, 1), (1, '2024-03-01', 7, 7)");
    run("INSERT INTO tags (tagId, name) VALUES (1, 'beta'), (2, 'alpha')");
    // Only 'beta' has a translation, so 'alpha' must come back with its text missing and not be
    // dropped.
    run("INSERT INTO tag_translations (tagId, language, text) VALUES (1, 0, 'Beta!')");
    // Computers are looked up under object type 3. The last row has the same object id under
    // another type and would add a second 'alpha' if the type were ignored.
    run("INSERT INTO object_tags (objectType, objectId, tagId, removed, revision) VALUES "
        "(3, 4, 1, 0, 1), (3, 4, 2, 0, 1), (1, 4, 2, 0, 1)");
    // The scores 10 and 20 count as informational and 55 as a warning. The alarm with score 90 is
    // resolved, so it must not raise the status or count as a threat.
    run("INSERT INTO alarms (alarmId, eventId, groupId, score, resolved) VALUES (1, 1, 4, 10, 0), "
        "(2, 1, 4, 55, 0), (3, 1, 4, 20, 0), (4, 1, 4, 90, 1)");
    const da::AgentVersion version{2, 1, 7, 40};
    // The agent version is stored by the operation itself and not by SQL, so the record below
    // checks writing and reading together.
    ASSERT_TRUE(access_->updateClientAgentVersion(4, &version));

    da::Machine machine;
    ASSERT_TRUE(access_->getMachine(&machine, 4));
    EXPECT_EQ(machine.id, 4);
    EXPECT_EQ(machine.uuid, computerUuid(4));
    EXPECT_EQ(machine.name, "pc.example.org");
    EXPECT_EQ(machine.fqdn, "pc.example.org");
    EXPECT_EQ(machine.groupName, "Office");
    EXPECT_EQ(machine.agentVersion, "2.1.7.40");
    EXPECT_EQ(machine.endpointVersion, "8.1.3");
    EXPECT_TRUE(machine.removed);
    // tm_year counts from 1900, so 124 is the year 2024.
    EXPECT_EQ(machine.lastEvents.tm_year, 124);
    EXPECT_EQ(machine.lastEvents.tm_hour, 10);
    EXPECT_EQ(machine.lastConnected.tm_mday, 2);
    EXPECT_EQ(machine.lastStatusCheck.tm_year, 0) << "never checked";
    EXPECT_EQ(machine.osFamily, 1);
    EXPECT_EQ(machine.osArchitecture, -1);
    EXPECT_EQ(machine.osVersion, "14.2");
    EXPECT_EQ(machine.osName, "macOS");
    EXPECT_EQ(machine.eventsReceived, 3000000005LL);
    EXPECT_EQ(machine.eventsStored, 11);
    EXPECT_EQ(machine.description, "desk");
    EXPECT_EQ(static_cast<int>(machine.isolated), 2);
    EXPECT_TRUE(machine.supportsNetworkIsolation);
    EXPECT_EQ(machine.fileHashType, 2U) << "the low 32 bits";
    EXPECT_TRUE(machine.endpoint);
    // Tags are ordered by name and not by tag id: 'alpha' has id 2 and still comes before 'beta'
    // with id 1.
    EXPECT_EQ(machine.tags, (std::vector<da::LocalizedName>{{"alpha", std::nullopt},
                                                            {"beta", std::string("Beta!")}}));
    // Unresolved alarms only: the worst is a warning.
    EXPECT_EQ(machine.statusScore, 55);
    EXPECT_EQ(machine.status, 2);
    EXPECT_EQ(machine.informationalAlarms, 2);
    EXPECT_EQ(machine.warningAlarms, 1);
    EXPECT_EQ(machine.threatAlarms, 0);

    da::Machine missing;
    // An unknown computer gives false and leaves the record at its defaults.
    EXPECT_FALSE(access_->getMachine(&missing, 5));
    EXPECT_EQ(missing.id, 0);

    int id = 0;
    ASSERT_TRUE(access_->getMachineByUuid(computerUuid(4), &id));
    EXPECT_EQ(id, 4);
    EXPECT_FALSE(access_->getMachineByUuid(boost::uuids::nil_uuid(), &id));
    std::tm connected{};
    std::tm checked{};
    ASSERT_TRUE(access_->getMachineConnectionAndStatusCheckInfo(4, &connected, &checked));
    EXPECT_EQ(connected.tm_mday, 2);
    EXPECT_EQ(checked.tm_year, 0);
    EXPECT_FALSE(access_->getMachineConnectionAndStatusCheckInfo(5, &connected, &checked));

    std::uint32_t count = 0;
    // Computer 4 was inserted with removed set to 1, so of the three client rows only these two
    // count.
    run("INSERT INTO clients (groupId, removed) VALUES (5, 0), (6, 0)");
    ASSERT_TRUE(access_->getClientsCount(&count));
    EXPECT_EQ(count, 2U) << "removed computers do not count";
}

TEST_F(DataAccessComputersOnMariaDb, AdaptersFromConsecutiveRowsAndZeroAddressesAlone) {
    // Interfaces 2 and 3 both have the address 0, interface 4 has an eight-byte address, and
    // interface 5 belongs to computer 9 and must not show up. The cast keeps the bits of a value
    // too large for a positive signed number.
    run("INSERT INTO client_interfaces (interfaceId, clientId, macAddress, eui64) VALUES "
        "(1, 4, 0x001A2B3C4D5E, 0), (2, 4, 0, 0), (3, 4, 0, 0), "
        "(4, 4, CAST(0x8102030405060708 AS SIGNED), 1), "
        "(5, 9, 0x0A0B0C0D0E0F, 0)");
    run("INSERT INTO interface_ipv4_addresses (interfaceId, address, mask) VALUES "
        "(1, '10.0.0.1', '255.0.0.0'), (1, '10.0.0.2', '255.255.0.0'), (2, '192.168.1.2', "
        "'255.255.255.0'), (3, '192.168.2.2', '255.255.255.0'), (5, '1.1.1.1', '255.0.0.0')");
    run("INSERT INTO interface_ipv6_addresses (interfaceId, address) VALUES (1, 'fe80::1'), "
        "(2, 'fe80::2'), (4, '2001:db8::4')");

    // Starts with one empty adapter to show that the call appends; it is the empty entry at the
    // head of the expected list.
    std::vector<da::NetworkAdapter> adapters(1);
    ASSERT_TRUE(access_->getInterfacesFromID(&adapters, 4));
    using V4 = da::IPv4AddressInfo;
    using V6 = da::IPv6AddressInfo;
    // Rows with the same address are gathered into one adapter, as for the first interface with
    // its three IP addresses. Address 0 identifies no adapter, so each of its rows stands alone:
    // interface 2 gives one entry for its IPv4 address and another for its IPv6 address.
    const std::vector<da::NetworkAdapter> expected = {
        {},
        {"00-1A-2B-3C-4D-5E",
         {V4{"10.0.0.1", "255.0.0.0"}, V4{"10.0.0.2", "255.255.0.0"}},
         {V6{"fe80::1"}}},
        {"00-00-00-00-00-00", {V4{"192.168.1.2", "255.255.255.0"}}, {}},
        {"00-00-00-00-00-00", {}, {V6{"fe80::2"}}},
        {"00-00-00-00-00-00", {V4{"192.168.2.2", "255.255.255.0"}}, {}},
        // An EUI-64 address with its top bit set, which the signed column holds negative.
        {"81-02-03-04-05-06-07-08", {}, {V6{"2001:db8::4"}}},
    };
    EXPECT_EQ(adapters, expected);
}

TEST_F(DataAccessComputersOnMariaDb, DisplayNameDescriptionAndIsolation) {
    // Computers 6 and 7 get the same uuid, because the third argument is used twice. The checks on
    // shared uuids below rely on it.
    run(fmt::format(
        "INSERT INTO computer_groups (groupId, name, groupUuid, isGroup) VALUES "
        "(4, 'a', 0x{0}, 0), (5, 'b', 0x{1}, 0), (6, 'c', 0x{2}, 0), (7, 'd', 0x{2}, 0)",
        computerUuidHex(computerUuid(4)), computerUuidHex(computerUuid(5)),
        computerUuidHex(computerUuid(6))));
    run("INSERT INTO clients (groupId, description) VALUES (4, 'old'), (5, NULL), (6, NULL), "
        "(7, NULL)");

    // The character takes two bytes in UTF-8, so this shows that the limit of 256 counts
    // characters and not bytes. A cut at 256 bytes would leave only 128 of them.
    const std::wstring longName(300, L'\u00e9');
    ASSERT_TRUE(
        access_->updateMachineDisplayNameAndDescription(computerNodeUuid(4), longName, L""));
    // The empty description replaces 'old' with NULL and not with an empty string.
    EXPECT_EQ(observed("SELECT CONCAT(CHAR_LENGTH(displayName), ':', description IS NULL) FROM "
                       "clients WHERE groupId = 4"),
              "256:1");
    da::Machine machine;
    // The alarm belongs to group 9, so computer 4 must still show a score and status of 0.
    run("INSERT INTO alarms (alarmId, eventId, groupId) VALUES (1, 1, 9)");
    ASSERT_TRUE(access_->getMachine(&machine, 4));
    // A stored display name takes the place of the name in the record, while fqdn keeps the name
    // from computer_groups.
    EXPECT_EQ(machine.name, utils::wideToUtf8(longName.substr(0, 256)));
    EXPECT_EQ(machine.fqdn, "a");
    EXPECT_EQ(machine.statusScore, 0);
    EXPECT_EQ(machine.status, 0);
    // Two computers share the uuid.
    EXPECT_FALSE(access_->updateMachineDisplayNameAndDescription(computerNodeUuid(6), L"x", L"y"));
    // A uuid that no computer has is not a failure for this call, unlike a uuid that two computers
    // share.
    EXPECT_TRUE(access_->updateMachineDisplayNameAndDescription(computerNodeUuid(9), L"x", L"y"));

    // With a list that isn't empty, the result tells whether any computer was changed. Nobody has
    // this uuid, so it is false.
    EXPECT_FALSE(access_->updateMachinesIsolationStatus({computerNodeUuid(9)}));
    ASSERT_TRUE(access_->updateMachinesIsolationStatus({computerNodeUuid(4), computerNodeUuid(5)}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(isolationStatus ORDER BY groupId) FROM clients"),
              "1,1,0,0");
    // A list naming only some isolated computers releases none; one already isolated changes
    // nothing.
    EXPECT_FALSE(access_->updateMachinesIsolationStatus({computerNodeUuid(5)}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(isolationStatus ORDER BY groupId) FROM clients"),
              "1,1,0,0");
    // A list longer than one statement takes: the computer at its end is isolated too.
    std::vector<da::NodeUuid> many;
    for (int i = 0; i < 2500; ++i) {
        // The first byte 0xAB differs from the 0x10 of the stored uuids, so none of these can
        // match. The next two bytes hold the counter, for example 01 2C for 300, which keeps all
        // 2500 distinct.
        boost::uuids::uuid unknown = computerUuid(0);
        unknown.data[0] = 0xAB;
        unknown.data[1] = static_cast<std::uint8_t>(i >> 8);
        unknown.data[2] = static_cast<std::uint8_t>(i);
        many.push_back(da::NodeUuid(unknown));
    }
    // Placed at the end, so it is reached only if the last part of a split list is sent too.
    // Computer 7 shares this uuid and is isolated along with 6.
    many.push_back(computerNodeUuid(6));
    ASSERT_TRUE(access_->updateMachinesIsolationStatus(many));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(isolationStatus ORDER BY groupId) FROM clients"),
              "1,1,1,1");
    // An empty list means that no computer is to be isolated, so it releases all of them. This
    // differs from a short list, which releases none.
    ASSERT_TRUE(access_->updateMachinesIsolationStatus({}));
    EXPECT_TRUE(access_->updateMachinesIsolationStatus({})) << "true even when nothing changed";
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(isolationStatus ORDER BY groupId) FROM clients"),
              "0,0,0,0");
}

TEST_F(DataAccessComputersOnMariaDb, ComputersBinnedByTheirShareOfTheBusiestOnesEvents) {
    run("INSERT INTO clients (groupId) VALUES (1), (2), (3), (4)");
    // Over its days computer 2 has 50 received and 10 kept events, computer 3 has 100 and 40, and
    // computer 1 has no rows. Computer 4 has far more than the others and would shift every bin if
    // it were taken in.
    run("INSERT INTO daily_events (ownerId, day, totalCount, keptCount) VALUES "
        "(2, '2024-03-01', 30, 5), (2, '2024-03-02', 20, 5), (3, '2024-03-01', 100, 40), "
        "(4, '2024-03-01', 1000, 1000)");
    // Computer 4 is outside the nodes; 9 is no computer.
    const std::vector<std::shared_ptr<INode>> nodes = {filterNode(1), filterNode(2), filterNode(3),
                                                       filterNode(9)};
    std::vector<da::ComputersByReceivedEvents> bins(1);
    // Four bins split the scale into steps of 25 percent. The scale follows the kept events: the
    // busiest listed computer has 40, so a bin is 10 events wide.
    ASSERT_TRUE(access_->getComputersPercentageByReceivedEvents(&bins, nodes, 4));
    // Computer 1 with 0 events falls into the first bin. Computer 2 has 10 of 40, exactly 25
    // percent, and a value on a border goes to the upper bin. Computer 3 with 100 percent stays in
    // the last bin. The third bin is listed although it is empty, and the leading empty entry was
    // there before the call.
    const std::vector<da::ComputersByReceivedEvents> expected = {
        {},
        {1, 25, 0, 25, 0, 10},
        {1, 50, 25, 50, 10, 20},
        {0, 75, 50, 75, 20, 30},
        {1, 100, 75, 100, 30, 40},
    };
    EXPECT_EQ(bins, expected);

    bins.clear();
    // Asking for no bins succeeds and adds nothing.
    ASSERT_TRUE(access_->getComputersPercentageByReceivedEvents(&bins, nodes, 0));
    EXPECT_TRUE(bins.empty());
    EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(reporting_.messages());
}

// The alarm-status row as the database might give it: the worst severity level and the counts.
TEST(MachineAlarmStatus, SeverityLevelsGiveScoreAndStatus) {
    // The severity is text because the recording connection's rows hold strings.
    struct Case {
        const char* severity;
        std::int32_t score;
        std::int32_t status;
    };
    // Levels 1 to 3 each give a fixed score and status. Level 4 is outside that range and falls
    // back to 0 and 0, the same as no alarm.
    for (const Case& item :
         {Case{"0", 0, 0}, Case{"1", 20, 1}, Case{"2", 55, 2}, Case{"3", 85, 3}, Case{"4", 0, 0}}) {
        const SqlStatementsHandler statements(EDbmsType::MySql,
                                              test_support::sourcePath("server/sql"));
        test_support::RecordingConnections connections;
        // Prepared answers are looked up by the full statement text, so the text is built here
        // with the same object type 3 that getMachine uses for computers. A text that differs
        // would find no row.
        const std::string machineText =
            formatStatement(&statements, ESqlStatement::GET_MACHINE, 3).text;
        const std::string statusText =
            statements.getStatement(ESqlStatement::GET_MACHINE_ALARMS_STATUS).text;
        // A row of 22 columns, all "0" unless set below. The two nulls are values the database
        // does not have; the checks expect an architecture of -1 and no uuid.
        test_support::TableResultSet::Row machineRow(22, std::string("0"));
        machineRow[0] = "pc";
        machineRow[7] = std::nullopt;
        machineRow[12] = std::nullopt;
        machineRow[19] = "[]";
        connections.log->preparedAnswers[machineText] = {{machineRow}};
        // The second column is 2 to the power of 32 plus 1, so the count of informational alarms
        // comes out as 1 once cut to 32 bits.
        connections.log->preparedAnswers[statusText] = {{{item.severity, "4294967297", "2", "3"}}};
        DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
        // The language is set before getMachine because it goes into the statement as a bound
        // value.
        access.setLanguage(static_cast<Language>(2));
        da::Machine machine;
        ASSERT_TRUE(access.getMachine(&machine, 4)) << item.severity;
        EXPECT_EQ(machine.statusScore, item.score) << item.severity;
        EXPECT_EQ(machine.status, item.status) << item.severity;
        EXPECT_EQ(machine.informationalAlarms, 1) << "the low 32 bits";
        EXPECT_EQ(machine.osArchitecture, -1);
        EXPECT_FALSE(machine.uuid.has_value());
        EXPECT_EQ(machine.name, "pc");
        // The first prepared statement is the one for the record itself. It is bound with the
        // language first and the computer's id second.
        EXPECT_EQ(connections.log->prepared[0]->runs.at(0).at(0).value, "2") << "the language";
        EXPECT_EQ(connections.log->prepared[0]->runs.at(0).at(1).value, "4");

        // Without an alarm-status row the record keeps what the first statement gave.
        connections.log->preparedAnswers[statusText] = {{}};
        da::Machine partial;
        // The record and the alarm status come from two statements. When the second gives no row
        // the call returns false, yet the fields from the first stay filled in, so a false result
        // does not mean an empty record.
        EXPECT_FALSE(access.getMachine(&partial, 4));
        EXPECT_EQ(partial.name, "pc");
        EXPECT_TRUE(partial.endpoint);
    }
}

}  // namespace
