// The full alarm read against a real MariaDB with the project's schema: one fixture alarm read
// field by field through the column table, an alarm of NULLs, the score levels, the module
// hashes, the hardware addresses, the Mach-O, PE and ELF signer rules and a user lookup that
// fails. Rows are put in with plain SQL, into the tables the event writer fills.

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "localisation/Language.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/AlarmRecords.h"
#include "server/records/RecordsTestSupport.h"
#include "support/CalendarTime.h"

namespace {

// Stores one densely filled alarm before each test and compares what getAlarm writes into a
// da::Alarm with a record built by hand. insertFixtureAlarm and fixtureAlarm are two sides of the
// same data, so a value changed in one needs its counterpart changed in the other. callerAlarm
// supplies contents that exist before the read, which tells fields the reader overwrites from
// fields it leaves alone. The later tests update rows of the fixture, add an alarm of their own or
// swap the user lookup, and then read again.
constexpr const char* kAlarmReadsDatabase = test_support::MariaDbServer::kSchemaDatabase;
// The SQL strings below spell this id out as 7, so a new value has to be changed there as well.
constexpr int kFixtureAlarm = 7;

using test_support::makeTm;

// N is the hash length in bytes: 20 for SHA-1, 32 for SHA-256. repeatedHash<20>(0xAA) equals a
// column written as 0x followed by 40 digits 'a'.
template <std::size_t N>
Hash<StaticBufferHash<N>> repeatedHash(std::uint8_t byte) {
    std::array<std::uint8_t, N> bytes{};
    bytes.fill(byte);
    return Hash<StaticBufferHash<N>>(StaticBufferHash<N>(bytes));
}

// Lets Path itself format the expected text, so the expectation follows its rendering of the id
// and the remainder instead of a literal copy.
std::string knownPathText(std::uint32_t id, const char* remainder) {
    return utils::wideToUtf8(Path(id, utils::utf8ToWide(remainder)).toString(true));
}

// A data access whose user lookup finds nobody.
class NoUserDataAccess : public DataAccess {
public:
    using DataAccess::DataAccess;
    // Leaves its argument untouched. getAlarm reaches the lookup through this virtual call and
    // gives up when it returns false.
    bool getUserInfo(da::ExtendedUserInfo*) override { return false; }
};

// The fixture rows have fixed ids and are inserted again before each test, so the listed tables
// have to be empty once prepare has returned. In exchange a test may change rows without restoring
// them.
class DataAccessAlarmReadsOnMariaDb : public server_test::DataAccessSuite {
protected:
    // A 19-byte hash has to reach the reader as it is stored; BINARY(20) would pad it.
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kAlarmReadsDatabase,
                               "ALTER TABLE modules MODIFY sha1 VARBINARY(20) NULL");
    }

    void SetUp() override {
        if (!prepare(
                kAlarmReadsDatabase,
                {"alarms", "processes", "modules_directory", "modules_file",
                 "processes_command_lines", "process_owners", "alarm_risk_scores",
                 "background_tasks", "os_descriptions", "rules", "rule_descriptions",
                 "computer_groups", "clients", "modules", "modules_metadata", "directory_users"})) {
            return;
        }
        // Has to precede the read: the rule has a name in two languages, and this choice makes
        // 'Reguła dziewięć' the expected one instead of 'Rule nine'.
        access_->setLanguage(Language::PL_PL);
        insertFixtureAlarm();
    }

    void insertFixtureAlarm() {
        // Several numbers are wider than the field that receives them, to pin down the truncation:
        // the protocol and both ports exceed 16 bits, and scannerId exceeds 32. destinationMac is
        // NULL so that the caller's address has to survive. Module 30 is the alarm's own and
        // differs from the module of its process, 32.
        run("INSERT INTO alarms (alarmId, eventId, process, groupId, alarmUuid, alarmType, "
            "alarmTime, score, moduleId, resolved, resolutionType, ruleId, ruleFamily, "
            "detectionCode, threatName, objectPath, secondProcess, detectionTrigger, "
            "detectionAction, actionDeferred, protocol, firewallFlags, sourceAddress, sourcePort, "
            "destinationAddress, destinationPort, url, referer, sourceMac, destinationMac, arpMac, "
            "arpMacEui64, scannerId, signType, signerName, cloudReputation) VALUES (7, 99, 40, 12, "
            "0x11111111111111111111111111111111, 1, '2024-03-05 10:20:30', 55, 30, 1, 2, 8, 9, 4, "
            "'Threat.A', '/tmp/x', 41, 3, 2, 1, 65542, 4294967295, '10.0.0.1', 70000, '10.0.0.2', "
            "65537, 'https://example.test/', 'https://ref.test/', 112394521950, NULL, "
            "72623859790382856, 1, 4294967301, 60, 'Signer On Alarm', 3)");
        // A silent rule, its name translated into both languages.
        run("INSERT INTO rules (ruleId, familyId, ruleGuid, status, isSilent) VALUES (8, 9, "
            "0x22222222222222222222222222222222, 1, 1)");
        // There is no column list, so the values depend on the table's column order. The second
        // value is the language, 1 for the Polish texts; the third selects the text: 0 becomes
        // alarmDescription, 4 the rule name and 5 threatTypeStr.
        run("INSERT INTO rule_descriptions VALUES (0x22222222222222222222222222222222, 1, 0, "
            "'Opis alarmu'), (0x22222222222222222222222222222222, 1, 5, 'Kategoria'), "
            "(0x22222222222222222222222222222222, 1, 4, 'Reguła dziewięć'), "
            "(0x22222222222222222222222222222222, 0, 4, 'Rule nine')");
        // Group 3 is the parent of computer 12 and gives computerParentGroupName.
        run("INSERT INTO computer_groups (groupId, parentId, name, groupUuid) VALUES "
            "(12, 3, 'mac-01', 0x33333333333333333333333333333333), (3, NULL, 'Office', NULL)");
        run("INSERT INTO clients (groupId, lastConnectionTime, lastEventTime, "
            "supportsNetworkIsolation, osFamily, isolationStatus) VALUES (12, "
            "'2024-03-05 09:00:00', '2024-03-05 10:00:00', 1, 1, 1)");
        run(
            fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES (30, 0x{}, 0x{}), "
                        "(31, 0x{}, NULL)",
                        std::string(40, 'a'), std::string(64, 'b'), std::string(40, 'c')));
        // The flags value 512 is 0x200, the Mach-O bit of the signer cases further down. Under it
        // the signer is taken from the texts, so 'Module Signer' must not appear in the expected
        // record.
        run("INSERT INTO modules_metadata (moduleId, moduleFlags, text1, text2, text3, text4, "
            "signerName, signType, omrinScore) VALUES (30, 512, 'Tool description', "
            "'ABCDE12345', 'Apple Development: Someone', "
            "'Developer ID Application: Example Corp (ABCDE12345)', 'Module Signer', 80, 12)");
        // The sid is the same as that of process owner 1, who owns process 40; this ties the alarm
        // to user 5.
        run("INSERT INTO directory_users (userId, sid, userName) VALUES (5, 'S-1-5-21', 'alice')");
        // What the event writer stores beside the alarm row: the process that raised it (40),
        // its parent (39) and the alarm's second process (41), each with its image path,
        // command line and owner; the risk-score increases; the rule-matching task.
        run("UPDATE alarms SET priority = 3, ruleMatchingTaskId = 11, resolveTaskId = 12, "
            "isPrimary = 0 WHERE alarmId = 7");
        run("INSERT INTO modules_directory (mdId, mdName) VALUES (1, '/Applications/'), "
            "(2, '/sbin/'), (3, '/tmp/')");
        run("INSERT INTO modules_file (mfId, mfName) VALUES (1, 'Tool.app'), (2, 'launchd'), "
            "(3, 'child')");
        run("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES "
            "(1, 'tool --run'), (2, 'child -x')");
        run("INSERT INTO process_owners (ownerId, sid, username) VALUES (1, 'S-1-5-21', 'alice'), "
            "(2, '', 'bob')");
        // 39 is the parent of 40, and 40 the parent of 41. The pids 1, 1234 and 1240 differ from
        // the process ids, so a mix-up of the two shows. Module 32 of process 40 has no row in
        // modules, yet its id is still expected as processModuleId.
        run("INSERT INTO processes (processId, parentId, moduleId, fileId, pid, imageMountPoint, "
            "imageDirId, integrityLevel, ownerId, cmdLineId) VALUES "
            "(39, NULL, NULL, 2, 1, 0, 2, NULL, NULL, NULL), "
            "(40, 39, 32, 1, 1234, 0, 1, 8192, 1, 1), (41, 40, 31, 3, 1240, 0, 3, NULL, 2, 2)");
        // Process 40 has two rows, which must add up to 4 + 5 = 9. The 10 belongs to parent 39 and
        // has to stay out of that sum.
        run("INSERT INTO alarm_risk_scores (alarmId, processId, riskValue, actionCode) VALUES "
            "(7, 40, 4, 67108864), (7, 40, 5, 67108864), (7, 39, 10, 134217728)");
        run("INSERT INTO background_tasks (taskId, taskType, name) VALUES (11, 1, 'Task eleven')");
        run("INSERT INTO os_descriptions (descriptionId, description) VALUES (4, 'macOS 14')");
        run("UPDATE clients SET osNameId = 4 WHERE groupId = 12");
        run("UPDATE modules_metadata SET cloudPopularity = 17 WHERE moduleId = 30");
        // Module 31 belongs to the second process, so these values must come out in the
        // childModule fields and not in those of module 30.
        run("INSERT INTO modules_metadata (moduleId, signerName, signType, cloudReputation, "
            "cloudPopularity) VALUES (31, 'Child Signer', 70, 7, 8)");
    }

    // The fixture alarm as the reader must give it, with the MAC addresses it keeps.
    static da::Alarm fixtureAlarm() {
        // Fields not set below stay at their defaults, and the comparison of whole records covers
        // them too.
        da::Alarm a;
        a.uuid = server_test::repeatedDigitUuid(1);
        a.id = 7;
        a.type = 1;
        a.priority = 3;
        a.severityScore = 55;
        // Derived from the score: 55 lies in the range from 40 to 69, which is level 2.
        a.severity = 2;
        a.resolved = true;
        a.resolutionType = 2;
        a.ruleId = 8;
        a.column9 = 9;
        a.ruleUuid = server_test::repeatedDigitUuid(2);
        a.ruleName = "Reguła dziewięć";
        a.creationTime = makeTm(2024, 3, 5, 10, 20, 30);
        // One stored column, alarmTime, feeds both this time and creationTime.
        a.triggerTime = makeTm(2024, 3, 5, 10, 20, 30);
        a.moduleId = 30;
        // The name is the image file of process 40; the modules row 30 stores no file name.
        a.moduleName = "Tool.app";
        a.isInspected = false;
        a.processId = 40;
        a.processModuleId = 32;
        a.systemProcessId = 1234;
        a.childSystemProcessId = 1240;
        a.processName = "Tool.app";
        a.processIntegrityLevel = 8192;
        // The image path is put together from the mount point 0, the directory '/Applications/'
        // and the file 'Tool.app'.
        a.processPath = knownPathText(0, "/Applications/Tool.app");
        a.childPath = knownPathText(0, "/tmp/child");
        a.parentProcessPath = knownPathText(0, "/sbin/launchd");
        a.userInfo.userId = 5;
        a.userInfo.userSsid = "S-1-5-21";
        a.userInfo.userName = "alice";
        a.processUser = "alice";
        a.childUser = "bob";
        a.computerId = 12;
        a.computerUuid = server_test::repeatedDigitUuid(3);
        a.computerName = "mac-01";
        a.computerParentGroupName = "Office";
        a.computerLastConnected = makeTm(2024, 3, 5, 9, 0, 0);
        a.computerLastEvent = makeTm(2024, 3, 5, 10, 0, 0);
        a.supportsNetworkIsolation = true;
        a.computerOsFamily = 1;
        a.computerOs = "macOS 14";
        a.isComputerIsolated = true;
        a.threatType = 4;
        a.threatName = "Threat.A";
        a.moduleHash = UniqueModuleIdentifier(repeatedHash<20>(0xAA), repeatedHash<32>(0xBB));
        a.threatUri = "/tmp/x";
        a.parentProcessId = 39;
        a.childId = 41;
        a.childName = "child";
        a.trigger = 3;
        a.handled = 2;
        a.actionDeferred = true;
        a.ipProtocolNumber = 6;  // 65542 keeps its low 16 bits
        a.firewallFlags = 4294967295U;
        a.srcIp = "10.0.0.1";
        // Cut to 16 bits: 70000 - 65536 = 4464. The destination port goes the same way, 65537 -
        // 65536 = 1.
        a.srcPort = 4464;  // 70000
        a.dstIp = "10.0.0.2";
        a.dstPort = 1;  // 65537
        a.blockedUrl = "https://example.test/";
        a.referer = "https://ref.test/";
        a.ruleStatus = 1;
        // This is the reputation stored on the alarm row; the metadata of module 30 sets none. The
        // popularity below does come from the metadata.
        a.moduleNbReputation = 3;
        a.moduleNbPopularity = 17;
        a.omrinScore = 12;
        a.event.id = 99;
        // A Mach-O module: the signer is the certificate name that holds the key.
        a.moduleSigner = " Example Corp (ABCDE12345)";
        // The type in the module's metadata. The alarm row has its own, 60, which goes to
        // signatureTypeOnAlarm, and the two must not be swapped.
        a.moduleSignatureType = 80;
        a.isModuleMacho = true;
        a.fileDescription = "Tool description";
        a.childModuleId = 31;
        a.childModuleName = "child";
        a.childModuleHash = UniqueModuleIdentifier(repeatedHash<20>(0xCC), Sha256Hash());
        a.childModuleProcessSignerName = "Child Signer";
        a.childModuleProcessSignType = 70;
        a.childModuleCloudHvReputation = 7;
        a.childModuleCloudHvPopularity = 8;
        a.taskId = 11;
        a.taskName = "Task eleven";
        a.resolveTaskId = 12;
        // 112394521950 is 0x1A2B3C4D5E; padded to six bytes it begins with 00.
        a.srcMac = "00-1A-2B-3C-4D-5E";
        // The column is NULL, so this is the text callerAlarm puts in. The expectation holds just
        // for a read into such a record.
        a.dstMac = "kept";
        // arpMacEui64 is 1, so all eight bytes of 0x0102030405060708 are printed rather than six.
        a.arpMac = "01-02-03-04-05-06-07-08";
        a.alarmDescription = "Opis alarmu";
        a.isPrimary = false;
        a.occurrenceCount = 1;
        // Cut to 32 bits: 4294967301 - 4294967296 = 5.
        a.scannerId = 5;
        a.isGlobal = false;
        a.isSilent = true;
        a.executedRuleActions = 1;
        a.signatureTypeOnAlarm = 60;
        a.signerNameOnAlarm = "Signer On Alarm";
        a.processCommandLine = "tool --run";
        a.childCommandLine = "child -x";
        a.threatTypeStr = "Kategoria";
        a.riskScoreIncreaseForProcess = 9;  // two increases of the process, summed
        a.riskScoreIncreaseForParentProcess = 10;
        return a;
    }

    // What the caller held before the read: values the reader must replace or keep.
    static da::Alarm callerAlarm() {
        // dstMac meets a NULL column and description is a field the read does not fill, so both
        // must still be there afterwards.
        da::Alarm alarm;
        alarm.dstMac = "kept";
        alarm.description = "caller's text";
        return alarm;
    }
};

TEST_F(DataAccessAlarmReadsOnMariaDb, ReadsEveryColumnOfTheFixtureAlarm) {
    da::Alarm alarm = callerAlarm();
    ASSERT_TRUE(access_->getAlarm(&alarm, kFixtureAlarm));
    da::Alarm expected = fixtureAlarm();
    expected.description = "caller's text";
    // A failed string comparison prints both records, which shows the differing field; the
    // equality check below can report no more than false.
    EXPECT_EQ(records_test::compactJson(alarm), records_test::compactJson(expected));
    EXPECT_TRUE(alarm == expected);
}

TEST_F(DataAccessAlarmReadsOnMariaDb, AnAlarmWithoutARowLeavesTheRecord) {
    da::Alarm alarm = callerAlarm();
    EXPECT_FALSE(access_->getAlarm(&alarm, 8));
    // Without a row nothing is written, so the record is still the caller's. This differs from a
    // failed user lookup, where part of the record has already been replaced.
    EXPECT_TRUE(alarm == callerAlarm());
}

TEST_F(DataAccessAlarmReadsOnMariaDb, NullColumnsGiveEmptyOptionalsAndKeepTheAddresses) {
    // Group 13 has no row in computer_groups or clients and the process is NULL. The alarm must
    // still be found, so a missing partner row may not drop it.
    run("INSERT INTO alarms (alarmId, eventId, process, groupId) VALUES (8, 0, NULL, 13)");
    da::Alarm alarm = callerAlarm();
    alarm.srcMac = "src kept";
    alarm.arpMac = "arp kept";
    alarm.fileDescription = "kept";
    // A valid hash goes in so that the check below proves it is cleared. Hashes are replaced even
    // when there is nothing to read, unlike the three addresses, which are kept.
    alarm.moduleHash = UniqueModuleIdentifier(repeatedHash<20>(1), Sha256Hash());
    ASSERT_TRUE(access_->getAlarm(&alarm, 8));
    EXPECT_EQ(alarm.id, 8);
    EXPECT_EQ(alarm.computerOsFamily, -1);
    EXPECT_EQ(alarm.srcMac, "src kept");
    EXPECT_EQ(alarm.dstMac, "kept");
    EXPECT_EQ(alarm.arpMac, "arp kept");
    // No kind bit: neither the signer nor the description is the module kind's.
    EXPECT_EQ(alarm.fileDescription, "kept");
    EXPECT_FALSE(alarm.moduleHash.isValid());
    EXPECT_TRUE(alarm.tags.empty());
    // The has_value() results are taken while the list is built, so it has to come after the read.
    // The names let a failure say which field was filled.
    const std::vector<std::pair<const char*, bool>> optionals = {
        {"moduleFirstSeenLocally", alarm.moduleFirstSeenLocally.has_value()},
        {"moduleLastExecutedLocally", alarm.moduleLastExecutedLocally.has_value()},
        {"processIntegrityLevel", alarm.processIntegrityLevel.has_value()},
        {"moduleNbReputation", alarm.moduleNbReputation.has_value()},
        {"moduleNbPopularity", alarm.moduleNbPopularity.has_value()},
        {"omrinScore", alarm.omrinScore.has_value()},
        {"category", alarm.category.has_value()},
        {"moduleSigner", alarm.moduleSigner.has_value()},
        {"moduleSignatureType", alarm.moduleSignatureType.has_value()},
        {"historicalCloudHvReputation", alarm.historicalCloudHvReputation.has_value()},
        {"historicalCloudHvPopularity", alarm.historicalCloudHvPopularity.has_value()},
        {"childModuleProcessSignerName", alarm.childModuleProcessSignerName.has_value()},
        {"childModuleProcessSignType", alarm.childModuleProcessSignType.has_value()},
        {"childModuleFileDescription", alarm.childModuleFileDescription.has_value()},
        {"childModuleCloudHvReputation", alarm.childModuleCloudHvReputation.has_value()},
        {"childModuleCloudHvPopularity", alarm.childModuleCloudHvPopularity.has_value()},
        {"scannerId", alarm.scannerId.has_value()},
        {"blockedHash", alarm.blockedHash.has_value()},
        {"signatureTypeOnAlarm", alarm.signatureTypeOnAlarm.has_value()},
        {"signerNameOnAlarm", alarm.signerNameOnAlarm.has_value()},
        {"alarmHistory", alarm.alarmHistory.has_value()},
        {"riskScoreIncreaseForProcess", alarm.riskScoreIncreaseForProcess.has_value()},
        {"riskScoreIncreaseForParentProcess", alarm.riskScoreIncreaseForParentProcess.has_value()},
    };
    for (const auto& [name, present] : optionals) {
        EXPECT_FALSE(present) << name;
    }
}

TEST_F(DataAccessAlarmReadsOnMariaDb, ScoresMapToTheirLevels) {
    // The pairs sit on the edges of the levels: 39 is still 1 and 40 is 2, 69 is still 2 and 70 is
    // 3. Above 100 the level falls back to 0, while severityScore keeps the raw 101.
    const std::vector<std::pair<int, int>> levels = {{0, 0},  {39, 1},  {40, 2}, {69, 2},
                                                     {70, 3}, {100, 3}, {101, 0}};
    for (const auto& [score, level] : levels) {
        run(fmt::format("UPDATE alarms SET score = {} WHERE alarmId = 7", score));
        // A fresh record for each score, so that a level left from the round before cannot pass.
        da::Alarm alarm;
        ASSERT_TRUE(access_->getAlarm(&alarm, kFixtureAlarm));
        EXPECT_EQ(alarm.severity, level) << score;
        EXPECT_EQ(alarm.severityScore, score);
    }
}

TEST_F(DataAccessAlarmReadsOnMariaDb, ModuleHashesFollowTheirLengths) {
    // A SHA-1 of 19 bytes is no SHA-1.
    da::Alarm alarm;
    // 38 hex digits are 19 bytes, one short of a SHA-1. The SHA-256 of the module is not touched
    // and must still be read: a wrong length discards that one hash, not the pair.
    run(fmt::format("UPDATE modules SET sha1 = 0x{} WHERE moduleId = 30", std::string(38, 'a')));
    ASSERT_TRUE(access_->getAlarm(&alarm, kFixtureAlarm));
    EXPECT_FALSE(alarm.moduleHash.sha1().isValid());
    EXPECT_EQ(alarm.moduleHash.sha256(), repeatedHash<32>(0xBB));
}

TEST_F(DataAccessAlarmReadsOnMariaDb, AnArpAddressWithoutItsFormIsKept) {
    // The address number itself is still stored, but without this flag the reader cannot tell
    // whether it has six or eight bytes, so it writes nothing.
    run("UPDATE alarms SET arpMacEui64 = NULL WHERE alarmId = 7");
    da::Alarm alarm;
    alarm.arpMac = "kept";
    ASSERT_TRUE(access_->getAlarm(&alarm, kFixtureAlarm));
    EXPECT_EQ(alarm.arpMac, "kept");
    run("UPDATE alarms SET arpMacEui64 = 0 WHERE alarmId = 7");
    ASSERT_TRUE(access_->getAlarm(&alarm, kFixtureAlarm));
    // The six-byte form takes the low 48 bits of 0x0102030405060708, so the leading 01 and 02 fall
    // away.
    EXPECT_EQ(alarm.arpMac, "03-04-05-06-07-08");
}

// The module texts 78 to 84 as (A, B, C1 ... C5) by module kind; "NULL" stands for NULL.
struct SignerCase {
    const char* name;
    int flags;
    // Element i is written to column text{i + 1}, so the order here is the column order.
    std::array<const char*, 7> texts;
    std::optional<std::string> signer;
    // nullopt means that the reader cleared the text set before the read; "caller's" means that it
    // left it alone.
    std::optional<std::string> fileDescription;
};

TEST_F(DataAccessAlarmReadsOnMariaDb, SignerAndDescriptionFollowTheModuleKind) {
    const char* const kNull = "NULL";
    // For Mach-O the first text is the description and the second the key. The signer is the part
    // after the colon of the name that contains the key, hence the leading space in " Example Corp
    // (ABCDE12345)". Without a key the first name is taken whole, prefix included; if no name
    // contains the key, the key itself is the signer. PE and ELF use signerName, and of these two
    // PE alone sets the description, from the second text.
    const std::vector<SignerCase> cases = {
        {"Mach-O, key in the second name only",
         0x200,
         {"Tool", "ABCDE12345", "Apple Development: Someone",
          "Developer ID Application: Example Corp (ABCDE12345)", kNull, kNull, kNull},
         " Example Corp (ABCDE12345)",
         "Tool"},
        {"Mach-O without a key",
         0x200,
         {kNull, kNull, "Developer ID Application: First (Z9)", "Second", kNull, kNull, kNull},
         "Developer ID Application: First (Z9)",
         std::nullopt},
        {"Mach-O, a key that no name holds",
         0x200,
         {"Tool", "QQQ", "Developer ID Application: First (Z9)", kNull, kNull, kNull, "Last"},
         "QQQ",
         "Tool"},
        {"PE",
         0x100,
         {"PE A", "PE description", "c1", "c2", "c3", "c4", "c5"},
         "Module Signer",
         "PE description"},
        {"ELF", 0x400, {"A", "B", "c1", "c2", "c3", "c4", "c5"}, "Module Signer", "caller's"},
    };
    for (const SignerCase& c : cases) {
        std::string assignments = fmt::format("moduleFlags = {}", c.flags);
        // All seven texts are assigned in each round, NULL ones included, so nothing from the
        // previous case remains in the row.
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            // Compared as std::string, because two const char* would compare addresses. NULL goes
            // into the statement without quotes; in quotes it would be stored as a four-letter
            // text.
            const std::string value = std::string(c.texts[i]) == kNull
                                          ? std::string(kNull)
                                          : fmt::format("'{}'", c.texts[i]);
            assignments += fmt::format(", text{} = {}", i + 1, value);
        }
        run(fmt::format("UPDATE modules_metadata SET {} WHERE moduleId = 30", assignments));
        da::Alarm alarm;
        alarm.fileDescription = "caller's";
        ASSERT_TRUE(access_->getAlarm(&alarm, kFixtureAlarm)) << c.name;
        EXPECT_EQ(alarm.moduleSigner, c.signer) << c.name;
        EXPECT_EQ(alarm.fileDescription, c.fileDescription) << c.name;
    }
}

TEST_F(DataAccessAlarmReadsOnMariaDb, AUserThatIsNotFoundEndsTheReadBeforeTheLaterColumns) {
    // Built on the fixture's own pool, configuration and handler, so the user lookup is what sets
    // it apart from access_.
    NoUserDataAccess access(&reporting_, pool_.get(), configuration(), &handler_, nullptr, 10);
    da::Alarm alarm;
    alarm.processUser = "old user";
    alarm.alarmDescription = "old description";
    alarm.processCommandLine = "old command line";
    // The alarm row exists, yet the result is false. A caller must not take false to mean that the
    // record is unchanged: the id and the ARP address below are already the stored ones.
    EXPECT_FALSE(access.getAlarm(&alarm, kFixtureAlarm));
    EXPECT_EQ(alarm.id, kFixtureAlarm);
    EXPECT_EQ(alarm.arpMac, "01-02-03-04-05-06-07-08");
    // The user names, the description and the command line are filled after the lookup, so they
    // still hold the old texts.
    EXPECT_EQ(alarm.processUser, "old user");
    EXPECT_EQ(alarm.alarmDescription, "old description");
    EXPECT_EQ(alarm.processCommandLine, "old command line");
}

}  // namespace
