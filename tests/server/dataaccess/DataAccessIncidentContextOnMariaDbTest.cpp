// The context of an incident against a real MariaDB with the project's schema. Processes: a
// process with its parent and its parent's parent, stored against derived uuids (the derived
// ones from python3's hashlib), rows without a usable start, retries and empty input.
// Detections: a full row against one of NULLs, the uuid list, retries and empty input.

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

constexpr const char* kContextDatabase = test_support::MariaDbServer::kSchemaDatabase;
// Bare hex digits, so that the same text serves after 0x in SQL and as a field in the input of the
// Python helper.
const std::string kContextSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
// The groupUuid of computer 5, which every process and alarm here belongs to; it is therefore the
// expected computer uuid throughout.
const std::string kContextMachine = "0102030405060708090a0b0c0d0e0f10";
const std::string kStoredUuid = "11111111222233334444555555555555";
// 2024-01-02 03:04:05 UTC.
constexpr std::int64_t kContextStartSecond = 1704164645;
// The same instant as kContextStartSecond, in the form that SQL takes. Rows are written with this
// text and checked against the number, so the two must change together.
constexpr const char* kContextStartText = "2024-01-02 03:04:05";

// Counts the connections that the data access takes.
class CountingPool : public dbc::IConnectionManager {
public:
    // The wrapped manager is borrowed and must outlive this object.
    explicit CountingPool(dbc::IConnectionManager* real) : real_(real) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        // Counted before the request is passed on, so a request that fails in the real pool counts
        // as well.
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
        // A skip in the base SetUp returns from that function only, and this one would carry on
        // with a null server_.
        if (!server_) {
            return;
        }
        // The test's own writes use this separate connection, so they neither add to the pool's
        // count nor meet the injected fault.
        observer_ = server_->connect(kContextDatabase);
        // The database is shared by the whole suite and the rows below use fixed ids, so these
        // tables must not bring rows over from an earlier case.
        server_test::startDataAccessCase(*observer_,
                                         {"processes", "modules", "modules_file", "computer_groups",
                                          "process_owners", "processes_command_lines", "alarms"});
        // Requests pass from access_ through counting_ and faults_ to real_. Each layer keeps a
        // plain pointer to the next, so they are built from the innermost outwards.
        real_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kContextDatabase);
        // SetUp runs on the finished object, so the override of a derived fixture is the one
        // called here; in a constructor it would not be.
        faults_ = std::make_unique<server_test::RowFaultPool>(real_.get(), faultedStatement());
        *faults_->failuresLeft = 0;
        counting_ = std::make_unique<CountingPool>(faults_.get());
        access_ = std::make_unique<DataAccess>(&reporting_, counting_.get(), nullptr, &handler_,
                                               nullptr, 10);
        // Id 5 is the one that addProcess writes as clientId and addAlarm as groupId.
        run(
            fmt::format("INSERT INTO computer_groups (groupId, name, groupUuid) VALUES "
                        "(5, 'mac-5', 0x{})",
                        kContextMachine));
        // Module 1 has a hash and the file name 'tool'; module 2 has no hash and the name 'shell'.
        // Tests choose between them to get a process with or without an image hash.
        run(
            fmt::format("INSERT INTO modules (moduleId, sha1, mfId) VALUES (1, 0x{}, 1), "
                        "(2, NULL, 2)",
                        kContextSha1));
        run("INSERT INTO modules_file VALUES (1, 'tool'), (2, 'shell')");
        run("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (1, 'tool -v')");
        run("INSERT INTO process_owners (ownerId, sid, username) VALUES (1, 'S-1-5-18', 'root')");
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // The statement whose read fails once after its first row while failuresLeft is set.
    virtual ESqlStatement faultedStatement() const {
        return ESqlStatement::GET_PROCESSES_FOR_KYR_INCIDENT_CONTEXT;
    }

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

    // Adds the quotes that addProcess expects in its start argument.
    std::string started() const { return fmt::format("'{}'", kContextStartText); }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    // Members are destroyed in reverse order, so access_ goes first and real_ after the wrappers
    // that point to it. Keep this order of declaration.
    std::unique_ptr<dbc::IConnectionManager> real_;
    std::unique_ptr<server_test::RowFaultPool> faults_;
    std::unique_ptr<CountingPool> counting_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessIncidentContextOnMariaDb, EmptyInputTakesNoConnection) {
    EXPECT_TRUE(access_->getProcessesForIncidentContext({}).empty());
    // Shows that the call returns before it asks the pool, not merely that it finds no rows.
    EXPECT_EQ(counting_->taken, 0);
}

// Process 3 (derived uuid) runs under 2 (stored uuid), which runs under 1 (derived uuid, no
// parent pid, no image hash). Each record carries its parent and its parent's parent.
TEST_F(DataAccessIncidentContextOnMariaDb, ProcessesWithParentsAndDerivedOrStoredUuids) {
    // All three start in the same second, so only pid, parent pid and image hash can make the
    // derived uuids differ.
    addProcess(1, "NULL", 100, 2, started(), "NULL", "NULL");
    addProcess(2, "1", 200, 2, started(), "100", "0x" + kStoredUuid);
    addProcess(3, "2", 300, 1, started(), "200", "NULL");
    // One input line per process: pid, start second, image hash or "-", parent pid. A missing
    // parent pid is written as 4294967295, which is -1 as an unsigned 32-bit number. derived[0]
    // belongs to process 3 and derived[1] to process 1.
    const std::vector<std::string> derived = server_test::derivedProcessUuidsByPython(
        fmt::format("300 {0} {1} 200\n100 {0} - 4294967295\n", kContextStartSecond, kContextSha1));
    ASSERT_EQ(derived.size(), 2U);

    const std::vector<da::IncidentContextProcess> processes =
        access_->getProcessesForIncidentContext({3, 2, 1});
    ASSERT_EQ(processes.size(), 3U);
    // The ids were asked for as 3, 2, 1, but the records come back in ascending order of id.
    const da::IncidentContextProcess& root = processes[0];
    const da::IncidentContextProcess& middle = processes[1];
    const da::IncidentContextProcess& leaf = processes[2];

    EXPECT_EQ(leaf.id, 3);
    EXPECT_EQ(uuidHex(leaf.process.processUuid), derived[0]);
    EXPECT_EQ(uuidHex(leaf.process.computerUuid), kContextMachine);
    EXPECT_EQ(uuidHex(leaf.computerUuid), kContextMachine);
    EXPECT_EQ(leaf.pid, 300U);
    // Time points count microseconds: 1704164645 seconds become 1704164645000000.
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
    // The NULL parent pid of process 1 is read as -1, the same value that its derived uuid is
    // built from.
    EXPECT_EQ(leaf.relatedProcess->parentPid, -1);
    // The derivation also applies to a process reached only over two parent links, and must give
    // the same uuid as that process's own record, checked on root below.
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
    // Process 2 has no start time and 404 has no row. Both are dropped without an error and
    // without an empty record in their place.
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
    // Two rows are needed: the fault strikes after the first one, when the result is already
    // partly filled.
    addProcess(1, "NULL", 100, 1, started(), "NULL", "NULL");
    addProcess(2, "NULL", 200, 1, started(), "NULL", "NULL");
    *faults_->failuresLeft = 1;
    const std::vector<da::IncidentContextProcess> processes =
        access_->getProcessesForIncidentContext({1, 2});
    // Proves that the fault was used up; otherwise the test would pass without any retry.
    EXPECT_EQ(*faults_->failuresLeft, 0);
    // Had the failed read's row been kept, the result would hold processes 1, 1 and 2.
    ASSERT_EQ(processes.size(), 2U);
    EXPECT_EQ(processes[0].id, 1);
    EXPECT_EQ(processes[1].id, 2);
}

// Reuses the processes, the pool layers and the suite's start of the server; only the statement
// that the fault hits is replaced.
class DataAccessIncidentIndicatorsOnMariaDb : public DataAccessIncidentContextOnMariaDb {
protected:
    ESqlStatement faultedStatement() const override {
        return ESqlStatement::GET_ALARMS_FOR_KYR_INCIDENT_CONTEXT;
    }

    // An alarm on computer 5 with only the columns that may not be NULL set.
    void addAlarm(int id, const std::string& uuid) {
        // Unlike in addProcess, uuid is bare hex here, and the 0x is added by this text.
        run(fmt::format("INSERT INTO alarms (alarmId, groupId, alarmUuid) VALUES ({}, 5, 0x{})", id,
                        uuid));
    }

    // Expects 32 hex digits without dashes. A shorter text throws from substr or stoi; digits
    // beyond the 32nd are ignored.
    static boost::uuids::uuid uuidOf(const std::string& hex) {
        boost::uuids::uuid uuid{};
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            // Two digits make one byte: of kFirstAlarm, "a0" at position 0 gives 160 and "01" at
            // position 30 gives byte 15 the value 1. Two digits never exceed 255, so the cast
            // loses nothing.
            uuid.data[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        return uuid;
    }
};

// The four alarm uuids differ only in their last digit, which equals the alarmId a test gives
// them, so order by uuid and by id agree.
const std::string kFirstAlarm = "a0000000000000000000000000000001";
const std::string kSecondAlarm = "a0000000000000000000000000000002";
const std::string kThirdAlarm = "a0000000000000000000000000000003";
const std::string kOtherAlarm = "a0000000000000000000000000000004";
// Stored in the alarm only; the row of process 1 has no uuid.
const std::string kSecondProcessUuid = "22222222333344445555666666666666";

TEST_F(DataAccessIncidentIndicatorsOnMariaDb, EmptyInputTakesNoConnection) {
    EXPECT_TRUE(access_->getIndicatorsForIncidentContext({}).empty());
    EXPECT_EQ(counting_->taken, 0);
}

// Alarm 1 fills every column, on process 2 (stored uuid) with process 1 as its second
// process; alarm 2 holds NULL wherever the table allows it; alarm 4 is not asked for.
TEST_F(DataAccessIncidentIndicatorsOnMariaDb, ThreeUuidsReadFullAndNullRows) {
    // The modules are chosen so that the first process of the alarm has a hash and the name
    // 'tool', while the second has no hash and the name 'shell'.
    addProcess(1, "NULL", 100, 2, started(), "NULL", "NULL");
    addProcess(2, "1", 200, 1, started(), "100", "0x" + kStoredUuid);
    // Several values sit at the edge of a type: 18446744073709551615 is the largest unsigned
    // 64-bit number, 5000000000 does not fit in 32 bits, 50443 does not fit in a signed 16-bit
    // number, and the negative ones would change if read as unsigned.
    run(fmt::format(
        "INSERT INTO alarms (alarmId, groupId, alarmUuid, alarmType, alarmClass, alarmTime, "
        "score, priority, process, processUuid, threatName, objectPath, detectionCode, "
        "ruleId, ruleFamily, secondProcess, secondProcessUuid, protocol, sourceAddress, "
        "sourcePort, destinationAddress, sourceMac, destinationMac, arpMac, arpMacEui64, "
        "url, cloudVolume, cloudReputation, resolved, sha1, signerName, resolveTaskId) VALUES "
        "(1, 5, 0x{}, 7, 3, '2024-01-02 04:00:00', 80, -2, 2, 0x{}, 'Trojan', '/tmp/x', 9, "
        "4000, 12, 1, 0x{}, 6, '10.0.0.1', 50443, '10.0.0.2', 18446744073709551615, 1, "
        "2, 1, 'http://a', 5000000000, -7, 1, 0x{}, 'Signer', -3)",
        kFirstAlarm, kStoredUuid, kSecondProcessUuid, kContextSha1));
    addAlarm(2, kSecondAlarm);
    addAlarm(3, kThirdAlarm);
    addAlarm(4, kOtherAlarm);

    // Asked for as 3, 1, 2 and expected back as 1, 2, 3, so the result does not follow the order
    // of the input.
    const std::vector<da::IncidentContextIndicator> indicators =
        access_->getIndicatorsForIncidentContext(
            {uuidOf(kThirdAlarm), uuidOf(kFirstAlarm), uuidOf(kSecondAlarm)});
    // The whole list is read over a single connection, not one for each uuid.
    EXPECT_EQ(counting_->taken, 1);
    ASSERT_EQ(indicators.size(), 3U);
    EXPECT_EQ(uuidHex(indicators[2].alarmUuid), kThirdAlarm);

    const da::IncidentContextIndicator& full = indicators[0];
    EXPECT_EQ(uuidHex(full.alarmUuid), kFirstAlarm);
    EXPECT_EQ(uuidHex(full.computerUuid.value()), kContextMachine);
    EXPECT_EQ(full.alarmType, 7);
    EXPECT_EQ(full.alarmClass, 3);
    EXPECT_EQ(full.score, 80);
    EXPECT_EQ(full.priority, -2);
    EXPECT_EQ(full.alarmTime.time_since_epoch().count(), (kContextStartSecond + 3355) * 1000000);
    // Comes from the row of process 2, not from the alarm, whose own time is 3355 seconds later.
    EXPECT_EQ(full.processStartTime.time_since_epoch().count(), kContextStartSecond * 1000000);
    EXPECT_EQ(full.threatName, "Trojan");
    EXPECT_EQ(full.objectPath, "/tmp/x");
    EXPECT_EQ(full.computerName, "mac-5");
    EXPECT_EQ(full.imageName, "tool");
    EXPECT_EQ(full.commandLine, "tool -v");
    EXPECT_EQ(full.userName, "root");
    EXPECT_EQ(full.ownerSid, "S-1-5-18");
    EXPECT_EQ(full.detectionCode, 9U);
    EXPECT_EQ(full.signerName, "Signer");
    EXPECT_EQ(full.ruleId, 4000);
    ASSERT_TRUE(full.processUuid);
    EXPECT_EQ(uuidHex(*full.processUuid), kStoredUuid);
    EXPECT_EQ(full.url, "http://a");
    // The INSERT above leaves referer out, so it must read as absent and not as an empty text.
    EXPECT_FALSE(full.referer);
    EXPECT_EQ(full.resolveTaskId, -3);
    EXPECT_EQ(full.cloudVolume, 5000000000U);
    EXPECT_EQ(full.cloudReputation, -7);
    EXPECT_TRUE(full.resolved);
    EXPECT_EQ(full.processId, 2);
    EXPECT_EQ(full.integrityLevel, 12288);
    EXPECT_EQ(full.secondIntegrityLevel, 12288);
    EXPECT_EQ(full.secondImageName, "shell");
    EXPECT_EQ(full.secondCommandLine, "tool -v");
    EXPECT_EQ(full.secondUserName, "root");
    ASSERT_TRUE(full.module);
    EXPECT_TRUE(full.module->sha1().isValid());
    EXPECT_FALSE(full.module->sha256().isValid());
    // The second process's module has no hash.
    EXPECT_FALSE(full.secondModule);
    EXPECT_EQ(full.processImageName, "tool");
    EXPECT_EQ(full.sourceAddress, "10.0.0.1");
    EXPECT_EQ(full.destinationAddress, "10.0.0.2");
    EXPECT_EQ(full.protocol, 6);
    EXPECT_EQ(full.ruleFamily, 12);
    EXPECT_EQ(full.sourcePort, 50443);
    ASSERT_TRUE(full.sourceMac && full.destinationMac && full.arpMac);
    // The second number of a pair tells about EUI-64: arpMac has 1 from arpMacEui64. Nothing of
    // the kind is inserted for the source and destination addresses, and theirs is 0.
    EXPECT_EQ(*full.sourceMac, (da::IncidentContextMac{18446744073709551615ULL, 0}));
    EXPECT_EQ(*full.destinationMac, (da::IncidentContextMac{1, 0}));
    EXPECT_EQ(*full.arpMac, (da::IncidentContextMac{2, 1}));
    ASSERT_TRUE(full.process && full.secondProcess);
    EXPECT_EQ(uuidHex(full.process->processUuid), kStoredUuid);
    EXPECT_EQ(uuidHex(full.process->computerUuid), kContextMachine);
    // The uuid stored in the alarm is used as it is, not one derived from the row of process 1.
    EXPECT_EQ(uuidHex(full.secondProcess->processUuid), kSecondProcessUuid);
    EXPECT_EQ(uuidHex(full.secondProcess->computerUuid), kContextMachine);

    // Without a process, a time or any optional column everything optional is empty and the
    // required texts are empty.
    const da::IncidentContextIndicator& bare = indicators[1];
    EXPECT_EQ(uuidHex(bare.alarmUuid), kSecondAlarm);
    // alarmTime is not optional, so a NULL shows as the default time point.
    EXPECT_EQ(bare.alarmTime, utils::TimePoint{});
    EXPECT_EQ(bare.imageName, "");
    // Computer fields are left out of this check because addAlarm still places the alarm on
    // computer 5.
    EXPECT_FALSE(bare.detectionCode || bare.signerName || bare.processUuid || bare.url ||
                 bare.resolveTaskId || bare.cloudVolume || bare.processId || bare.module ||
                 bare.secondModule || bare.sourcePort || bare.protocol || bare.sourceMac ||
                 bare.arpMac || bare.process || bare.secondProcess || bare.integrityLevel ||
                 bare.secondUserName || bare.processImageName);
    EXPECT_FALSE(bare.resolved);
}

// The lock time-out after the first row retries the read, which keeps that row once.
TEST_F(DataAccessIncidentIndicatorsOnMariaDb, RetriedReadKeepsEachIndicatorOnce) {
    // Two alarms, for the same reason as two processes above: the retry must start with one row
    // already collected.
    addAlarm(1, kFirstAlarm);
    addAlarm(2, kSecondAlarm);
    *faults_->failuresLeft = 1;
    const std::vector<da::IncidentContextIndicator> indicators =
        access_->getIndicatorsForIncidentContext({uuidOf(kFirstAlarm), uuidOf(kSecondAlarm)});
    // Without this a fault set on the wrong statement would go unnoticed, as the read would then
    // simply succeed the first time.
    EXPECT_EQ(*faults_->failuresLeft, 0);
    ASSERT_EQ(indicators.size(), 2U);
    EXPECT_EQ(uuidHex(indicators[0].alarmUuid), kFirstAlarm);
    EXPECT_EQ(uuidHex(indicators[1].alarmUuid), kSecondAlarm);
}

}  // namespace
