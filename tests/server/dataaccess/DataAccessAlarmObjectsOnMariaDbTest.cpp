// The objects around listed alarms (the computer, the process and its parent, the event) read
// against a real MariaDB with the project's schema, from the tables that the event writer and
// the computer records fill.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/AlarmRecords.h"
#include "server/records/RecordConventions.h"
#include "support/MariaDbSuite.h"

namespace {

// Links a few rows by id in SetUp and checks what getAlarmObjectsInfo assembles from them. The
// schema database is started once for the suite, then prepare and the inserts run before each
// test, so the expected values are mostly the literals of those inserts. One test reads two
// contrasting alarms beside an id that is not stored; the other covers an empty id list, a failing
// query and an id that finds nothing.
constexpr const char* kAlarmObjectsDatabase = test_support::MariaDbServer::kSchemaDatabase;

class DataAccessAlarmObjectsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kAlarmObjectsDatabase, ""); }

    void SetUp() override {
        // The tables filled below are all in this list; an insert into a further table needs its
        // name here too.
        if (!prepare(kAlarmObjectsDatabase,
                     {"alarms", "computer_groups", "clients", "processes", "files", "modules",
                      "modules_file", "modules_metadata", "events"})) {
            return;
        }
        // Alarm 1: a known computer, a process with a module and metadata, its parent, its
        // event. Alarm 2: no process, a computer with no client row, no stored event.
        run("INSERT INTO computer_groups (groupId, name, isGroup) VALUES (5, 'pc5', 0), "
            "(6, 'node6', 0)");
        run("INSERT INTO clients (groupId, osFamily, supportsNetworkIsolation) VALUES (5, 2, 1)");
        run("INSERT INTO files (fileId, fileName) VALUES (1, 'evil'), (2, 'launchd')");
        run("INSERT INTO modules_file (mfId, mfName) VALUES (1, 'evil.bin'), (2, 'launchd')");
        // 40 digits '1' are 20 bytes of 0x11 and 64 digits '2' are 32 bytes of 0x22. Each module
        // has just one of its two hashes, so a hash taken from the wrong column or module shows.
        run("INSERT INTO modules (moduleId, sha1, sha256, mfId, status) VALUES "
            "(100, 0x" +
            std::string(40, '1') + ", NULL, 1, 3), (101, NULL, 0x" + std::string(64, '2') +
            ", 2, 0)");
        run("INSERT INTO modules_metadata (moduleId, cloudReputation, signType) VALUES "
            "(100, 7, 2)");
        run("INSERT INTO processes (processId, clientId, parentId, moduleId, fileId, pid) VALUES "
            "(10, 5, 11, 100, 1, 4242), (11, 5, NULL, 101, 2, 1)");
        run("INSERT INTO events (eventId, timestamp, client, opcode, process) VALUES "
            "(1000, '2026-02-03 04:05:06', 5, 7, 10)");
        // Computer 5 has two unresolved scores, 80 and 30, so its status has to come from 80. The
        // one alarm of computer 6 is resolved, so its 10 must not count.
        run("INSERT INTO alarms (alarmId, eventId, process, groupId, score, resolved) VALUES "
            "(1, 1000, 10, 5, 80, 0), (2, 1001, NULL, 6, 10, 1), (3, 1000, 10, 5, 30, 0)");
    }
};

TEST_F(DataAccessAlarmObjectsOnMariaDb, ListedAlarmsGetTheirComputerProcessesAndEvent) {
    std::vector<da::AlarmRelatedObjectsInfo> infos(1);
    // Alarm 9 is not stored; the rest come in alarm id order whatever the list's.
    ASSERT_TRUE(access_->getAlarmObjectsInfo({9, 2, 1}, &infos));
    // The element already in the vector stays in front and the two found alarms are appended: 1 +
    // 2 = 3. ASSERT stops the test here, since the indexes below need all three.
    ASSERT_EQ(infos.size(), 3U);
    EXPECT_EQ(infos[0], da::AlarmRelatedObjectsInfo{});

    const da::AlarmRelatedObjectsInfo& full = infos[1];
    EXPECT_EQ(full.alarmId, 1);
    EXPECT_EQ(full.computerId, 5);
    EXPECT_EQ(full.computerName, "pc5");
    // The worst unresolved alarm of the computer.
    EXPECT_EQ(full.computerStatus, severityFromScore(80));
    EXPECT_EQ(full.computerOsFamily, 2);
    EXPECT_TRUE(full.supportsNetworkIsolation);
    EXPECT_EQ(full.maliciousProcess, L"evil");
    EXPECT_EQ(full.current.processId, 10);
    EXPECT_EQ(full.current.systemProcessId, 4242);
    EXPECT_EQ(full.current.processName, "evil");
    EXPECT_EQ(full.current.moduleId, 100);
    EXPECT_EQ(full.current.moduleName, "evil.bin");
    EXPECT_EQ(full.current.moduleStatus, 3);
    ASSERT_TRUE(full.current.moduleHash.sha1().isValid());
    EXPECT_FALSE(full.current.moduleHash.sha256().isValid());
    // The module has no SHA-256, so the primary hash is the SHA-1, and index 19 is its last byte.
    EXPECT_EQ(full.current.moduleHash.primaryHashData()[19], 0x11);
    EXPECT_EQ(full.current.moduleNbReputation, 7);
    EXPECT_EQ(full.current.moduleSignatureType, 2);
    EXPECT_EQ(full.parent.processId, 11);
    EXPECT_EQ(full.parent.systemProcessId, 1);
    EXPECT_EQ(full.parent.processName, "launchd");
    EXPECT_EQ(full.parent.moduleId, 101);
    EXPECT_FALSE(full.parent.moduleHash.sha1().isValid());
    EXPECT_TRUE(full.parent.moduleHash.sha256().isValid());
    EXPECT_EQ(full.parent.moduleNbReputation, std::nullopt);
    EXPECT_EQ(full.event.id, 1000);
    // tm_year counts from 1900, so 2026 is 126.
    EXPECT_EQ(full.event.timestamp.tm_year, 126);
    EXPECT_EQ(full.event.timestamp.tm_hour, 4);
    EXPECT_EQ(full.event.operation, 7);
    EXPECT_EQ(full.event.processId, 10);
    // The number in brackets is the system pid 4242, not the process id 10.
    EXPECT_EQ(full.event.process, "evil (4242)");

    const da::AlarmRelatedObjectsInfo& bare = infos[2];
    EXPECT_EQ(bare.alarmId, 2);
    EXPECT_EQ(bare.computerId, 6);
    EXPECT_EQ(bare.computerName, "node6");
    EXPECT_EQ(bare.computerStatus, severityFromScore(0));
    EXPECT_EQ(bare.computerOsFamily, -1);
    EXPECT_FALSE(bare.supportsNetworkIsolation);
    EXPECT_EQ(bare.current, da::AlarmRelatedProcess{});
    EXPECT_EQ(bare.parent, da::AlarmRelatedProcess{});
    // The id comes from the alarm row, as events has no row 1001; the process id then falls back
    // to -1.
    EXPECT_EQ(bare.event.id, 1001);
    EXPECT_EQ(bare.event.processId, -1);
    EXPECT_EQ(bare.event.process, "Unknown (-1)");
}

TEST_F(DataAccessAlarmObjectsOnMariaDb, NoIdsAskNothingAndAnErrorReachesTheCaller) {
    std::vector<da::AlarmRelatedObjectsInfo> infos;
    run("RENAME TABLE alarms TO alarms_away");
    // Without ids the database is not asked: the missing table goes unnoticed.
    EXPECT_TRUE(access_->getAlarmObjectsInfo({}, &infos));
    EXPECT_THROW(access_->getAlarmObjectsInfo({1}, &infos), dbc::SQLException);
    // Put back before the last read, which needs the table. The EXPECT_ checks above go on after a
    // failure, so this line is still reached.
    run("RENAME TABLE alarms_away TO alarms");
    EXPECT_TRUE(infos.empty());
    // An id that is not stored is no error: the call succeeds and appends nothing.
    EXPECT_TRUE(access_->getAlarmObjectsInfo({42}, &infos));
    EXPECT_TRUE(infos.empty());
}

}  // namespace
