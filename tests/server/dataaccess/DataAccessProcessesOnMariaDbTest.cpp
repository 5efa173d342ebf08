// The process records, the external store's process identifiers, the script safe flag and the
// directory users of DataAccess against a real MariaDB with the project's schema. Derived
// process uuids and the identifier hash are checked against python3's hashlib and integers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ProcessUuidOracle.h"
#include "server/MySQLException.h"
#include "server/ProcessLookupRecords.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

constexpr const char* kProcessesDatabase = test_support::MariaDbServer::kSchemaDatabase;

using server_test::StatementFaultPool;
using server_test::uuidHex;

// The identifier hash from its description, in Python's unbounded integers.
constexpr const char* kIdentifierHashOracle = R"(
import struct, sys
M = 2**64 - 1
for line in sys.stdin:
    w = struct.unpack('<4I', bytes.fromhex(line.strip()))
    h = (w[0] * 0xD96AAA55) & M
    for x in w[1:]:
        h = ((((h >> 16) ^ h) + x) * 0xD96AAA55) & M
    h = (((h >> 16) ^ h) * 0x7DF954AB) & M
    print((h >> 16) ^ h)
)";

boost::uuids::uuid uuidOfHex(const std::string& hex) {
    boost::uuids::uuid uuid{};
    for (std::size_t i = 0; i < 16; ++i) {
        uuid.data[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return uuid;
}

const std::string kSha1A = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha1B = "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
const std::string kMachine = "0102030405060708090a0b0c0d0e0f10";
// 2024-01-02 03:04:05 UTC.
constexpr std::int64_t kStartSecond = 1704164645;
constexpr const char* kStartText = "2024-01-02 03:04:05";

class ProcessesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kProcessesDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kProcessesDatabase);
        for (const char* table :
             {"processes", "modules", "modules_file", "modules_directory", "directories",
              "computer_groups", "process_owners", "processes_command_lines", "modules_metadata",
              "process_statistics", "process_loaded_modules", "process_scripts", "directory_users",
              "action_history"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        realPool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kProcessesDatabase);
        faults_ = std::make_unique<StatementFaultPool>(realPool_.get());
        SqlRetryWait wait;
        wait.backoffSeed = 3;
        wait.wait = [](std::int64_t) { return false; };
        DataAccess::setRetryWaitForTesting(wait);
        access_ = makeAccess(10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    std::unique_ptr<DataAccess> makeAccess(unsigned attemptLimit) {
        return std::make_unique<DataAccess>(&reporting_, faults_.get(), nullptr, &handler_, nullptr,
                                            attemptLimit);
    }

    void sql(const std::string& text) { runStatement(*observer_, text); }

    // A process of machine 5 ("mac-5", uuid kMachine) with image /usr/bin/<file> (module
    // `moduleId`, SHA-1 `sha1`), started at kStartText. `parent` and the others are SQL.
    void addProcess(long long id, const std::string& parent, int pid, long long moduleId,
                    const std::string& sha1, const std::string& parentPid = "NULL",
                    const std::string& uuid = "NULL") {
        sql(
            fmt::format("INSERT IGNORE INTO computer_groups (groupId, name, groupUuid) "
                        "VALUES (5, 'mac-5', 0x{})",
                        kMachine));
        sql(fmt::format("INSERT IGNORE INTO modules (moduleId, sha1) VALUES ({}, {})", moduleId,
                        sha1.empty() ? "NULL" : "0x" + sha1));
        sql(fmt::format("INSERT IGNORE INTO modules_file VALUES ({0}, 'tool{0}')", moduleId));
        sql("INSERT IGNORE INTO modules_directory VALUES (1, 'usr/bin/')");
        sql(fmt::format(
            "INSERT INTO processes (processId, clientId, parentId, moduleId, fileId, pid, "
            "startTime, imageMountPoint, imageDirId, parentPid, processUuid) VALUES ({}, 5, {}, "
            "{}, {}, {}, '{}', 64, 1, {}, {})",
            id, parent, moduleId, moduleId, pid, kStartText, parentPid, uuid));
    }

    // The uuids that makeProcessUuid's description gives, one per (pid, sha1, parent) line.
    static std::vector<std::string> derivedByPython(const std::string& lines) {
        return server_test::derivedProcessUuidsByPython(lines);
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> realPool_;
    std::unique_ptr<StatementFaultPool> faults_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(ProcessesOnMariaDb, ReadsAProcessWithItsStatisticsModulesAndParent) {
    addProcess(10, "NULL", 100, 1, kSha1A);
    addProcess(11, "10", 111, 2, kSha1B);
    sql("UPDATE processes SET endTime = '2024-01-02 04:00:00', status = 3, integrityLevel = 8192, "
        "flags = 2, processFlags = 33, ownerId = 1, cmdLineId = 1 WHERE processId = 11");
    sql("INSERT INTO process_owners (ownerId, sid, username) VALUES (1, 'S-1-5-21', 'jo')");
    sql("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (1, 'tool2 -x')");
    sql("INSERT INTO modules_metadata (moduleId, signerName, signType, text2, cloudReputation) "
        "VALUES (2, 'Signer', 4, 'A tool', 7)");
    sql("INSERT INTO process_statistics VALUES (11, 1, 2, 3, 4, 5, 6)");
    sql("INSERT INTO modules_directory VALUES (2, 'usr/lib/')");
    sql("INSERT INTO modules_file VALUES (50, 'libz.dylib'), (51, 'liba.dylib')");
    sql("INSERT INTO process_loaded_modules VALUES (11, 50, 2, 50), (11, 51, 2, 51)");

    da::Process process;
    ASSERT_TRUE(access_->getProcess(&process, 11));
    EXPECT_EQ(process.processId, 11);
    EXPECT_EQ(process.moduleName, "tool2");
    EXPECT_EQ(process.computerName, "mac-5");
    EXPECT_EQ(process.computerId, 5);
    EXPECT_EQ(process.sid, "S-1-5-21");
    EXPECT_EQ(process.userName, "jo");
    EXPECT_EQ(process.cmdLine, "tool2 -x");
    EXPECT_EQ(process.systemProcessId, 111);
    EXPECT_EQ(process.integrityLevel, 8192U);
    EXPECT_EQ(process.status, 3U);
    EXPECT_EQ(process.serverFlags, 2U);
    EXPECT_EQ(process.agentFlags, 33U);
    EXPECT_EQ(process.end.tm_hour, 4);
    EXPECT_EQ(process.processSignerName, "Signer");
    EXPECT_EQ(process.processSignType, 4);
    EXPECT_EQ(process.fileDescription, "A tool");
    EXPECT_EQ(process.cloudHvReputation, 7);
    EXPECT_FALSE(process.cloudHvPopularity);
    EXPECT_EQ(process.connectionCount, 1U);
    EXPECT_EQ(process.executableDrops, 6U);
    EXPECT_EQ(process.loadedModules,
              (std::vector<std::string>{"usr/lib/liba.dylib", "usr/lib/libz.dylib"}));
    EXPECT_EQ(process.parent.processId, 10);
    EXPECT_EQ(process.parent.moduleId, 1);
    EXPECT_EQ(process.parent.systemProcessId, 100);
    EXPECT_EQ(process.parent.moduleName, "tool1");
    // Known path 64 with its remainder, as the path model writes it.
    EXPECT_NE(process.modulePath.find("usr/bin/tool2"), std::string::npos) << process.modulePath;

    std::string directory = "kept";
    EXPECT_FALSE(access_->getProcessWorkingDirectory(11, &directory));
    EXPECT_EQ(directory, "kept");
    sql("INSERT INTO directories VALUES (3, 'Users/jo/')");
    sql("UPDATE processes SET currentDirId = 3 WHERE processId = 11");
    EXPECT_TRUE(access_->getProcessWorkingDirectory(11, &directory));
    EXPECT_EQ(directory, "Users/jo/");
}

TEST_F(ProcessesOnMariaDb, AProcessWithoutAStoredParentOrStatistics) {
    struct Case {
        const char* parent;
        bool found;
    };
    for (const Case& c :
         {Case{"0", true}, Case{"-4", true}, Case{"NULL", true}, Case{"99", false}}) {
        SCOPED_TRACE(c.parent);
        sql("DELETE FROM processes");
        addProcess(20, c.parent, 200, 1, kSha1A);
        da::Process process;
        process.connectionCount = 9;
        process.executableDrops = 9;
        EXPECT_EQ(access_->getProcess(&process, 20), c.found);
        EXPECT_EQ(process.processId, 20) << "the process itself is read either way";
        EXPECT_EQ(process.connectionCount, 0U);
        EXPECT_EQ(process.executableDrops, 0U);
        if (c.found) {
            EXPECT_EQ(process.parent.moduleId, -1);
            EXPECT_EQ(process.parent.systemProcessId, -1);
        }
    }
    da::Process missing;
    EXPECT_FALSE(access_->getProcess(&missing, 404));
    EXPECT_FALSE(access_->getProcessBasics(&missing, 404));
}

TEST_F(ProcessesOnMariaDb, ANullColumnEmptiesAnOptionalReadBefore) {
    addProcess(30, "NULL", 300, 1, kSha1A);
    da::Process process;
    process.integrityLevel = 16384;
    process.processSignerName = "earlier";
    ASSERT_TRUE(access_->getProcessBasics(&process, 30));
    EXPECT_FALSE(process.integrityLevel);
    EXPECT_FALSE(process.processSignerName);
    JsonSerializer serializer(true, "");
    serializer << process;
    EXPECT_NE(serializer.str().find("\"integrityLevel\": null"), std::string::npos)
        << serializer.str();
}

// A read of the parent that fails past its own retries makes the whole read run again; the
// loaded modules of the first run must not stay beside those of the second.
TEST_F(ProcessesOnMariaDb, ARetriedReadDoesNotRepeatTheLoadedModules) {
    addProcess(40, "NULL", 400, 1, kSha1A);
    addProcess(41, "40", 410, 2, kSha1B);
    sql("INSERT INTO modules_file VALUES (60, 'libc.dylib')");
    sql("INSERT INTO process_loaded_modules VALUES (41, 60, 1, 60)");
    // The process's own read passes; the parent's read fails twice, which its loop of two
    // attempts gives up on; the outer loop then runs the whole read again.
    faults_->failing = ESqlStatement::GET_PROCESS_BASICS;
    faults_->skip = 1;
    faults_->failuresLeft = 2;
    const auto access = makeAccess(2);
    da::Process process;
    process.loadedModules = {"from the caller"};
    ASSERT_TRUE(access->getProcess(&process, 41));
    EXPECT_EQ(faults_->failuresLeft, 0);
    EXPECT_EQ(process.loadedModules,
              (std::vector<std::string>{"from the caller", "usr/bin/libc.dylib"}));
    EXPECT_EQ(process.parent.systemProcessId, 400);
}

TEST_F(ProcessesOnMariaDb, TheConnectSummaryGivesMinusOneForNoParent) {
    addProcess(50, "NULL", 500, 1, kSha1A);
    addProcess(51, "50", 510, 2, kSha1B);
    const auto orphan = access_->getProcessInfoForNorvConnect(50);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->parentProcessId, -1);
    EXPECT_EQ(orphan->computerName, L"mac-5");
    ASSERT_TRUE(orphan->startTime);
    EXPECT_EQ(orphan->startTime->time_since_epoch().count(),
              kStartSecond * utils::kMicrosecondsPerSecond);
    const auto child = access_->getProcessInfoForNorvConnect(51);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->parentProcessId, 50);
    EXPECT_EQ(child->parentSystemProcessId, 500);
    EXPECT_EQ(child->modulePath, L"usr/bin/tool2");
    EXPECT_FALSE(access_->getProcessInfoForNorvConnect(404));
}

// Stored rows without a uuid of their own answer with the uuid derived from their pid, start,
// image and parent's pid, which python3 derives from the same facts.
TEST_F(ProcessesOnMariaDb, DerivedUuidsMatchAnIndependentDerivation) {
    addProcess(60, "NULL", 600, 1, kSha1A, "4294967295");
    addProcess(61, "NULL", 601, 2, kSha1B, "NULL");
    addProcess(62, "NULL", 602, 3, "", "77");
    const std::vector<std::string> expected = derivedByPython(
        fmt::format("600 {0} {1} 4294967295\n601 {0} {2} 4294967295\n602 {0} - 77\n", kStartSecond,
                    kSha1A, kSha1B));
    ASSERT_EQ(expected.size(), 3U);
    da::ProcessIdentifiersById byId;
    ASSERT_TRUE(access_->getProcessKyrUuidsByIds({60, 61, 62}, &byId));
    for (long long id : {60, 61, 62}) {
        SCOPED_TRACE(id);
        const auto one = access_->getProcessKyrUuidById(id);
        ASSERT_TRUE(one);
        EXPECT_EQ(uuidHex(one->processUuid), expected[static_cast<std::size_t>(id - 60)]);
        EXPECT_EQ(uuidHex(one->computerUuid), kMachine);
        EXPECT_EQ(byId.at(id), *one);
        // A NULL parent pid derives as -1 and the lookup finds the process by it.
        EXPECT_EQ(access_->getProcessIdByKyrUuid(*one), id);
    }
    EXPECT_FALSE(access_->getProcessKyrUuidById(404));
}

TEST_F(ProcessesOnMariaDb, ManyIdsAnswerTrueOnlyWhenEachAddsAnEntry) {
    addProcess(70, "NULL", 700, 1, kSha1A);
    addProcess(71, "NULL", 701, 1, kSha1A);
    da::ProcessIdentifiersById byId;
    EXPECT_TRUE(access_->getProcessKyrUuidsByIds({}, &byId));
    EXPECT_TRUE(access_->getProcessKyrUuidsByIds({70, 71}, &byId));
    EXPECT_EQ(byId.size(), 2U);
    da::ProcessIdentifiersById again;
    EXPECT_FALSE(access_->getProcessKyrUuidsByIds({70, 404}, &again)) << "a missing id";
    EXPECT_FALSE(access_->getProcessKyrUuidsByIds({71, 71}, &again)) << "an id twice";
    EXPECT_FALSE(access_->getProcessKyrUuidsByIds({70}, &byId)) << "an id already there";
}

TEST_F(ProcessesOnMariaDb, StoredAndDerivedIdentifiersFindTheirProcesses) {
    const std::string stored = "0a0b0c8d" + std::string(24, '1');
    ASSERT_TRUE(kyr::isStoredProcessUuid(uuidOfHex(stored)));
    addProcess(80, "NULL", 800, 1, kSha1A, "NULL", "0x" + stored);
    // Two processes with the same pid and start: the image and the parent's pid tell them apart.
    addProcess(81, "NULL", 810, 1, kSha1A, "3");
    addProcess(82, "NULL", 810, 2, kSha1B, "3");
    const auto derived = access_->getProcessKyrUuidById(82);
    ASSERT_TRUE(derived);
    ASSERT_FALSE(kyr::isStoredProcessUuid(derived->processUuid));
    const kyr::ProcessIdentifier storedId{uuidOfHex(stored), uuidOfHex(kMachine)};
    EXPECT_EQ(access_->getProcessIdByKyrUuid(storedId), 80);
    EXPECT_EQ(access_->getProcessIdByKyrUuid(*derived), 82);
    EXPECT_EQ(access_->getProcessIdByKyrUuid({derived->processUuid, boost::uuids::uuid{}}), -1)
        << "another machine";

    EXPECT_TRUE(access_->getProcessIdsByKyrUuids({}).empty());
    const std::vector<long long> both = access_->getProcessIdsByKyrUuids({*derived, storedId});
    EXPECT_EQ(both, (std::vector<long long>{80, 82})) << "the stored one first";

    // A machine without a stored uuid: NULL in the single lookups, 32 zero digits in the bulk.
    sql("INSERT INTO computer_groups (groupId, name) VALUES (6, 'mac-6')");
    sql("UPDATE processes SET clientId = 6 WHERE processId IN (80, 82)");
    const kyr::ProcessIdentifier nilStored{uuidOfHex(stored), boost::uuids::uuid{}};
    const kyr::ProcessIdentifier nilDerived{derived->processUuid, boost::uuids::uuid{}};
    EXPECT_EQ(access_->getProcessIdByKyrUuid(nilStored), 80);
    EXPECT_EQ(access_->getProcessIdByKyrUuid(nilDerived), 82);
    EXPECT_EQ(access_->getProcessIdsByKyrUuids({nilDerived}), (std::vector<long long>{82}));
}

TEST_F(ProcessesOnMariaDb, APlainUuidCarriesTheProcessId) {
    addProcess(90, "NULL", 900, 1, kSha1A);
    EXPECT_EQ(access_->getProcessIdByUuid(utils::uuidFromNumber(90, 0)), 90);
    EXPECT_EQ(access_->getProcessIdByUuid(utils::uuidFromNumber(91, 0)), -1);
}

TEST(ProcessIdentifierHash, IsTheMachineMixOverTheProcessUuidAlone) {
    const std::vector<std::string> uuids = {std::string(32, '0'), "ffffffff" + std::string(24, 'e'),
                                            "0102030405060708090a0b0c0d0e0f10"};
    std::string input;
    for (const std::string& hex : uuids) {
        input += hex + "\n";
    }
    const std::vector<std::string> expected = test_support::runPython(kIdentifierHashOracle, input);
    ASSERT_EQ(expected.size(), uuids.size());
    const kyr::ProcessIdentifierHash hash;
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        SCOPED_TRACE(uuids[i]);
        const kyr::ProcessIdentifier id{uuidOfHex(uuids[i]), {}};
        EXPECT_EQ(std::to_string(hash(id)), expected[i]);
        EXPECT_EQ(hash({id.processUuid, uuidOfHex(kMachine)}), hash(id));
        if (!id.processUuid.is_nil()) {
            EXPECT_EQ(
                hash(id),
                std::hash<MachineInfo>()(MachineInfo{
                    L"", utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag>(id.processUuid)}));
        }
    }
    // One bucket, two entries: equality tells the machines apart.
    da::ProcessIdentifierSet set{{uuidOfHex(uuids[2]), {}},
                                 {uuidOfHex(uuids[2]), uuidOfHex(kMachine)}};
    EXPECT_EQ(set.size(), 2U);
}

TEST_F(ProcessesOnMariaDb, MarkingAScriptSafeIsAudited) {
    // The script process 5 ran, as the event writer keeps it.
    sql("INSERT INTO process_scripts (processId, scriptText) VALUES (5, 'echo')");
    audit_log::NullAuditContext context(boost::uuids::uuid{{9}});
    EXPECT_TRUE(access_->updateScriptWithSafe(5, true, &context));
    EXPECT_TRUE(access_->updateScriptWithSafe(404, false, &context));
    EXPECT_EQ(firstRowOf(*observer_, "SELECT safe FROM process_scripts WHERE processId = 5").at(0),
              "1");
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT GROUP_CONCAT(objectId, ':', objectType, ':', operation, ':', "
                         "result, ':', HEX(userUuid) ORDER BY id) FROM action_history")
                  .at(0),
              "5:2:21:0:09000000000000000000000000000000,404:2:20:0:"
              "09000000000000000000000000000000");
}

TEST_F(ProcessesOnMariaDb, DirectoryUsersAreStoredCutAndReadBack) {
    da::ExtendedUserInfo user;
    user.userSsid = "S-1-5-21-7";
    user.realName = std::string(150, 'r');
    user.jobPosition = "Analyst";
    ASSERT_TRUE(access_->setUserInfo(user));
    ASSERT_TRUE(access_->setUserInfo(user)) << "a second store updates the row";
    const auto row = firstRowOf(*observer_,
                                "SELECT userId, CHAR_LENGTH(realName), orgPosition, description "
                                "FROM directory_users WHERE sid = 'S-1-5-21-7'");
    ASSERT_EQ(row.size(), 4U);
    EXPECT_EQ(row[1], "100");
    EXPECT_EQ(row[2], "NULL");
    EXPECT_EQ(row[3], "NULL");

    da::ExtendedUserInfo read;
    read.userId = std::stoi(row[0]);
    read.orgPosition = "stale";
    ASSERT_TRUE(access_->getUserInfo(&read));
    EXPECT_EQ(read.userSsid, "S-1-5-21-7");
    EXPECT_EQ(read.realName, std::string(100, 'r'));
    EXPECT_EQ(read.jobPosition, "Analyst");
    EXPECT_FALSE(read.orgPosition);

    da::ExtendedUserInfo missing;
    missing.userId = 404;
    missing.userName = "kept";
    EXPECT_TRUE(access_->getUserInfo(&missing));
    EXPECT_EQ(missing.userName, "kept");
}

TEST_F(ProcessesOnMariaDb, TouchingUsersReachesEverySidAndAgesCountInWholeMinutes) {
    std::vector<std::string> sids;
    std::string values;
    for (int i = 0; i < 2500; ++i) {
        sids.push_back(fmt::format("S-1-5-{}", i));
        values += fmt::format("{}('S-1-5-{}')", i == 0 ? "" : ",", i);
    }
    sids.push_back("S-1-5-o'brien");
    sql("INSERT INTO directory_users (sid) VALUES " + values + ",('S-1-5-o''brien'),('S-9')");
    ASSERT_TRUE(access_->setUsersLastUpdated(sids));
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT COUNT(*) FROM directory_users WHERE lastUpdated IS "
                         "NOT NULL AND sid <> 'S-9'")
                  .at(0),
              "2501");
    EXPECT_EQ(
        firstRowOf(*observer_, "SELECT lastUpdated FROM directory_users WHERE sid = 'S-9'").at(0),
        "NULL");
    EXPECT_TRUE(access_->setUsersLastUpdated({})) << "no insert, still the update";

    // Updated 30 s and 70 s ago: 59 s is 0 minutes (both stale), 90 s is 1 minute.
    sql("DELETE FROM directory_users");
    sql("INSERT INTO directory_users (sid, lastUpdated) VALUES "
        "('recent', UTC_TIMESTAMP() - INTERVAL 30 SECOND), "
        "('older', UTC_TIMESTAMP() - INTERVAL 70 SECOND)");
    std::vector<std::string> stale{"before"};
    ASSERT_TRUE(access_->getUsersWithStaleADInfo(std::chrono::seconds(59), &stale));
    EXPECT_EQ(stale, (std::vector<std::string>{"before", "older", "recent"}));
    stale.clear();
    ASSERT_TRUE(access_->getUsersWithStaleADInfo(std::chrono::seconds(90), &stale));
    EXPECT_EQ(stale, (std::vector<std::string>{"older"}));
}

}  // namespace
