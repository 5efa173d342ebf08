// Exclusions against a real MariaDB with the project's schema: what creating, changing,
// enabling and deleting one leaves in its row, its rule-family links, its targets, its version
// and the audit trail, and what the readers give back. Rows are put in with plain SQL or by
// the operations; what they leave is read by an observer session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/RuleRecords.h"
#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kExclusionsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The tests assert whole histories, version numbers and new ids, so each depends on starting
// without rows of another test. A test that inserts into a further table must add it to the list
// in SetUp.
class DataAccessExclusionsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kExclusionsDatabase, ""); }

    void SetUp() override {
        prepare(kExclusionsDatabase, {"exclusions", "exclusions_to_rules", "object_targets",
                                      "rules", "rule_descriptions", "action_history"});
    }

    // objectId:secondaryId:operation:result of every audit record, in the order stored.
    std::string history() {
        // GROUP_CONCAT over no rows is NULL; COALESCE turns that into an empty string, so "nothing
        // recorded" can be compared like any other history.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, ':', secondaryId, ':', operation, ':', result "
            "ORDER BY id), '') FROM action_history");
    }
    std::string links(int exclusionId) {
        return observed(
            fmt::format("SELECT COALESCE(GROUP_CONCAT(ruleFamilyId ORDER BY "
                        "ruleFamilyId), '') FROM exclusions_to_rules WHERE "
                        "exclusionId = {}",
                        exclusionId));
    }
    // The name is pasted into the query as it stands, so an expression such as CHAR_LENGTH(name)
    // works as well as a column. The result is text even for numbers, which is why tests convert
    // versions with stoi.
    std::string column(const char* name, int exclusionId) {
        return observed(
            fmt::format("SELECT COALESCE({}, 'NULL') FROM exclusions WHERE "
                        "exclusionId = {}",
                        name, exclusionId));
    }

    // An exclusion named `name` applying to `families`, created through the data access.
    int created(const std::string& name, std::vector<int> families,
                const std::vector<int>& targets = {}) {
        da::Exclusion exclusion = sample(name);
        exclusion.ruleFamilyIds = std::move(families);
        int id = 0;
        EXPECT_TRUE(access_->newExclusion(exclusion, "<body/>", targets, &id, &context_));
        // newExclusion leaves the families unlinked, so the links are put in here with plain SQL,
        // one pair per family. Without families the statement would end after VALUES and be
        // malformed, hence the check.
        if (!exclusion.ruleFamilyIds.empty()) {
            run(fmt::format("INSERT INTO exclusions_to_rules VALUES {}",
                            buildPairValuesList(std::vector<int>{id}, exclusion.ruleFamilyIds)));
        }
        // The record of the creation is dropped, so a test's history begins with its own first
        // operation. It also clears what an earlier created() or the test itself left, so create
        // first and act afterwards.
        run("DELETE FROM action_history");
        return id;
    }

    static da::Exclusion sample(const std::string& name) {
        da::Exclusion exclusion;
        exclusion.definition.name = name;
        exclusion.definition.comment = "why";
        exclusion.enabled = true;
        exclusion.extraUuid1 = boost::uuids::uuid{{1, 2, 3}};
        exclusion.extraNumber1 = 11;
        exclusion.extraNumber2 = 22;
        // The lists are spread over three conditions on purpose: files a, b and c in two of them
        // and one user in another. The stored counts must therefore be sums, 3 files, 1 user and 0
        // command lines.
        exclusion.definition.simpleDefinition.conditions[0].fileNames = {"a", "b"};
        exclusion.definition.simpleDefinition.conditions[2].fileNames = {"c"};
        exclusion.definition.simpleDefinition.conditions[1].users = {"u"};
        return exclusion;
    }

    // The stored exclusion as updateExclusion's caller would pass it back.
    da::Exclusion stored(int id, std::string* body) {
        da::Exclusion exclusion;
        EXPECT_TRUE(access_->getExclusion(id, &exclusion, body));
        return exclusion;
    }

    audit_log::NullAuditContext context_;
};

// The existing row 40 with version 9 makes the outcome predictable: the new exclusion gets id 41
// and version 10, one above the highest so far.
TEST_F(DataAccessExclusionsOnMariaDb, NewExclusionsAreStoredReadBackAndRecorded) {
    run("INSERT INTO exclusions (exclusionId, version) VALUES (40, 9)");
    // The name has 301 characters and 302 bytes, more than the stored name keeps; 256 characters
    // remain.
    da::Exclusion exclusion = sample(std::string(300, 'x') + "\xC3\xA9");
    exclusion.guid = boost::uuids::uuid{{9, 8, 7}};
    int id = 0;
    ASSERT_TRUE(access_->newExclusion(exclusion, "<exclusion/>", {}, &id, &context_));
    EXPECT_EQ(id, 41);
    // Object 41, no second object (-1), operation 1 for a creation and result 0 for success.
    EXPECT_EQ(history(), "41:-1:1:0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM object_targets"), "0");
    EXPECT_EQ(column("CHAR_LENGTH(name)", id), "256");
    EXPECT_EQ(column("CONCAT_WS(',', fileNamesCount, usersCount, cmdLinesCount, version)", id),
              "3,1,0,10");

    // The short literal 0x05 is filled up with zero bytes to a 16-byte guid, the same value that
    // the descriptions below spell out in full. The rule's texts are found through that match.
    run("INSERT INTO rules (ruleId, familyId, ruleGuid, severityScore, author) VALUES "
        "(8, 5, 0x05, 75, 'me')");
    // The third value tells the texts apart: 4 reads back as the rule's name and 5 as its
    // category.
    run("INSERT INTO rule_descriptions VALUES (0x05000000000000000000000000000000, 0, 4, "
        "'Rule five'), (0x05000000000000000000000000000000, 0, 5, 'Cat')");
    run(fmt::format("INSERT INTO exclusions_to_rules VALUES ({0}, 5), ({0}, 6)", id));
    da::Exclusion read;
    // Family 1 is there before the read and stays in front of the stored 5 and 6, so the reader
    // appends families and does not clear them.
    read.ruleFamilyIds = {1};
    std::string body;
    ASSERT_TRUE(access_->getExclusion(id, &read, &body));
    EXPECT_EQ(body, "<exclusion/>");
    EXPECT_EQ(read.id, id);
    EXPECT_EQ(read.guid, exclusion.guid);
    EXPECT_EQ(read.extraUuid1, exclusion.extraUuid1);
    EXPECT_EQ(read.extraNumber1, 11);
    EXPECT_EQ(read.extraNumber2, 22);
    EXPECT_EQ(read.definition.comment, "why");
    EXPECT_TRUE(read.enabled);
    EXPECT_EQ(read.ruleFamilyIds, (std::vector<int>{1, 5, 6}));
    // Two summaries for two linked families, although family 6 has no rule in the table. A linked
    // family without a rule still takes up an entry, so callers cannot assume that each entry
    // describes a rule.
    ASSERT_EQ(read.rulesSummary.size(), 2U);
    EXPECT_EQ(read.rulesSummary[0].ruleId, 8);
    EXPECT_EQ(read.rulesSummary[0].name, "Rule five");
    EXPECT_EQ(read.rulesSummary[0].category, "Cat");
    EXPECT_EQ(read.rulesSummary[0].author, "me");
    EXPECT_EQ(read.rulesSummary[0].severityScore, 75);

    int found = 0;
    ASSERT_TRUE(access_->getExclusionIdByUuid(exclusion.guid, &found));
    EXPECT_EQ(found, id);
    EXPECT_FALSE(access_->getExclusionIdByUuid(boost::uuids::uuid{{1}}, &found));
    ASSERT_TRUE(access_->getExclusionBody(id, &body));
    // For an unknown id the reader returns false and leaves both outputs alone: the body is still
    // the earlier one and the families still number three.
    EXPECT_FALSE(access_->getExclusion(99, &read, &body));
    EXPECT_EQ(body, "<exclusion/>");
    EXPECT_EQ(read.ruleFamilyIds.size(), 3U);
}

TEST_F(DataAccessExclusionsOnMariaDb, ANewExclusionWhoseTargetsFailIsRolledBackAndReported) {
    // An error the retry loop does not retry (no such table) on the first target row.
    server_test::StatementFaultPool faults(pool_.get(), ESqlStatement::INSERT_TARGET, 1, 1146);
    DataAccess access(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    int id = -5;
    // The exception has to reach the caller, and the id must keep its -5, since the row it would
    // name no longer exists after the rollback.
    EXPECT_THROW(access.newExclusion(sample("lost"), "<b/>", {3}, &id, &context_),
                 dbc::SQLException);
    EXPECT_EQ(id, -5);
    EXPECT_EQ(observed("SELECT COUNT(*) FROM exclusions"), "0");
    // Its creation is on record as failed; the error is logged once at Error.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(operation, ':', result) FROM action_history"), "1:2");
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);
}

TEST_F(DataAccessExclusionsOnMariaDb, AnUpdateRewritesOnlyWhatDiffers) {
    // The exclusion starts with families 1, 2, 3 and targets 4 and 9, and its history is already
    // cleared.
    const int id = created("first", {1, 2, 3}, {4, 9});
    const std::string version = column("version", id);
    std::string body;

    // Comment, uuids and lists differ, name, body and flag do not: nothing is written.
    da::Exclusion same = stored(id, &body);
    same.definition.comment = "other";
    same.extraUuid2 = boost::uuids::uuid{{5}};
    // Targets 9, 4 are the stored 4, 9 in another order, which is no difference. The true after
    // them says that targets are to be compared at all; the next update passes false.
    ASSERT_TRUE(access_->updateExclusion(same, body, {9, 4}, true, &context_));
    EXPECT_EQ(history(), "");
    EXPECT_EQ(column("version", id), version);
    EXPECT_EQ(column("comment", id), "why");

    // Only the families: the links change, and the version is raised once.
    da::Exclusion families = stored(id, &body);
    families.ruleFamilyIds = {4, 3};
    ASSERT_TRUE(access_->updateExclusion(families, body, {}, false, &context_));
    EXPECT_EQ(links(id), "3,4");
    // Going from families 1, 2, 3 to 4, 3 removes 1 and 2 (operation 71) and adds 4 (operation
    // 70). Family 3 is in both lists and gets no record.
    EXPECT_EQ(history(), fmt::format("{0}:1:71:0,{0}:2:71:0,{0}:4:70:0", id));
    EXPECT_EQ(column("version", id), std::to_string(std::stoi(version) + 1));
    // The empty target list came with false, so it does not mean "no targets": both stored ones
    // remain.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM object_targets"), "2");
    // The agents' change feed reads the links.
    da::ChangedRuleEngineData<da::ChangedExclusion> feed;
    // The feed is asked for changes since the version before the update, and so returns this
    // exclusion once.
    ASSERT_TRUE(access_->getExclusionsInfo(std::stoi(version), &feed));
    ASSERT_EQ(feed.changes.size(), 1U);
    EXPECT_EQ(feed.changes[0].ruleFamilyIds, (std::vector<int>{3, 4}));

    // The row and the targets: the row's own statement raises the version.
    run("DELETE FROM action_history");
    da::Exclusion renamed = stored(id, &body);
    renamed.definition.name = "second";
    ASSERT_TRUE(access_->updateExclusion(renamed, "<new/>", {7}, true, &context_));
    // Operation 2 records the changed row and 121 the changed targets, each once and without a
    // second object.
    EXPECT_EQ(history(), fmt::format("{0}:-1:2:0,{0}:-1:121:0", id));
    EXPECT_EQ(column("name", id), "second");
    EXPECT_EQ(column("body", id), "<new/>");
    // The count is from the version at the start: one step for the families before and one for
    // this update. Replacing the targets in the same call adds no step of its own.
    EXPECT_EQ(column("version", id), std::to_string(std::stoi(version) + 2));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(targetId) FROM object_targets"), "7");

    // The sample was never stored and has no id of an existing row, so the update returns false.
    EXPECT_FALSE(access_->updateExclusion(sample("none"), body, {}, true, &context_));
}

TEST_F(DataAccessExclusionsOnMariaDb, AnUpdateComparesWithWhatAnotherWriterCommittedMeanwhile) {
    const int id = created("locked", {1});
    std::string body;
    // This copy is taken while the exclusion is still enabled. By the time the update runs it
    // differs from the stored row in that flag alone.
    const da::Exclusion wanted = stored(id, &body);

    // Another writer disables the exclusion and holds its row until it commits; the update,
    // which wants it enabled, must compare with that committed state, not with an older one.
    auto writer = server_->connect(kExclusionsDatabase);
    server_test::runStatement(*writer, "START TRANSACTION");
    server_test::runStatement(
        *writer, fmt::format("UPDATE exclusions SET enabled = 0 WHERE exclusionId = {}", id));
    bool updated = false;
    // The update runs on a thread of its own because it blocks on the writer's row lock, which
    // this thread releases later.
    std::thread update(
        [&] { updated = access_->updateExclusion(wanted, body, {}, false, &context_); });
    // The pattern is put together by CONCAT so that the text of this query does not itself contain
    // the words it looks for; otherwise the observer could find its own session. The commit has to
    // come after this wait, or the update might never meet the lock.
    const bool waiting =
        server_test::waitForSessions(*observer_, "INFO LIKE CONCAT('%FOR', ' UPDATE%')");
    server_test::runStatement(*writer, "COMMIT");
    // The thread is joined before the first ASSERT. A failing ASSERT leaves the function, and
    // destroying a thread that is still joinable ends the whole program.
    update.join();
    ASSERT_TRUE(waiting) << "the update did not wait for the row";
    EXPECT_TRUE(updated);
    // Compared with the old state, enabled would have looked unchanged and stayed 0. The 1 and the
    // single record of operation 2 show that the writer's committed 0 was seen.
    EXPECT_EQ(column("enabled", id), "1");
    EXPECT_EQ(history(), fmt::format("{}:-1:2:0", id));
}

TEST_F(DataAccessExclusionsOnMariaDb, EnablingAndDeletingMarkTheRowsAndRecordEachId) {
    const int first = created("one", {});
    const int second = created("two", {});
    const std::string version = column("version", second);

    ASSERT_TRUE(access_->markExclusionsWithEnabled({first, second}, false, &context_));
    // The two flags are joined as text, so "00" means both are off.
    EXPECT_EQ(column("enabled", first) + column("enabled", second), "00");
    EXPECT_GT(std::stoi(column("version", second)), std::stoi(version));
    da::ExclusionBodies bodies;
    ASSERT_TRUE(access_->getEnabledExclusionsBody(&bodies));
    EXPECT_TRUE(bodies.empty());

    ASSERT_TRUE(access_->deleteExclusions({second}, &context_));
    // Deleting keeps the row and sets both state and removed to 1; the other exclusion's state
    // stays 0.
    EXPECT_EQ(column("CONCAT(state, removed)", second), "11");
    EXPECT_EQ(column("state", first), "0");
    // Disabling writes one record of operation 5 per id, in the order given, and deleting one of
    // operation 3.
    EXPECT_EQ(history(), fmt::format("{0}:-1:5:0,{1}:-1:5:0,{1}:-1:3:0", first, second));

    // No ids change nothing and make no "IN ()".
    EXPECT_TRUE(access_->markExclusionsWithEnabled({}, true, &context_));
    EXPECT_TRUE(access_->deleteExclusions({}, &context_));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history"), "3");

    // The names are appended after "kept". The deleted "two" is left out, while "one" is listed
    // although it is disabled.
    std::vector<std::string> names = {"kept"};
    ASSERT_TRUE(access_->getExclusionsNames(&names));
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "one"}));
}

TEST_F(DataAccessExclusionsOnMariaDb, NamesByIdsKeepTheOrderAndNameTheUnnamed) {
    run("INSERT INTO exclusions (exclusionId, name) VALUES (3, 'three'), (5, ''), (6, 'six')");
    std::vector<std::string> names;
    ASSERT_TRUE(access_->getExclusionsNames({6, 7, 3, 5, 6}, &names));
    // Id 7 does not exist and 5 has an empty name, so both get "#" and their id. The second 6 also
    // comes out as "#6": a stored name goes to the first place that asks for it, so callers should
    // pass each id once.
    EXPECT_EQ(names, (std::vector<std::string>{"six", "#7", "three", "#5", "#6"}));
    ASSERT_TRUE(access_->getExclusionsNames(std::vector<long long>{}, &names));
    EXPECT_EQ(names.size(), 5U);
}

TEST_F(DataAccessExclusionsOnMariaDb, TheNameCounterMatchesTheBaseNameLiterally) {
    // With % taken as a wildcard, 'axb 9' would match the base a%b and give 9; taken literally,
    // the highest counter is 7. The base r_é@ has 4 characters but 5 bytes, so cutting it off by
    // bytes would lose the 1 of 14 and read 4.
    run("INSERT INTO exclusions (exclusionId, name) VALUES (1, 'a%b 2'), (2, 'a%b 7'), "
        "(3, 'axb 9'), (4, 'r_\xC3\xA9@14'), (5, 'rx\xC3\xA9@8')");
    struct Case {
        const char* base;
        bool found;
        long long counter;
    };
    for (const Case& c :
         {Case{"a%b", true, 7}, Case{"r_\xC3\xA9@", true, 14}, Case{"zzz", false, 0}}) {
        // Starting from -1 shows that a base without any match sets the counter to 0 besides
        // returning false.
        long long counter = -1;
        EXPECT_EQ(access_->getExclusionNameCounter(c.base, &counter), c.found) << c.base;
        EXPECT_EQ(counter, c.counter) << c.base;
    }
}

TEST_F(DataAccessExclusionsOnMariaDb, AnUpdateRetriedAfterADeadlockLeavesEachChangeOnce) {
    const int id = created("retried", {1, 2});
    const std::string version = column("version", id);
    std::string body;
    da::Exclusion changed = stored(id, &body);
    changed.ruleFamilyIds = {2, 3};
    // The first link insert fails after the unlinking ran: the whole attempt is rolled back
    // and its records stored as failed beside those of the attempt that counts.
    server_test::StatementFaultPool faults(pool_.get(), ESqlStatement::INSERT_EXCLUSION_TO_RULE, 1,
                                           1213);
    // This DataAccess works through the failing pool. The fixture's own access_ keeps the plain
    // one, so created() and stored() above are not affected.
    DataAccess access(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    ASSERT_TRUE(access.updateExclusion(changed, body, {}, false, &context_));
    // Zero failures left proves that the deadlock error was really raised; without it the test
    // would pass on an update that was never retried.
    EXPECT_EQ(faults.failuresLeft, 0);
    EXPECT_EQ(links(id), "2,3");
    // Result 2 marks the two records of the failed attempt, result 0 those of the second. The
    // version rises by one and not two, because the first attempt's raise was rolled back with it.
    EXPECT_EQ(history(), fmt::format("{0}:1:71:2,{0}:3:70:2,{0}:1:71:0,{0}:3:70:0", id));
    EXPECT_EQ(column("version", id), std::to_string(std::stoi(version) + 1));
}

TEST_F(DataAccessExclusionsOnMariaDb, LinksAreMadeForEveryPairAndRemovedOneAtATime) {
    run("INSERT INTO exclusions (exclusionId, version) VALUES (1, 4), (2, 5)");
    ASSERT_TRUE(access_->updateExclusionsIdsForRules({1, 2}, {7, 9}, &context_));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(exclusionId, '-', ruleFamilyId ORDER BY "
                       "exclusionId, ruleFamilyId) FROM exclusions_to_rules"),
              "1-7,1-9,2-7,2-9");
    EXPECT_EQ(history(), "1:7:70:0,1:9:70:0,2:7:70:0,2:9:70:0");
    // Versions 4 and 5 both become 6: the new version is one above the highest in the table and is
    // shared by the exclusions changed together.
    EXPECT_EQ(column("version", 1) + column("version", 2), "66");
    // No families link nothing and change no version.
    ASSERT_TRUE(access_->updateExclusionsIdsForRules({1}, {}, &context_));
    EXPECT_EQ(column("version", 1), "6");

    run("DELETE FROM action_history");
    ASSERT_TRUE(access_->deleteExclusionFromRule(1, 9, &context_));
    // Family 8 was never linked. The call still succeeds, is recorded and raises the version, so
    // the two deletions take it from 6 to 8.
    ASSERT_TRUE(access_->deleteExclusionFromRule(1, 8, &context_));
    EXPECT_EQ(links(1), "7");
    EXPECT_EQ(history(), "1:9:71:0,1:8:71:0");
    EXPECT_EQ(column("version", 1), "8");

    std::vector<int> families = {100};
    ASSERT_TRUE(access_->getExclusionRuleFamilyIds(2, &families));
    EXPECT_EQ(families, (std::vector<int>{100, 7, 9}));

    // A new exclusion for a rule is linked to its families in the same call.
    run("DELETE FROM action_history");
    da::Exclusion exclusion = sample("for a rule");
    exclusion.ruleFamilyIds = {3, 5};
    int id = 0;
    // Unlike newExclusion, this call stores the links itself, and the history holds one record of
    // operation 70 per family after that of the creation.
    ASSERT_TRUE(access_->newExclusionForRule(exclusion, "<b/>", {8}, &id, &context_));
    EXPECT_EQ(links(id), "3,5");
    EXPECT_EQ(history(), fmt::format("{0}:-1:1:0,{0}:3:70:0,{0}:5:70:0", id));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(objectId, ':', targetId) FROM object_targets"),
              fmt::format("{}:8", id));
}

TEST_F(DataAccessExclusionsOnMariaDb, RulesFamiliesAndExclusionsLookEachOtherUp) {
    // Rules 3 and 12 share family 3 and a guid, but only 12 has status 0, which the lookup of
    // active rules below goes by.
    run("INSERT INTO rules (ruleId, familyId, status, ruleGuid) VALUES (3, 3, 1, 0x03), "
        "(12, 3, 0, 0x03), (20, 20, 0, 0x14)");
    run("INSERT INTO exclusions (exclusionId, name, enabled, body) VALUES (4, 'four', 1, "
        "'<4/>'), (6, 'six', 0, '<6/>'), (8, 'eight', 1, '<8/>')");
    run("INSERT INTO exclusions_to_rules VALUES (4, 3), (6, 3), (8, 20)");

    std::vector<int> exclusionIds;
    int family = 0;
    // Rule 12 leads to family 3 and from there to exclusions 4 and 6. The last argument limits the
    // result to enabled ones, which drops 6 in the next call.
    ASSERT_TRUE(access_->getExclusionsIdsForRule(12, &exclusionIds, &family, false));
    EXPECT_EQ(exclusionIds, (std::vector<int>{4, 6}));
    EXPECT_EQ(family, 3);
    exclusionIds.clear();
    ASSERT_TRUE(access_->getExclusionsIdsForRule(12, &exclusionIds, &family, true));
    EXPECT_EQ(exclusionIds, (std::vector<int>{4}));
    EXPECT_FALSE(access_->getExclusionsIdsForRule(99, &exclusionIds, &family, false));

    da::ExclusionsWithBodies exclusions;
    ASSERT_TRUE(access_->getExclusionsForRule(3, &exclusions, true));
    ASSERT_EQ(exclusions.size(), 1U);
    EXPECT_EQ(exclusions[0].exclusion.id, 4);
    EXPECT_EQ(exclusions[0].exclusion.definition.name, "four");
    EXPECT_EQ(exclusions[0].body, "<4/>");
    ASSERT_TRUE(access_->getExclusionsForRule(3, &exclusions, false));
    // The results are appended: the one from the call before plus 4 and 6, this time with the
    // disabled one. The unknown 77 adds nothing but still returns true, where
    // getExclusionsIdsForRule returns false for an unknown rule.
    EXPECT_EQ(exclusions.size(), 3U);
    ASSERT_TRUE(access_->getExclusionsForRule(77, &exclusions, false));
    EXPECT_EQ(exclusions.size(), 3U);

    std::unordered_set<long long> ruleIds;
    ASSERT_TRUE(access_->getActiveRuleIdsForFamilyIds({3, 20, 99}, &ruleIds));
    // Family 3 gives 12, as rule 3 has another status; family 20 gives 20, and 99 has no rules.
    EXPECT_EQ(ruleIds, (std::unordered_set<long long>{12, 20}));
    ASSERT_TRUE(access_->getActiveRuleIdsForFamilyIds({}, &ruleIds));

    std::vector<int> families;
    ASSERT_TRUE(access_->getRuleFamilyIdsForExclusion(
        {boost::uuids::uuid{{0x14}}, boost::uuids::uuid{{3}}, boost::uuids::uuid{{9}}}, &families));
    // Two rules carry guid 3 but their family appears once, and the unknown guid 9 is passed over.
    // The order is by family, not by the guids given.
    EXPECT_EQ(families, (std::vector<int>{3, 20}));
    ASSERT_TRUE(access_->getRuleFamilyIdsForExclusion({}, &families));
    EXPECT_EQ(families.size(), 2U);

    da::RuleUuidsById uuids{{12, boost::uuids::uuid{{0xEE}}}};
    // With no id found, or none given, the result is false. One known id among unknown ones is
    // enough for true, as the third call shows.
    EXPECT_FALSE(access_->getRulesUuidsByIds({98, 99}, &uuids));
    EXPECT_FALSE(access_->getRulesUuidsByIds({}, &uuids));
    EXPECT_EQ(uuids.size(), 1U);
    ASSERT_TRUE(access_->getRulesUuidsByIds({12, 20, 99}, &uuids));
    // The entry for 12 that was already in the map keeps its 0xEE; the read adds missing ids and
    // does not overwrite.
    EXPECT_EQ(uuids, (da::RuleUuidsById{{12, boost::uuids::uuid{{0xEE}}},
                                        {20, boost::uuids::uuid{{0x14}}}}));
}

TEST_F(DataAccessExclusionsOnMariaDb, InternalExclusionsAreReplacedTheirRepeatsAppended) {
    run("INSERT INTO exclusions (exclusionId, guid, state) VALUES (1, 0x0A, 0), (2, NULL, 0), "
        "(3, 0x0A, 0), (4, 0x0B, 1), (5, 0x0B, 0), (6, 0x0A, 1)");
    std::vector<da::IDataAccess::ExclusionState> states(2);
    ASSERT_TRUE(access_->getInternalExclusionsStates(&states));
    // Six rows give five states because row 2 has no guid. The two blank elements are gone, so
    // this list is replaced, while the repeats below are appended after 42.
    ASSERT_EQ(states.size(), 5U);
    EXPECT_EQ(states[0], (da::IDataAccess::ExclusionState{1, boost::uuids::uuid{{0x0A}}, 0}));
    EXPECT_EQ(states[2], (da::IDataAccess::ExclusionState{4, boost::uuids::uuid{{0x0B}}, 1}));

    std::vector<int> repeats = {42};
    ASSERT_TRUE(access_->getDuplicatedInternalExclusions(&repeats));
    // Rows 1 and 3 share guid 0x0A in state 0, and the later one counts as the repeat. Row 6 has
    // that guid too but state 1, and of the two rows with 0x0B only row 5 is in state 0, so
    // neither is listed.
    EXPECT_EQ(repeats, (std::vector<int>{42, 3}));
}

}  // namespace
