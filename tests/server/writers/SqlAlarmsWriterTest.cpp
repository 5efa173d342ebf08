// The alarms writer on the recording connection: the 45 values of the generic insert for every
// alarm kind, the alarm class of each type, the unique-alarm lookups, the alarms-to-resolve
// map, the cloud values of rule alarms, the reporter, and the timeline's window, buckets and
// single flush. What the rows become in a real database is AlarmsWriterOnMariaDbTest.cpp's.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/writers/AlarmsWriterTestSupport.h"
#include "server/writers/IAlarmReporter.h"
#include "server/writers/ISqlAlarmsWriter.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

using alarms_test::alarmProcess;
using alarms_test::alarmTime;
using alarms_test::uuidOf;
using bulk_test::utcTime;
using test_support::RecordingConnection;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::StrictMock;

// Receives the writer's reports of new alarms. The fixture holds it as a NiceMock, so a call
// without an expectation passes silently and returns false, gmock's default for bool; a test that
// cares about reports must set an expectation.
class MockAlarmReporter : public IAlarmReporter {
public:
    MOCK_METHOD(bool, reportAlarm, (const da::AlarmReportingInfo& alarm), (override));
};

// A uuid's bytes as the recording connection prints them.
std::string alarmUuidHex(std::string_view text) {
    // Works on the text alone: dashes are dropped and letters raised, so "aaaaaaaa-0000-..."
    // becomes 32 hex digits. The digits come out in the order written, which is also the order of
    // the bytes.
    std::string hex;
    for (const char c : text) {
        if (c != '-') {
            // toupper is undefined for a negative char, hence the cast to unsigned char before the
            // call.
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return hex;
}

// Gives the same form as alarmUuidHex for a uuid that has no text in the test, such as the one
// derived for a process without a stored UUID.
std::string alarmBytesHex(const boost::uuids::uuid& uuid) {
    std::string hex;
    for (const std::uint8_t byte : uuid) {
        // Two digits for each byte keep the leading zero: 7 becomes "07". Without the width the
        // digits would shift and no longer line up with the recorded binding.
        hex += fmt::format("{:02X}", byte);
    }
    return hex;
}

// gtest builds a new fixture for each test, so nothing is shared between tests. Within one test
// all writers use the same connection, and its log keeps growing until the test clears it.
class SqlAlarmsWriterTest : public ::testing::Test {
protected:
    // The writer borrows the fixture's members, so a test may create several that share one log.
    // The default clock stands at 10 May 2024, eight days after the usual alarm time of 2 May,
    // which keeps those alarms inside the timeline's 31 days.
    std::unique_ptr<ISqlAlarmsWriter> writer(std::function<utils::TimePoint()> clock = [] {
        return utcTime(2024, 5, 10);
    }) {
        return createSqlAlarmsWriter(&reporting_, &connection_, nullptr, &statements_, &reporter_,
                                     &dataAccess_, std::move(clock));
    }
    // Canned answers are keyed by statement text and not by id, so tests go through this to set or
    // erase one.
    const std::string& textOf(ESqlStatement id) const { return statements_.getStatement(id).text; }
    // Every run of every statement prepared as `id`, in order.
    std::vector<RecordingConnection::Bindings> runsOf(ESqlStatement id) const {
        // Runs are gathered over all preparations of the statement, by whichever writer made them.
        // An exact count therefore needs either a cleared log or a count taken beforehand.
        std::vector<RecordingConnection::Bindings> runs;
        for (const auto& prepared : connection_.log->prepared) {
            if (prepared->statement.id == id) {
                runs.insert(runs.end(), prepared->runs.begin(), prepared->runs.end());
            }
        }
        return runs;
    }
    // The bindings of one run as "setter(value)", by index.
    static std::vector<std::string> texts(const RecordingConnection::Bindings& run) {
        std::vector<std::string> out;
        for (const auto& [index, binding] : run) {
            // Catches a skipped parameter: with 0, 1 and 3 bound, the third binding has index 3
            // while two texts are stored. It is an EXPECT because the fatal ASSERT macros can't be
            // used in a function that returns a value.
            EXPECT_EQ(index, static_cast<int>(out.size()));
            out.push_back(fmt::format("{}({})", binding.setter, binding.value));
        }
        return out;
    }
    // The outer vector holds one answer for each run, an answer holds rows, and a row holds the
    // new alarm's id and its resolved flag as text. {{"41", "0"}} is thus one row with id 41, not
    // resolved, and {} is a run that returned no row.
    void answerInsert(std::vector<std::vector<test_support::TableResultSet::Row>> answers) {
        const std::string& text = textOf(ESqlStatement::INSERT_GENERIC_ALARM_GET_ID);
        connection_.log->preparedAnswers[text] = std::move(answers);
        // The entry in preparedAnswered goes as well, so that a test that replaces the answers
        // halfway begins with the first of the new ones.
        connection_.log->preparedAnswered.erase(text);
    }
    // The buckets written by the flush as "bucket:rule/other", in the order written.
    std::vector<std::string> flushedBuckets() const {
        // Parameters 0, 1 and 2 of the upsert are the bucket, the count of rule alarms and the
        // count of other alarms. Two rule alarms in bucket 1905163 read "1905163:2/0".
        std::vector<std::string> out;
        for (const auto& run : runsOf(ESqlStatement::UPSERT_ALARMS_TIMELINE)) {
            out.push_back(
                fmt::format("{}:{}/{}", run.at(0).value, run.at(1).value, run.at(2).value));
        }
        // The order is that of text and not of numbers, which makes the result independent of the
        // order the writer flushes in. Expected lists with several buckets must be sorted the same
        // way.
        std::sort(out.begin(), out.end());
        return out;
    }

    RecordingConnection connection_;
    // Loaded from the SQL files of the source tree, so the texts used as keys for answers are the
    // ones the writer prepares.
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    NiceMock<MockAlarmReporter> reporter_;
    // StrictMock fails the test on any call that was not expected. This is how the tests show that
    // alarm kinds other than firewall leave the translator resources alone, and why every firewall
    // save needs its own expectation.
    StrictMock<MockDataAccess> dataAccess_;
    // The id 7 returns as parameter 8 of the insert, and the uuid as column5 of a reported alarm.
    const std::shared_ptr<INode> node_ = std::make_shared<alarms_test::NodeWithId>(
        7, uuidOf("cccccccc-0000-4000-8000-000000000007"));
};

// Each kind has a save call and the full list of expected bindings, setter included, so a right
// value bound with the wrong type fails too. The numbers passed to the calls mostly differ from
// each other, so that swapped arguments show up.
TEST_F(SqlAlarmsWriterTest, EveryKindBindsItsFortyFiveValues) {
    // An empty string and a null are different bindings here: E is setWString with an empty value,
    // N is setNull. The binary null has its own setter, used for absent uuids and hashes.
    const std::string N = "setNull()", NB = "setNullBinary()", U0 = "setUInt(0)",
                      F = "setBoolean(false)", T = "setBoolean(true)", E = "setWString()";
    const std::string sha1 = fmt::format("setBytes({})", alarms_test::kImageSha1);
    const std::string sha256 = fmt::format("setBytes({})", alarms_test::kImageSha256);
    const std::string time = "setDateTime(2024-05-02 10:30:05)";
    const auto uuid = [](std::string_view text) {
        return fmt::format("setBytes({})", alarmUuidHex(text));
    };

    // The process of the malware alarm has no stored UUID (its derived one is bound) and
    // placeholder hashes, which do not matter there: the detected object's hashes are bound.
    const auto derivedProcess = alarmProcess(502, std::nullopt, true);
    // Has placeholder hashes like the process above, but a stored UUID. The blocked-address kind
    // uses it to show that such hashes are bound as binary nulls.
    const auto fakeHashProcess = alarmProcess(505, "aaaaaaaa-0000-0000-0000-000000000005", true);
    // The target of the exploit, with a UUID of its own: it must arrive in parameter 20, apart
    // from the acting process's UUID in parameter 6.
    const auto target = alarmProcess(703, "bbbbbbbb-0000-0000-0000-000000000703");
    // Passed by pointer, as the value is optional: the rule alarm binds 9 in parameter 41, where
    // the other kinds bind null.
    const std::uint32_t value = 9;
    const Path objectPath(64, L"/Users/a/payload");

    // `expected` is indexed by parameter number, from 0 to 44, so the order of the strings
    // matters. The comments inside the lists give the number of the parameter that follows.
    struct Kind {
        const char* name;
        std::function<void(ISqlAlarmsWriter&)> save;
        std::vector<std::string> expected;
    };
    const std::vector<Kind> kinds{
        {"rule",
         [&](ISqlAlarmsWriter& w) {
             // Traced through the call below: 33 lands in parameter 40, the 9 behind `value` in
             // 41, 501 in 5, 601 in 4, 9001 in 15 and the last 3 in 10. Rule id 17 comes from the
             // event, as parameter 13.
             const auto event =
                 alarms_test::ruleAlarm(alarmProcess(501, "aaaaaaaa-0000-0000-0000-000000000001"),
                                        17, "11111111-2222-3333-4444-555555555501");
             w.saveRuleActivatedAlarm(event.get(), 33, &value, &node_, 501, 601, 9001, 3);
         },
         {"setUInt(1)", "setUInt(1)", time, "setUInt(85)", "setInt64(601)", "setInt64(501)",
          uuid("aaaaaaaa-0000-0000-0000-000000000001"),
          uuid("11111111-2222-3333-4444-555555555501"), "setUInt(7)", T, "setUInt(3)", F, U0,
          // 13-24
          "setUInt(17)", "setUInt(12)", "setInt64(9001)", U0, E, E, "setInt64(-1)", NB, F, U0, U0,
          U0,
          // 25-37
          N, N, N, N, N, N, N, N, N, N, N, N, N,
          // 38-44
          sha1, sha256, "setUInt(33)", "setUInt(9)", N, U0, F}},
        {"malware",
         [&](ISqlAlarmsWriter& w) {
             // The process argument supplies only the ids and the UUID in this row. Parameters 38
             // and 39 describe the detected object, whose second hash is absent and so bound as a
             // binary null.
             const auto event = alarms_test::malwareAlarm(derivedProcess, 2, 5,
                                                          "11111111-2222-3333-4444-555555555502");
             w.saveMalwareAlarm(event.get(), &node_, 502, 602);
         },
         {"setUInt(2)", "setUInt(2)", time, "setUInt(55)", "setInt64(602)", "setInt64(502)",
          fmt::format("setBytes({})", alarmBytesHex(processUuidOf(derivedProcess.get()))),
          uuid("11111111-2222-3333-4444-555555555502"), "setUInt(7)", T, U0, F, U0,
          // 13-24
          U0, U0, "setInt64(0)", "setUInt(5)", fmt::format("setWString({})", std::string(256, 'm')),
          fmt::format("setWString({})", utils::wideToUtf8(objectPath.toString(false))),
          "setInt64(-1)", NB, F, "setUInt(3)", "setUInt(2)", T,
          // 25-37
          N, N, N, N, N, N, N, N, N, N, N, N, "setUInt64(77)",
          // 38-44
          fmt::format("setBytes({})", alarms_test::kObjectSha1), NB, U0, N, "setUInt(4)", U0, F}},
        {"exploit",
         [&](ISqlAlarmsWriter& w) {
             // The last argument of the save call, 703, is bound as parameter 19 and sets the flag
             // in parameter 21. Kinds whose save method takes no such argument bind -1 and false
             // there.
             ExploitDetectedAlarmEvent event(
                 alarmProcess(503, "aaaaaaaa-0000-0000-0000-000000000003"), alarmTime(), target,
                 alarms_test::alarmContext(20, "11111111-2222-3333-4444-555555555503"));
             w.saveExploitDetectedAlarm(&event, &node_, 503, 603, 703);
         },
         {"setUInt(4)", "setUInt(5)", time, "setUInt(20)", "setInt64(603)", "setInt64(503)",
          uuid("aaaaaaaa-0000-0000-0000-000000000003"),
          uuid("11111111-2222-3333-4444-555555555503"), "setUInt(7)", T, U0, F, U0,
          // 13-24
          U0, U0, "setInt64(0)", "setUInt(4)", E, E, "setInt64(703)",
          uuid("bbbbbbbb-0000-0000-0000-000000000703"), T, U0, U0, U0,
          // 25-37
          N, N, N, N, N, N, N, N, N, N, N, N, N,
          // 38-44
          sha1, sha256, U0, N, N, U0, F}},
        {"firewall",
         [&](ISqlAlarmsWriter& w) {
             // The one kind here that fills most of the network parameters 25 to 37. Its event id
             // 9001 is bound as parameter 16 and is also the id for which the translated text is
             // requested.
             const auto event = alarms_test::firewallAlarm(
                 alarmProcess(504, "aaaaaaaa-0000-0000-0000-000000000004"),
                 "11111111-2222-3333-4444-555555555504");
             w.saveFirewallDetectionAlarm(event.get(), &node_, 504, 604);
         },
         {"setUInt(5)", "setUInt(4)", time, "setUInt(20)", "setInt64(604)", "setInt64(504)",
          uuid("aaaaaaaa-0000-0000-0000-000000000004"),
          uuid("11111111-2222-3333-4444-555555555504"), "setUInt(7)", T, U0, F, U0,
          // 13-24: flags 5 have bit 2 set, so the action is 7
          U0, U0, "setInt64(0)", "setUInt(9001)", "setWString(Port scan)", E, "setInt64(-1)", NB, F,
          U0, "setUInt(7)", U0,
          // 25-37: the destination MAC is absent
          "setUInt(6)", "setUInt(5)", "setWString(10.1.2.3)", "setUInt(51000)",
          "setWString(2001:db8::1)", "setUInt(443)", N, N, "setUInt64(11042563100175)", N,
          "setUInt64(1108152157446)", T, N,
          // 38-44
          sha1, sha256, U0, N, N, U0, F}},
        {"blocked address",
         [&](ISqlAlarmsWriter& w) {
             // The final 0 of the save call is bound as it is, in parameter 4: a missing id is
             // stored as 0 and not as null.
             const auto event = alarms_test::blockedAddressAlarm(
                 fakeHashProcess, "11111111-2222-3333-4444-555555555505");
             w.saveBlockedAddressAlarm(event.get(), &node_, 505, 0);
         },
         {"setUInt(7)", "setUInt(6)", time, "setUInt(85)", "setInt64(0)", "setInt64(505)",
          uuid("aaaaaaaa-0000-0000-0000-000000000005"),
          uuid("11111111-2222-3333-4444-555555555505"), "setUInt(7)", T, U0, F, U0,
          // 13-24
          U0, U0, "setInt64(0)", "setUInt(3)", E, E, "setInt64(-1)", NB, F, U0, U0, U0,
          // 25-37
          N, N, N, N, "setWString(192.0.2.9)", "setUInt(8080)", "setWString(http://bad.invalid/a)",
          "setWString(http://ref.invalid/)", N, N, N, N, N,
          // 38-44: placeholder hashes of the process are not stored
          NB, NB, U0, N, N, U0, F}},
        {"crypto-blocker",
         [&](ISqlAlarmsWriter& w) {
             // Built without any process, so the UUID in parameter 6 and both hashes must be
             // binary nulls while the ids are plain zeros. The 706 still sets parameters 19 and
             // 21, even though the target's UUID in parameter 20 is null.
             CryptoBlockerDetectionAlarmEvent event(
                 nullptr, alarmTime(), nullptr, L"Locker",
                 alarms_test::alarmContext(55, "11111111-2222-3333-4444-555555555506"));
             w.saveCryptoBlockerDetectionAlarm(&event, &node_, 0, 0, 706);
         },
         {"setUInt(8)", "setUInt(5)", time, "setUInt(55)", "setInt64(0)", "setInt64(0)", NB,
          uuid("11111111-2222-3333-4444-555555555506"), "setUInt(7)", T, U0, F, U0,
          // 13-24
          U0, U0, "setInt64(0)", N, "setWString(Locker)", E, "setInt64(706)", NB, T, U0, U0, U0,
          // 25-37
          N, N, N, N, N, N, N, N, N, N, N, N, N,
          // 38-44: no process, no hashes
          NB, NB, U0, N, N, U0, F}},
    };

    // The family 12 of rule 17 is not in the event: the writer looks it up, and the answer given
    // here is what parameter 14 of the rule alarm expects.
    connection_.log->preparedAnswers[textOf(ESqlStatement::GET_RULE_FAMILY_BY_RULE_ID)] = {
        {{"12"}}};
    answerInsert({{{"41", "0"}}});
    // Only the firewall alarm makes sure the translated text of its event id exists.
    EXPECT_CALL(dataAccess_, ensureTranslatorResource(9001)).Times(1);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A new writer for each kind keeps state such as timeline counts from passing to the next
        // one. The log is shared all the same, hence the count taken before the save.
        const auto alarms = writer();
        const std::size_t before = runsOf(ESqlStatement::INSERT_GENERIC_ALARM_GET_ID).size();
        kind.save(*alarms);
        const auto runs = runsOf(ESqlStatement::INSERT_GENERIC_ALARM_GET_ID);
        // Has to be fatal: the later runs.back() would otherwise pick up the insert of the
        // previous kind, or fail on an empty vector.
        ASSERT_EQ(runs.size(), before + 1);
        // Guards the table itself. A list with one value too many or too few would shift every
        // comparison after it.
        ASSERT_EQ(kind.expected.size(), 45U);
        const std::vector<std::string> bound = texts(runs.back());
        // Also bounded by the number of values bound, so a short insert is reported by the size
        // check after the loop and not read past its end.
        for (std::size_t i = 0; i < 45 && i < bound.size(); ++i) {
            EXPECT_EQ(bound[i], kind.expected[i]) << "parameter " << i;
        }
        EXPECT_EQ(bound.size(), 45U);
    }
}

// Types 2 and 3 are split by malware type: 5 and 6 give class 2, while 4 and 7 give class 3. The
// other types map directly, and the two outside 1 to 8, namely 0 and 9, give class 0.
TEST_F(SqlAlarmsWriterTest, AlarmClassFollowsTypeAndMalwareType) {
    struct Case {
        std::uint32_t alarmType;
        std::int32_t malwareType;  // -1: a blocked-address event with the type set
        unsigned alarmClass;
    };
    const std::vector<Case> cases{
        {2, 5, 2},  {3, 6, 2},  {2, 4, 3},  {3, 7, 3},  {0, -1, 0}, {1, -1, 1},
        {4, -1, 5}, {5, -1, 4}, {6, -1, 5}, {7, -1, 6}, {8, -1, 5}, {9, -1, 0},
    };
    answerInsert({{{"41", "0"}}});
    const auto alarms = writer();
    for (const Case& row : cases) {
        SCOPED_TRACE(fmt::format("type {}, malware type {}", row.alarmType, row.malwareType));
        if (row.malwareType >= 0) {
            const auto event = alarms_test::malwareAlarm(nullptr, row.alarmType, row.malwareType,
                                                         "11111111-0000-0000-0000-000000000001");
            alarms->saveMalwareAlarm(event.get(), &node_, 0, 0);
        } else {
            auto event =
                alarms_test::blockedAddressAlarm(nullptr, "11111111-0000-0000-0000-000000000002");
            // Overwriting the type on a blocked-address event shows that the class follows this
            // field and not the event's C++ class: with type 4 the same event is stored with class
            // 5.
            event->alarmType = row.alarmType;
            alarms->saveBlockedAddressAlarm(event.get(), &node_, 0, 0);
        }
        // Copied on purpose: runsOf returns a temporary vector, and a reference to its last
        // element would dangle after this statement.
        const auto run = runsOf(ESqlStatement::INSERT_GENERIC_ALARM_GET_ID).back();
        EXPECT_EQ(run.at(0).value, std::to_string(row.alarmType));
        EXPECT_EQ(run.at(1).value, std::to_string(row.alarmClass));
    }
}

// A rule that allows several alarms per process is looked up by the event id 9001, any other by
// its operation-evaluated flag. A flag that is not set is bound as true, so "no value" and "not
// evaluated" are different lookups.
TEST_F(SqlAlarmsWriterTest, UniqueAlarmLookupFollowsTheRulesMultiplicity) {
    struct Case {
        const char* name;
        bool allowMultiple;
        std::optional<bool> operationEvaluated;
        ESqlStatement lookup;
        std::string parameter4;
    };
    const std::vector<Case> cases{
        {"per process, no value", false, std::nullopt,
         ESqlStatement::GET_UNIQUE_PER_PROCESS_RULE_ALARM, "setBoolean(true)"},
        {"per process, not evaluated", false, false,
         ESqlStatement::GET_UNIQUE_PER_PROCESS_RULE_ALARM, "setBoolean(false)"},
        {"per event", true, false, ESqlStatement::GET_UNIQUE_PER_EVENT_RULE_ALARM,
         "setInt64(9001)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Needed for the check for exactly one run: the first two cases use the same statement,
        // and their runs would add up.
        connection_.log->prepared.clear();
        auto event = alarms_test::ruleAlarm(nullptr, 17, "11111111-2222-3333-4444-555555555501");
        event->allowMultipleAlarmsPerProcess = row.allowMultiple;
        event->isOperationEvaluated = row.operationEvaluated;
        // No answer is set yet, so the lookup gets no row. That must give -1 and false, which
        // differs from a found alarm with any stored id.
        EXPECT_EQ(findUniqueRuleAlarm(&connection_, &statements_, event.get(), 501, 9001, 3),
                  std::make_pair(-1, false));
        const auto runs = runsOf(row.lookup);
        ASSERT_EQ(runs.size(), 1U);
        EXPECT_EQ(texts(runs[0]),
                  (std::vector<std::string>{"setUInt(1)", "setInt64(501)", "setUInt(17)",
                                            "setUInt(3)", row.parameter4}));

        // A stored alarm answers its id and flag, and the writer then stores nothing more.
        connection_.log->preparedAnswers[textOf(row.lookup)] = {{{"12", "1"}}};
        EXPECT_EQ(findUniqueRuleAlarm(&connection_, &statements_, event.get(), 501, 9001, 3),
                  std::make_pair(12, true));
        // Set explicitly because the NiceMock would accept a report without a word.
        EXPECT_CALL(reporter_, reportAlarm(_)).Times(0);
        const auto alarms = writer();
        // The result holds the new alarm's id, the id of the stored one and the resolved flag.
        // Here nothing is inserted, so the first is 0, and the stored 12 comes back with its flag.
        EXPECT_EQ(alarms->saveRuleActivatedAlarmWithFamily(event.get(), 0, nullptr, &node_, 501, 0,
                                                           9001, 3, 4),
                  (RuleAlarmSaveResult{0, 12, true}));
        // Flushed so that a wrongly counted alarm would show as an upsert run. The check that
        // GET_CONFIG_VALUE did not run says the same, as the timeline's start is read for each
        // counted alarm.
        alarms->flushAlarmsTimeline();
        for (const ESqlStatement untouched :
             {ESqlStatement::INSERT_GENERIC_ALARM_GET_ID, ESqlStatement::GET_CONFIG_VALUE,
              ESqlStatement::UPDATE_ALARM_TO_LAST_CLOUD_INFO,
              ESqlStatement::UPDATE_ALARM_WITH_CUSTOM_CLOUD_INFO,
              ESqlStatement::UPSERT_ALARMS_TIMELINE}) {
            EXPECT_TRUE(runsOf(untouched).empty()) << sqlStatementName(untouched);
        }
        // Without this the second case, which shares its statement with the first, would find
        // alarm 12 at once and fail its first expectation.
        connection_.log->preparedAnswers.clear();
    }
}

// The map goes from alarm uuid to a flag. Saving an alarm that the map names stores it with
// parameters 11 and 12 set to true and 5, and turns the flag on; an alarm it does not name leaves
// both row and map unchanged.
TEST_F(SqlAlarmsWriterTest, TheResolveMapMarksTheAlarmsItNames) {
    const std::string named = "11111111-2222-3333-4444-555555555501";
    const std::string other = "11111111-2222-3333-4444-555555555509";
    answerInsert({{{"41", "0"}}});
    struct Case {
        const char* name;
        bool withMap;
        std::string alarmUuid;
        const char* parameter11;
        const char* parameter12;
    };
    for (const Case& row : std::vector<Case>{{"no map", false, named, "false", "0"},
                                             {"not in the map", true, other, "false", "0"},
                                             {"in the map", true, named, "true", "5"}}) {
        SCOPED_TRACE(row.name);
        // Made anew for each case, since the writer changes it, and declared before the writer,
        // which holds a pointer to it and is destroyed first.
        AlarmsToResolve resolve{{uuidOf(named), false}};
        const auto alarms = writer();
        if (row.withMap) {
            alarms->setAlarmsToResolve(&resolve);
        }
        const auto event = alarms_test::firewallAlarm(nullptr, row.alarmUuid);
        // Each firewall save asks for the translated text, and the strict mock would reject the
        // call without this expectation in every round.
        EXPECT_CALL(dataAccess_, ensureTranslatorResource(9001));
        alarms->saveFirewallDetectionAlarm(event.get(), &node_, 0, 0);
        const auto run = runsOf(ESqlStatement::INSERT_GENERIC_ALARM_GET_ID).back();
        EXPECT_EQ(run.at(11).value, row.parameter11);
        EXPECT_EQ(run.at(12).value, row.parameter12);
        // Reads the test's own map, which shows that the writer marks through the pointer. The
        // uuid looked up is the named one in all cases, so saving another alarm must not mark it.
        EXPECT_EQ(resolve.at(uuidOf(named)), std::string(row.parameter11) == "true");
    }
}

// One known value among cloud data, sign type and signer is enough for the custom statement, with
// nulls for the rest. With none of them the values already stored are attached, and any affected
// count other than 1 is logged.
TEST_F(SqlAlarmsWriterTest, RuleAlarmsGetCloudValuesFromTheEventOrTheStoredOnes) {
    struct Case {
        const char* name;
        std::optional<cloudutils::CloudData> cloud;
        std::optional<std::uint32_t> signType;
        std::optional<std::wstring> signer;
        long long affected;
        // The custom values as bound, or empty when the stored ones are attached.
        std::vector<std::string> custom;
        bool infoLine;
    };
    // The first case binds 12, null and 1000 from the cloud data, then sign type 2, a null signer
    // and the new alarm's id. The leading 30 of the cloud data is in none of the parameters.
    const std::vector<Case> cases{
        {"cloud data, partly known",
         cloudutils::CloudData(30, 12, std::nullopt, 1000),
         2,
         std::nullopt,
         1,
         {"setInt(12)", "setNull()", "setUInt64(1000)", "setUInt(2)", "setNull()", "setUInt(41)"},
         false},
        {"signer only",
         std::nullopt,
         std::nullopt,
         L"Signer Ltd",
         1,
         {"setNull()", "setNull()", "setNull()", "setNull()", "setWString(Signer Ltd)",
          "setUInt(41)"},
         false},
        {"nothing, one row attached", std::nullopt, std::nullopt, std::nullopt, 1, {}, false},
        {"nothing, no stored values", std::nullopt, std::nullopt, std::nullopt, 0, {}, true},
        {"nothing, two rows changed", std::nullopt, std::nullopt, std::nullopt, 2, {}, true},
    };
    answerInsert({{{"41", "0"}}});
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Both logs are emptied for each case, because the checks below compare whole lists and
        // would see the runs and lines of earlier cases.
        connection_.log->prepared.clear();
        reporting_.lines.clear();
        // Must be set before the save, since the writer judges from this number whether the stored
        // values were attached.
        connection_.log->affectedRows = row.affected;
        auto event = alarms_test::ruleAlarm(nullptr, 17, "11111111-2222-3333-4444-555555555501");
        event->cloudData = row.cloud;
        event->processSignType = row.signType;
        event->processSignerName = row.signer;
        const auto alarms = writer();
        EXPECT_EQ(alarms->saveRuleActivatedAlarmWithFamily(event.get(), 0, nullptr, &node_, 501, 0,
                                                           0, 0, 4),
                  (RuleAlarmSaveResult{41, -1, false}));
        const auto custom = runsOf(ESqlStatement::UPDATE_ALARM_WITH_CUSTOM_CLOUD_INFO);
        const auto stored = runsOf(ESqlStatement::UPDATE_ALARM_TO_LAST_CLOUD_INFO);
        if (row.custom.empty()) {
            EXPECT_TRUE(custom.empty());
            ASSERT_EQ(stored.size(), 1U);
            // The alarm id is bound with setInt64 here and with setUInt in the custom statement;
            // the texts keep the two apart.
            EXPECT_EQ(texts(stored[0]), std::vector<std::string>{"setInt64(41)"});
        } else {
            EXPECT_TRUE(stored.empty());
            ASSERT_EQ(custom.size(), 1U);
            EXPECT_EQ(texts(custom[0]), row.custom);
        }
        const std::vector<std::string> expectedInfo =
            row.infoLine ? std::vector<std::string>{fmt::format(
                               "Instant NB values is not attached to alarm: 41, (affected {})",
                               row.affected)}
                         : std::vector<std::string>{};
        EXPECT_EQ(reporting_.messagesAt(ReportingLevelInfo), expectedInfo);
    }
}

// Reporting and counting follow different conditions. Alarm 42, stored as resolved, is reported
// but not counted; the insert without a row is counted but, having no id, not reported.
TEST_F(SqlAlarmsWriterTest, NewRuleAlarmsAreReportedAndCountedByTheirFlag) {
    const auto process = alarmProcess(501, "aaaaaaaa-0000-0000-0000-000000000001");
    const auto event = alarms_test::ruleAlarm(process, 17, "11111111-2222-3333-4444-555555555501");
    // Runs: a new alarm, one stored resolved, and an insert that gave no row.
    answerInsert({{{"41", "0"}}, {{"42", "1"}}, {}});
    std::vector<da::AlarmReportingInfo> reported;
    // The info is copied because the reference is valid only during the call. The limit of two
    // also holds for the quiet writer further down: a third report would fail the test.
    EXPECT_CALL(reporter_, reportAlarm(_)).Times(2).WillRepeatedly([&](const auto& info) {
        reported.push_back(info);
        return true;
    });
    const auto alarms = writer();
    EXPECT_EQ(
        alarms->saveRuleActivatedAlarmWithFamily(event.get(), 0, nullptr, &node_, 501, 0, 0, 0, 4),
        (RuleAlarmSaveResult{41, -1, false}));
    EXPECT_EQ(
        alarms->saveRuleActivatedAlarmWithFamily(event.get(), 0, nullptr, &node_, 501, 0, 0, 0, 4),
        (RuleAlarmSaveResult{42, -1, true}));
    EXPECT_EQ(
        alarms->saveRuleActivatedAlarmWithFamily(event.get(), 0, nullptr, &node_, 501, 0, 0, 0, 4),
        (RuleAlarmSaveResult{0, -1, false}));
    // Without a new id there are no cloud values either.
    EXPECT_EQ(runsOf(ESqlStatement::UPDATE_ALARM_TO_LAST_CLOUD_INFO).size(), 2U);
    // Fatal, so that the indexed checks below never read past the collected reports.
    ASSERT_EQ(reported.size(), 2U);
    EXPECT_EQ(reported[0].alarmId, 41);
    EXPECT_EQ(reported[0].column1, 85);
    EXPECT_EQ(reported[0].reportedTime, alarmTime());
    EXPECT_EQ(reported[0].column3, "Suspicious launch");
    EXPECT_EQ(reported[0].alarmUuid, uuidOf("11111111-2222-3333-4444-555555555501"));
    EXPECT_EQ(reported[0].column5, uuidOf("cccccccc-0000-4000-8000-000000000007"));
    EXPECT_EQ(reported[0].module.identifier, process->umid);
    EXPECT_EQ(reported[1].alarmId, 42);

    // The alarm stored resolved is not counted; the other two are, in one bucket (counted from
    // the epoch without a timeline start: 2024-05-02 10:30 is quarter hour 1905162).
    alarms->flushAlarmsTimeline();
    // Bucket numbers are one more than the quarter hours passed: 19845 days of 96 quarter hours
    // and 42 more make 1905162, hence 1905163. The count of 2 stands for alarm 41 and the insert
    // without a row.
    EXPECT_EQ(flushedBuckets(), std::vector<std::string>{"1905163:2/0"});

    // With reporting off nothing is reported, counted, or marked reported in the row.
    const auto quiet = writer();
    quiet->setReportNewAlarms(false);
    // The earlier list ended with a run without a row. A fresh answer gives the quiet writer a
    // real id, so a missing report can only come from the switch.
    answerInsert({{{"43", "0"}}});
    const auto detection =
        alarms_test::blockedAddressAlarm(nullptr, "11111111-0000-0000-0000-0000000000aa");
    quiet->saveRuleActivatedAlarmWithFamily(event.get(), 0, nullptr, &node_, 501, 0, 0, 0, 4);
    quiet->saveBlockedAddressAlarm(detection.get(), &node_, 0, 0);
    EXPECT_EQ(runsOf(ESqlStatement::INSERT_GENERIC_ALARM_GET_ID).back().at(9).value, "false");
    // The first writer's upsert is still in the log and would be read as a bucket of the quiet
    // one.
    connection_.log->prepared.clear();
    quiet->flushAlarmsTimeline();
    EXPECT_TRUE(flushedBuckets().empty());
}

// An alarm counts when it is at most 31 days older than the clock, and future ones count too. Its
// bucket is the number of whole quarter hours since the configured start plus one, or since the
// epoch when no start can be read.
TEST_F(SqlAlarmsWriterTest, TimelineCountsTheLast31DaysInQuarterHours) {
    const utils::TimePoint now = utcTime(2024, 5, 10);
    const auto startText = [&](std::optional<std::string> text) {
        if (text) {
            connection_.log->preparedAnswers[textOf(ESqlStatement::GET_CONFIG_VALUE)] = {{{*text}}};
        } else {
            // Removes the answer of an earlier case, so that the statement returns no row, as when
            // the value was never configured.
            connection_.log->preparedAnswers.erase(textOf(ESqlStatement::GET_CONFIG_VALUE));
        }
    };
    using std::chrono::microseconds;
    using std::chrono::minutes;
    struct Case {
        const char* name;
        std::optional<std::string> start;
        // Detection alarm times (other alarms), the buckets they make, and how many of them
        // were counted (each counted alarm reads the start again).
        std::vector<utils::TimePoint> times;
        std::vector<std::string> buckets;
        std::size_t counted;
    };
    // With the clock at 10 May this is 9 April, 00:00. It is still counted, in bucket 768 + 1 =
    // 769 for a start on 1 April, while one microsecond earlier is dropped.
    const utils::TimePoint edge = now - std::chrono::hours(24 * 31);
    // Traced around the second case's start: one microsecond before it divides to 0 and gives
    // bucket 1, exactly 15 minutes before gives -1 and bucket 0, and 30 minutes and a microsecond
    // before gives -2 and bucket -1, bound as 4294967295.
    const std::vector<Case> cases{
        // 8 days after the start: 768 quarter hours; 39 days and an hour: 3748.
        {"31 days exactly, one microsecond more, the future",
         "2024-04-01 00:00:00",
         {edge, edge - microseconds(1), now + std::chrono::hours(1)},
         {"769:0/1", "3749:0/1"},
         2},
        {"quarter-hour edges around the start",
         "2024-05-09 00:00:00",
         {utcTime(2024, 5, 9), utcTime(2024, 5, 9) + minutes(15) - microseconds(1),
          utcTime(2024, 5, 9) + minutes(15), utcTime(2024, 5, 9) - microseconds(1),
          utcTime(2024, 5, 9) - minutes(15), utcTime(2024, 5, 9) - minutes(30) - microseconds(1)},
         // Division truncates toward zero: just before the start is still bucket 1. A bucket
         // below 0 is bound as the unsigned number it wraps to.
         {"0:0/1", "1:0/3", "2:0/1", "4294967295:0/1"},
         6},
        // From the epoch: 2024-05-09 01:00 is quarter hour 1905796.
        {"no start", std::nullopt, {utcTime(2024, 5, 9, 1)}, {"1905797:0/1"}, 1},
        {"a start that does not parse", "yesterday", {utcTime(2024, 5, 9, 1)}, {"1905797:0/1"}, 1},
    };
    answerInsert({{{"41", "0"}}});
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        startText(row.start);
        connection_.log->prepared.clear();
        const auto alarms = writer([now] { return now; });
        for (const utils::TimePoint time : row.times) {
            // A crypto-blocker alarm takes its time straight from the constructor and is no rule
            // alarm, so each counted one adds to the second number of its bucket.
            CryptoBlockerDetectionAlarmEvent event(
                nullptr, time, nullptr, L"",
                alarms_test::alarmContext(55, "11111111-0000-0000-0000-000000000001"));
            alarms->saveCryptoBlockerDetectionAlarm(&event, &node_, 0, 0, 0);
        }
        alarms->flushAlarmsTimeline();
        std::vector<std::string> expected = row.buckets;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(flushedBuckets(), expected);
        // The start is read for every counted alarm.
        EXPECT_EQ(runsOf(ESqlStatement::GET_CONFIG_VALUE).size(), row.counted);
    }
}

TEST_F(SqlAlarmsWriterTest, TheTimelineIsWrittenOnce) {
    const auto alarms = writer();
    alarms->flushAlarmsTimeline();
    // The statement is prepared even for an empty timeline, and runs for no bucket.
    std::size_t prepared = 0;
    // Counts preparations directly, because runsOf sees only executed statements and could not
    // tell a prepared but unused one from none.
    for (const auto& statement : connection_.log->prepared) {
        prepared += statement->statement.id == ESqlStatement::UPSERT_ALARMS_TIMELINE ? 1 : 0;
    }
    EXPECT_EQ(prepared, 1U);
    EXPECT_TRUE(runsOf(ESqlStatement::UPSERT_ALARMS_TIMELINE).empty());

    answerInsert({{{"41", "0"}}});
    const auto event =
        alarms_test::blockedAddressAlarm(nullptr, "11111111-0000-0000-0000-000000000001");
    // This alarm lies inside the window and would be counted by a writer that had not flushed yet;
    // here the earlier flush, though empty, has already used up the single write.
    alarms->saveBlockedAddressAlarm(event.get(), &node_, 0, 0);
    alarms->flushAlarmsTimeline();
    // Only the counter restarts, the log does not. A total that is still 1 therefore means that
    // the second flush prepared nothing.
    prepared = 0;
    for (const auto& statement : connection_.log->prepared) {
        prepared += statement->statement.id == ESqlStatement::UPSERT_ALARMS_TIMELINE ? 1 : 0;
    }
    EXPECT_EQ(prepared, 1U);
    EXPECT_TRUE(runsOf(ESqlStatement::UPSERT_ALARMS_TIMELINE).empty());
}

}  // namespace
