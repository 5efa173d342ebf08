// The processes of an incident's context against a real MariaDB with the project's schema: a
// process with its parent and its parent's parent, stored against derived uuids (the derived
// ones from python3's hashlib), rows without a usable start, retries and empty input.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DataAccessMariaDbSupport.h"
#include "ProcessUuidOracle.h"
#include "RowFaultPool.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentContextRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::runStatement;
using server_test::uuidHex;

constexpr const char* kContextDatabase = "incident_context";
const std::string kContextSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kContextMachine = "0102030405060708090a0b0c0d0e0f10";
const std::string kStoredUuid = "11111111222233334444555555555555";
// 2024-01-02 03:04:05 UTC.
constexpr std::int64_t kContextStartSecond = 1704164645;
constexpr const char* kContextStartText = "2024-01-02 03:04:05";

// Counts the connections that the data access takes.
class CountingPool : public dbc::IConnectionManager {
public:
    explicit CountingPool(dbc::IConnectionManager* real) : real_(real) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        ++taken;
        return real_->getConnection(attempts);
    }
    const std::string& getHost() const override { return real_->getHost(); }

    std::atomic<int> taken{0};

private:
    dbc::IConnectionManager* real_;
};

class DataAccessIncidentContextOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kContextDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        observer_ = server_->connect(kContextDatabase);
        server_test::startDataAccessCase(
            *observer_, {"processes", "modules", "modules_file", "computer_identities",
                         "process_owners", "processes_command_lines"});
        real_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kContextDatabase);
        faults_ = std::make_unique<server_test::RowFaultPool>(
            real_.get(), ESqlStatement::GET_PROCESSES_FOR_KYR_INCIDENT_CONTEXT);
        *faults_->failuresLeft = 0;
        counting_ = std::make_unique<CountingPool>(faults_.get());
        access_ = std::make_unique<DataAccess>(&reporting_, counting_.get(), nullptr, &handler_,
                                               nullptr, 10);
        run(fmt::format(
            "INSERT INTO computer_identities (groupId, computerName, computerUuid) VALUES "
            "(5, 'mac-5', 0x{})",
            kContextMachine));
        run(
            fmt::format("INSERT INTO modules (moduleId, sha1, mfId) VALUES (1, 0x{}, 1), "
                        "(2, NULL, 2)",
                        kContextSha1));
        run("INSERT INTO modules_file VALUES (1, 'tool'), (2, 'shell')");
        run("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (1, 'tool -v')");
        run("INSERT INTO process_owners (ownerId, sid, username) VALUES (1, 'S-1-5-18', 'root')");
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    void run(const std::string& text) { runStatement(*observer_, text); }

    // `start`, `parentPid` and `uuid` are SQL.
    void addProcess(long long id, const std::string& parent, int pid, int moduleId,
                    const std::string& start, const std::string& parentPid,
                    const std::string& uuid) {
        run(fmt::format(
            "INSERT INTO processes (processId, clientId, parentId, moduleId, pid, startTime, "
            "parentPid, processUuid, cmdLineId, ownerId, integrityLevel) "
            "VALUES ({}, 5, {}, {}, {}, {}, {}, {}, 1, 1, 12288)",
            id, parent, moduleId, pid, start, parentPid, uuid));
    }

    std::string started() const { return fmt::format("'{}'", kContextStartText); }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::IConnectionManager> real_;
    std::unique_ptr<server_test::RowFaultPool> faults_;
    std::unique_ptr<CountingPool> counting_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessIncidentContextOnMariaDb, EmptyInputTakesNoConnection) {
    EXPECT_TRUE(access_->getProcessesForIncidentContext({}).empty());
    EXPECT_EQ(counting_->taken, 0);
}

// Process 3 (derived uuid) runs under 2 (stored uuid), which runs under 1 (derived uuid, no
// parent pid, no image hash). Each record carries its parent and its parent's parent.
TEST_F(DataAccessIncidentContextOnMariaDb, ProcessesWithParentsAndDerivedOrStoredUuids) {
    addProcess(1, "NULL", 100, 2, started(), "NULL", "NULL");
    addProcess(2, "1", 200, 2, started(), "100", "0x" + kStoredUuid);
    addProcess(3, "2", 300, 1, started(), "200", "NULL");
    const std::vector<std::string> derived = server_test::derivedProcessUuidsByPython(
        fmt::format("300 {0} {1} 200\n100 {0} - 4294967295\n", kContextStartSecond, kContextSha1));
    ASSERT_EQ(derived.size(), 2U);

    const std::vector<da::IncidentContextProcess> processes =
        access_->getProcessesForIncidentContext({3, 2, 1});
    ASSERT_EQ(processes.size(), 3U);
    const da::IncidentContextProcess& root = processes[0];
    const da::IncidentContextProcess& middle = processes[1];
    const da::IncidentContextProcess& leaf = processes[2];

    EXPECT_EQ(leaf.id, 3);
    EXPECT_EQ(uuidHex(leaf.process.processUuid), derived[0]);
    EXPECT_EQ(uuidHex(leaf.process.computerUuid), kContextMachine);
    EXPECT_EQ(uuidHex(leaf.computerUuid), kContextMachine);
    EXPECT_EQ(leaf.pid, 300U);
    EXPECT_EQ(leaf.startTime.time_since_epoch().count(), kContextStartSecond * 1000000);
    EXPECT_FALSE(leaf.endTime);
    EXPECT_TRUE(leaf.module.sha1().isValid());
    EXPECT_EQ(leaf.imageName, "tool");
    EXPECT_EQ(leaf.ownerSid, "S-1-5-18");
    EXPECT_EQ(leaf.commandLine, "tool -v");
    EXPECT_EQ(leaf.userName, "root");
    EXPECT_EQ(leaf.computerName, "mac-5");
    EXPECT_EQ(leaf.integrityLevel, 12288);
    EXPECT_FALSE(leaf.ended);
    ASSERT_TRUE(leaf.parent);
    EXPECT_EQ(leaf.parent->id, 2);
    EXPECT_EQ(leaf.parent->pid, 200);
    EXPECT_EQ(leaf.parent->parentPid, 100);
    EXPECT_EQ(uuidHex(leaf.parent->processUuid), kStoredUuid);
    EXPECT_EQ(leaf.parent->imageName, "shell");
    ASSERT_TRUE(leaf.parent->startTime);
    EXPECT_EQ(*leaf.parent->startTime, leaf.startTime);
    ASSERT_TRUE(leaf.relatedProcess);
    EXPECT_EQ(leaf.relatedProcess->id, 1);
    EXPECT_EQ(leaf.relatedProcess->pid, 100);
    EXPECT_EQ(leaf.relatedProcess->parentPid, -1);
    EXPECT_EQ(uuidHex(leaf.relatedProcess->processUuid), derived[1]);

    // A stored uuid is used unchanged; the related process of a process under the root is
    // absent, and the root has neither.
    EXPECT_EQ(uuidHex(middle.process.processUuid), kStoredUuid);
    ASSERT_TRUE(middle.parent);
    EXPECT_EQ(uuidHex(middle.parent->processUuid), derived[1]);
    EXPECT_FALSE(middle.relatedProcess);
    EXPECT_EQ(uuidHex(root.process.processUuid), derived[1]);
    EXPECT_FALSE(root.parent);
    EXPECT_FALSE(root.relatedProcess);
}

TEST_F(DataAccessIncidentContextOnMariaDb, ProcessWithoutUsableStartIsLeftOut) {
    addProcess(1, "NULL", 100, 1, started(), "NULL", "NULL");
    addProcess(2, "NULL", 200, 1, "NULL", "NULL", "NULL");
    addProcess(3, "NULL", 300, 1, started(), "NULL", "NULL");
    run("UPDATE processes SET endTime = '2024-01-02 04:00:00' WHERE processId = 3");
    const std::vector<da::IncidentContextProcess> processes =
        access_->getProcessesForIncidentContext({1, 2, 3, 404});
    ASSERT_EQ(processes.size(), 2U);
    EXPECT_EQ(processes[0].id, 1);
    EXPECT_EQ(processes[1].id, 3);
    ASSERT_TRUE(processes[1].endTime);
    // 04:00:00 is 55 minutes and 55 seconds after the start.
    EXPECT_EQ(processes[1].endTime->time_since_epoch().count(),
              (kContextStartSecond + 3355) * 1000000);
    EXPECT_TRUE(processes[1].ended);
}

// The lock time-out after the first row retries the read, which keeps that row once.
TEST_F(DataAccessIncidentContextOnMariaDb, RetriedReadKeepsEachProcessOnce) {
    addProcess(1, "NULL", 100, 1, started(), "NULL", "NULL");
    addProcess(2, "NULL", 200, 1, started(), "NULL", "NULL");
    *faults_->failuresLeft = 1;
    const std::vector<da::IncidentContextProcess> processes =
        access_->getProcessesForIncidentContext({1, 2});
    EXPECT_EQ(*faults_->failuresLeft, 0);
    ASSERT_EQ(processes.size(), 2U);
    EXPECT_EQ(processes[0].id, 1);
    EXPECT_EQ(processes[1].id, 2);
}

}  // namespace
