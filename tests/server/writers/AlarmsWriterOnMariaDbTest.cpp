// The alarms writer against a real MariaDB with the project's schema: the six alarm kinds
// become rows of the alarms table through the stored insert procedure, the timeline buckets are
// added up across writers, a stored unique rule alarm is answered without any other change,
// the cloud values of a module's last alarm are attached to its next one, and the duplicate
// check runs only when Server.CheckForDuplicateAlarms is on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/AlarmsWriterTestSupport.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "server/writers/IAlarmReporter.h"
#include "server/writers/ISqlAlarmsWriter.h"
#include "support/FakeEnvironment.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using alarms_test::alarmProcess;
using alarms_test::uuidOf;
using bulk_test::utcTime;
using delayed_test::FaultyConnections;

// The same name is given to the schema start, the pool's settings, the killer session and the
// direct queries; a different one in a single place would let the writer store where rowsOf does
// not look.
constexpr const char* kAlarmsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Keeps the ids in call order, so comparing the whole vector catches a report that is absent,
// extra or out of turn. Its answer is true for each alarm, so no test here covers a reporter that
// declines.
class CountingAlarmReporter final : public IAlarmReporter {
public:
    bool reportAlarm(const da::AlarmReportingInfo& alarm) override {
        reportedIds.push_back(alarm.alarmId);
        return true;
    }
    std::vector<std::int64_t> reportedIds;
};

// The schema is loaded once for the suite and SetUp empties the tables again before each test. The
// tests create their writers as locals, so a writer is gone before the connection, configurations
// and reporter whose raw pointers it was given.
class AlarmsWriterOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kAlarmsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // A skip or fatal failure raised in the base SetUp returns only from that function, so
        // this override has to look for the server itself before it dereferences it.
        if (!server_) {
            return;
        }
        DbmsConnectionSettings settings;
        settings.host = "localhost";
        settings.user = "root";
        settings.database = kAlarmsDatabase;
        pool_ = std::make_unique<dbc::mariadb::MariaDbConnectionManager>(
            &reporting_, settings, server_->socket().string(), scratch_.path().string());
        // No test in this suite arms a fault. The wrapper serves here for the statement texts it
        // records, which texts and countOf read, and its constructor asks for a session besides
        // the pool.
        killer_ = server_->connect(kAlarmsDatabase);
        connections_ = std::make_unique<FaultyConnections>(*pool_, *killer_);
        // One connection serves the writers of a test and its direct lookups, so the recorded
        // statements of a save can be counted as a difference before and after it.
        connection_ = connections_->getConnection(1);
        // The tests compare literal alarm ids, and DELETE leaves the id counter where it was,
        // hence the ALTER TABLE. It must come after the DELETE, because InnoDB does not set the
        // counter below an id still stored. Rules 17 and 18 get different families so that the
        // looked up family can be told apart, such as ruleFamily 12 for rule 17.
        server_->run(R"(
DELETE FROM alarms; DELETE FROM alarms_timeline; DELETE FROM rules; DELETE FROM config_values;
ALTER TABLE alarms AUTO_INCREMENT = 1;
INSERT INTO rules (ruleId, familyId) VALUES (17, 12), (18, 13);
)",
                     kAlarmsDatabase);
    }

    // Server.CheckForDuplicateAlarms as given (absent for none).
    std::unique_ptr<ISqlAlarmsWriter> writer(std::optional<bool> checkForDuplicates = {}) {
        // The folder number is the count of configurations made so far, so the first writer of a
        // test reads config0 and the next config1. A second call therefore does not rewrite the
        // settings file of an earlier writer.
        const auto folder = scratch_.path() / fmt::format("config{}", configurations_.size());
        std::filesystem::create_directories(folder);
        test_support::writeFile(folder / "main.ini",
                                checkForDuplicates
                                    ? fmt::format("[Server]\nCheckForDuplicateAlarms={}\n",
                                                  *checkForDuplicates ? "true" : "false")
                                    : std::string("[Server]\n"));
        test_support::writeFile(folder / "policy.ini", "");
        // The writer receives a raw pointer, so the fixture keeps the configuration. Holding it
        // through unique_ptr keeps its address stable when a later call makes the vector grow.
        configurations_.push_back(std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder / "main.ini").string(),
            (folder / "policy.ini").string(), &environment_));
        // The clock is fixed eight days after alarmTime, so a result that depends on the present
        // does not change with the day of the run.
        return createSqlAlarmsWriter(&reporting_, connection_.get(), configurations_.back().get(),
                                     &statements_, &reporter_, nullptr,
                                     [] { return utcTime(2024, 5, 10); });
    }

    // Joins columns with a space and rows with "; ". SQL NULL shows up as the word NULL, while an
    // empty text adds nothing and leaves two spaces in a row, as in "3 4  0". A query that can
    // return several rows needs ORDER BY, or the expected text depends on the server's row order.
    std::string rowsOf(const std::string& query) const {
        std::string text;
        for (const auto& row : server_->run(query + ";", kAlarmsDatabase)) {
            if (!text.empty()) {
                text += "; ";
            }
            text += fmt::format("{}", fmt::join(row, " "));
        }
        return text;
    }

    test_support::TempDir scratch_;
    RecordingReporting reporting_;
    CountingAlarmReporter reporter_;
    FakeEnvironment environment_;
    std::vector<std::unique_ptr<ConfigurationManager>> configurations_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> killer_;
    std::unique_ptr<FaultyConnections> connections_;
    // Declared after the pool and the wrapper because members are destroyed in reverse order: the
    // connection is released while both still exist.
    std::shared_ptr<dbc::Connection> connection_;
    // The id 7 is what the stored rows show in groupId.
    const std::shared_ptr<INode> node_ = std::make_shared<alarms_test::NodeWithId>(
        7, uuidOf("cccccccc-0000-4000-8000-000000000007"));
};

// Saves one alarm of each kind in a fixed order, so the kinds get the ids 1 to 6, and then reads
// the table one group of columns at a time. The process ids 501 to 505 and module ids 601 to 604
// are passed as arguments and differ per alarm, so a value stored in the wrong row shows.
TEST_F(AlarmsWriterOnMariaDb, TheSixKindsBecomeAlarmRows) {
    const auto alarms = writer();
    const std::uint32_t value = 9;
    auto rule = alarms_test::ruleAlarm(alarmProcess(501, "aaaaaaaa-0000-0000-0000-000000000001"),
                                       17, "11111111-2222-3333-4444-555555555501");
    // Of these values 12, 1 and 1000 come back as cloudReputation, cloudStatus and cloudVolume;
    // the queries below do not read the 30.
    rule->cloudData = cloudutils::CloudData(30, 12, cloudutils::CloudDetectionStatus{1}, 1000);
    rule->processSignerName = L"Signer Ltd";
    // The result holds the id of the new row or 0, the id of the stored alarm that answered
    // instead or -1, and whether the alarm in question is resolved. The arguments 33, the
    // pointed-to 9, 9001 and 3 return as alarmFlags, flagValue, eventId and extraKey.
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(rule.get(), 33, &value, &node_, 501, 601, 9001, 3),
              (RuleAlarmSaveResult{1, -1, false}));
    // This process has no stored UUID and a fake hash. Its row still gets a process UUID, and its
    // sha1 is that of the detected object, not of the process image.
    const auto malware = alarms_test::malwareAlarm(alarmProcess(502, std::nullopt, true), 2, 5,
                                                   "11111111-2222-3333-4444-555555555502");
    EXPECT_EQ(alarms->saveMalwareAlarm(malware.get(), &node_, 502, 602), 2U);
    // The process with pid 703 is the second one of the alarm: its UUID is expected in
    // secondProcessUuid, while the database id 703 passed to the save goes to secondProcess.
    ExploitDetectedAlarmEvent exploit(
        alarmProcess(503, "aaaaaaaa-0000-0000-0000-000000000003"), alarms_test::alarmTime(),
        alarmProcess(703, "bbbbbbbb-0000-0000-0000-000000000703"),
        alarms_test::alarmContext(20, "11111111-2222-3333-4444-555555555503"));
    EXPECT_EQ(alarms->saveExploitDetectedAlarm(&exploit, &node_, 503, 603, 703), 3U);
    const auto firewall =
        alarms_test::firewallAlarm(alarmProcess(504, "aaaaaaaa-0000-0000-0000-000000000004"),
                                   "11111111-2222-3333-4444-555555555504");
    EXPECT_EQ(alarms->saveFirewallDetectionAlarm(firewall.get(), &node_, 504, 604), 4U);
    // The image has both hashes but is marked fake, so the row must hold NULL for sha1 and sha256.
    const auto blocked = alarms_test::blockedAddressAlarm(
        alarmProcess(505, "aaaaaaaa-0000-0000-0000-000000000005", true),
        "11111111-2222-3333-4444-555555555505");
    EXPECT_EQ(alarms->saveBlockedAddressAlarm(blocked.get(), &node_, 505, 0), 5U);
    // There is no process object at all, so processUuid is NULL and process is 0. The second
    // process is known only by the id 706: hasSecondProcess becomes 1 and its UUID stays NULL.
    CryptoBlockerDetectionAlarmEvent crypto(
        nullptr, alarms_test::alarmTime(), nullptr, L"Locker",
        alarms_test::alarmContext(55, "11111111-2222-3333-4444-555555555506"));
    EXPECT_EQ(alarms->saveCryptoBlockerDetectionAlarm(&crypto, &node_, 0, 0, 706), 6U);
    alarms->flushAlarmsTimeline();

    // The events carry a fraction of a second that the table does not show: the expected time is
    // 10:30:05. The scores 85, 55 and 20 come from the builders in the test support header.
    EXPECT_EQ(rowsOf("SELECT alarmId, alarmType, alarmClass, alarmTime, score, moduleId, process, "
                     "groupId, reported, resolved FROM alarms ORDER BY alarmId"),
              "1 1 1 2024-05-02 10:30:05 85 601 501 7 1 0; "
              "2 2 2 2024-05-02 10:30:05 55 602 502 7 1 0; "
              "3 4 5 2024-05-02 10:30:05 20 603 503 7 1 0; "
              "4 5 4 2024-05-02 10:30:05 20 604 504 7 1 0; "
              "5 7 6 2024-05-02 10:30:05 85 0 505 7 1 0; "
              "6 8 5 2024-05-02 10:30:05 55 0 0 7 1 0");
    // Row 1 has the image's sha1 and a sha256, and row 2 has the object's sha1 and no sha256. Row
    // 5 has neither because of the fake hash, and row 6 because there is no process.
    EXPECT_EQ(rowsOf("SELECT alarmId, HEX(alarmUuid), HEX(processUuid) IS NULL, HEX(sha1), "
                     "HEX(sha256) IS NULL FROM alarms WHERE alarmId IN (1, 2, 5, 6) "
                     "ORDER BY alarmId"),
              fmt::format("1 11111111222233334444555555555501 0 {} 0; "
                          "2 11111111222233334444555555555502 0 {} 1; "
                          "5 11111111222233334444555555555505 0 NULL 1; "
                          "6 11111111222233334444555555555506 1 NULL 1",
                          alarms_test::kImageSha1, alarms_test::kObjectSha1));
    // The rule's own columns and its cloud values; the detections' codes and texts.
    EXPECT_EQ(rowsOf("SELECT ruleId, ruleFamily, eventId, extraKey, alarmFlags, flagValue, "
                     "cloudReputation, cloudStatus, cloudVolume, signType, signerName "
                     "FROM alarms WHERE alarmId = 1"),
              "17 12 9001 3 33 9 12 1 1000 NULL Signer Ltd");
    // The malware name of 300 letters is cut to 256. The exploit alarm has an empty name rather
    // than NULL, hence the two spaces after its code and the length 0.
    EXPECT_EQ(rowsOf("SELECT alarmId, detectionCode, threatName, CHAR_LENGTH(threatName), "
                     "secondProcess, HEX(secondProcessUuid), hasSecondProcess, detectionTrigger, "
                     "detectionAction, actionDeferred, scannerId, scannerObjectType "
                     "FROM alarms WHERE alarmId IN (2, 3, 6) ORDER BY alarmId"),
              fmt::format("2 5 {} 256 -1 NULL 0 3 2 1 77 4; "
                          "3 4  0 703 BBBBBBBB000000000000000000000703 1 0 0 0 NULL NULL; "
                          "6 NULL Locker 6 706 NULL 1 0 0 0 NULL NULL",
                          std::string(256, 'm')));
    // A MAC address is stored as one number: 0x0A0B0C0D0E0F is 11042563100175 and 0x010203040506
    // is 1108152157446. The flag of the second goes to arpMacEui64, and the destination MAC, which
    // the event leaves unset, stays NULL.
    EXPECT_EQ(rowsOf("SELECT alarmId, protocol, firewallFlags, sourceAddress, sourcePort, "
                     "destinationAddress, destinationPort, url, referer, sourceMac, "
                     "destinationMac, arpMac, arpMacEui64 FROM alarms WHERE alarmId IN (4, 5) "
                     "ORDER BY alarmId"),
              "4 6 5 10.1.2.3 51000 2001:db8::1 443 NULL NULL 11042563100175 NULL "
              "1108152157446 1; "
              "5 NULL NULL NULL NULL 192.0.2.9 8080 http://bad.invalid/a http://ref.invalid/ "
              "NULL NULL NULL NULL");
    // Counted from the epoch: 2024-05-02 10:30 is quarter hour 1905162.
    EXPECT_EQ(rowsOf("SELECT bucket, ruleAlarms, otherAlarms FROM alarms_timeline"), "1905163 1 5");
    // Only the rule alarm goes through the reporter, although all six rows have reported set to 1.
    EXPECT_EQ(reporter_.reportedIds, std::vector<std::int64_t>{1});
}

TEST_F(AlarmsWriterOnMariaDb, TimelineBucketsAddUpAcrossWriters) {
    // With a stored start the buckets are counted from that time, not from the epoch, which makes
    // the quarter hour from 00:00 to 00:15 bucket 1.
    server_->run(
        "INSERT INTO config_values (name, value) VALUES "
        "('alarms_timeline_start', '2024-05-01 00:00:00');",
        kAlarmsDatabase);
    const auto at = [](int hour, int minute) { return utcTime(2024, 5, 1, hour, minute); };
    std::int64_t process = 1000;
    // The second pass uses a new writer that knows nothing of the first, so its counts have to be
    // added to the stored rows instead of replacing them.
    for (int pass = 0; pass < 2; ++pass) {
        const auto alarms = writer();
        for (const auto& [time, rule] : std::vector<std::pair<utils::TimePoint, bool>>{
                 {at(0, 0), true}, {at(0, 14), false}, {at(0, 15), false}, {at(2, 0), true}}) {
            if (rule) {
                // Another process each time, so that no alarm is the same rule's second one.
                const auto event = alarms_test::ruleAlarm(
                    nullptr, 17, "11111111-0000-0000-0000-000000000001", time);
                alarms->saveRuleActivatedAlarm(event.get(), 0, nullptr, &node_, ++process, 0, 0);
            } else {
                CryptoBlockerDetectionAlarmEvent event(
                    nullptr, time, nullptr, L"",
                    alarms_test::alarmContext(55, "11111111-0000-0000-0000-000000000002"));
                alarms->saveCryptoBlockerDetectionAlarm(&event, &node_, 0, 0, 0);
            }
        }
        alarms->flushAlarmsTimeline();
        // The second flush must find nothing left; if the first kept its counts, the numbers
        // expected below would double.
        alarms->flushAlarmsTimeline();
    }
    // The bucket is the count of whole quarter hours since the start plus one: 00:00 and 00:14
    // give 1, 00:15 gives 2, and 02:00 gives 8 + 1 = 9. Each pass adds one alarm per time, so two
    // passes give twice the counts.
    EXPECT_EQ(rowsOf("SELECT bucket, ruleAlarms, otherAlarms FROM alarms_timeline ORDER BY bucket"),
              "1 2 2; 2 0 2; 9 2 0");
}

TEST_F(AlarmsWriterOnMariaDb, AStoredUniqueAlarmIsAnsweredAndNothingElseChanges) {
    // The writer works on this map through a pointer, so it is declared before the writer and
    // outlives it. The false turns true once the alarm with that UUID has been stored as resolved.
    AlarmsToResolve resolve{{uuidOf("11111111-0000-0000-0000-0000000000c3"), false}};
    const auto alarms = writer();
    alarms->setAlarmsToResolve(&resolve);
    auto first = alarms_test::ruleAlarm(nullptr, 17, "11111111-0000-0000-0000-0000000000c1");
    ASSERT_EQ(alarms->saveRuleActivatedAlarm(first.get(), 0, nullptr, &node_, 501, 0, 9001),
              (RuleAlarmSaveResult{1, -1, false}));

    // The same rule on the same process: answered with the stored alarm, nothing stored,
    // counted or reported.
    auto again = alarms_test::ruleAlarm(nullptr, 17, "11111111-0000-0000-0000-0000000000c2");
    const std::size_t statementsBefore = connections_->texts().size();
    // No new row, so the first value is 0, and the second names alarm 1, which answered.
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(again.get(), 0, nullptr, &node_, 501, 0, 9002),
              (RuleAlarmSaveResult{0, 1, false}));
    EXPECT_EQ(connections_->countOf("insert_generic_alarm"), 1U);
    EXPECT_EQ(connections_->texts().size() - statementsBefore, 2U);  // family and lookup

    // Another rule, marked resolved by the batch: stored resolved, reported, not counted.
    auto resolved = alarms_test::ruleAlarm(nullptr, 18, "11111111-0000-0000-0000-0000000000c3");
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(resolved.get(), 0, nullptr, &node_, 501, 0, 9003),
              (RuleAlarmSaveResult{2, -1, true}));
    EXPECT_TRUE(resolve.begin()->second);
    // Its second alarm: a resolved alarm stops it only when the match came from an evaluated
    // operation.
    auto afterResolved =
        alarms_test::ruleAlarm(nullptr, 18, "11111111-0000-0000-0000-0000000000c4");
    // Rule 18 already has alarm 2 on this process. That alarm is resolved, which the third value
    // passes on to the caller.
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(afterResolved.get(), 0, nullptr, &node_, 501, 0, 9004),
              (RuleAlarmSaveResult{0, 2, true}));
    afterResolved->isOperationEvaluated = false;
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(afterResolved.get(), 0, nullptr, &node_, 501, 0, 9004),
              (RuleAlarmSaveResult{3, -1, false}));

    // A rule that allows an alarm per triggering event: a new event stores a new alarm, the
    // same event is answered with it.
    auto perEvent = alarms_test::ruleAlarm(nullptr, 17, "11111111-0000-0000-0000-0000000000c5");
    perEvent->allowMultipleAlarmsPerProcess = true;
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(perEvent.get(), 0, nullptr, &node_, 501, 0, 9005),
              (RuleAlarmSaveResult{4, -1, false}));
    EXPECT_EQ(alarms->saveRuleActivatedAlarm(perEvent.get(), 0, nullptr, &node_, 501, 0, 9005),
              (RuleAlarmSaveResult{0, 4, false}));
    // The event writer's own lookup of the first rule's alarm for the process.
    EXPECT_EQ(findUniqueRuleAlarm(connection_.get(), &statements_, again.get(), 501, 0, 0),
              std::make_pair(1, false));

    alarms->flushAlarmsTimeline();
    // The ids run from 1 to 4 without a gap, and the event ids 9002 and the repeated 9005 left no
    // row. Alarm 2 is the one taken from the resolve map, with resolutionType 5.
    EXPECT_EQ(rowsOf("SELECT alarmId, ruleId, eventId, resolved, resolutionType FROM alarms "
                     "ORDER BY alarmId"),
              "1 17 9001 0 0; 2 18 9003 1 5; 3 18 9004 0 0; 4 17 9005 0 0");
    // Alarms 1, 3 and 4 are counted; the one stored as resolved is not, though the reporter did
    // get it.
    EXPECT_EQ(rowsOf("SELECT ruleAlarms, otherAlarms FROM alarms_timeline"), "3 0");
    EXPECT_EQ(reporter_.reportedIds, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(AlarmsWriterOnMariaDb, CloudValuesOfTheModulesLastAlarmAreAttached) {
    const auto alarms = writer();
    auto withValues = alarms_test::ruleAlarm(nullptr, 17, "11111111-0000-0000-0000-0000000000d1");
    // Two of the values are left empty on purpose: an attached set must keep its gaps as NULL
    // instead of turning them into 0.
    withValues->cloudData = cloudutils::CloudData(std::nullopt, 3, std::nullopt, 10);
    withValues->processSignType = 2;
    alarms->saveRuleActivatedAlarm(withValues.get(), 0, nullptr, &node_, 501, 601, 0);
    // Same module, another process: the values above are attached.
    auto sameModule = alarms_test::ruleAlarm(nullptr, 17, "11111111-0000-0000-0000-0000000000d2");
    // The process must differ from 501, or the unique rule check would answer with the first alarm
    // and store no row to attach values to.
    alarms->saveRuleActivatedAlarm(sameModule.get(), 0, nullptr, &node_, 502, 601, 0);
    // A module no alarm had values for: nothing to attach, which is logged.
    auto otherModule = alarms_test::ruleAlarm(nullptr, 17, "11111111-0000-0000-0000-0000000000d3");
    alarms->saveRuleActivatedAlarm(otherModule.get(), 0, nullptr, &node_, 503, 602, 0);

    // cloudInfoSet tells a row with values from one without, even where single columns are NULL.
    // Alarm 2 has the 3, the 10 and the sign type 2 of alarm 1, none of which its own event set.
    EXPECT_EQ(rowsOf("SELECT alarmId, cloudReputation, cloudStatus, cloudVolume, signType, "
                     "signerName, cloudInfoSet FROM alarms ORDER BY alarmId"),
              "1 3 NULL 10 2 NULL 1; 2 3 NULL 10 2 NULL 1; 3 NULL NULL NULL NULL NULL 0");
    EXPECT_EQ(
        reporting_.messagesAt(ReportingLevelInfo),
        std::vector<std::string>{"Instant NB values is not attached to alarm: 3, (affected 0)"});
}

TEST_F(AlarmsWriterOnMariaDb, DuplicateUuidsAreLookedUpOnlyWhenTheSettingIsOn) {
    const std::string uuid = "11111111-0000-0000-0000-0000000000e1";
    // Picks out the duplicate messages, so other debug output does not disturb the comparison.
    const auto debugLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : reporting_.messagesAt(ReportingLevelDebug)) {
            if (line.find("is duplicated") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    // An absent setting has to behave like false. The two rounds save the same UUID twice each,
    // which leaves four rows and no lookup.
    for (const std::optional<bool> setting : {std::optional<bool>(), std::optional<bool>(false)}) {
        const auto alarms = writer(setting);
        const auto event = alarms_test::blockedAddressAlarm(nullptr, uuid);
        alarms->saveBlockedAddressAlarm(event.get(), &node_, 0, 0);
        alarms->saveBlockedAddressAlarm(event.get(), &node_, 0, 0);
    }
    EXPECT_EQ(connections_->countOf("WHERE alarmUuid = ?"), 0U);
    EXPECT_TRUE(debugLines().empty());

    const auto alarms = writer(true);
    const auto event = alarms_test::blockedAddressAlarm(nullptr, uuid);
    alarms->saveBlockedAddressAlarm(event.get(), &node_, 0, 0);
    const auto fresh =
        alarms_test::blockedAddressAlarm(nullptr, "11111111-0000-0000-0000-0000000000e2");
    alarms->saveBlockedAddressAlarm(fresh.get(), &node_, 0, 0);
    // Both saves look their UUID up, but only the first one finds it stored, hence two statements
    // and one message.
    EXPECT_EQ(connections_->countOf("WHERE alarmUuid = ?"), 2U);
    EXPECT_EQ(debugLines(), std::vector<std::string>{"Alarm " + uuid + " is duplicated"});
    // The duplicate is stored all the same.
    EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM alarms WHERE HEX(alarmUuid) = "
                     "'111111110000000000000000000000E1'"),
              "5");
}

}  // namespace
