// Background tasks against a real MariaDB with the project's schema: what creating, advancing,
// resuming, renaming and deleting each kind of task leaves in its rows and in the audit trail,
// and what the reads give back. Rows are put in with plain SQL or by the operations; what they
// leave is read by an observer session.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/RowFaultPool.h"
#include "server/groups/Node.h"
#include "server/records/BackgroundTaskRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

// Each fixture test starts from the same few groups, rules and one user, calls the operations on
// access_, and checks through observer_, a connection of its own, so an expectation sees what was
// really written and not what the tested session believes. The static builders give one valid task
// of each kind, created() stores it and returns its id, and tests then alter the task or its rows
// before the next call. The tests outside the fixture need no server: they use recorded
// connections to feed prepared answers or to read the exact statement text. Expected ids and names
// depend on the rows put in by SetUp, so a change there moves expectations throughout.
constexpr const char* kBackgroundTasksDatabase = test_support::MariaDbServer::kSchemaDatabase;
// The bytes not given are zero, so this id equals the literal 0xAB0102 followed by zeros used for
// the user row and for a comment's author.
const boost::uuids::uuid kTaskUser{{0xAB, 1, 2}};

// std::tm counts years from 1900 and months from 0, so (2024, 3, 1, 10) becomes tm_year 124 and
// tm_mon 2. Expectations on the raw fields must use those offsets; fields not set here stay zero.
std::tm calendarTime(int year, int month, int day, int hour) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    return time;
}

// Fixture for the tests that need real rows. The database is set up once for the suite and shared,
// so tests are kept apart only by the clearing and reseeding in SetUp.
class DataAccessBackgroundTasksOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kBackgroundTasksDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server there is nothing to connect to; observer_, pool_ and access_ then stay
        // null.
        if (!server_) {
            return;
        }
        // Done here and again in TearDown, because this state belongs to the process and would
        // outlive the DataAccess of one test.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kBackgroundTasksDatabase);
        // A table that a test writes to has to be in this list, or its rows reach the next test.
        // DELETE does not reset an auto-increment counter, so tests use the id that created()
        // returns and do not assume a first value.
        for (const char* table :
             {"background_tasks", "rule_matching_tasks", "background_task_rules", "search_tasks",
              "search_task_objects", "resolve_exclusions_tasks", "background_task_rule_families",
              "resolve_exclusions_task_alarms", "background_task_search_access", "search_buffer",
              "background_task_access_groups", "computer_groups", "clients", "rules", "alarms",
              "object_targets", "comments", "action_history", "zoa_users"}) {
            run(fmt::format("DELETE FROM {}", table));
        }
        // Group 7 "Lab" holds computers 8 and 9 and group 10, which holds computer 11.
        run("INSERT INTO computer_groups (groupId, parentId, name, isGroup) VALUES "
            "(7, NULL, 'Lab', 1), (8, 7, 'pc8', 0), (9, 7, 'pc9', 0), (10, 7, 'Sub', 1), "
            "(11, 10, 'pc11', 0), (12, NULL, 'pc12', 0)");
        // Only the computers get a client row, not groups 7 and 10. Computer 12 lies outside group
        // 7 and serves as the one that must not be picked up.
        run("INSERT INTO clients (groupId) VALUES (8), (9), (11), (12)");
        // Rule 3 is current, rule 5 in another status, rule 7 in status 1.
        run("INSERT INTO rules (ruleId, familyId, status) VALUES (3, 30, 0), (5, 50, 2), "
            "(7, 70, 1)");
        // The name that reads return as creatorName for tasks created by kTaskUser.
        run("INSERT INTO zoa_users (userUuid, name) VALUES "
            "(0xAB010200000000000000000000000000, 'alice')");
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kBackgroundTasksDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    void run(const std::string& text) { server_test::runStatement(*observer_, text); }
    // Gives the first column of the first row as text, so counts are compared with strings such as
    // "2". Further rows would go unnoticed; expectations over several rows use list().
    std::string observed(const std::string& query) {
        return server_test::firstRowOf(*observer_, query).at(0);
    }
    // Records read as objectId:secondaryId:operation:result, joined by commas, as the query for
    // object 999 in the deletion test spells out. Tests empty action_history first when earlier
    // calls have left records they do not want to see.
    std::string history() { return server_test::auditHistoryOf(*observer_); }
    // Joins a column's values in the column's own order, so numbers sort as numbers: "8,9,11".
    // Duplicates are kept. GROUP_CONCAT over no rows is NULL, which COALESCE turns into an empty
    // string that can be compared.
    std::string list(const std::string& column, const std::string& table,
                     const std::string& where) {
        return observed(
            fmt::format("SELECT COALESCE(GROUP_CONCAT({0} ORDER BY {0}), '') FROM {1} "
                        "WHERE {2}",
                        column, table, where));
    }

    // Sets what all kinds share; the builders add the fields of their own kind. State 2 differs
    // from 5, the state of a deleted task, so a new task is visible to the list.
    static void fillCommon(da::BackgroundTaskInfo* task, const std::string& name) {
        task->name = name;
        task->state = static_cast<da::BackgroundTaskState>(2);
        task->creatorUuid = kTaskUser;
        task->created = calendarTime(2024, 3, 1, 10);
    }
    // The rules are given out of order and have three different statuses in SetUp, so a read shows
    // both the sorting and the filtering.
    static da::RuleMatchingTaskInfo ruleMatchingTask() {
        da::RuleMatchingTaskInfo task;
        fillCommon(&task, "matching");
        task.fromDate = calendarTime(2024, 1, 1, 0);
        task.toDate = calendarTime(2024, 2, 1, 0);
        task.groupId = 7;
        task.maxAlarms = 50;
        task.globalAlarms = true;
        task.storedRules = {7, 3, 5};
        return task;
    }
    // Both dates are left unset, to be read back as absent. The query ends in a two-byte UTF-8
    // character, which shows whether the text survives the connection's character set.
    static da::SearchTaskInfo searchTask() {
        da::SearchTaskInfo task;
        fillCommon(&task, "search");
        task.groupId = 7;
        task.query = "name:\xC3\xA9";
        return task;
    }
    // The families are those of rules 3, 5 and 7, so the status of each rule decides whether its
    // family is read back.
    static da::ResolveExclusionsTaskInfo resolveTask() {
        da::ResolveExclusionsTaskInfo task;
        fillCommon(&task, "resolve");
        task.exclusionId = 40;
        task.ruleFamilies = {30, 50, 70};
        return task;
    }
    // Uses EXPECT because the fatal ASSERT macros need a function that returns void. A failed
    // creation is therefore recorded, but the test goes on with whatever id was left, 0 if it was
    // not set.
    int created(const da::BackgroundTaskInfo& task, int accessGroup = 0) {
        int id = 0;
        EXPECT_TRUE(access_->newBackgroundTask(task, &id, &context_, accessGroup));
        return id;
    }

    // Members are destroyed in reverse order of declaration. access_ holds plain pointers to the
    // handler, the reporting and the pool, so it must stay declared after all three.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
    // The two contexts differ only in the user: operations done with nilUser_ are expected to
    // leave no audit record.
    audit_log::NullAuditContext context_{kTaskUser};
    audit_log::NullAuditContext nilUser_;
};

// Follows one task through creation and both forms of reading: the audit records, the comment and
// access group rows, then the object built from them.
TEST_F(DataAccessBackgroundTasksOnMariaDb, ARuleMatchingTaskIsStoredAndReadBackWithItsRules) {
    da::RuleMatchingTaskInfo task = ruleMatchingTask();
    // 301 characters, 302 bytes. The stored name keeps the first 256 characters, so the accented
    // one at the end is cut off.
    task.name = std::string(300, 'x') + "\xC3\xA9";
    task.comment = "why";
    const int id = created(task, 4);
    ASSERT_GT(id, 0);
    // The comment's own record names the comment.
    EXPECT_EQ(history(), fmt::format("{0}:1:1:0,{0}:{1}:110:0", id,
                                     observed("SELECT MAX(commentId) FROM comments")));
    // CHAR_LENGTH counts characters where LENGTH would count bytes, so this checks a limit in
    // characters.
    EXPECT_EQ(observed(fmt::format("SELECT CHAR_LENGTH(name) FROM background_tasks WHERE "
                                   "taskId = {}",
                                   id)),
              "256");
    EXPECT_EQ(observed("SELECT CONCAT(objectType, ':', objectId, ':', value, ':', HEX(authorUuid)) "
                       "FROM comments"),
              fmt::format("7:{}:why:AB010200000000000000000000000000", id));
    EXPECT_EQ(list("accessGroupId", "background_task_access_groups", "TRUE"), "4");

    // The filter picks the stored rules that count: not in status 1, or current only.
    const auto read = access_->getBackgroundTask(id, true);
    // A dynamic_cast of a null pointer is null, so the one assertion below covers both a missing
    // task and a task of the wrong kind.
    const auto* matching = dynamic_cast<const da::RuleMatchingTaskInfo*>(read.get());
    ASSERT_NE(matching, nullptr);
    EXPECT_EQ(matching->id, id);
    EXPECT_EQ(matching->name, std::string(256, 'x'));
    EXPECT_EQ(matching->creatorUuid, kTaskUser);
    EXPECT_EQ(matching->creatorName, "alice");
    EXPECT_EQ(static_cast<int>(matching->state), 2);
    EXPECT_EQ(matching->created.tm_mday, 1);
    EXPECT_EQ(matching->created.tm_hour, 10);
    // tm_mon 1 is February, the month given as 2 in ruleMatchingTask().
    EXPECT_EQ(matching->toDate.tm_mon, 1);
    EXPECT_EQ(matching->groupId, 7);
    EXPECT_EQ(matching->groupName, "Lab");
    EXPECT_EQ(matching->maxAlarms, 50U);
    EXPECT_TRUE(matching->globalAlarms);
    EXPECT_FALSE(matching->ignoreExclusions);
    // Stored as {7, 3, 5} and returned in ascending order. storedRules is the unfiltered list. In
    // rules, the argument true drops rule 7 for its status 1, and false below also drops rule 5
    // for its status 2, which leaves rule 3.
    EXPECT_EQ(matching->storedRules, (std::vector<std::int32_t>{3, 5, 7}));
    EXPECT_EQ(matching->rules, (std::vector<std::int32_t>{3, 5}));
    const auto current = access_->getBackgroundTask(id, false);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(dynamic_cast<const da::RuleMatchingTaskInfo&>(*current).rules,
              (std::vector<std::int32_t>{3}));
}

// Covers the other two stored kinds, the test kind that has no stored form, and the list over all
// of them. The steps share one database state, so the counts near the end include the tasks
// created at the start.
TEST_F(DataAccessBackgroundTasksOnMariaDb, SearchAndResolveTasksAreStoredReadBackAndListed) {
    const int search = created(searchTask());
    // The computers of the group and of the groups below it.
    EXPECT_EQ(list("bgts_groupId", "background_task_search_access",
                   fmt::format("bgts_taskId = {}", search)),
              "8,9,11");
    // itemsFound is expected to be the number of these rows, whatever their object types.
    run(fmt::format("INSERT INTO search_task_objects VALUES ({0}, 3, 8), ({0}, 0, 99)", search));
    const auto searchRead = access_->getBackgroundTask(search, true);
    const auto* found = dynamic_cast<const da::SearchTaskInfo*>(searchRead.get());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->query, "name:\xC3\xA9");
    EXPECT_EQ(found->groupId, 7);
    EXPECT_FALSE(found->fromDate.has_value());
    EXPECT_EQ(found->itemsFound, 2U);

    // The targets belong to exclusion 40, not to the task: resolveTask() names none, yet the read
    // returns 9 and 12 from these rows.
    run("INSERT INTO object_targets (objectType, objectId, targetId) VALUES (6, 40, 9), "
        "(6, 40, 12)");
    const int resolve = created(resolveTask());
    EXPECT_EQ(
        list("ruleFamilyId", "background_task_rule_families", fmt::format("taskId = {}", resolve)),
        "30,50,70");
    const auto resolveRead = access_->getBackgroundTask(resolve, true);
    const auto* resolving = dynamic_cast<const da::ResolveExclusionsTaskInfo*>(resolveRead.get());
    ASSERT_NE(resolving, nullptr);
    EXPECT_EQ(resolving->exclusionId, 40);
    // All three families are stored, as the list above shows, and the filter works on reading: 70
    // falls away because its rule 7 has status 1.
    EXPECT_EQ(resolving->ruleFamilies, (std::set<std::int32_t>{30, 50}));
    EXPECT_EQ(resolving->targets, (std::vector<std::int32_t>{9, 12}));
    const auto currentOnly = access_->getBackgroundTask(resolve, false);
    ASSERT_NE(currentOnly, nullptr);
    EXPECT_EQ(dynamic_cast<const da::ResolveExclusionsTaskInfo&>(*currentOnly).ruleFamilies,
              (std::set<std::int32_t>{30}));

    // A test task stores nothing; its record keeps the id the caller gave.
    run("DELETE FROM action_history");
    int testId = 77;
    ASSERT_TRUE(access_->newBackgroundTask(da::TestTaskInfo{}, &testId, &context_, 0));
    EXPECT_EQ(testId, 77);
    EXPECT_EQ(history(), "77:3:1:0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM background_tasks"), "2");
    // A row of type 3 exists, yet reading it gives null, just as for id 501, which has no row. A
    // caller cannot tell the two cases apart from the result.
    run("INSERT INTO background_tasks (taskId, taskType, name) VALUES (500, 3, 'test')");
    EXPECT_EQ(access_->getBackgroundTask(500, true), nullptr);
    EXPECT_EQ(access_->getBackgroundTask(501, true), nullptr);

    // The list appends the tasks of a kind that are not deleted, with their common fields.
    const int matching = created(ruleMatchingTask());
    // State 5 marks a deleted task. Setting it directly keeps the row but must hide it from the
    // list.
    run(fmt::format("UPDATE background_tasks SET state = 5 WHERE taskId = {}", matching));
    da::BackgroundTaskList tasks;
    // An entry already in the list must stay in front. The expected three are this one, the search
    // and the resolve task; the matching task in state 5 and row 500 of type 3 are left out.
    tasks.push_back(std::make_unique<da::TestTaskInfo>());
    ASSERT_TRUE(access_->getBackgroundTasks(&tasks));
    ASSERT_EQ(tasks.size(), 3U);
    EXPECT_EQ(tasks[1]->id, search);
    EXPECT_EQ(tasks[1]->type, da::BackgroundTaskType::Search);
    EXPECT_EQ(tasks[1]->creatorName, "alice");
    EXPECT_EQ(tasks[2]->id, resolve);
    // The stored families are not loaded by the list; a caller that needs them has to read the
    // task by its id.
    EXPECT_TRUE(dynamic_cast<da::ResolveExclusionsTaskInfo&>(*tasks[2]).ruleFamilies.empty());
}

// Writes the progress of every kind in three rounds and reads the column after each. The
// kind-specific fields have the same values in each round, so they are read back once, after the
// loop.
TEST_F(DataAccessBackgroundTasksOnMariaDb, ProgressIsCappedForMatchingAndResolvingButNotSearch) {
    const int matching = created(ruleMatchingTask());
    const int search = created(searchTask());
    const int resolve = created(resolveTask());
    struct Case {
        std::uint32_t progress;
        std::string matchingAndResolve;
        std::string search;
    };
    // The cast of -1 gives 4294967295, the largest 32-bit value: it is capped to 100 for two kinds
    // and stored whole for a search, so that column must hold the full unsigned range. 42 is below
    // the cap and passes unchanged.
    for (const Case& c :
         {Case{150, "100", "150"}, Case{static_cast<std::uint32_t>(-1), "100", "4294967295"},
          Case{42, "42", "42"}}) {
        da::RuleMatchingTaskInfo m = ruleMatchingTask();
        m.id = matching;
        m.progress = c.progress;
        m.alarmsRaised = 3;
        // 2 to the power 40 does not fit in 32 bits, so a narrowing on the way to the column or
        // back would change it.
        m.objectPosition2 = 1LL << 40;
        da::SearchTaskInfo s = searchTask();
        s.id = search;
        s.progress = c.progress;
        s.searchPosition3 = 1LL << 41;
        s.fromDate = calendarTime(2024, 5, 6, 7);
        // The largest unsigned 16-bit value; read as a signed 16-bit number it would come back as
        // -1.
        s.flags = 0xFFFF;
        da::ResolveExclusionsTaskInfo r = resolveTask();
        r.id = resolve;
        r.progress = c.progress;
        r.resolveCounter1 = 11;
        r.resolveCounter2 = 22;
        r.resolveCounter3 = 33;
        // A test task has no row to update, and the update still has to report success.
        const da::TestTaskInfo t;
        // The element type is spelled out because the four addresses have different types, from
        // which a braced list could not deduce one.
        for (const da::BackgroundTaskInfo* task :
             std::initializer_list<const da::BackgroundTaskInfo*>{&m, &s, &r, &t}) {
            EXPECT_TRUE(access_->updateBackgroundTaskProgress(*task));
        }
        const auto progress = [&](int id) {
            return observed(
                fmt::format("SELECT progress FROM background_tasks WHERE taskId = {}", id));
        };
        EXPECT_EQ(progress(matching), c.matchingAndResolve) << c.progress;
        EXPECT_EQ(progress(resolve), c.matchingAndResolve) << c.progress;
        EXPECT_EQ(progress(search), c.search) << c.progress;
    }
    const auto readSearch = access_->getBackgroundTask(search, true);
    const auto& s = dynamic_cast<const da::SearchTaskInfo&>(*readSearch);
    EXPECT_EQ(s.searchPosition3, 1LL << 41);
    EXPECT_EQ(s.flags, 0xFFFF);
    // The task was created without dates, so this one came from the progress update. toDate was
    // left unset there as well and stays absent.
    ASSERT_TRUE(s.fromDate.has_value());
    EXPECT_EQ(s.fromDate->tm_hour, 7);
    EXPECT_FALSE(s.toDate.has_value());
    const auto readMatching = access_->getBackgroundTask(matching, true);
    EXPECT_EQ(dynamic_cast<const da::RuleMatchingTaskInfo&>(*readMatching).objectPosition2,
              1LL << 40);
    const auto readResolve = access_->getBackgroundTask(resolve, true);
    const auto& r = dynamic_cast<const da::ResolveExclusionsTaskInfo&>(*readResolve);
    EXPECT_EQ(fmt::format("{},{},{}", r.resolveCounter1, r.resolveCounter2, r.resolveCounter3),
              "11,22,33");

    // The caller's statement over the task id: true when it changed a row.
    EXPECT_TRUE(access_->updateBackgroundTaskSearchResults(
        search, ESqlStatement::DELETE_SEARCH_TASK_ACCESS));
    EXPECT_FALSE(access_->updateBackgroundTaskSearchResults(
        search, ESqlStatement::DELETE_SEARCH_TASK_ACCESS));
}

// The third argument asks for the clearing and the fourth for new access rows. The three calls
// show that the fourth has an effect only together with the third.
TEST_F(DataAccessBackgroundTasksOnMariaDb, ResumingClearsASearchOnlyWhenAsked) {
    const int search = created(searchTask());
    const auto objects = [&] {
        return list("objectId", "search_task_objects", fmt::format("taskId = {}", search));
    };
    const auto accessRows = [&] {
        return list("bgts_groupId", "background_task_search_access",
                    fmt::format("bgts_taskId = {}", search));
    };
    run(fmt::format("INSERT INTO search_task_objects VALUES ({0}, 3, 8), ({0}, 3, 9)", search));
    // Leaves "8,9" where a rebuild gives "8,9,11", so a rebuild becomes visible.
    run("DELETE FROM background_task_search_access WHERE bgts_groupId = 11");
    run("DELETE FROM action_history");

    ASSERT_TRUE(access_->resumeBackgroundTask(search, &context_, false, true));
    EXPECT_EQ(objects(), "8,9");
    EXPECT_EQ(accessRows(), "8,9");
    ASSERT_TRUE(access_->resumeBackgroundTask(search, &context_, true, false));
    EXPECT_EQ(objects(), "");
    EXPECT_EQ(accessRows(), "8,9");
    ASSERT_TRUE(access_->resumeBackgroundTask(search, &context_, true, true));
    EXPECT_EQ(accessRows(), "8,9,11");
    // None of the three resumes is recorded, although context_ carries a user.
    EXPECT_EQ(history(), "");
    EXPECT_FALSE(access_->resumeBackgroundTask(999, &context_, true, true));
}

// Deletes one task of each kind and checks that related rows are cleaned up while the task's own
// row stays in state 5. The rows that remain are then used for the state and name changes.
TEST_F(DataAccessBackgroundTasksOnMariaDb, DeletingRunsTheKindsCleanUpAndMarksTheRow) {
    const int matching = created(ruleMatchingTask());
    const int search = created(searchTask());
    const int resolve = created(resolveTask());
    run(
        fmt::format("INSERT INTO alarms (alarmId, eventId, groupId, ruleMatchingTaskId) VALUES "
                    "(1, 1, 8, {0}), (2, 2, 8, {0}), (3, 3, 8, NULL)",
                    matching));
    // The access rows for this search were already written by created(), so both tables have
    // something to lose.
    run(fmt::format("INSERT INTO search_task_objects VALUES ({}, 3, 8)", search));
    // The second row belongs to another task id, resolve + 100, and has to survive, which shows
    // that the clean-up is limited to the deleted task.
    run(
        fmt::format("INSERT INTO resolve_exclusions_task_alarms (taskId, ruleId, alarmId) VALUES "
                    "({0}, 3, 1), ({1}, 3, 2)",
                    resolve, resolve + 100));
    run("DELETE FROM action_history");

    ASSERT_TRUE(access_->deleteBackgroundTask(matching, &context_));
    ASSERT_TRUE(access_->deleteBackgroundTask(search, &context_));
    ASSERT_TRUE(access_->deleteBackgroundTask(resolve, &nilUser_));
    EXPECT_EQ(list("taskId", "background_tasks", "state = 5"),
              fmt::format("{},{},{}", matching, search, resolve));
    // Alarms 1 and 2 pointed to the matching task; deleting it must leave no alarm with that link.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM alarms WHERE ruleMatchingTaskId IS NOT NULL"), "0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM search_task_objects"), "0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM background_task_search_access"), "0");
    EXPECT_EQ(list("taskId", "resolve_exclusions_task_alarms", "TRUE"),
              std::to_string(resolve + 100));
    // Only a user that is not nil is recorded; the record of an unknown task is stored failed.
    EXPECT_EQ(history(), fmt::format("{}:-1:3:0,{}:-1:3:0", matching, search));
    EXPECT_FALSE(access_->deleteBackgroundTask(999, &context_));
    EXPECT_EQ(observed("SELECT CONCAT(secondaryId, ':', operation, ':', result) FROM "
                       "action_history WHERE objectId = 999"),
              "-1:3:2");

    // The state and the name.
    run("DELETE FROM action_history");
    // The second field of the expected record is the new state, 3. The change on the resolve task
    // is made with nilUser_ and adds no record, though its state still becomes 4.
    ASSERT_TRUE(access_->setBackgroundTaskState(search, static_cast<da::BackgroundTaskState>(3),
                                                &context_));
    ASSERT_TRUE(access_->setBackgroundTaskState(resolve, static_cast<da::BackgroundTaskState>(4),
                                                &nilUser_));
    EXPECT_EQ(history(), fmt::format("{}:3:80:0", search));
    EXPECT_EQ(list("state", "background_tasks", fmt::format("taskId IN ({}, {})", search, resolve)),
              "3,4");
    ASSERT_TRUE(access_->renameBackgroundTask(search, std::string(300, 'n'), &context_));
    EXPECT_EQ(observed(fmt::format("SELECT CHAR_LENGTH(name) FROM background_tasks WHERE "
                                   "taskId = {}",
                                   search)),
              "256");
    // Still the single record of the state change: the rename has added none.
    EXPECT_EQ(history(), fmt::format("{}:3:80:0", search));
}

// The rule lists as the database hands them over, which the reader takes apart itself.
TEST(BackgroundTaskRuleLists, KeepOnlyTheWholeNumbers) {
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    test_support::RecordingConnections connections;
    // Answers are looked up by statement text. Type 1 is what sends the reader on to the rule
    // matching statement below.
    connections.log
        ->preparedAnswers[handler.getStatement(ESqlStatement::GET_BACKGROUND_TASK_TYPE).text] = {
        {{"1"}}};
    // The key must match the text the reader sends, with the table name filled in, or the prepared
    // row is not found.
    const std::string info = formatStatement(&handler, ESqlStatement::GET_RULE_MATCHING_TASK_INFO,
                                             "rule_matching_task_rules")
                                 .text;
    // 22 columns, with "0" as a value that parses as a number wherever the test has no interest.
    // The two rule lists are the last columns, 20 and 21.
    test_support::TableResultSet::Row row(22, std::string("0"));
    row[2] = "task";
    row[3] = std::nullopt;
    row[4] = "";
    row[5] = row[8] = row[9] = std::nullopt;
    // The empty part and "x" are skipped without ending the list, giving 3, 5 and 7.
    row[20] = "3,,5,x,7";
    // Only 12 remains: 4294967296 is 2 to the power 32 and too large for a 32-bit id, -1 is
    // negative, and "5x" is dropped whole instead of being read as 5.
    row[21] = ",12,4294967296,-1,5x,";
    connections.log->preparedAnswers[info] = {{row}};
    DataAccess access(nullptr, &connections, nullptr, &handler, nullptr, 1);
    const auto task = access.getBackgroundTask(4, true);
    const auto* matching = dynamic_cast<const da::RuleMatchingTaskInfo*>(task.get());
    ASSERT_NE(matching, nullptr);
    EXPECT_EQ(matching->storedRules, (std::vector<std::int32_t>{3, 5, 7}));
    EXPECT_EQ(matching->rules, (std::vector<std::int32_t>{12}));
    // The NULL columns do not make the read fail. The creator stays nil, and the start date keeps
    // day 0, which no real date has.
    EXPECT_EQ(matching->creatorUuid, boost::uuids::uuid{});
    EXPECT_EQ(matching->fromDate.tm_mday, 0);
}

// Makes a node without children, named after its id: 8 gives "g8".
std::shared_ptr<INode> groupNode(int id) {
    return std::make_shared<Node>(NodeInfo{L"g" + std::to_wstring(id), {}}, true, id, 0,
                                  NodeInfo::Uuid{});
}

// Takes cached detections through their whole life: filling the cache from alarms, reading it by
// rule, reading it again after a fault, and clearing it for one task.
TEST_F(DataAccessBackgroundTasksOnMariaDb, DetectionsAreCachedForTheGroupsAndReadBackByRule) {
    // Rule family 50 raised alarms in group 7 (computers 8 and 9), below it (11) and outside
    // it (12); one of them is resolved. Family 30 raised one more.
    run("INSERT INTO alarms (alarmId, eventId, groupId, ruleId, ruleFamily, resolved) VALUES "
        "(100, 1, 8, 5, 50, 0), (101, 2, 9, 5, 50, 0), (102, 3, 11, 5, 50, 0), "
        "(103, 4, 12, 5, 50, 0), (104, 5, 8, 5, 50, 1), (105, 6, 8, 3, 30, 0)");
    // The tree repeats the hierarchy that SetUp puts in computer_groups. The two must agree, or
    // the expected alarms no longer follow from the groups.
    const auto lab = std::make_shared<Node>(NodeInfo{L"Lab", {}}, true, 7, 0, NodeInfo::Uuid{});
    // The tree holds the computers as its leaves.
    const auto sub = std::make_shared<Node>(NodeInfo{L"Sub", {}}, true, 10, 0, NodeInfo::Uuid{});
    sub->addChild(groupNode(11));
    lab->addChild(groupNode(8));
    lab->addChild(groupNode(9));
    lab->addChild(sub);
    // Of the six alarms, 103 is on computer 12 outside the tree, 104 is resolved and 105 belongs
    // to family 30, which leaves 100, 101 and 102. The argument true is stored as flag 1.
    ASSERT_TRUE(access_->cacheRuleDetectionsToReevaluate(1, true, 50, {lab}));
    EXPECT_EQ(list("alarmId", "resolve_exclusions_task_alarms", "taskId = 1 AND flag = 1"),
              "100,101,102");
    // No groups: the insert runs and finds nothing.
    ASSERT_TRUE(access_->cacheRuleDetectionsToReevaluate(3, false, 0, {}));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM resolve_exclusions_task_alarms WHERE taskId = 3"),
              "0");

    run("INSERT INTO resolve_exclusions_task_alarms (taskId, ruleId, flag, alarmId) VALUES "
        "(2, 5, 1, 100), (2, 3, 0, 7), (2, 5, 0, 101)");
    da::ReevaluatedRules rules;
    // An entry that already exists is extended, not replaced. Its flag follows the last row read:
    // it starts true, row 100 has flag 1 and row 101 has flag 0, so it ends false with the
    // detections 1, 100 and 101.
    rules[5] = {true, {1}};
    ASSERT_TRUE(access_->fetchRuleDetectionsToReevaluate(2, 10, &rules));
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_FALSE(rules[3].flag);
    EXPECT_EQ(rules[3].detectionIds, (std::vector<int>{7}));
    EXPECT_FALSE(rules[5].flag);
    EXPECT_EQ(rules[5].detectionIds, (std::vector<int>{1, 100, 101}));
    // The selector bounds the rows read, in the order cached.
    da::ReevaluatedRules firstTwo;
    ASSERT_TRUE(access_->fetchRuleDetectionsToReevaluate(2, 2, &firstTwo));
    // With a limit of 2 only the rows for detections 100 and 7 are read. Row 101, which would turn
    // the flag off, is the third, so the flag stays true.
    EXPECT_EQ(firstTwo[5].detectionIds, (std::vector<int>{100}));
    EXPECT_TRUE(firstTwo[5].flag);

    // A read that fails part way and is retried adds each detection once.
    server_test::RowFaultPool faults(pool_.get(),
                                     ESqlStatement::GET_RESOLVE_EXCLUSIONS_TASK_TEMP_ALARMS);
    DataAccess faulty(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    da::ReevaluatedRules retried;
    ASSERT_TRUE(faulty.fetchRuleDetectionsToReevaluate(2, 10, &retried));
    // Shows that the planned fault really happened; otherwise the checks below would also pass
    // without a retry.
    EXPECT_EQ(*faults.failuresLeft, 0);
    EXPECT_EQ(retried[5].detectionIds, (std::vector<int>{100, 101}));
    EXPECT_EQ(retried[3].detectionIds, (std::vector<int>{7}));

    ASSERT_TRUE(access_->cleanRuleDetectionsCache(2));
    // The three rows left are those cached for task 1, so clearing task 2 did not touch them.
    EXPECT_EQ(list("taskId", "resolve_exclusions_task_alarms", "TRUE"), "1,1,1");
}

TEST_F(DataAccessBackgroundTasksOnMariaDb, AnExclusionsTaskIsFoundAndAlarmsAreMarked) {
    const int resolve = created(resolveTask());
    // A value no task has, which shows below that the output is left alone when nothing is found.
    int taskId = -5;
    // True means no task: the answer says whether the exclusion still lacks one.
    EXPECT_FALSE(access_->getResolveExclusionsTaskByExclusionId(40, &taskId));
    EXPECT_EQ(taskId, resolve);
    taskId = -5;
    EXPECT_TRUE(access_->getResolveExclusionsTaskByExclusionId(41, &taskId));
    EXPECT_EQ(taskId, -5);
    ASSERT_TRUE(access_->deleteBackgroundTask(resolve, &context_));
    // The deleted task still has its row in state 5, but it no longer counts, so exclusion 40 is
    // free for a new task.
    EXPECT_TRUE(access_->getResolveExclusionsTaskByExclusionId(40, &taskId));

    run("INSERT INTO alarms (alarmId, eventId, groupId) VALUES (7, 1, 8), (8, 2, 8), (9, 3, 8)");
    // Alarm 7 is given twice to no further effect, and alarm 8, which is not in the list, stays
    // unmarked.
    ASSERT_TRUE(access_->setResolveTaskIdForAlarms(resolve, {7, 9, 7}));
    EXPECT_EQ(list("alarmId", "alarms", fmt::format("resolveTaskId = {}", resolve)), "7,9");
}

// Looks at the statement itself, which the rows in the database cannot show.
TEST(ResolveTaskAlarmMarks, TakeTheIdsAsOneListAndNoneRunNothing) {
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &handler, nullptr, 1);
    // An empty IN () is a syntax error in MariaDB, so an empty list has to succeed without
    // preparing a statement.
    ASSERT_TRUE(access.setResolveTaskIdForAlarms(4, {}));
    EXPECT_TRUE(connections.log->prepared.empty());
    ASSERT_TRUE(access.setResolveTaskIdForAlarms(4, {7, 9, 7}));
    ASSERT_EQ(connections.log->prepared.size(), 1U);
    const std::string& text = connections.log->prepared[0]->statement.text;
    // The expected ending is exactly 10 characters long. The alarm ids are part of the text,
    // duplicates included, while the task id 4 is bound as the first parameter.
    EXPECT_EQ(text.substr(text.size() - 10), "IN (7,9,7)") << text;
    EXPECT_EQ(connections.log->prepared[0]->runs.at(0).at(0).value, "4");
}

// Gives rows of type 3 with consecutive ids from 1000, all different; 334 rows end at id 1333.
da::AdvancedSearchResultRows searchResultRows(int count, int setId) {
    da::AdvancedSearchResultRows rows;
    for (int i = 0; i < count; ++i) {
        rows.emplace_back(setId, static_cast<DatabaseObjectType>(3), 1000 + i);
    }
    return rows;
}

// Results are first collected in search_buffer and then moved in one step to search_task_objects,
// the table that getSearchRowsFound counts.
TEST_F(DataAccessBackgroundTasksOnMariaDb, FoundObjectsGoThroughTheBufferIntoTheResults) {
    const int search = created(searchTask());
    // One row more than fits in a single insert of 333, so the real server also sees a second,
    // one-row statement.
    ASSERT_TRUE(access_->populateAdvancedSearchResults(searchResultRows(334, search)));
    // An object found twice is one result.
    ASSERT_TRUE(access_->populateAdvancedSearchResults(
        {{search, DatabaseObjectType{4}, 1LL << 40}, {search, DatabaseObjectType{3}, 1000}}));
    // The buffer keeps duplicates: 334 rows plus 2 make 336. Object 1000 of type 3 is in it twice
    // and becomes one result when copied, hence 335.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM search_buffer"), "336");
    ASSERT_TRUE(access_->copySearchBufferToSearchResults());
    EXPECT_EQ(observed("SELECT COUNT(*) FROM search_buffer"), "0");
    long long found = -1;
    ASSERT_TRUE(access_->getSearchRowsFound(search, &found));
    EXPECT_EQ(found, 335);
    EXPECT_EQ(observed(fmt::format("SELECT COUNT(*) FROM search_task_objects WHERE taskId = {} "
                                   "AND objectType = 4 AND objectId = {}",
                                   search, 1LL << 40)),
              "1");
    // No rows at all is a success, not an error.
    ASSERT_TRUE(access_->populateAdvancedSearchResults({}));
}

// Checks which saved names count as taken and which number is chosen. The return value runs the
// other way from what one may expect: false comes with a new name.
TEST_F(DataAccessBackgroundTasksOnMariaDb, ANewQueryNameTakesTheNextFreeNumber) {
    std::string name;
    // True means no name was made: the base name is free.
    EXPECT_TRUE(access_->getNewAdvancedSearchQueryName("Hosts", &name));
    EXPECT_EQ(name, "");
    // Saved searches are search tasks: a deleted one and a task of another kind keep no name.
    for (const char* taken :
         {"Hosts", "Hosts (4)", "Hosts (x)", "Hostsy (9)", "Q_%", "Hosts (7)"}) {
        da::SearchTaskInfo task = searchTask();
        task.name = taken;
        const int id = created(task);
        // The highest number belongs to a deleted search. If it still counted, the answer below
        // would be 8 and not 5.
        if (task.name == "Hosts (7)") {
            ASSERT_TRUE(access_->deleteBackgroundTask(id, &context_));
        }
    }
    da::RuleMatchingTaskInfo matching = ruleMatchingTask();
    matching.name = "Q";
    created(matching);
    EXPECT_FALSE(access_->getNewAdvancedSearchQueryName("Hosts", &name));
    // The number follows the highest in use instead of filling a gap: 2 and 3 are free, but after
    // 4 comes 5. "Hosts (x)" has no number, and "Hostsy (9)" has another base name.
    EXPECT_EQ(name, "Hosts (5)");
    EXPECT_FALSE(access_->getNewAdvancedSearchQueryName("Q_%", &name));
    // The name contains both LIKE wildcards and is still handled as a plain name. It is taken once
    // without a number, so numbering starts at 2.
    EXPECT_EQ(name, "Q_% (2)");
    name = "kept";
    // Only a rule matching task is called "Q", so the name is free for a search and the output
    // keeps its old value.
    EXPECT_TRUE(access_->getNewAdvancedSearchQueryName("Q", &name));
    EXPECT_EQ(name, "kept");
}

// Pins the split into statements: 334 rows give one insert of 333 and one of a single row.
TEST(AdvancedSearchResults, GoInLiteralInsertsOf333Rows) {
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &handler, nullptr, 1);
    ASSERT_TRUE(access.populateAdvancedSearchResults(searchResultRows(334, 6)));
    const std::vector<std::string> texts = connections.log->texts();
    ASSERT_EQ(texts.size(), 2U);
    // 333 rows with one parenthesis each, plus the one of the column list, make 334.
    EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '('), 334);  // one in the column list
    // The last row has index 333, so its id is 1000 + 333 = 1333; 6 is the set id passed above.
    EXPECT_EQ(texts[1],
              "INSERT INTO search_buffer (searchSetId, objectType, objectId) "
              "VALUES(6,3,1333)");
    EXPECT_EQ(connections.log->statements[0].id, ESqlStatement::SEARCH_ADVANCED_INSERT);
}

}  // namespace
