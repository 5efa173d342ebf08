// The audited wrapper, the audit stores, the revision counters and the rule-engine change feeds
// of DataAccess against a real MariaDB with the project's schema. What an audited call leaves
// (the changed rows and the action history) is read by an observer session; the retries meet
// a real lock wait time-out and a killed session.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "localisation/Language.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/records/RecordConventions.h"
#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/MySqlLiteral.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;
using server_test::waitForSessions;

constexpr const char* kAuditedDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Counts the notices of stored records.
class CountingAuditContext : public audit_log::NullAuditContext {
public:
    // Counts calls, not records: a call that stores many records is expected to add one.
    void onAuditRecordsStored() override { ++stored; }
    // Settable, so a test can tell that the stored origin came from the context.
    std::int32_t getOrigin() const override { return origin; }
    int stored = 0;
    std::int32_t origin = 0;
};

ah::ActionHistoryRecord auditedChange(std::int64_t objectId,
                                      std::optional<std::wstring> name = std::nullopt) {
    // The user's uuid is 01 02 03 followed by thirteen zero bytes, which a test below reads back
    // in hex.
    return ah::ActionHistoryRecord(objectId, 5, ah::ActionHistoryOperation::MarkedSafe, 0,
                                   boost::uuids::uuid{{1, 2, 3}}, std::move(name));
}

class DataAccessAuditOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        // InnoDB matters here: the tests rely on rollback and on row locks, and an engine without
        // transactions would keep the changes of failed bodies.
        startMariaDbWithSchema(kAuditedDatabase,
                               "CREATE TABLE audited_rows (id INT PRIMARY KEY, v INT NOT NULL) "
                               "ENGINE=InnoDB;");
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server the base setup leaves server_ empty, and everything below dereferences
        // it.
        if (!server_) {
            return;
        }
        // This state belongs to the process, not to one DataAccess, so it would carry over from an
        // earlier test. TearDown resets it once more.
        DataAccess::resetProcessStateForTesting();
        // A session outside the pool, so it sees an audited call's changes only once they are
        // committed.
        observer_ = server_->connect(kAuditedDatabase);
        // The schema is set up once for the suite, so rows are deleted before each test while the
        // tables stay.
        for (const char* table : {"action_history", "audited_rows", "rules", "exclusions",
                                  "modules", "modules_metadata", "modules_safe_flag_versions",
                                  "object_targets", "tags", "tag_translations", "object_tags",
                                  "banned_hashes", "zoa_users", "rule_descriptions", "alarms"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        runStatement(*observer_, "INSERT INTO audited_rows VALUES (1, 0), (2, 0)");
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kAuditedDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
        // Must hold something callable, because the wait below calls it unconditionally and an
        // empty std::function throws.
        betweenAttempts_ = [] {};
        SqlRetryWait wait;
        wait.backoffSeed = 5;
        // Replaces the real pause between attempts, so retries take no time and a test can act
        // exactly there. Returning false lets the retry go on, as the killed-session case shows.
        // The lambda captures this fixture although the setter is static, which is one more reason
        // for the reset in TearDown.
        wait.wait = [this](std::int64_t) {
            betweenAttempts_();
            return false;
        };
        DataAccess::setRetryWaitForTesting(wait);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }
    std::string storedRows() {
        return observed("SELECT GROUP_CONCAT(id, '=', v ORDER BY id) FROM audited_rows");
    }
    // objectId:result of every history row, in the order stored.
    std::string history() {
        // Result 0 is a success and 2 a failure, so "1:2,1:0" is a failed attempt on object 1
        // followed by a successful one.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, ':', result ORDER BY id), '') FROM "
            "action_history");
    }

    // The declaration order matters. Members are destroyed in reverse, so access_ goes before
    // pool_, and both go before the reporting and the handler they were given pointers to.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
    std::function<void()> betweenAttempts_;
};

struct AuditOutcomeCase {
    const char* title;
    // Runs one attempt (numbered from 1) on the connection; may throw.
    std::function<bool(dbc::Connection&, int attempt)> attempt;
    // False makes the test pass its own store step, one that reports failure, in place of the
    // default one.
    bool storeSucceeds;
    // What the call returns, or throws when empty.
    std::optional<bool> result;
    std::string rows;
    std::string history;
    // How often the context is told that records were stored. It stays at 1 after a retry,
    // although the failed attempt left a record too.
    int stored;
};

TEST_F(DataAccessAuditOnMariaDb, AnAuditedCallCommitsItsChangeAndRecordsTogether) {
    // Declared before the cases because the lock case captures it by reference. It keeps its
    // transaction open after the attempt that started it has ended.
    std::unique_ptr<dbc::mariadb::MariaDbConnection> holder;
    const std::vector<AuditOutcomeCase> cases = {
        {"body succeeds",
         [](dbc::Connection& connection, int) {
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 1");
             return true;
         },
         true, true, "1=1,2=0", "1:0", 1},
        {"body fails: its change is undone, its record kept as failed",
         [](dbc::Connection& connection, int) {
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 1");
             // A false result is final, not a reason to retry: the history holds a single record.
             // The row change is rolled back while the record is still committed, with result 2.
             return false;
         },
         true, false, "1=0,2=0", "1:2", 1},
        {"body throws: the record is stored as failed outside the transaction",
         [](dbc::Connection& connection, int) -> bool {
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 1");
             // Not a database error, so there is no second attempt and the caller gets the
             // exception itself.
             throw std::runtime_error("body gave up");
         },
         true, std::nullopt, "1=0,2=0", "1:2", 1},
        {"the session is killed, then the next attempt succeeds",
         [this](dbc::Connection& connection, int attempt) {
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 1");
             if (attempt == 1) {
                 const std::string id = firstRowOf(connection, "SELECT CONNECTION_ID()").at(0);
                 runStatement(*observer_, "KILL " + id);
                 // KILL returns before the session is gone. Waiting until no session has this id
                 // makes sure the next statement meets a dead connection.
                 EXPECT_TRUE(waitForSessions(*observer_, "ID = " + id, 0));
                 // Expected to fail, which triggers the retry. Row 2 therefore stays 0, and row 1
                 // ends at 1, not 2, because the server discards the killed session's open
                 // transaction.
                 runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 2");
             }
             return true;
         },
         true, true, "1=1,2=0", "1:2,1:0", 1},
        {"a lock wait times out, then the next attempt succeeds",
         [&](dbc::Connection& connection, int attempt) {
             if (attempt == 1) {
                 holder = server_->connect(kAuditedDatabase);
                 runStatement(*holder, "START TRANSACTION");
                 // Uncommitted, so this session keeps the lock on row 2 until betweenAttempts_
                 // commits it.
                 runStatement(*holder, "UPDATE audited_rows SET v = 100 WHERE id = 2");
                 betweenAttempts_ = [&] { runStatement(*holder, "COMMIT"); };
             }
             // The server's default lock wait is 50 seconds; one second makes the time-out come
             // quickly.
             runStatement(connection, "SET SESSION innodb_lock_wait_timeout = 1");
             // Changed before the time-out: the server keeps it unless the wrapper rolls back.
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 1");
             // The first attempt blocks here and times out. The holder then commits 100, so the
             // second attempt makes it 101. Row 1 ends at 1; had the first attempt's increment
             // survived, it would be 2.
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 2");
             return true;
         },
         true, true, "1=1,2=101", "1:2,1:0", 1},
        {"the store step fails: the change is undone with the records",
         [](dbc::Connection& connection, int) {
             // The body succeeds, but change and records share one transaction, so a failed store
             // step takes both back: row 1 is 0 again, the history is empty, the call returns
             // false and no notice is sent.
             runStatement(connection, "UPDATE audited_rows SET v = v + 1 WHERE id = 1");
             return true;
         },
         false, false, "1=0,2=0", "", 0},
    };
    for (const AuditOutcomeCase& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        // The cases share one fixture, so rows and history start afresh for each. The new context
        // below does the same for the notices.
        runStatement(*observer_, "DELETE FROM action_history");
        runStatement(*observer_, "UPDATE audited_rows SET v = 0");
        CountingAuditContext context;
        int attempts = 0;
        const da::AuditedOperation operation = [&](dbc::Connection* connection,
                                                   std::vector<ah::ActionHistoryRecord>* records) {
            ++attempts;
            // Added before the attempt runs, so that a body which throws or loses its session
            // still leaves a record to be stored as failed.
            records->push_back(auditedChange(1));
            return testCase.attempt(*connection, attempts);
        };
        // Wrapped in a lambda so that the call is made inside EXPECT_EQ or EXPECT_THROW, whichever
        // the case needs.
        const auto run = [&] {
            if (testCase.storeSucceeds) {
                return access_->retrySqlCallWithAudit(operation, &context);
            }
            return access_->retrySqlCallWithAudit(
                operation,
                [](const std::vector<ah::ActionHistoryRecord>&, dbc::Connection*) { return false; },
                &context);
        };
        if (testCase.result) {
            EXPECT_EQ(run(), *testCase.result);
        } else {
            EXPECT_THROW(run(), std::runtime_error);
        }
        EXPECT_EQ(storedRows(), testCase.rows);
        EXPECT_EQ(history(), testCase.history);
        EXPECT_EQ(context.stored, testCase.stored);
        // The lock case's callback dereferences `holder`, so it is replaced before the holder is
        // reset. Otherwise a retry in a later case would use a null pointer.
        betweenAttempts_ = [] {};
        holder.reset();
    }
}

TEST_F(DataAccessAuditOnMariaDb, RecordsAreStoredWholeInEveryForm) {
    // 300 characters, two of them a quote and a backslash, most of them two bytes long.
    const std::wstring name = L"o'ne\\il " + std::wstring(292, L'\u00f6');
    std::vector<ah::ActionHistoryRecord> records;
    for (int i = 0; i < 2500; ++i) {
        // Only record 7 gets a name. COUNT(name) skips NULL, so the summary below must end in 1.
        records.push_back(
            auditedChange(i, i == 7 ? std::optional<std::wstring>(name) : std::nullopt));
    }
    records[8].user.reset();
    CountingAuditContext context;
    context.origin = 1;
    ASSERT_TRUE(access_->storeAuditRecords(&records, &context));
    // The records are taken out of the caller's vector, so it cannot be used again after the call.
    // All 2500 cause a single notice.
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(context.stored, 1);
    // Count, lowest and highest id, origin and number of names in one string. 0 to 2499 over 2500
    // rows shows that none is lost at either end, and origin 1 comes from the context, since the
    // records were built without one.
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ',', MIN(objectId), ',', MAX(objectId), ',', "
                       "MIN(origin), ',', COUNT(name)) FROM action_history"),
              "2500,0,2499,1,1");
    // The cut is at 256 characters, not bytes: 8 leading characters and 248 two-byte ones make 504
    // bytes of UTF-8. A cut by bytes would lose about half of the name.
    const std::string expected = utils::wideToUtf8(name.substr(0, 256));
    EXPECT_EQ(observed("SELECT name FROM action_history WHERE objectId = 7"), expected);
    // The bulk form stores an absent user as sixteen zero bytes, whereas the single form below
    // stores NULL. Queries for records without a user have to allow for both.
    EXPECT_EQ(observed("SELECT HEX(userUuid) FROM action_history WHERE objectId = 8"),
              std::string(32, '0'));
    EXPECT_EQ(observed("SELECT HEX(userUuid) FROM action_history WHERE objectId = 9"),
              "01020300000000000000000000000000");

    // One record on its own connection: the same name cut, an absent user as NULL.
    ah::ActionHistoryRecord single = auditedChange(3000, name);
    single.user.reset();
    EXPECT_TRUE(access_->storeAuditRecord(single));
    // The comparison is made by the server, so the literal must escape the quote and the backslash
    // in the name. "11" means that both conditions hold.
    EXPECT_EQ(observed("SELECT CONCAT(name = " + test_support::mySqlStringLiteral(expected, '\'') +
                       ", userUuid IS NULL) FROM action_history WHERE objectId = 3000"),
              "11");

    // The caller that may not fail is told by the result and the log.
    runStatement(*observer_, "RENAME TABLE action_history TO action_history_away");
    EXPECT_FALSE(access_->tryStoreAuditRecord(single));
    runStatement(*observer_, "RENAME TABLE action_history_away TO action_history");
    // Exactly one error: the failure is logged once, and the stores before it logged none.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);
}

TEST_F(DataAccessAuditOnMariaDb, TheExportReadsBatchesAfterAPositionWithTheirNames) {
    // The ids are given explicitly, so the export positions used below (0, 11 and 12) are known in
    // advance.
    runStatement(*observer_,
                 "INSERT INTO action_history (id, objectId, secondaryId, objectType, operation, "
                 "result, userUuid, name, origin, time) VALUES "
                 "(10, 5, -1, 5, 2, 0, 0x01000000000000000000000000000000, 'r5', 0, "
                 "'2026-01-02 03:04:05'), "
                 "(11, 7, 4, 1, 11, 2, NULL, NULL, 1, '2026-01-03 00:00:00'), "
                 "(12, 6, -1, 6, 3, 0, 0x02000000000000000000000000000000, 'x', 0, "
                 "'2026-01-04 00:00:00')");
    runStatement(*observer_,
                 "INSERT INTO zoa_users (userUuid, name) VALUES "
                 "(0x01000000000000000000000000000000, 'alice')");
    // Rule 5 is named in both languages; the alarm's rule 3 only in Polish besides its own name.
    runStatement(*observer_,
                 "INSERT INTO rules (ruleId, familyId, ruleGuid, name) VALUES "
                 "(5, 5, 0x05000000000000000000000000000000, 'r'), "
                 "(3, 3, 0x03000000000000000000000000000000, 'Family')");
    runStatement(*observer_,
                 "INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES "
                 "(0x05000000000000000000000000000000, 0, 4, 'Rule'), "
                 "(0x05000000000000000000000000000000, 1, 4, 'Regu\u0142a'), "
                 "(0x03000000000000000000000000000000, 1, 4, 'Rodzina \u017c')");
    runStatement(*observer_, "INSERT INTO exclusions (exclusionId, name) VALUES (6, 'Exclusion')");
    runStatement(*observer_,
                 "INSERT INTO alarms (alarmId, groupId, ruleId, ruleFamily) VALUES (7, 1, 3, 3)");
    // The language selects the description rows: those with language 1 hold the Polish texts
    // expected below.
    access_->setLanguage(Language::PL_PL);

    std::vector<ah::ActionHistoryView> views;
    // Asks for at most two rows with an id above 0, so row 12 is left for the next call.
    ASSERT_TRUE(access_->getActionHistoryBatchToExport(2, 0, &views));
    ASSERT_EQ(views.size(), 2U);
    const ah::ActionHistoryView& rule = views[0];
    EXPECT_EQ(rule.id, 10);
    EXPECT_EQ(rule.objectId, 5);
    EXPECT_EQ(rule.secondaryId, -1);
    EXPECT_EQ(rule.objectType, 5);
    EXPECT_EQ(rule.operation, 2);
    EXPECT_EQ(rule.result, 0);
    EXPECT_EQ(rule.text1, "alice");
    // tm_year counts from 1900, so 126 is 2026.
    EXPECT_EQ(rule.time.tm_year, 126);
    EXPECT_EQ(rule.time.tm_mday, 2);
    EXPECT_EQ(rule.time.tm_sec, 5);
    EXPECT_EQ(rule.userUuid, (boost::uuids::uuid{{1}}));
    EXPECT_EQ(rule.name, std::optional<std::string>("r5"));
    // The Polish description wins over both the name in the rules table ('r') and the one with
    // language 0 ('Rule').
    EXPECT_EQ(rule.text2, "Regu\u0142a");
    EXPECT_EQ(rule.value, 0);
    EXPECT_TRUE(rule.flag);
    EXPECT_EQ(rule.text3, "");
    const ah::ActionHistoryView& alarm = views[1];
    EXPECT_EQ(alarm.id, 11);
    EXPECT_EQ(alarm.secondaryId, 4);
    EXPECT_EQ(alarm.result, 2);
    // A NULL user gives no name and a nil uuid, while the NULL record name stays distinguishable
    // as nullopt.
    EXPECT_EQ(alarm.text1, "");
    EXPECT_TRUE(alarm.userUuid.is_nil());
    EXPECT_EQ(alarm.name, std::nullopt);
    EXPECT_EQ(alarm.text2, "");
    EXPECT_EQ(alarm.value, 1);
    EXPECT_FALSE(alarm.flag);
    // Alarm 7 points to rule 3, whose Polish name lands in text3; text2 holds the name of the
    // object itself, as for the rule above.
    EXPECT_EQ(alarm.text3, "Rodzina \u017c");

    // The next batch continues after the last id and appends; an unknown user is no user, and
    // an exclusion has one name.
    ASSERT_TRUE(access_->getActionHistoryBatchToExport(10, 11, &views));
    ASSERT_EQ(views.size(), 3U);
    EXPECT_EQ(views[2].id, 12);
    EXPECT_FALSE(views[2].flag);
    EXPECT_EQ(views[2].text2, "Exclusion");
    // Nothing after the last row is a success with nothing appended, so a caller sees the end by
    // the unchanged size.
    EXPECT_TRUE(access_->getActionHistoryBatchToExport(10, 12, &views));
    EXPECT_EQ(views.size(), 3U);

    runStatement(*observer_, "RENAME TABLE action_history TO action_history_away");
    // A database error is thrown here, not returned as false, and the views collected so far are
    // kept.
    EXPECT_THROW(access_->getActionHistoryBatchToExport(10, 0, &views), dbc::SQLException);
    runStatement(*observer_, "RENAME TABLE action_history_away TO action_history");
    EXPECT_EQ(views.size(), 3U);
}

TEST_F(DataAccessAuditOnMariaDb, RevisionCountersStartFromTheStoredRevisions) {
    runStatement(*observer_, "INSERT INTO rules (ruleId, familyId, revision) VALUES (7, 7, 41)");
    // A change of another object's tags takes no revision and does not read the counter.
    EXPECT_EQ(da::nextTagsObjectsRevision(access_.get(), DatabaseObjectType::Rule), 0);
    runStatement(*observer_, "INSERT INTO tags (tagId, name) VALUES (1, 'trusted')");
    runStatement(*observer_,
                 "INSERT INTO object_tags (objectType, objectId, tagId, revision) VALUES "
                 "(0, 5, 1, 9)");
    EXPECT_EQ(access_->getCurrentTagsObjectsRevision(), 9);
    // Tags of modules do take a number: the stored maximum 9 plus one.
    EXPECT_EQ(da::nextTagsObjectsRevision(access_.get(), DatabaseObjectType::Module), 10);

    // The stored revision is 41, so the first number handed out is 42, and each call takes one.
    EXPECT_EQ(da::nextRulesRevision(access_.get()), 42);
    EXPECT_EQ(da::nextRulesRevision(access_.get()), 43);
    {
        const std::shared_ptr<dbc::Connection> connection = access_->getConnection();
        // Takes 44 for rule 7. The inner scope gives the connection back before the threads start.
        EXPECT_TRUE(da::updateRuleRevision(access_.get(), 7, connection.get()));
    }
    // Reads the counter without taking a number, so the threads below begin at 45.
    EXPECT_EQ(access_->getCurrentRulesRevision(), 44);

    // Concurrent takers never get the same number.
    std::vector<std::int32_t> taken;
    std::mutex takenMutex;
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t) {
        takers.emplace_back([&] {
            // Each thread collects its numbers locally and locks only once at the end. Locking
            // around every call would line the threads up and hide a race in the counter.
            std::vector<std::int32_t> mine;
            for (int i = 0; i < 100; ++i) {
                mine.push_back(da::nextRulesRevision(access_.get()));
            }
            const std::lock_guard lock(takenMutex);
            taken.insert(taken.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& taker : takers) {
        // All threads must have ended before `taken` is read without the mutex.
        taker.join();
    }
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), 800U);
    EXPECT_EQ(taken.front(), 45);
    // 44 + 8 * 100 = 844. Together with the size, the first value and the absence of equal
    // neighbours, this proves that every number from 45 to 844 was given out once, with no gap.
    EXPECT_EQ(taken.back(), 844);
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
}

TEST_F(DataAccessAuditOnMariaDb, RuleAndExclusionFeedsReportWhatChangedSinceAVersion) {
    da::ChangedRuleEngineData<da::ChangedRule> rules;
    // With nothing changed the version asked for comes back, so the caller can use it as the next
    // starting point.
    ASSERT_TRUE(access_->getListRulesChangedSinceVersion(10, &rules));
    EXPECT_EQ(rules.version, 10);
    EXPECT_TRUE(rules.changes.empty());

    runStatement(*observer_,
                 "INSERT INTO rules (ruleId, familyId, status, enabled, revision, usersActions, "
                 "auxValue, diagnosticTaskId, diagnosticTaskActive, body) VALUES "
                 "(1, 1, 0, 1, 9, 4, 0, NULL, 0, 'old'), "
                 "(2, 2, 0, 1, 12, NULL, 3, 0, 1, 'b2'), "
                 "(3, 3, 0, 0, 15, 4294967297, 0, 6, 1, 'b3'), "
                 "(4, 2, 2, 1, 14, NULL, 0, NULL, 0, 'gone'), "
                 "(5, 5, 1, 1, 16, NULL, 0, NULL, 0, 'replaced')");
    ASSERT_TRUE(access_->getListRulesChangedSinceVersion(10, &rules));
    // Rule 1 (revision 9) is too old. Rule 5 has the highest revision, 16, but its status 1 keeps
    // it out of both the changes and the version, which is therefore 15.
    EXPECT_EQ(rules.version, 15);
    std::vector<da::ChangedRule> expected(3);
    expected[0].id = 2;
    expected[0].familyId = 2;
    expected[0].body = "b2";
    expected[0].enabled = true;
    expected[0].auxValue = 3;
    // The changes come in revision order, 12, 14, 15, which puts rule 4 before rule 3. Rule 4 has
    // status 2 and is reported without its stored body, 'gone'.
    expected[1].id = 4;
    expected[1].familyId = 2;
    expected[1].enabled = true;
    expected[2].id = 3;
    expected[2].familyId = 3;
    expected[2].body = "b3";
    // The stored 4294967297 is 2^32 + 1, and only its low 32 bits are kept, which leaves 1.
    expected[2].usersActions = 1;
    // Rule 3 has task 6. Rule 2 is marked active too, but its task id is 0, so no task is expected
    // for it.
    expected[2].diagnosticTask = DiagnosticTask{6, true};
    EXPECT_EQ(rules.changes, expected);

    runStatement(*observer_,
                 "INSERT INTO exclusions (exclusionId, enabled, removed, ruleFamilyIds, version, "
                 "body) VALUES (1, 1, 0, '4 9  12', 11, 'e1'), (2, 0, 0, '4,9', 13, 'e2'), "
                 "(3, 1, 1, '', 12, 'e3'), (4, 1, 0, '', 3, 'old')");
    da::ChangedRuleEngineData<da::ChangedExclusion> exclusions;
    // Two leftover entries: the call must replace the content, as three changes and not five are
    // expected.
    exclusions.changes.resize(2);
    ASSERT_TRUE(access_->getExclusionsInfo(10, &exclusions));
    EXPECT_EQ(exclusions.version, 13);
    ASSERT_EQ(exclusions.changes.size(), 3U);
    // The family ids are separated by blanks, and the double blank before 12 yields no extra
    // entry.
    EXPECT_EQ(exclusions.changes[0],
              (da::ChangedExclusion{1, std::string("e1"), true, {4, 9, 12}}));
    // A removed exclusion is still reported, so that its removal can be applied, but without the
    // stored body 'e3'. The order is by version: 11, 12, 13.
    EXPECT_EQ(exclusions.changes[1], (da::ChangedExclusion{3, std::nullopt, true, {}}));
    // A comma is not a separator: '4,9' gives no family ids at all, not even the leading 4.
    EXPECT_EQ(exclusions.changes[2], (da::ChangedExclusion{2, std::string("e2"), false, {}}));
    EXPECT_EQ(access_->getExclusionsVersion(), 13);

    const std::shared_ptr<dbc::Connection> connection = access_->getConnection();
    const std::vector<std::int32_t> ids{1, 4};
    // Both ids get the same new version, 13 + 1 = 14. Exclusions that are not listed keep theirs.
    da::updateExclusionsVersions(ids, &handler_, connection.get());
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(exclusionId, '@', version ORDER BY exclusionId) "
                       "FROM exclusions"),
              "1@14,2@13,3@12,4@14");
}

TEST_F(DataAccessAuditOnMariaDb, ModuleFeedsGroupTheirRowsByModule) {
    // Module 5 has a SHA-1 only, module 9 both hashes, module 11 a SHA-256 only.
    const std::string sha1Of5(40, 'a');
    const std::string sha1Of9(40, 'b');
    const std::string sha256(64, 'c');
    runStatement(*observer_, fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES "
                                         "(5, 0x{0}, NULL), (9, 0x{1}, 0x{2}), (11, NULL, 0x{2})",
                                         sha1Of5, sha1Of9, sha256));
    runStatement(*observer_,
                 "INSERT INTO modules_metadata (moduleId, moduleFlags) VALUES "
                 "(5, 2), (9, 1)");
    runStatement(*observer_, "INSERT INTO modules_safe_flag_versions VALUES (5, 21), (9, 23)");
    // The first column tells kinds of object apart. The row (5, 9, 3) shares its object id with
    // module 9 but is of another kind, so module 9 must come back without targets.
    runStatement(*observer_,
                 "INSERT INTO object_targets VALUES (16, 5, 4), (16, 5, 8), "
                 "(5, 9, 3)");
    da::ChangedRuleEngineData<da::SafeFlagInfoWithTargets> flags;
    ASSERT_TRUE(access_->getModulesSafeFlagInfo(10, &flags));
    EXPECT_EQ(flags.version, 23);
    ASSERT_EQ(flags.changes.size(), 2U);
    EXPECT_EQ(flags.changes[0].identifier.sha1().isValid(), true);
    EXPECT_FALSE(flags.changes[0].identifier.sha256().isValid());
    // Module 5 has moduleFlags 2 and counts as safe; module 9 has 1 and does not.
    EXPECT_TRUE(flags.changes[0].safe);
    // Two target rows of one module become one change with two targets, not two changes.
    EXPECT_EQ(flags.changes[0].targets, (std::vector<std::int32_t>{4, 8}));
    EXPECT_FALSE(flags.changes[1].safe);
    EXPECT_TRUE(flags.changes[1].targets.empty());
    da::ChangedRuleEngineData<da::SafeFlagInfoWithTargets> none;
    ASSERT_TRUE(access_->getModulesSafeFlagInfo(30, &none));
    // With nothing newer this feed gives version 0, unlike the rules feed, which returns the
    // version asked for. A caller must not take this 0 as its new position.
    EXPECT_EQ(none.version, 0);
    EXPECT_EQ(access_->getModulesSafeFlagsVersion(), 23);
    {
        const std::shared_ptr<dbc::Connection> connection = access_->getConnection();
        // Module 11 has no version row yet, so the call has to create one. It gets the highest
        // version plus one, 23 + 1 = 24.
        EXPECT_TRUE(da::updateModulesSafeFlagVersions(access_.get(), 11, connection.get()));
    }
    EXPECT_EQ(observed("SELECT version FROM modules_safe_flag_versions WHERE moduleId = 11"), "24");

    runStatement(*observer_, "INSERT INTO tags (tagId, name) VALUES (1, 'signed'), (2, 'trusted')");
    runStatement(*observer_, "INSERT INTO tag_translations VALUES (2, 0, 'vertrauenswürdig')");
    // Against version 2, module 11's row is excluded because its revision is exactly 2. The last
    // row has object type 4 and is not a module's, although its revision would qualify.
    runStatement(*observer_,
                 "INSERT INTO object_tags (objectType, objectId, tagId, removed, revision) "
                 "VALUES (0, 5, 1, 0, 3), (0, 5, 2, 1, 4), (0, 9, 2, 0, 5), (0, 11, 1, 0, 2), "
                 "(4, 9, 1, 0, 4)");
    // Matches the language 0 of the only translation, which belongs to tag 2. Tag 1 has none and
    // is expected with nullopt.
    access_->setLanguage(Language{0});
    da::ChangedRuleEngineData<da::ChangedModuleTags> tags;
    ASSERT_TRUE(access_->getModulesTagsChangedSinceVersion(2, &tags));
    EXPECT_EQ(tags.version, 5);
    ASSERT_EQ(tags.changes.size(), 2U);
    // Both of module 5's rows are gathered in one change, in revision order. The tag taken away is
    // still listed, with its removed mark set.
    EXPECT_EQ(tags.changes[0].tags,
              (std::vector<da::ModuleTagChange>{{"signed", false, std::nullopt},
                                                {"trusted", true, "vertrauenswürdig"}}));
    EXPECT_EQ(tags.changes[1].tags,
              (std::vector<da::ModuleTagChange>{{"trusted", false, "vertrauenswürdig"}}));
    EXPECT_TRUE(tags.changes[1].identifier.sha256().isValid());

    runStatement(*observer_,
                 fmt::format("INSERT INTO banned_hashes (id, sha1, sha256, blocked, shouldClean, "
                             "version) VALUES (1, NULL, 0x{0}, 1, 0, 3), (2, 0x{1}, NULL, 0, 1, "
                             "4), (3, NULL, NULL, 1, 1, 9)",
                             sha256, sha1Of5));
    std::vector<da::BanHashInfo> banned;
    // The upper bound is inclusive: versions 3 and 4 are returned, and the row with version 9 lies
    // outside.
    ASSERT_TRUE(access_->getBlockedModulesStatus(2, 4, &banned));
    // The NULL SHA-1 of the first row comes back as forty zeros, so such a value means that the
    // hash is absent.
    EXPECT_EQ(banned, (std::vector<da::BanHashInfo>{{1, std::string(40, '0'), sha256, true, false},
                                                    {2, sha1Of5, "", false, true}}));
    // The output may be null: the call then still succeeds.
    EXPECT_TRUE(access_->getBlockedModulesStatus(2, 4, nullptr));
}

}  // namespace
