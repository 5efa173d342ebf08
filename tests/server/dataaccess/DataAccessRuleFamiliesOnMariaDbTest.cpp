// Switching rules on and off, removing them, the mapping between rule ids, families and
// uuids, MITRE techniques and rule status rows, against a real MariaDB with the project's
// schema. Rows are put in with plain SQL and read back by an observer session.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RuleRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/RuleIds.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::repeatedDigitUuid;
using server_test::repeatedDigitUuidLiteral;
using server_test::runStatement;

// The schema, the observer and the pool must all use this one name, or the rows put in would not
// be the rows read back.
constexpr const char* kRuleFamiliesDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Each test works through two sessions: access_ runs the operation under test on pool_, and
// observer_ prepares and inspects rows with plain SQL. The observer therefore sees what was
// committed, not what an open transaction still holds.
class DataAccessRuleFamiliesOnMariaDb : public test_support::MariaDbSuite {
protected:
    // The schema is loaded once for the whole suite, so the tests share its tables and depend on
    // SetUp to empty them.
    static void SetUpTestSuite() { startMariaDbWithSchema(kRuleFamiliesDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Leaving here keeps observer_, pool_ and access_ null, so nothing further down may be
        // used without a server.
        if (!server_) {
            return;
        }
        // DataAccess keeps state per process, which would outlive a single test. It is reset
        // before the tables are emptied and again in TearDown, so neither an earlier nor a later
        // test sees values from this one.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kRuleFamiliesDatabase);
        // A test that writes to a further table must add it here, or its rows stay for the tests
        // that follow. DELETE does not restart generated ids, so expectations order by id and do
        // not rely on its value.
        for (const char* table :
             {"action_history", "rules", "rule_descriptions", "exclusions_to_rules",
              "hvr_rule_definitions", "hvr_rule_cardinalities", "alarms", "mitre_techniques",
              "rule_mitre_techniques"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kRuleFamiliesDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Gives the first column of the first row, so queries fold their result into one value with
    // GROUP_CONCAT or COUNT.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }
    void run(const std::string& statement) { runStatement(*observer_, statement); }
    // objectId/objectType/operation:result of every history row.
    std::string history() {
        // GROUP_CONCAT over no rows is NULL; COALESCE turns that into an empty string, so an empty
        // history can be compared like any other.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, '/', objectType, '/', operation, ':', result "
            "ORDER BY id SEPARATOR ','), '') FROM action_history");
    }
    // The argument is spliced in as an SQL expression, so CONCAT(status, '@', revision) works as
    // well as a plain column. A rule whose expression is NULL drops out of the list, because
    // GROUP_CONCAT skips NULL.
    std::string rulesColumn(const std::string& column) {
        return observed(
            fmt::format("SELECT GROUP_CONCAT(ruleId, '=', {} ORDER BY ruleId) FROM rules", column));
    }

    // Members are destroyed in reverse order, so access_ goes before the pool, the reporting and
    // the statements whose addresses it was given. Keep it declared after them.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
    audit_log::NullAuditContext context_{repeatedDigitUuid(7)};
};

// --- Enabling, disabling and removing -------------------------------------------------------

TEST_F(DataAccessRuleFamiliesOnMariaDb, EnablingTakesANewRevisionAndRecordsAnUnknownRuleAsFailed) {
    // Both rules start at revision 5. Enabling rule 1 takes 6 and disabling rule 2 then takes 7,
    // not 6: revisions rise across rules, not within one.
    run("INSERT INTO rules (ruleId, familyId, enabled, revision) VALUES (1, 1, 0, 5), "
        "(2, 2, 1, 5)");
    EXPECT_TRUE(access_->markRuleWithEnabled(1, true, &context_));
    EXPECT_EQ(rulesColumn("CONCAT(enabled, '@', revision)"), "1=1@6,2=1@5");
    EXPECT_TRUE(access_->markRuleWithEnabled(2, false, &context_));
    EXPECT_EQ(rulesColumn("CONCAT(enabled, '@', revision)"), "1=1@6,2=0@7");
    // No row matches: true, with the change on record as failed.
    EXPECT_TRUE(access_->markRuleWithEnabled(99, true, &context_));
    // Operation 4 stands for enabling and 5 for disabling, both on object type 5. Result 0 is
    // success; the 2 on rule 99 is the failure that the return value did not show.
    EXPECT_EQ(history(), "1/5/4:0,2/5/5:0,99/5/4:2");
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, RemovingDropsTheDefinitionAndOnlyOrphanedLinks) {
    // Status 0 marks a current revision. Rule 12 has status 1, so its family has none from the
    // start.
    run("INSERT INTO rules (ruleId, familyId, status, revision) VALUES (10, 10, 0, 1), "
        "(11, 11, 0, 1), (12, 12, 1, 1)");
    // Family 12 has no current revision any more; family 11's link belongs to a live rule.
    run("INSERT INTO exclusions_to_rules (exclusionId, ruleFamilyId) VALUES (1, 10), (1, 11), "
        "(2, 12)");
    run("INSERT INTO hvr_rule_definitions (ruleId, kind, count, timeSpan) VALUES (10, 2, 3, 60), "
        "(11, 1, 2, 5)");
    run("INSERT INTO hvr_rule_cardinalities (ruleId, dimension, count) VALUES (10, 0, 4), "
        "(11, 0, 2)");

    EXPECT_TRUE(access_->markRuleWithRemoved(10, 1234, &context_));
    // Removal keeps the row and sets status 2 with a new revision, here from 1 to 2. The other two
    // rules keep both values.
    EXPECT_EQ(rulesColumn("CONCAT(status, '@', revision)"), "10=2@2,11=0@1,12=1@1");
    // Link (1, 10) goes because rule 10 has just lost status 0, and (2, 12) because family 12 had
    // no current revision before. So removing one rule also clears links left by others.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(exclusionId, ':', ruleFamilyId ORDER BY exclusionId, "
                       "ruleFamilyId) FROM exclusions_to_rules"),
              "1:11");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId) FROM hvr_rule_definitions"), "11");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId) FROM hvr_rule_cardinalities"), "11");
    EXPECT_EQ(history(), "10/5/3:0");
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, RemovingAnUnknownRuleRollsEverythingBack) {
    run("INSERT INTO rules (ruleId, familyId, status) VALUES (11, 11, 0), (12, 12, 1)");
    run("INSERT INTO exclusions_to_rules (exclusionId, ruleFamilyId) VALUES (1, 11), (2, 12)");
    // Rule 99 has no row in rules, but this count gives the removal something to delete before it
    // finds that out.
    run("INSERT INTO hvr_rule_cardinalities (ruleId, dimension, count) VALUES (99, 0, 4)");
    // Unlike markRuleWithEnabled, which answers true for an unknown rule, a removal that matches
    // no row answers false.
    EXPECT_FALSE(access_->markRuleWithRemoved(99, 0, &context_));
    // The orphaned link of family 12 and rule 99's counts were deleted by the body, then
    // rolled back with it.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM exclusions_to_rules"), "2");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM hvr_rule_cardinalities"), "1");
    // The failed change is still on record, so the history row is not part of the transaction that
    // was rolled back.
    EXPECT_EQ(history(), "99/5/3:2");
}

// Error 1213 is MariaDB's deadlock code. The wrapper raises it once, at the definition delete,
// when the status change has already run in the same transaction.
TEST_F(DataAccessRuleFamiliesOnMariaDb, ARemovalRetriedAfterADeadlockIsAppliedOnce) {
    run("INSERT INTO rules (ruleId, familyId, status, revision) VALUES (10, 10, 0, 1)");
    run("INSERT INTO hvr_rule_definitions (ruleId, kind, count, timeSpan) VALUES (10, 2, 3, 60)");
    // A deadlock is retried at once.
    server_test::StatementFaultPool faults(pool_.get(), ESqlStatement::DELETE_HVR_RULE_DEFINITION,
                                           1, 1213);
    // A second DataAccess is needed because access_ holds the plain pool. It is declared after
    // faults and so is destroyed first.
    DataAccess access(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    EXPECT_TRUE(access.markRuleWithRemoved(10, 0, &context_));
    // Zero proves that the fault was raised; without this check the test would also pass if the
    // delete had never run.
    EXPECT_EQ(faults.failuresLeft, 0);
    // The first attempt's status change was undone; the second took the next revision.
    EXPECT_EQ(rulesColumn("CONCAT(status, '@', revision)"), "10=2@3");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM hvr_rule_definitions"), "0");
    // Each attempt leaves its own row, first the failed one (2), then the successful one (0).
    EXPECT_EQ(history(), "10/5/3:2,10/5/3:0");
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, TheNewFlagIsCleared) {
    // isNew is not given, so the rows take the column's default of 1, which the untouched rule 1
    // still shows afterwards.
    run("INSERT INTO rules (ruleId, familyId) VALUES (1, 1), (2, 2)");
    access_->clearRuleFlagNew(2);
    EXPECT_EQ(rulesColumn("isNew"), "1=1,2=0");
}

// --- Ids, families and uuids ---------------------------------------------------------------

TEST_F(DataAccessRuleFamiliesOnMariaDb, SingleLookupsAnswerFoundAndLeaveOrZeroTheOutput) {
    // Rules 3 and 8 are two revisions of family 3 with the same uuid, 3 superseded (status 1) and
    // 8 current. Rule 12 is a family of its own.
    run(
        fmt::format("INSERT INTO rules (ruleId, familyId, status, ruleGuid, isSilent) VALUES "
                    "(3, 3, 1, {0}, 0), (8, 3, 0, {0}, 1), (12, 12, 0, {1}, 1)",
                    repeatedDigitUuidLiteral(1), repeatedDigitUuidLiteral(2)));
    int familyId = -1;
    EXPECT_TRUE(access_->getRuleFamilyIdFromRuleId(8, &familyId));
    EXPECT_EQ(familyId, 3);
    // The output is set to -1 before each miss, a value no row holds, so an unwanted write would
    // show.
    familyId = -1;
    EXPECT_FALSE(access_->getRuleFamilyIdFromRuleId(99, &familyId));
    EXPECT_EQ(familyId, -1);
    // A null output asks nothing: an unconnected data access answers it.
    DataAccess unconnected(nullptr, nullptr, nullptr, &handler_, nullptr, 10);
    EXPECT_TRUE(unconnected.getRuleFamilyIdFromRuleId(8, nullptr));

    EXPECT_TRUE(access_->getSingleFamilyIdFromRuleId(12, &familyId));
    EXPECT_EQ(familyId, 12);
    // familyId still holds 12 from the call before, so the 0 was written by this lookup.
    // getRuleFamilyIdFromRuleId leaves its output alone on a miss; callers cannot swap the two
    // freely.
    EXPECT_FALSE(access_->getSingleFamilyIdFromRuleId(99, &familyId));
    EXPECT_EQ(familyId, 0);

    int ruleId = -1;
    // Family and uuid lookups both pick rule 8; rule 3 matches as well but has status 1.
    EXPECT_TRUE(access_->getRecentRuleIdByFamilyId(3, &ruleId));
    EXPECT_EQ(ruleId, 8);
    ruleId = -1;
    EXPECT_FALSE(access_->getRecentRuleIdByFamilyId(99, &ruleId));
    EXPECT_EQ(ruleId, -1);
    EXPECT_TRUE(access_->getRecentRuleIdByUuid(repeatedDigitUuid(1), &ruleId));
    EXPECT_EQ(ruleId, 8);
    ruleId = -1;
    EXPECT_FALSE(access_->getRecentRuleIdByUuid(boost::uuids::uuid{}, &ruleId));
    EXPECT_EQ(ruleId, -1);
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, ListLookupsAppendWhatTheyFind) {
    run(
        fmt::format("INSERT INTO rules (ruleId, familyId, status, ruleGuid, isSilent) VALUES "
                    "(3, 3, 1, {0}, 1), (8, 3, 0, {0}, 1), (12, 12, 0, {1}, 0), "
                    "(14, 14, 0, NULL, 1)",
                    repeatedDigitUuidLiteral(1), repeatedDigitUuidLiteral(2)));
    // The 100 already in the list shows that results are added behind what the caller had.
    // Superseded revisions count here: rule 3 is listed next to rule 8.
    std::vector<int> ruleIds{100};
    EXPECT_TRUE(access_->getRuleIdsFromFamilyId(3, &ruleIds));
    EXPECT_EQ(ruleIds, (std::vector<int>{100, 3, 8}));
    ruleIds = {100};
    // Rule 3 is silent too but has status 1, and rule 12 is current but not silent, which leaves 8
    // and 14.
    EXPECT_TRUE(access_->getSilentRuleIds(&ruleIds));
    EXPECT_EQ(ruleIds, (std::vector<int>{100, 8, 14}));

    std::vector<boost::uuids::uuid> uuids;
    // Family 3 gives one uuid although it has two revisions, and the NULL uuid of rule 14 is read
    // as the nil uuid instead of being left out.
    EXPECT_TRUE(access_->getRuleUuidsByFamilyIds({3, 12, 14}, &uuids));
    EXPECT_EQ(uuids, (std::vector<boost::uuids::uuid>{repeatedDigitUuid(1), repeatedDigitUuid(2),
                                                      boost::uuids::uuid{}}));
    EXPECT_FALSE(access_->getRuleUuidsByFamilyIds({99}, &uuids));
    // No ids find nothing without asking ("IN ()" is no SQL).
    EXPECT_FALSE(access_->getRuleUuidsByFamilyIds({}, &uuids));
    EXPECT_EQ(uuids.size(), 3U);

    std::vector<sql_common::RuleIds> pairs;
    EXPECT_TRUE(
        access_->getRuleIdsFamilyIdsByUuids({repeatedDigitUuid(2), repeatedDigitUuid(1)}, &pairs));
    // Each pair is rule id, then family id. The order follows the rule ids, not the order of the
    // uuids asked for, and superseded rule 3 is missing although it shares its uuid with rule 8.
    EXPECT_EQ(pairs, (std::vector<sql_common::RuleIds>{{8, 3}, {12, 12}}));
    // Nothing found, but the output already held entries.
    EXPECT_TRUE(access_->getRuleIdsFamilyIdsByUuids({repeatedDigitUuid(9)}, &pairs));
    EXPECT_TRUE(access_->getRuleIdsFamilyIdsByUuids({}, &pairs));
    // The answer tells whether the output holds entries, so the same two questions turn from true
    // to false once the list is empty.
    pairs.clear();
    EXPECT_FALSE(access_->getRuleIdsFamilyIdsByUuids({repeatedDigitUuid(9)}, &pairs));
    EXPECT_FALSE(access_->getRuleIdsFamilyIdsByUuids({}, &pairs));

    std::unordered_set<int> all{77};
    EXPECT_TRUE(access_->getAllRulesIdsFromFamilyIds({3, 3, 12}, all));
    // The 77 is gone: this lookup replaces the set where the list lookups append. Family 3 given
    // twice does no harm, and its superseded rule 3 is included.
    EXPECT_EQ(all, (std::unordered_set<int>{3, 8, 12}));
    EXPECT_FALSE(access_->getAllRulesIdsFromFamilyIds({}, all));
    EXPECT_EQ(all.size(), 3U);
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, AutoexclusionKindFollowsTheOnlyKindOfDetection) {
    // Per rule: detections with a module, with a second process, with a URL.
    struct Case {
        int ruleId;
        int modules;
        int processes;
        int urls;
        std::uint8_t kind;
    };
    // Detections of a single sort decide the kind: modules 27, a second process 13, URLs 28. Rule
    // 4 has two sorts and rule 5 none, and both fall back to 50. Rule 1 with five rows and rule 2
    // with one show that the number of rows does not matter.
    const std::vector<Case> cases = {
        {1, 5, 0, 0, 27}, {2, 0, 1, 0, 13}, {3, 0, 0, 7, 28}, {4, 1, 1, 0, 50}, {5, 0, 0, 0, 50}};
    for (const Case& c : cases) {
        // The rule id is also the digit of the uuid, so ids here must stay single digits.
        run(fmt::format("INSERT INTO rules (ruleId, familyId, ruleGuid) VALUES ({0}, {0}, {1})",
                        c.ruleId, repeatedDigitUuidLiteral(c.ruleId)));
        for (int i = 0; i < c.modules; ++i) {
            run(fmt::format("INSERT INTO alarms (groupId, ruleId, moduleId) VALUES (1, {}, 9)",
                            c.ruleId));
        }
        for (int i = 0; i < c.processes; ++i) {
            run(fmt::format(
                "INSERT INTO alarms (groupId, ruleId, hasSecondProcess) VALUES (1, {}, 1)",
                c.ruleId));
        }
        for (int i = 0; i < c.urls; ++i) {
            run(fmt::format("INSERT INTO alarms (groupId, ruleId, url) VALUES (1, {}, 'http://a/')",
                            c.ruleId));
        }
    }
    run(
        fmt::format("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES "
                    "({}, 0, 4, 'Shell from a document')",
                    repeatedDigitUuidLiteral(1)));
    for (const Case& c : cases) {
        da::RuleInfoForAutoexclusion info;
        // The old name must be overwritten even without a description row: rules 2 to 5 end with
        // an empty name.
        info.name = "old";
        ASSERT_TRUE(access_->getRuleInfoForAutoexclusion(c.ruleId, &info)) << c.ruleId;
        EXPECT_EQ(info.id, c.ruleId);
        EXPECT_EQ(info.kind, c.kind) << c.ruleId;
        EXPECT_EQ(info.name, c.ruleId == 1 ? "Shell from a document" : "") << c.ruleId;
    }
    da::RuleInfoForAutoexclusion untouched;
    untouched.name = "kept";
    EXPECT_FALSE(access_->getRuleInfoForAutoexclusion(99, &untouched));
    EXPECT_EQ(untouched.name, "kept");
}

// --- MITRE techniques and rule status ------------------------------------------------------

TEST_F(DataAccessRuleFamiliesOnMariaDb, TechniqueNamesLoadInChunksWithQuotesKept) {
    std::vector<da::MitreField> techniques;
    for (int i = 0; i < 2500; ++i) {
        techniques.push_back({fmt::format("T{}", 1000 + i), fmt::format("Name {}", i)});
    }
    // Entry 1234 has id T2234 (1000 + 1234). Its quotes and backslash would end or change an SQL
    // literal that was built without escaping.
    techniques[1234].name = "O'Brien \\ \"quoted\"";
    EXPECT_TRUE(access_->updateMitreTechniques(techniques));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM mitre_techniques"), "2500");
    EXPECT_EQ(observed("SELECT name FROM mitre_techniques WHERE mitreId = 'T2234'"),
              "O'Brien \\ \"quoted\"");
    // T3499 is the last entry, 1000 + 2499, so a lost tail of the load would show here.
    EXPECT_EQ(observed("SELECT name FROM mitre_techniques WHERE mitreId = 'T3499'"), "Name 2499");
    // A second load renames; none runs nothing.
    EXPECT_TRUE(access_->updateMitreTechniques({{"T1000", "Renamed"}}));
    EXPECT_EQ(observed("SELECT name FROM mitre_techniques WHERE mitreId = 'T1000'"), "Renamed");
    DataAccess unconnected(nullptr, nullptr, nullptr, &handler_, nullptr, 10);
    EXPECT_TRUE(unconnected.updateMitreTechniques({}));
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, TechniquesLinkToRulesAndCountBehindDetections) {
    run("INSERT INTO mitre_techniques (mitreId, name) VALUES ('T1059', 'Command interpreter')");
    // The empty id is skipped, so two links are stored, not three.
    EXPECT_TRUE(access_->newMitreIdWithRuleId(5, {"T1059", "", "T1003"}));
    EXPECT_TRUE(access_->newMitreIdWithRuleId(6, {"T1059"}));
    // Linking again changes nothing; no ids run nothing.
    EXPECT_TRUE(access_->newMitreIdWithRuleId(5, {"T1059"}));
    EXPECT_TRUE(access_->newMitreIdWithRuleId(5, {}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId, ':', mitreId ORDER BY ruleId, mitreId) FROM "
                       "rule_mitre_techniques"),
              "5:T1003,5:T1059,6:T1059");
    // A technique first seen through a rule has no name yet; a known name is kept.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(mitreId, '=', name ORDER BY mitreId) FROM "
                       "mitre_techniques"),
              "T1003=,T1059=Command interpreter");

    std::vector<da::MitreField> names{{"X", "kept"}};
    EXPECT_TRUE(access_->getMitreNames(5, &names));
    EXPECT_EQ(names, (std::vector<da::MitreField>{
                         {"X", "kept"}, {"T1003", ""}, {"T1059", "Command interpreter"}}));

    // Detection 1 belongs to rule 5 and detection 2 to rule 6. Detection 3 is not asked for and
    // the last has no uuid, so neither may raise a count.
    run(fmt::format(
        "INSERT INTO alarms (groupId, ruleId, alarmUuid) VALUES (1, 5, {}), (1, 6, {}), "
        "(1, 6, {}), (1, 5, NULL)",
        repeatedDigitUuidLiteral(1), repeatedDigitUuidLiteral(2), repeatedDigitUuidLiteral(3)));
    const std::vector<da::MitreTechniqueCount> counts = access_->getMitreTechniquesForDetections(
        {repeatedDigitUuid(1), repeatedDigitUuid(2), repeatedDigitUuid(9)});
    ASSERT_EQ(counts.size(), 2U);
    // T1059 is reached through rules 5 and 6 and counts 2; T1003 through rule 5 alone counts 1.
    // The higher count comes first, since by id T1003 would lead.
    EXPECT_EQ(counts[0].mitreId, "T1059");
    EXPECT_EQ(counts[0].count, 2);
    EXPECT_EQ(counts[0].name, "Command interpreter");
    EXPECT_EQ(counts[1].mitreId, "T1003");
    EXPECT_EQ(counts[1].count, 1);
    DataAccess unconnected(nullptr, nullptr, nullptr, &handler_, nullptr, 10);
    EXPECT_TRUE(unconnected.getMitreTechniquesForDetections({}).empty());
}

TEST_F(DataAccessRuleFamiliesOnMariaDb, StatusRowsCarryTheSeverityOfTheirScore) {
    run(
        fmt::format("INSERT INTO rules (ruleId, familyId, status, revision, severityScore, "
                    "enabled, ruleGuid, markerUuid) VALUES (1, 1, 0, 4, 0, 1, {0}, NULL), "
                    "(2, 2, 0, 5, 40, 0, NULL, NULL), (3, 3, 0, 6, 101, 1, {1}, {1}), "
                    "(4, 1, 1, 2, 70, 1, {0}, NULL)",
                    repeatedDigitUuidLiteral(1), repeatedDigitUuidLiteral(3)));
    da::RuleStatusAndFlags status;
    ASSERT_TRUE(access_->getRuleStatus(1, &status));
    EXPECT_EQ(status.id, 1);
    EXPECT_EQ(status.guid, repeatedDigitUuid(1));
    // Severity is derived from the score: 0 gives 0, 40 gives 2, and 101, above the range, gives 0
    // again while severityScore keeps the stored 101.
    EXPECT_EQ(status.severity, 0);
    EXPECT_EQ(status.severityScore, 0);
    EXPECT_EQ(status.value1, 1);
    EXPECT_EQ(status.value2, 0);
    EXPECT_EQ(status.value3, 4);
    EXPECT_TRUE(status.flag);
    ASSERT_TRUE(access_->getRuleStatus(2, &status));
    EXPECT_EQ(status.severity, 2);
    EXPECT_EQ(status.guid, boost::uuids::uuid{});
    EXPECT_FALSE(status.flag);
    ASSERT_TRUE(access_->getRuleStatus(3, &status));
    EXPECT_EQ(status.severity, 0);
    EXPECT_EQ(status.severityScore, 101);
    // The copy lets the whole record be compared after the miss, not just one field.
    const da::RuleStatusAndFlags before = status;
    EXPECT_FALSE(access_->getRuleStatus(99, &status));
    EXPECT_EQ(status, before);

    std::vector<da::RuleStatusAndFlags> statuses(1);
    statuses[0].id = -7;
    EXPECT_TRUE(access_->getActiveRulesStatus(&statuses));
    std::vector<int> ids;
    for (const auto& row : statuses) {
        ids.push_back(row.id);
    }
    // Rule 2 is disabled and rule 4 superseded, so 1 and 3 are added behind the caller's entry.
    EXPECT_EQ(ids, (std::vector<int>{-7, 1, 3}));
    EXPECT_TRUE(access_->getInternalRulesStatus(&statuses));
    ids.clear();
    for (const auto& row : statuses) {
        ids.push_back(row.id);
    }
    // This list takes disabled rule 2 but leaves out rule 3, the one with a markerUuid. Superseded
    // rule 4 is missing again.
    EXPECT_EQ(ids, (std::vector<int>{-7, 1, 3, 1, 2}));
}

}  // namespace
