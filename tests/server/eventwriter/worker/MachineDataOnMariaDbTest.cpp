// The client's machine record on a real MariaDB with the project's schema: what a machine-data
// event writes, what an unchanged report leaves alone (seen in the server's general log), how
// interfaces and their addresses follow the report, and that the OS data and interfaces are
// stored in one transaction that a failed COMMIT retries.

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "server/MySQLException.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockGroupsManager.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs SqlWriterWorker::consumeEvent against a live MariaDB and compares the stored rows with the
// report that was sent. Each test seeds tables through rows(), builds a MachineDataEvent with the
// small helpers, hands it to a worker from makeWorker(), and reads the result back with SQL. The
// worker reaches the server through FailingPool, whose connections and statements consult one
// shared FailurePlan, while seeding and checking go directly through server_ and so are unaffected
// by the plan. The database is created once for the suite, so SetUp empties the tables before a
// test runs. loggedStatements() switches on the server's general log around a call to show which
// statements it caused.
constexpr const char* kMachineDatabase = test_support::MariaDbServer::kSchemaDatabase;
// The id has to match in several places: it is seeded as clients.groupId and
// client_interfaces.clientId, and setMachineData is expected to be called with it.
constexpr int kMachineClient = 42;

// Adds nothing but the inherited constructors, so what the tests see is the behaviour of
// SqlWriterWorker itself.
class MachineDataWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::SqlWriterWorker;
};

// Both texts must be valid dotted IPv4 literals, since the result of inet_pton is not looked at.
// The fields end up in network byte order.
machine_data::IPv4Address ipv4(const char* address, const char* mask) {
    machine_data::IPv4Address result;
    inet_pton(AF_INET, address, &result.address);
    inet_pton(AF_INET, mask, &result.mask);
    return result;
}

// Converting to the binary form drops the spelling of the input, so "fe80:0::1" and "fe80::1" give
// the same value.
in6_addr ipv6(const char* text) {
    in6_addr result{};
    inet_pton(AF_INET6, text, &result);
    return result;
}

// The MAC is a plain integer with its first byte highest: 00-1A-2B-3C-4D-5E is 0x001A2B3C4D5E.
// With the defaults the interface has no addresses.
machine_data::InterfaceData interfaceOf(std::uint64_t mac,
                                        std::vector<machine_data::IPv4Address> v4 = {},
                                        std::vector<in6_addr> v6 = {}, bool eui64 = false) {
    machine_data::InterfaceData result;
    result.macAddress = {mac, eui64};
    result.ipv4Addresses = std::move(v4);
    result.ipv6Addresses = std::move(v6);
    return result;
}

// Fills the OS part with fixed values: family 1, architecture 64, not a server. The versions of
// plugin, HIPS and scanner stay unset, so a test that needs them assigns them on the returned
// event.
MachineDataEvent osEvent(std::vector<machine_data::InterfaceData> interfaces,
                         const std::string& version = "13.4.1") {
    MachineDataEvent event{MachineDataEvent::Timestamp{}};
    event.osData.emplace(machine_data::OsVersion(version), 1, 64, std::string("macOS Ventura"),
                         false, interfaces);
    return event;
}

// A real session whose statements containing `failOn` fail as a lost connection would, after
// running when `afterRun` is set (a COMMIT the server did while the client lost the answer).
struct FailurePlan {
    // Matched as a substring anywhere in the statement text. An empty value would match any text,
    // but the default of zero failures keeps such a plan inert.
    std::string failOn;
    bool afterRun = false;
    // Failures left; -1 for every time.
    int failures = 0;
    // The connection then says it has no id of an inserted row.
    bool noInsertId = false;

    // Called with `ran` false before a statement and true after it; only the call that agrees with
    // `afterRun` can throw. With {"COMMIT", true, 1} the first COMMIT reaches the server, the
    // second check lowers `failures` to 0 and throws, and the next COMMIT passes.
    void check(const std::string& text, bool ran) {
        if (failures == 0 || ran != afterRun || text.find(failOn) == std::string::npos) {
            return;
        }
        // Only a positive count is used up. A negative one is left as it is, so the failure
        // repeats for as long as the caller retries.
        if (failures > 0) {
            --failures;
        }
        // The error code is that of a lost connection, so the writer meets the failure as a
        // connection error and not as a fault in the SQL.
        throw dbc::my_sql::MySQLException("lost by the test: " + text, "HY000",
                                          writer_worker_test::kLostConnection, "");
    }
};

// Owns the real statement but only borrows the plan, which must outlive it.
class FailingStatement final : public dbc::Statement {
public:
    FailingStatement(std::unique_ptr<dbc::Statement> inner, FailurePlan* plan)
        : inner_(std::move(inner)), plan_(plan) {}
    // The one method that checks both before and after running, so a plan with `afterRun` set
    // takes effect only for statements sent through here.
    bool execute(const SqlStatement& statement) override {
        plan_->check(statement.text, false);
        const bool result = inner_->execute(statement);
        plan_->check(statement.text, true);
        return result;
    }
    // Checked only beforehand: a failure here means that the server never saw the statement.
    long long executeUpdate(const SqlStatement& statement) override {
        plan_->check(statement.text, false);
        return inner_->executeUpdate(statement);
    }
    std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement& statement) override {
        plan_->check(statement.text, false);
        return inner_->executeQuery(statement);
    }

private:
    std::unique_ptr<dbc::Statement> inner_;
    FailurePlan* plan_;
};

// Wraps a real connection and forwards to it, adding failures where statements are created or
// prepared. It shares ownership of the inner connection, which therefore lives at least as long as
// the wrapper.
class FailingConnection final : public dbc::Connection {
public:
    FailingConnection(std::shared_ptr<dbc::Connection> inner, FailurePlan* plan)
        : inner_(std::move(inner)), plan_(plan) {}
    void reconnect() override { inner_->reconnect(); }
    // A planned failure strikes while preparing. The prepared statement handed back is the real
    // one, so its later executions do not consult the plan.
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        plan_->check(statement.text, false);
        return inner_->prepareStatement(statement);
    }
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) override {
        plan_->check(statement.text, false);
        return inner_->prepareSharedStatement(statement);
    }
    // Plain statements are wrapped because their text is known only when they are run.
    std::unique_ptr<dbc::Statement> createStatement() override {
        return std::make_unique<FailingStatement>(inner_->createStatement(), plan_);
    }
    bool bulkLoad(const std::string& table, const std::string& path,
                  const std::string& columns) override {
        return inner_->bulkLoad(table, path, columns);
    }
    std::string quoteString(const std::string& value, char quote) override {
        return inner_->quoteString(value, quote);
    }
    // With `noInsertId` set the && stops before the inner call, so false is returned and `*id` is
    // left untouched. Both overloads must do this, whichever integer width the caller uses.
    bool getLastInsertId(int* id) override {
        return !plan_->noInsertId && inner_->getLastInsertId(id);
    }
    bool getLastInsertId(long long* id) override {
        return !plan_->noInsertId && inner_->getLastInsertId(id);
    }
    void transactionStarted() override { inner_->transactionStarted(); }
    void transactionFinished(bool committed) override { inner_->transactionFinished(committed); }

private:
    std::shared_ptr<dbc::Connection> inner_;
    FailurePlan* plan_;
};

// Hands out a new wrapper for each request, all pointing to the same plan. The count of failures
// therefore runs on across connections, and a retry on another connection sees what the first
// attempt used up.
class FailingPool final : public dbc::IConnectionManager {
public:
    FailingPool(dbc::IConnectionManager* inner, FailurePlan* plan) : inner_(inner), plan_(plan) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        return std::make_shared<FailingConnection>(inner_->getConnection(attempts), plan_);
    }
    const std::string& getHost() const override { return inner_->getHost(); }

private:
    dbc::IConnectionManager* inner_;
    FailurePlan* plan_;
};

class MachineDataOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the suite. Schema objects such as stored procedures are thus shared between
    // tests, and a test that alters one has to put it back.
    static void SetUpTestSuite() { startMariaDbWithSchema(kMachineDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server there is nothing to connect to, and rows() below would dereference a
        // null server_.
        if (!server_) {
            return;
        }
        rows(
            "DELETE FROM clients; DELETE FROM os_descriptions; DELETE FROM client_interfaces;"
            "DELETE FROM interface_ipv4_addresses; DELETE FROM interface_ipv6_addresses;");
        // Built anew for each test. The real pool has to exist before the failing one, which keeps
        // only a raw pointer to it.
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kMachineDatabase);
        failingPool_ = std::make_unique<FailingPool>(pool_.get(), &plan_);
    }

    // Workers made in one test share the environment, the pool, the plan and the groups mock, so a
    // second worker stands for a fresh start on the same database. The long interval is
    // 86,400,000,000 microseconds, which is 24 hours.
    std::unique_ptr<MachineDataWorker> makeWorker() {
        return std::make_unique<MachineDataWorker>(
            &env_.reporting, failingPool_.get(), &groups_, env_.computer, nullptr,
            env_.configuration.get(), SqlSyncWriter::kDefaultMode, &statements_, nullptr, nullptr,
            nullptr, nullptr, env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr,
            nullptr, nullptr, boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }

    // Goes through the server helper and not through the failing pool, so a plan can neither break
    // the seeding nor distort what is read back.
    Rows rows(const std::string& query) const { return server_->run(query, kMachineDatabase); }

    // Gives one row for each IPv4 address, with the MAC in decimal. The LEFT JOIN keeps an
    // interface that has no IPv4 address, and the ordering makes the result comparable with a
    // literal.
    Rows interfaces() const {
        return rows(
            "SELECT i.macAddress, i.eui64, a.address, a.mask FROM client_interfaces i LEFT JOIN "
            "interface_ipv4_addresses a ON a.interfaceId = i.interfaceId ORDER BY i.macAddress, "
            "a.address;");
    }
    // Uses an inner join, unlike interfaces(): an interface without IPv6 addresses does not appear
    // here.
    Rows ipv6Rows() const {
        return rows(
            "SELECT i.macAddress, a.address FROM client_interfaces i JOIN interface_ipv6_addresses "
            "a ON a.interfaceId = i.interfaceId ORDER BY i.macAddress, a.address;");
    }

    // The statements the writer's sessions ran while `run` ran, from the server's general log.
    template <typename Run>
    Rows loggedStatements(Run run) {
        // The log goes to a table so that it can be queried, and it is emptied before logging
        // starts so that earlier statements are not counted.
        rows(
            "SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log;"
            "SET GLOBAL general_log = 1;");
        run();
        rows("SET GLOBAL general_log = 0;");
        // The log covers the whole server, so the helper's own statements are filtered out by
        // their mention of general_log. Session settings and transaction control are dropped as
        // well, which leaves loads and writes to count. Prepared statements are taken from their
        // 'Execute' entries; 'Prepare' entries are skipped, so one use counts once.
        return rows(
            "SELECT argument FROM mysql.general_log WHERE command_type IN ('Query', 'Execute') "
            "AND argument NOT LIKE '%general_log%' AND argument NOT LIKE 'SET %' "
            "AND argument NOT LIKE 'START TRANSACTION%' AND argument NOT IN ('COMMIT', "
            "'ROLLBACK') ORDER BY event_time;");
    }

    writer_worker_test::WorkerEnvironment env_;
    // Reads the statements from the project's own SQL directory, so the tests run the same SQL
    // text as the server sources hold.
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    // Declared before failingPool_, which points to it, so that it is destroyed after it.
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    // Tests assign to this after SetUp has built the pool. That works because the pool holds its
    // address, so a change applies to the next statement.
    FailurePlan plan_;
    ::testing::NiceMock<MockGroupsManager> groups_;
    std::unique_ptr<FailingPool> failingPool_;
};

// The event carries only a timestamp: no OS data and no versions. consumeEvent must still return
// true, as having nothing to store is not a failure.
TEST_F(MachineDataOnMariaDb, AnEventReportingNothingTouchesNoDatabase) {
    auto worker = makeWorker();
    MachineDataEvent event{MachineDataEvent::Timestamp{}};
    const Rows logged = loggedStatements([&] { EXPECT_TRUE(worker->consumeEvent(&event)); });
    EXPECT_EQ(logged, Rows{});
}

TEST_F(MachineDataOnMariaDb, AClientWithoutStoredMachineDataGetsEveryPartWritten) {
    // A row with only the group id leaves the machine columns NULL, which is the state of a client
    // that has not reported yet.
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    MachineDataEvent event = osEvent(
        {interfaceOf(0x001A2B3C4D5EULL, {ipv4("10.0.0.7", "255.255.255.0")}, {ipv6("fe80::1")})});
    event.pluginVersion = {5, 1, 2, 0};
    event.hipsVersionUser = 7;
    event.hipsVersionKernel = 8;
    // Microseconds since the epoch: 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC, the text
    // expected in the query below.
    event.hipsFirstSeen = utils::toTimePoint(1'700'000'000'000'000);
    event.scannerVersion = 31;
    // Set before the event is consumed, as gMock requires. It also fails if the groups manager is
    // not told of the new data, even when the rows are right.
    EXPECT_CALL(groups_, setMachineData(kMachineClient, ::testing::Truly([](const auto& info) {
                                            return info.osVersion.text() == "13.4.1" &&
                                                   info.osFamily == 1 &&
                                                   info.osArchitecture == 64u && !info.osIsServer;
                                        })));
    makeWorker()->consumeEvent(&event);

    // Version and name are stored as ids into os_descriptions, hence the two joins on that table.
    // A missing description would make the row vanish from the result.
    EXPECT_EQ(rows("SELECT c.osFamily, c.osArchitecture, c.osIsServer, v.description, "
                   "n.description, pluginMajor, pluginMinor, pluginBuild, hipsVersionUser, "
                   "hipsVersionKernel, hipsFirstSeen, scannerVersion FROM clients c JOIN "
                   "os_descriptions v ON v.descriptionId = c.osVersionId JOIN os_descriptions n "
                   "ON n.descriptionId = c.osNameId;"),
              (Rows{{"1", "64", "0", "13.4.1", "macOS Ventura", "5", "1", "2", "7", "8",
                     "2023-11-14 22:13:20", "31"}}));
    // The column holds the MAC as a number, so 0x001A2B3C4D5E is compared as "112394521950".
    EXPECT_EQ(interfaces(),
              (Rows{{std::to_string(0x001A2B3C4D5EULL), "0", "10.0.0.7", "255.255.255.0"}}));
    EXPECT_EQ(ipv6Rows(), (Rows{{std::to_string(0x001A2B3C4D5EULL), "fe80::1"}}));
}

TEST_F(MachineDataOnMariaDb, VersionsAreWrittenOnlyWhenTheyDiffer) {
    // The seeded first-seen time differs from the one in the event on purpose, while the other
    // values are equal.
    rows(fmt::format(
        "INSERT INTO clients (groupId, pluginMajor, pluginMinor, pluginBuild, hipsVersionUser, "
        "hipsVersionKernel, hipsFirstSeen, scannerVersion) VALUES ({}, 5, 1, 2, 7, 8, "
        "'2020-01-01 00:00:00', 31);",
        kMachineClient));
    auto worker = makeWorker();
    MachineDataEvent same{MachineDataEvent::Timestamp{}};
    same.pluginVersion = {5, 1, 2, 0};
    same.hipsVersionUser = 7;
    same.hipsVersionKernel = 8;
    // A new first-seen time alone is not a change.
    same.hipsFirstSeen = utils::toTimePoint(1'700'000'000'000'000);
    same.scannerVersion = 31;
    const Rows logged = loggedStatements([&] { worker->consumeEvent(&same); });
    // One statement means the load alone, with no UPDATE after it. ASSERT is used because the next
    // line indexes the first row.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0][0], ::testing::HasSubstr("FROM clients"));

    // The plugin build goes from 2 to 3 and the kernel version from 8 to 9. Now that a HIPS
    // version differs, the first-seen time is stored too, replacing the 2020 value.
    MachineDataEvent changed = same;
    changed.pluginVersion = {5, 1, 3, 0};
    changed.hipsVersionKernel = 9;
    worker->consumeEvent(&changed);
    EXPECT_EQ(rows("SELECT pluginMajor, pluginMinor, pluginBuild, hipsVersionUser, "
                   "hipsVersionKernel, hipsFirstSeen, scannerVersion FROM clients;"),
              (Rows{{"5", "1", "3", "7", "9", "2023-11-14 22:13:20", "31"}}));
}

TEST_F(MachineDataOnMariaDb, InterfacesFollowTheReportTouchingOnlyWhatChanged) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    const std::uint64_t kept = 0x0A0B0C0D0E0FULL;
    const std::uint64_t gone = 0x111111111111ULL;
    const MachineDataEvent first =
        osEvent({interfaceOf(kept, {ipv4("192.168.1.5", "255.255.255.0")}, {ipv6("2001:db8::5")}),
                 interfaceOf(gone, {ipv4("10.1.1.1", "255.0.0.0")}, {ipv6("fe80::9")})});
    auto worker = makeWorker();
    // consumeEvent takes a pointer to a mutable event, so a copy of the const report is passed.
    MachineDataEvent event = first;
    worker->consumeEvent(&event);
    // The server generates this id. It is needed later to recognise statements aimed at this one
    // interface.
    const std::string keptId = rows(fmt::format(
        "SELECT interfaceId FROM client_interfaces WHERE macAddress = {};", kept))[0][0];

    // The same report again, in another order and with a repeated address, from a new worker
    // (whose copy of the OS data is read afresh): only the loads run.
    MachineDataEvent again =
        osEvent({interfaceOf(gone, {ipv4("10.1.1.1", "255.0.0.0"), ipv4("10.1.1.1", "255.0.0.0")},
                             {ipv6("fe80::9")}),
                 interfaceOf(kept, {ipv4("192.168.1.5", "255.255.255.0")}, {ipv6("2001:db8::5")})});
    auto second = makeWorker();
    const Rows logged = loggedStatements([&] { second->consumeEvent(&again); });
    ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
    EXPECT_THAT(logged[1][0], ::testing::HasSubstr("interface_ipv4_addresses"));
    EXPECT_THAT(logged[2][0], ::testing::HasSubstr("interface_ipv6_addresses"));

    // One more IPv4 address on `kept` (with its MAC now flagged EUI-64, which does not matter),
    // `gone` no longer reported.
    MachineDataEvent next = osEvent({interfaceOf(
        kept, {ipv4("192.168.1.5", "255.255.255.0"), ipv4("192.168.2.5", "255.255.0.0")},
        {ipv6("2001:db8::5")}, true)});
    const Rows changes = loggedStatements([&] { second->consumeEvent(&next); });
    std::vector<std::string> writes;
    for (const auto& row : changes) {
        // rfind with position 0 is a prefix test; what does not begin with SELECT is taken to be a
        // write.
        if (row[0].rfind("SELECT", 0) != 0) {
            writes.push_back(row[0]);
        }
    }
    // The IPv6 addresses of `kept` are unchanged, so they must not be deleted and inserted again
    // merely because its IPv4 addresses changed.
    EXPECT_THAT(writes, ::testing::Not(::testing::Contains(
                            ::testing::HasSubstr("DELETE FROM interface_ipv6_addresses WHERE "
                                                 "interfaceId = " +
                                                 keptId))));
    // The flag column stays "0" although the report now sets it, and `gone` has disappeared.
    EXPECT_EQ(interfaces(), (Rows{{std::to_string(kept), "0", "192.168.1.5", "255.255.255.0"},
                                  {std::to_string(kept), "0", "192.168.2.5", "255.255.0.0"}}));
    EXPECT_EQ(ipv6Rows(), (Rows{{std::to_string(kept), "2001:db8::5"}}));
    // Looks for IPv4 addresses whose interface no longer exists. interfaces() starts from
    // client_interfaces and could not show such leftovers of `gone`.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM interface_ipv4_addresses a LEFT JOIN client_interfaces i "
                   "ON i.interfaceId = a.interfaceId WHERE i.interfaceId IS NULL;"),
              (Rows{{"0"}}));
}

TEST_F(MachineDataOnMariaDb, ADuplicatedMacIsLoggedOnceAndIgnored) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    // The two entries share a MAC but differ in address, so the stored address tells which one
    // won: the first, with 10.0.0.1. The second is dropped, not merged.
    MachineDataEvent event =
        osEvent({interfaceOf(0x001A2B3C4D5EULL, {ipv4("10.0.0.1", "255.0.0.0")}),
                 interfaceOf(0x001A2B3C4D5EULL, {ipv4("10.0.0.2", "255.0.0.0")})});
    makeWorker()->consumeEvent(&event);
    EXPECT_EQ(interfaces(),
              (Rows{{std::to_string(0x001A2B3C4D5EULL), "0", "10.0.0.1", "255.0.0.0"}}));
    const std::vector<std::string> messages = env_.reporting.messages();
    // The message writes the MAC as six hexadecimal pairs, keeping the leading 00.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Duplicated interface found for MAC-address: 00-1A-2B-3C-4D-5E"),
              1);
}

TEST_F(MachineDataOnMariaDb, StoredAddressTextsAreThoseOfPythonIpaddress) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    // Covers leading zeros, an IPv4-mapped address, two runs of zeros of different length and the
    // all-zero address. In the third the longer run is shortened, giving fe80::1:0:0:1.
    const std::vector<std::string> v6 = {"2001:0db8:0000:0000:0000:0000:0000:0001",
                                         "::ffff:10.0.0.1", "fe80:0:0:0:1:0:0:1", "::"};
    std::vector<in6_addr> addresses;
    for (const std::string& text : v6) {
        addresses.push_back(ipv6(text.c_str()));
    }
    MachineDataEvent event =
        osEvent({interfaceOf(5, {ipv4("172.16.0.1", "255.240.0.0")}, addresses)});
    makeWorker()->consumeEvent(&event);
    const Rows stored = rows("SELECT address FROM interface_ipv6_addresses ORDER BY address;");
    // Python sorts the texts just as the query orders the rows, so the two lists can be compared
    // by index. The differing spellings of the mapped address do not disturb this: either one
    // falls between "::" and "fe80::1:0:0:1".
    const std::vector<std::string> expected = test_support::runPython(
        "import ipaddress, sys\n"
        "for line in sorted(str(ipaddress.IPv6Address(l.strip())) for l in sys.stdin if "
        "l.strip()):\n"
        "    print(line)\n",
        fmt::format("{}\n", fmt::join(v6, "\n")));
    // The loop indexes both lists with one counter, so unequal lengths have to end the test here.
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Python writes an IPv4-mapped address in hexadecimal; the system's conversion, which
        // the stored rows must read back through, in mixed notation.
        if (expected[i].rfind("::ffff:", 0) == 0) {
            EXPECT_EQ(stored[i][0], "::ffff:10.0.0.1");
        } else {
            EXPECT_EQ(stored[i][0], expected[i]);
        }
    }
}

TEST_F(MachineDataOnMariaDb, AnUnreadableStoredAddressCountsAsADifference) {
    // 999 does not fit in an octet, so the stored text cannot be parsed as an address. The last
    // INSERT takes the generated interface id from client_interfaces, which holds just the one row
    // because SetUp emptied it.
    rows(
        fmt::format("INSERT INTO clients (groupId) VALUES ({});"
                    "INSERT INTO client_interfaces (clientId, macAddress) VALUES ({}, 5);"
                    "INSERT INTO interface_ipv4_addresses (interfaceId, address, mask) "
                    "SELECT interfaceId, '10.0.0.999', '255.0.0.0' FROM client_interfaces;",
                    kMachineClient, kMachineClient));
    MachineDataEvent event = osEvent({interfaceOf(5, {ipv4("10.0.0.9", "255.0.0.0")})});
    makeWorker()->consumeEvent(&event);
    // The bad row has to be replaced, not kept beside the new one and not treated as an error that
    // stops the event.
    EXPECT_EQ(interfaces(), (Rows{{"5", "0", "10.0.0.9", "255.0.0.0"}}));
}

TEST_F(MachineDataOnMariaDb, ACommitLostMidWayIsRetriedAndStoresOnce) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    // The first COMMIT takes effect on the server and then reports a lost connection, so the
    // writer repeats work that is already stored.
    plan_ = {"COMMIT", true, 1};
    MachineDataEvent event = osEvent({interfaceOf(7, {ipv4("10.0.0.1", "255.0.0.0")})});
    makeWorker()->consumeEvent(&event);
    // Proves that the failure was really raised; without this the test would also pass if no
    // COMMIT had matched the plan.
    EXPECT_EQ(plan_.failures, 0);
    // One row for the version and one for the name. A repeat that stored them again would give
    // four.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM os_descriptions;"), (Rows{{"2"}}));
    EXPECT_EQ(interfaces(), (Rows{{"7", "0", "10.0.0.1", "255.0.0.0"}}));
    EXPECT_EQ(rows("SELECT osFamily FROM clients;"), (Rows{{"1"}}));
}

TEST_F(MachineDataOnMariaDb, AFailureInTheInterfacesRollsTheOsDataBack) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    // Fails before running and without limit, so retrying cannot succeed and the exception reaches
    // the caller.
    plan_ = {"INSERT INTO client_interfaces", false, -1};
    MachineDataEvent event = osEvent({interfaceOf(7)});
    auto worker = makeWorker();
    EXPECT_THROW(worker->consumeEvent(&event), dbc::SQLException);
    // "1" is SQL for true: the column is NULL again, so OS data written earlier in the transaction
    // did not survive. The descriptions checked next must be gone as well.
    EXPECT_EQ(rows("SELECT osFamily IS NULL FROM clients;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM os_descriptions;"), (Rows{{"0"}}));
}

TEST_F(MachineDataOnMariaDb, AnInterfaceWithoutInsertedIdIsAnErrorAndStoresNothing) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    // The other fields keep their defaults, so no statement fails; only the question for the new
    // row's id goes unanswered.
    plan_.noInsertId = true;
    MachineDataEvent event = osEvent({interfaceOf(7, {ipv4("10.0.0.1", "255.0.0.0")})});
    EXPECT_THROW(makeWorker()->consumeEvent(&event), SqlWriterError);
    // Addresses refer to their interface by id, so without one none may be stored. The OS data of
    // the same transaction must be undone too.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM interface_ipv4_addresses;"), (Rows{{"0"}}));
    EXPECT_EQ(rows("SELECT osFamily IS NULL FROM clients;"), (Rows{{"1"}}));
}

// Last: it replaces the procedure for its own length.
TEST_F(MachineDataOnMariaDb, AnOsDescriptionWithoutIdIsAnError) {
    rows(fmt::format("INSERT INTO clients (groupId) VALUES ({});", kMachineClient));
    // The replacement keeps the parameters but returns an empty result, because WHERE FALSE
    // matches no row. The writer then gets no id for the description.
    rows(
        "DROP PROCEDURE insert_and_get_os_description_id;"
        "CREATE PROCEDURE insert_and_get_os_description_id(IN inDescription VARCHAR(255), "
        "IN inKind INT) SELECT descriptionId FROM os_descriptions WHERE FALSE;");
    MachineDataEvent event = osEvent({});
    // EXPECT and not ASSERT, so that a failed check still goes on to the step that restores the
    // procedure.
    EXPECT_THROW(makeWorker()->consumeEvent(&event), SqlWriterError);
    EXPECT_EQ(rows("SELECT osFamily IS NULL FROM clients;"), (Rows{{"1"}}));
    // The body now contains semicolons, so the delimiter is changed while it is defined. INSERT
    // IGNORE followed by SELECT returns the id both for a new description and for one already
    // stored.
    rows(
        "DROP PROCEDURE insert_and_get_os_description_id;\nDELIMITER //\n"
        "CREATE PROCEDURE insert_and_get_os_description_id(IN inDescription VARCHAR(255), "
        "IN inKind INT) BEGIN INSERT IGNORE INTO os_descriptions (kind, description) VALUES "
        "(inKind, inDescription); SELECT descriptionId FROM os_descriptions WHERE kind = inKind "
        "AND description = inDescription; END //\nDELIMITER ;\n");
}

}  // namespace
