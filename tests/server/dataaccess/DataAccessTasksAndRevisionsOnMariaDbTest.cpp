// Diagnostic tasks, revisions and cloud-sandbox submissions against a real MariaDB with the
// project's schema: tasks made and read back, the link of a task to its rule with the rules
// revision it takes, counts, reports and purging; the revisions and versions that changed
// objects take; submissions that lock their key until they expire. Rows are put in with plain
// SQL; what the operations leave is read by an observer session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/optional.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/DiagnosticTask.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/RecordConventions.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kDiagnosticTasksDatabase = test_support::MariaDbServer::kSchemaDatabase;

class TasksAndRevisionsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void startTasksServer() { startMariaDbWithSchema(kDiagnosticTasksDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kDiagnosticTasksDatabase);
        for (const char* table :
             {"rules", "diagnostic_tasks", "exclusions", "banned_hashes",
              "modules_safe_flag_versions", "sandvex_submissions", "clients", "alarms", "processes",
              "incidents", "background_task_access_groups", "action_history"}) {
            run(fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kDiagnosticTasksDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    void run(const std::string& text) { server_test::runStatement(*observer_, text); }
    std::string observed(const std::string& query) {
        return server_test::firstRowOf(*observer_, query).at(0);
    }
    // taskId:active:revision of the rule.
    std::string ruleState(int ruleId) {
        return observed(fmt::format(
            "SELECT CONCAT(COALESCE(diagnosticTaskId, 'NULL'), ':', diagnosticTaskActive, ':', "
            "revision) FROM rules WHERE ruleId = {}",
            ruleId));
    }
    int revisionOf(int ruleId) {
        return std::stoi(
            observed(fmt::format("SELECT revision FROM rules WHERE ruleId = {}", ruleId)));
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

class DataAccessDiagnosticTasksOnMariaDb : public TasksAndRevisionsOnMariaDb {
protected:
    static void SetUpTestSuite() { startTasksServer(); }
};

class DataAccessRevisionsOnMariaDb : public TasksAndRevisionsOnMariaDb {
protected:
    static void SetUpTestSuite() { startTasksServer(); }

    // id:version of every row of the table, by id.
    std::string versions(const char* table, const char* id, const char* version) {
        return observed(
            fmt::format("SELECT COALESCE(GROUP_CONCAT({1}, ':', {2} ORDER BY {1}), '') FROM {0}",
                        table, id, version));
    }
};

boost::uuids::uuid sampleUuid() {
    boost::uuids::uuid guid{};
    for (std::size_t i = 0; i < guid.size(); ++i) {
        guid.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return guid;
}

TEST_F(DataAccessDiagnosticTasksOnMariaDb, NewTasksKeepTheirAnalysisUuidAndANilOneAsNull) {
    int nilTask = 0;
    ASSERT_TRUE(access_->insertNewDiagnosticTask(boost::uuids::nil_uuid(), &nilTask));
    int task = 0;
    ASSERT_TRUE(access_->insertNewDiagnosticTask(sampleUuid(), &task));
    EXPECT_GT(nilTask, 0);
    EXPECT_EQ(task, nilTask + 1);
    EXPECT_EQ(observed(fmt::format("SELECT COALESCE(HEX(analysisUuid), 'NULL') FROM "
                                   "diagnostic_tasks WHERE taskId = {}",
                                   nilTask)),
              "NULL");

    boost::uuids::uuid read = sampleUuid();
    ASSERT_TRUE(access_->getDiagnosticTaskAnalysisUuid(nilTask, read));
    EXPECT_TRUE(read.is_nil());
    ASSERT_TRUE(access_->getDiagnosticTaskAnalysisUuid(task, read));
    EXPECT_EQ(read, sampleUuid());
    EXPECT_FALSE(access_->getDiagnosticTaskAnalysisUuid(task + 100, read));
    EXPECT_EQ(read, sampleUuid());
}

TEST_F(DataAccessDiagnosticTasksOnMariaDb, EveryChangeOfARulesTaskTakesANewRulesRevision) {
    // Rule 12 and task 7 differ, so that swapping the bound ids changes the wrong rule.
    run("INSERT INTO rules (ruleId, familyId, revision) VALUES (7, 7, 3), (12, 12, 5)");
    run("INSERT INTO diagnostic_tasks (taskId, active, creationTime) VALUES (7, 1, "
        "UTC_TIMESTAMP()), (12, 1, UTC_TIMESTAMP())");

    ASSERT_TRUE(access_->updateRuleDiagnosticTaskId(12, 7));
    EXPECT_EQ(ruleState(12), "7:1:6");
    EXPECT_EQ(ruleState(7), "NULL:0:3");

    boost::optional<DiagnosticTask> task;
    ASSERT_TRUE(access_->getDiagnosticTaskByRule(12, task));
    ASSERT_TRUE(task);
    EXPECT_EQ(*task, (DiagnosticTask{7, true}));
    int ruleId = 0;
    ASSERT_TRUE(access_->getRuleAssociatedToDiagnosticTask(7, ruleId));
    EXPECT_EQ(ruleId, 12);

    ASSERT_TRUE(access_->disableDiagnosticTask(7));
    EXPECT_EQ(observed("SELECT active FROM diagnostic_tasks WHERE taskId = 7"), "0");
    EXPECT_EQ(ruleState(12), "7:0:7");
    ASSERT_TRUE(access_->getDiagnosticTaskByRule(12, task));
    EXPECT_EQ(*task, (DiagnosticTask{7, false}));

    ASSERT_TRUE(access_->removeDiagnosticTaskFromRule(7));
    EXPECT_EQ(ruleState(12), "NULL:0:8");
    ruleId = -1;
    EXPECT_FALSE(access_->getRuleAssociatedToDiagnosticTask(7, ruleId));
    EXPECT_EQ(ruleId, -1);

    // A rule without a task leaves the caller's value as it was.
    ASSERT_TRUE(access_->getDiagnosticTaskByRule(12, task));
    EXPECT_EQ(*task, (DiagnosticTask{7, false}));
    boost::optional<DiagnosticTask> none;
    ASSERT_TRUE(access_->getDiagnosticTaskByRule(12, none));
    EXPECT_FALSE(none);
}

TEST_F(DataAccessDiagnosticTasksOnMariaDb, StoredDetectionsKeepTheLowWordOfTheCount) {
    run("INSERT INTO diagnostic_tasks (taskId, creationTime, storedDetections) VALUES "
        "(1, UTC_TIMESTAMP(), 42), (2, UTC_TIMESTAMP(), 4294967301), "
        "(3, UTC_TIMESTAMP(), 2147483649)");
    struct Case {
        int task;
        int expected;
    };
    for (const Case& c : {Case{1, 42}, Case{2, 5}, Case{3, -2147483647}}) {
        int count = 0;
        ASSERT_TRUE(access_->getDiagnosticTaskNumberOfStoredDetections(c.task, count));
        EXPECT_EQ(count, c.expected) << "task " << c.task;
    }
    int untouched = 99;
    ASSERT_TRUE(access_->getDiagnosticTaskNumberOfStoredDetections(9, untouched));
    EXPECT_EQ(untouched, 99);
}

TEST_F(DataAccessDiagnosticTasksOnMariaDb, AReportIsReadOnlyOnceWritten) {
    run("INSERT INTO diagnostic_tasks (taskId, creationTime, reportBody) VALUES "
        "(1, UTC_TIMESTAMP(), NULL), (2, UTC_TIMESTAMP(), NULL)");
    run("UPDATE diagnostic_tasks SET reportBody = CONVERT(UNHEX('72C3A973756DC3A9') USING "
        "utf8mb4) WHERE taskId = 2");
    std::string report = "old";
    EXPECT_FALSE(access_->getDiagnosticReportContent(1, report));
    EXPECT_EQ(report, "old");
    ASSERT_TRUE(access_->getDiagnosticReportContent(2, report));
    EXPECT_EQ(report, "r\xC3\xA9sum\xC3\xA9");
}

TEST_F(DataAccessDiagnosticTasksOnMariaDb, TasksOlderThanTheCutOffAreAppendedAndPurged) {
    run("INSERT INTO diagnostic_tasks (taskId, creationTime) VALUES (3, '2026-01-01 10:00:00'), "
        "(1, '2026-01-01 11:59:59'), (2, '2026-01-01 12:00:00')");
    // 2026-01-01 12:00:00 UTC.
    const da::SystemTimePoint cutOff{std::chrono::seconds{1767268800}};
    std::vector<int> ids{77};
    ASSERT_TRUE(access_->getDiagnosticTasksToPurge(cutOff, ids));
    EXPECT_EQ(ids, (std::vector<int>{77, 1, 3}));

    for (int id : {1, 3}) {
        ASSERT_TRUE(access_->purgeDiagnosticTaskData(id));
    }
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(taskId) FROM diagnostic_tasks"), "2");
    ids.clear();
    ASSERT_TRUE(access_->getDiagnosticTasksToPurge(cutOff, ids));
    EXPECT_TRUE(ids.empty());
}

TEST_F(DataAccessRevisionsOnMariaDb, RulesTakeOneNewRevisionPerCallAboveTheStoredOne) {
    run("INSERT INTO rules (ruleId, familyId, revision) VALUES (1, 1, 10), (2, 2, 4), (3, 3, 1)");
    ASSERT_TRUE(access_->updateRevisions({1, 2}, DatabaseObjectType::Rule));
    ASSERT_TRUE(access_->updateRevisions({3}, DatabaseObjectType::Rule));
    EXPECT_EQ(versions("rules", "ruleId", "revision"), "1:11,2:11,3:12");
}

TEST_F(DataAccessRevisionsOnMariaDb, ExclusionsAndSafeFlagsTakeTheirNextVersions) {
    run("INSERT INTO exclusions (exclusionId, version) VALUES (1, 3), (2, 1), (3, 7)");
    run("INSERT INTO modules_safe_flag_versions (moduleId, version) VALUES (40, 2)");
    ASSERT_TRUE(access_->updateRevisions({1, 2}, DatabaseObjectType::Exclusion));
    EXPECT_EQ(versions("exclusions", "exclusionId", "version"), "1:8,2:8,3:7");

    ASSERT_TRUE(access_->updateRevisions({40}, static_cast<DatabaseObjectType>(16)));
    ASSERT_TRUE(access_->updateRevisions({41}, static_cast<DatabaseObjectType>(16)));
    EXPECT_EQ(versions("modules_safe_flag_versions", "moduleId", "version"), "40:3,41:4");
}

TEST_F(DataAccessRevisionsOnMariaDb, OtherTypesAndNoObjectsRunNothing) {
    run("INSERT INTO rules (ruleId, familyId, revision) VALUES (7, 7, 2), (13, 13, 2)");
    run("INSERT INTO exclusions (exclusionId, version) VALUES (7, 2), (13, 2)");
    for (const DatabaseObjectType type :
         {DatabaseObjectType::BackgroundTask, DatabaseObjectType::Incident}) {
        EXPECT_TRUE(access_->updateRevisions({7, 13}, type));
    }
    EXPECT_TRUE(access_->updateRevisions({}, DatabaseObjectType::Rule));
    EXPECT_EQ(versions("rules", "ruleId", "revision"), "7:2,13:2");
    EXPECT_EQ(versions("exclusions", "exclusionId", "version"), "7:2,13:2");
}

TEST_F(DataAccessRevisionsOnMariaDb, ConcurrentBannedHashStampsGetDistinctVersions) {
    run("INSERT INTO banned_hashes (id, sha1, version) VALUES (1, UNHEX(SHA1('a')), 10), "
        "(2, UNHEX(SHA1('b')), 10), (3, UNHEX(SHA1('c')), 10)");
    constexpr DatabaseObjectType kBannedHash = static_cast<DatabaseObjectType>(8);
    std::vector<std::thread> writers;
    bool results[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back(
            [&, i] { results[i] = access_->updateRevisions({i + 1}, kBannedHash); });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_TRUE(results[0] && results[1]);
    const std::string stamped = versions("banned_hashes", "id", "version");
    EXPECT_TRUE(stamped == "1:11,2:12,3:10" || stamped == "1:12,2:11,3:10") << stamped;
    EXPECT_EQ(access_->getCurrentBannedVersion(), 12);
}

TEST_F(DataAccessRevisionsOnMariaDb, ASubmissionLocksItsKeyUntilItExpires) {
    sandvex::HashKey key{};
    key.fill(0x5A);
    sandvex::HashKey expired{};
    expired.fill(0x11);
    run(
        fmt::format("INSERT INTO sandvex_submissions (hashKey, expiresOn) VALUES (0x{}, "
                    "UTC_TIMESTAMP() - INTERVAL 1 HOUR)",
                    std::string(64, '1')));
    EXPECT_FALSE(access_->hasLockingSandvexSubmission(key));
    EXPECT_FALSE(access_->hasLockingSandvexSubmission(expired));

    constexpr std::chrono::microseconds kFourWeeks{2419200000000};
    ASSERT_TRUE(access_->createSandvexSubmission(key, kFourWeeks));
    EXPECT_TRUE(access_->hasLockingSandvexSubmission(key));
    // Four weeks on, to the minute.
    EXPECT_EQ(observed("SELECT TIMESTAMPDIFF(MINUTE, UTC_TIMESTAMP(), expiresOn) BETWEEN 40318 AND "
                       "40320 FROM sandvex_submissions WHERE hashKey = REPEAT(0x5A, 32)"),
              "1");
    // A record that already expires later changes no row.
    EXPECT_FALSE(access_->createSandvexSubmission(key, std::chrono::hours{1}));

    const boost::optional<std::int64_t> removed = access_->purgeSandvexSubmissions();
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(observed("SELECT COUNT(*) FROM sandvex_submissions"), "1");
    EXPECT_TRUE(access_->hasLockingSandvexSubmission(key));
}

TEST_F(DataAccessRevisionsOnMariaDb, ObjectsReadTheirAccessGroupAndMovedOnesAreAudited) {
    run("INSERT INTO clients (groupId, accessGroupId) VALUES (4, 21)");
    run("INSERT INTO alarms (alarmId, eventId, groupId) VALUES (8, 1, 4)");
    run("INSERT INTO processes (processId, clientId) VALUES (5000000000, 4)");
    run("INSERT INTO rules (ruleId, familyId, accessGroupId) VALUES (3, 3, 22)");
    run("INSERT INTO exclusions (exclusionId, accessGroupId) VALUES (6, 23)");
    run("INSERT INTO incidents (incidentId, name, description, recommendedActions, severity, "
        "accessGroupId, creationTime, lastUpdateTime) VALUES (12, 'i', '', '', 1, 24, "
        "UTC_TIMESTAMP(), UTC_TIMESTAMP())");
    struct Case {
        DatabaseObjectType type;
        std::int64_t id;
        std::int32_t expected;
    };
    for (const Case& c :
         {Case{DatabaseObjectType::Computer, 4, 21}, Case{DatabaseObjectType::Alarm, 8, 21},
          Case{DatabaseObjectType::Process, 5000000000, 21}, Case{DatabaseObjectType::Rule, 3, 22},
          Case{DatabaseObjectType::Exclusion, 6, 23}, Case{DatabaseObjectType::Incident, 12, 24},
          Case{DatabaseObjectType::Incident, 13, -1}, Case{DatabaseObjectType::Rule, 99, -1},
          Case{DatabaseObjectType::BackgroundTask, 9, -1}}) {
        std::int32_t group = 0;
        ASSERT_TRUE(access_->getObjectAccessGroup(c.id, c.type, group));
        EXPECT_EQ(group, c.expected) << static_cast<int>(c.type) << "/" << c.id;
    }
    std::int32_t group = 0;
    EXPECT_FALSE(access_->getObjectAccessGroup(1, DatabaseObjectType::Module, group));
    EXPECT_EQ(group, -1);

    audit_log::NullAuditContext context{sampleUuid()};
    ASSERT_TRUE(access_->updateObjectAccessGroup(3, 30, DatabaseObjectType::Rule, &context));
    ASSERT_TRUE(
        access_->updateObjectAccessGroup(9, 31, DatabaseObjectType::BackgroundTask, &context));
    ASSERT_TRUE(access_->updateObjectAccessGroup(6, 33, DatabaseObjectType::Exclusion, &context));
    ASSERT_TRUE(access_->updateObjectAccessGroup(12, 34, DatabaseObjectType::Incident, &context));
    EXPECT_FALSE(access_->updateObjectAccessGroup(4, 32, DatabaseObjectType::Computer, &context));
    ASSERT_TRUE(access_->getObjectAccessGroup(3, DatabaseObjectType::Rule, group));
    EXPECT_EQ(group, 30);
    ASSERT_TRUE(access_->getObjectAccessGroup(9, DatabaseObjectType::BackgroundTask, group));
    EXPECT_EQ(group, 31);
    ASSERT_TRUE(access_->getObjectAccessGroup(6, DatabaseObjectType::Exclusion, group));
    EXPECT_EQ(group, 33);
    ASSERT_TRUE(access_->getObjectAccessGroup(12, DatabaseObjectType::Incident, group));
    EXPECT_EQ(group, 34);
    EXPECT_EQ(
        observed("SELECT GROUP_CONCAT(objectId, '/', objectType, '/', operation, '/', "
                 "HEX(userUuid) ORDER BY id) FROM action_history"),
        "3/5/122/A0A1A2A3A4A5A6A7A8A9AAABACADAEAF,9/7/122/A0A1A2A3A4A5A6A7A8A9AAABACADAEAF,"
        "6/6/122/A0A1A2A3A4A5A6A7A8A9AAABACADAEAF,12/13/122/A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
}

}  // namespace
