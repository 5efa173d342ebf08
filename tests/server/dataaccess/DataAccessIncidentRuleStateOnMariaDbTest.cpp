// The extended incident rules' working state against a real MariaDB with the project's schema:
// match rows written by an observer session read back as keys and step events, the counters and
// stored alarms of a rule key, the highest processed id, and threshold evaluation states.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DataAccessMariaDbSupport.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "RowFaultPool.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentRuleStateRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

// The schema set-up, the observer session and the pool under DataAccess all take this one name, so
// rows written on one side are the rows read on the other.
constexpr const char* kRuleStateDatabase = test_support::MariaDbServer::kSchemaDatabase;

// A hash whose 20 bytes are all `byte`, and its SQL literal.
Sha1Hash ruleStateHash(std::uint8_t byte) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(byte);
    return Sha1Hash(StaticBufferHash<20>(bytes));
}
// The size lets a test store a value that is not a proper SHA-1: size 19 gives 0x and 38 hex
// digits, size 21 gives 42.
std::string ruleStateHashLiteral(std::uint8_t byte, int size = 20) {
    std::string literal = "0x";
    for (int i = 0; i < size; ++i) {
        // The zero padding keeps two digits per byte. Without it byte 0x01 would add a single
        // digit, and 20 of those would be a literal of 10 bytes.
        literal += fmt::format("{:02X}", byte);
    }
    return literal;
}

// The seconds count from the clock's epoch, so small values such as 1000 and the cleanup bound of
// 2100 lie on one scale.
hvr::RuleStateTimePoint ruleStateTime(long long seconds) {
    return hvr::RuleStateTimePoint(std::chrono::seconds(seconds));
}

// Counts the connections taken, over the faulting pool.
class CountingRuleStatePool : public dbc::IConnectionManager {
public:
    // The wrapped pool is borrowed, not owned, and has to outlive this object.
    explicit CountingRuleStatePool(dbc::IConnectionManager* real) : real_(real) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        // Counted before the call is passed on, so a request that fails further down is counted
        // too.
        ++taken;
        return real_->getConnection(attempts);
    }
    const std::string& getHost() const override { return real_->getHost(); }
    // Runs on through a test without a reset; a test notes the value before a call and compares it
    // afterwards.
    int taken = 0;

private:
    dbc::IConnectionManager* real_;
};

// The server and its schema are started once for the suite, while each test gets a new observer
// session and a new DataAccess. The tests set up rows through the observer or through DataAccess,
// call the method under test, and look at the tables through the observer, so a result does not
// rest on DataAccess reading back its own writes. Connections pass from real_ through faults_ and
// pool_ to access_.
class DataAccessIncidentRuleStateOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kRuleStateDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // With no server after the base set-up there is nothing to connect to; returning here
        // keeps server_ from being dereferenced while null.
        if (!server_) {
            return;
        }
        observer_ = server_->connect(kRuleStateDatabase);
        // The tests count and concatenate whole tables, so a row left by an earlier test would
        // change their expected strings.
        server_test::startDataAccessCase(
            *observer_,
            {"hvr_rule_matches", "hvr_rule_definitions", "hvr_rule_match_counts",
             "hvr_rule_triggering_alarms", "hvr_rule_eval_states", "incident_kyr_identities"});
        real_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kRuleStateDatabase);
        // The fault is tied to the statement that reads the stored alarms of a rule key. The
        // budget of 0 set next leaves it idle until a test raises it.
        faults_ = std::make_unique<server_test::RowFaultPool>(
            real_.get(), ESqlStatement::GET_HVR_RULE_TRIGGERING_ALARMS);
        *faults_->failuresLeft = 0;
        // The counter sits outermost, so it sees the requests DataAccess itself makes. Each layer
        // holds a plain pointer to the one below.
        pool_ = std::make_unique<CountingRuleStatePool>(faults_.get());
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    // DataAccess keeps state for the whole process, which would otherwise carry over into the next
    // test.
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Returns the first column of the first row, which is why the queries fold what they check
    // into one value with COUNT or GROUP_CONCAT.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // One stored match: (kind, rule, alarm, time, hash literal, step count, step, count,
    // window seconds, scope).
    void addMatch(int kind, int rule, int alarm, const std::string& time, const std::string& hash,
                  int stepCount, int step, int count, int window, int scope) {
        // The time is put in quotes but the hash is not, so the hash argument can be a 0x literal
        // or the bare word NULL.
        runStatement(
            *observer_,
            fmt::format("INSERT INTO hvr_rule_matches (kind, ruleId, alarmId, "
                        "triggerTime, aggregateHash, sequenceStepCount, currentStep, "
                        "count, timeWindow, scope) VALUES ({}, {}, {}, '{}', {}, {}, "
                        "{}, {}, {}, {})",
                        kind, rule, alarm, time, hash, stepCount, step, count, window, scope));
    }

    // Members are destroyed in reverse order: access_ goes first, then pool_, faults_ and real_,
    // and handler_ and reporting_ last. Moving access_ or a pool layer up would leave it pointing
    // at something already destroyed.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::IConnectionManager> real_;
    std::unique_ptr<server_test::RowFaultPool> faults_;
    std::unique_ptr<CountingRuleStatePool> pool_;
    std::unique_ptr<DataAccess> access_;
};

// "rule/hash byte/scope/steps/count/window s: alarm@seconds#step ..." of every key in order.
std::string describeSteps(const da::SequenceSteps& steps) {
    std::vector<std::string> keys;
    for (const auto& [key, events] : steps) {
        // The first byte is enough to tell the hashes apart, since the tests use hashes filled
        // with one repeated byte or with zeros.
        std::string text =
            fmt::format("{}/{:02x}/{}/{}/{}/{}:", key.ruleId, key.aggregateHash.buffer().data()[0],
                        key.scope, key.sequenceStepCount, key.count,
                        std::chrono::duration_cast<std::chrono::seconds>(key.timeWindow).count());
        for (const da::StoredStepEvent& event : events) {
            // Times are printed relative to 1700000000, so 22:13:25 reads as 5, and an event with
            // a default time as -1700000000.
            text += fmt::format(" {}@{}#{}", event.alarmId,
                                std::chrono::duration_cast<std::chrono::seconds>(
                                    event.triggerTime.time_since_epoch())
                                        .count() -
                                    1700000000,
                                event.currentStep);
        }
        keys.push_back(text);
    }
    // The container's own order is kept, so the expected string also pins how keys and events
    // sort.
    return fmt::format("{}", fmt::join(keys, " | "));
}

// The steps build on each other: the rows are read and merged, some rules are marked as processed,
// old rows are deleted by time, and the one row left is deleted by its id.
TEST_F(DataAccessIncidentRuleStateOnMariaDb, SequenceStepsMergeUnderRuleHashAndScope) {
    const std::string t0 = "2023-11-14 22:13:20";  // 1700000000
    const std::string t5 = "2023-11-14 22:13:25";
    // One key: the second and third rows differ only in steps, count and window.
    addMatch(1, 5, 10, t5, ruleStateHashLiteral(0x80), 3, 2, 2, 30, 0);
    // This row brings 9 steps, count 7 and window 99, yet the expected key reads 3/2/30, the
    // values of alarm 10. Those fields do not separate keys, and the first key stored stays. Alarm
    // 11 is still listed before alarm 10, because its time is earlier.
    addMatch(1, 5, 11, t0, ruleStateHashLiteral(0x80), 9, 1, 7, 99, 0);
    // The same time and step as the row before: dropped.
    addMatch(1, 5, 12, t0, ruleStateHashLiteral(0x80), 3, 1, 2, 30, 0);
    // A smaller first byte, unsigned, orders first; scope is the last part of the key.
    addMatch(1, 5, 13, t0, ruleStateHashLiteral(0x01), 3, 1, 2, 30, 0);
    // The scope compares as a signed number, so this key comes before the one with scope 0.
    addMatch(1, 5, 14, t0, ruleStateHashLiteral(0x80), 3, 1, 2, 30, -1);
    // Hashes of 19 and 21 bytes, and none, are all-zero hashes of one key.
    addMatch(1, 6, 15, t0, ruleStateHashLiteral(0x42, 19), 1, 1, 1, 60, 0);
    // Steps 1, 2 and 3 keep these three rows apart. With the same time and the same step under one
    // key, two of them would be dropped as duplicates.
    addMatch(1, 6, 16, t0, ruleStateHashLiteral(0x42, 21), 1, 2, 1, 60, 0);
    addMatch(1, 6, 17, t0, "NULL", 1, 3, 1, 60, 0);
    // Threshold hits are no steps.
    addMatch(2, 4, 18, t0, ruleStateHashLiteral(0x80), 3, 1, 2, 30, 0);

    da::SequenceSteps steps;
    // The map is not empty before the call: this entry has to survive, as the read adds to what
    // the caller holds. Only the rule id is set, so the 0 steps, count 0 and window of 60 s
    // printed for it are the key's defaults.
    hvr::sequence::SequenceStepKey held;
    held.ruleId = 1;
    steps[held].insert(da::StoredStepEvent{1, {}, 99, 1});
    ASSERT_TRUE(access_->getSequenceSteps(&steps));
    // Alarm 12 is missing as a duplicate of 11, and alarm 18 because its kind is 2. The other
    // seven rows and the held event make five keys.
    EXPECT_EQ(describeSteps(steps),
              "1/00/0/0/1/60: 99@-1700000000#1 | 5/01/0/3/2/30: 13@0#1 | 5/80/-1/3/2/30: 14@0#1 | "
              "5/80/0/3/2/30: 11@0#1 10@5#2 | 6/00/0/1/1/60: 15@0#1 16@0#2 17@0#3");

    // Matches up to a rule's highest processed id are not read again.
    runStatement(*observer_,
                 "INSERT INTO hvr_rule_definitions (ruleId, kind, count, timeSpan) "
                 "VALUES (1, 1, 1, 1), (2, 1, 1, 1), (3, 1, 1, 1), (6, 1, 1, 1)");
    // The ids are passed unsorted, and 1 << 40 does not fit in 32 bits, so a value narrowed on its
    // way to the column would show in the next check.
    ASSERT_TRUE(access_->setHvrMaxProcessedId({6, 3, 1, 2}, 1LL << 40));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId, '=', maxProcessedId ORDER BY ruleId) FROM "
                       "hvr_rule_definitions"),
              "1=1099511627776,2=1099511627776,3=1099511627776,6=1099511627776");
    da::SequenceSteps unprocessed;
    ASSERT_TRUE(access_->getSequenceSteps(&unprocessed));
    // Rule 6 is now processed and its key is gone. Rule 5 has no definition row and is still read,
    // which leaves its three keys: hash 01, and hash 80 with scopes -1 and 0.
    EXPECT_EQ(unprocessed.size(), 3U);

    // An empty list of rules succeeds without taking a connection.
    const int taken = pool_->taken;
    EXPECT_TRUE(access_->setHvrMaxProcessedId({}, 7));
    EXPECT_EQ(pool_->taken, taken);

    ASSERT_TRUE(access_->cleanUpSequenceAndThresholdHits(
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000001))));
    // The bound is one second after t0, so the rows at t0 go, whatever their kind, and alarm 10 at
    // t0 + 5 stays.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(alarmId) FROM hvr_rule_matches"), "10");
    // The argument is the row's matchId, not its alarm or rule. The plain SELECT will do here
    // because a single row is left.
    ASSERT_TRUE(
        access_->clearHvrMatch(std::stoll(observed("SELECT matchId FROM hvr_rule_matches"))));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM hvr_rule_matches"), "0");
}

TEST_F(DataAccessIncidentRuleStateOnMariaDb, CountersAndStoredAlarmsOfOneKey) {
    const Sha1Hash hash = ruleStateHash(0xAB);
    unsigned int count = 42;
    // No counter row exists yet. The call still succeeds and leaves count alone, so a caller has
    // to set a starting value itself.
    ASSERT_TRUE(access_->getHvrRuleMatchCount(3, hash, 1, &count));
    EXPECT_EQ(count, 42U);
    ASSERT_TRUE(access_->increaseHvrRuleHitCount(3, hash, 1));
    ASSERT_TRUE(access_->increaseHvrRuleHitCount(3, hash, 1));
    // The last argument is part of the key: two hits under 1 and one under 2 are kept as separate
    // counts, 2 and 1.
    ASSERT_TRUE(access_->increaseHvrRuleHitCount(3, hash, 2));
    ASSERT_TRUE(access_->getHvrRuleMatchCount(3, hash, 1, &count));
    EXPECT_EQ(count, 2U);
    ASSERT_TRUE(access_->clearHvrRuleHitCount(3, hash, 1));
    ASSERT_TRUE(access_->getHvrRuleMatchCount(3, hash, 2, &count));
    EXPECT_EQ(count, 1U);
    // Clearing deletes the counter's row and does not set it to 0, so just the row for 2 is left.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM hvr_rule_match_counts"), "1");

    for (int alarm : {31, 32, 33}) {
        ASSERT_TRUE(access_->storeAlarmForHvrRule(alarm, 3, 1, hash));
    }
    ASSERT_TRUE(access_->storeAlarmForHvrRule(34, 3, 2, hash));
    // The first attempt fails after its first row; the caller's list gets each id once.
    *faults_->failuresLeft = 1;
    // The 7 stands for what a caller already holds. It must survive the retry, so emptying the
    // list between attempts would be wrong, and so would appending row 31 twice.
    std::vector<int> alarms = {7};
    ASSERT_TRUE(access_->getStoredAlarmsForHvrRule(3, hash, 1, &alarms));
    // The budget is used up, which proves that the fault struck and the list comes from a repeated
    // attempt.
    EXPECT_EQ(*faults_->failuresLeft, 0);
    EXPECT_THAT(alarms, ::testing::ElementsAre(7, 31, 32, 33));
    ASSERT_TRUE(access_->deleteStoredAlarmsForHvrRule(3, hash, 1));
    // The delete follows the same key as the read, so alarm 34, stored under 2, stays.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(alarmId) FROM hvr_rule_triggering_alarms"), "34");
}

TEST_F(DataAccessIncidentRuleStateOnMariaDb, EvaluationStatesKeepOnePerStartTime) {
    const Sha1Hash hash = ruleStateHash(0x11);
    runStatement(*observer_,
                 "INSERT INTO hvr_rule_definitions (ruleId, kind, count, timeSpan) "
                 "VALUES (8, 2, 1, 60)");
    // The identity row has the incident id 102, the same number as the second state's id; that
    // match gives the state its uuid in the Kyr read and decides which cleanup takes it.
    runStatement(*observer_,
                 "INSERT INTO incident_kyr_identities (incidentId, kyrUuid) VALUES "
                 "(102, 0xC0000000000040008000000000000102)");
    ASSERT_TRUE(access_->insertThresholdRuleEvalState(
        101, {8, hash, ruleStateTime(1000), ruleStateTime(1060), 4}));
    ASSERT_TRUE(access_->insertThresholdRuleEvalState(
        102, {8, hash, ruleStateTime(2000), ruleStateTime(2090), 4}));
    // The same start time as the first: the set keeps the first one read.
    ASSERT_TRUE(access_->insertThresholdRuleEvalState(
        103, {8, hash, ruleStateTime(1000), ruleStateTime(1500), 4}));
    // The last value is 5, so reads that ask for 4 leave this state out. It ends at 3001, after
    // the cleanup bound, and outlasts both cleanups.
    ASSERT_TRUE(access_->insertThresholdRuleEvalState(
        104, {8, hash, ruleStateTime(3000), ruleStateTime(3001), 5}));

    hvr::threshold::EvaluationStates plain;
    ASSERT_TRUE(access_->getThresholdEvalStateForRule(8, hash, 4, &plain));
    const auto state = [](int id, const char* kyr, long long start, long long end) {
        hvr::threshold::EvaluationState expected;
        expected.id = id;
        if (kyr != nullptr) {
            expected.kyrUuid = utils::uuidFromString(kyr, 36);
        }
        // The duration is end minus start, 90 s for state 102, although the rule's own timeSpan is
        // 60.
        expected.duration = std::chrono::seconds(end - start);
        expected.startTime = ruleStateTime(start);
        expected.endTime = ruleStateTime(end);
        return expected;
    };
    // The plain read leaves the uuid unset even for 102, which has an identity row.
    EXPECT_THAT(plain, ::testing::ElementsAre(state(101, nullptr, 1000, 1060),
                                              state(102, nullptr, 2000, 2090)));
    hvr::threshold::EvaluationStates kyr;
    ASSERT_TRUE(access_->getKyrThresholdEvalStateForRule(8, hash, 4, &kyr));
    EXPECT_THAT(kyr, ::testing::ElementsAre(
                         state(101, nullptr, 1000, 1060),
                         state(102, "c0000000-0000-4000-8000-000000000102", 2000, 2090)));

    // The new end, 1020, is still before 2100, so the cleanup below takes 101 either way.
    ASSERT_TRUE(access_->updateThresholdEvalState(8, 101, hash, 4,
                                                  {ruleStateTime(1010), ruleStateTime(1020)}));
    // Ended before 2100: the plain cleanup takes 101 and 103, the other one 102.
    ASSERT_TRUE(access_->cleanupThresholdRuleEvalStates(
        std::chrono::system_clock::time_point(std::chrono::seconds(2100))));
    // State 102 ended at 2090, before the bound, but the plain cleanup passes it over because it
    // has an identity row.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(stateId ORDER BY id) FROM hvr_rule_eval_states"),
              "102,104");
    ASSERT_TRUE(access_->cleanupThresholdRuleEvalStatesForKyr(
        std::chrono::system_clock::time_point(std::chrono::seconds(2100))));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(stateId ORDER BY id) FROM hvr_rule_eval_states"),
              "104");
}

}  // namespace
