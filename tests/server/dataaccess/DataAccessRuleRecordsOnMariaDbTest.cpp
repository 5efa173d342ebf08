// Creating, revising and reading rule revisions, storing rules by GUID, and the localized
// texts and users' actions of rules, against a real MariaDB with the project's schema. What
// the operations leave is read back by an observer session and through the agents' change
// feed.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/engine/RuleMetadata.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/IncidentRecords.h"
#include "server/records/RuleRecords.h"
#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "support/RecordingConnection.h"

namespace {

using server_test::repeatedDigitUuid;
using server_test::repeatedDigitUuidLiteral;

constexpr const char* kRuleRecordsDatabase = test_support::MariaDbServer::kSchemaDatabase;
// The message whose text is its one argument.
constexpr std::int32_t kPlainTextMessageForTest = 300;

// The base suite supplies access_, pool_, reporting_ and the observer behind run and observed.
// This class adds readers that fold whole tables into one string, so a test can compare rows,
// history and change feed in single expectations.
class RuleRecordsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kRuleRecordsDatabase, ""); }

    void SetUp() override {
        // All tests share one database, so each table that a test here writes or counts has to be
        // listed, including clients and computer_groups, which hold the machine a stored rule
        // points to.
        prepare(kRuleRecordsDatabase,
                {"rules", "action_history", "object_targets", "object_tags", "tags",
                 "tag_translations", "rule_references", "rule_mitre_techniques", "mitre_techniques",
                 "hvr_rule_definitions", "hvr_rule_cardinalities", "exclusions_to_rules",
                 "exclusions", "rule_descriptions", "alarms", "clients", "computer_groups"});
    }

    // objectId/secondaryId/operation:result of every history row.
    std::string history() {
        // A history row without a second object shows -1 in the middle place. For a new revision
        // that place holds the id of the revision it replaces.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, '/', secondaryId, '/', operation, ':', result "
            "ORDER BY id SEPARATOR ','), '') FROM action_history");
    }
    std::string rulesColumns(const std::string& columns) {
        // CONCAT_WS leaves out NULL arguments together with their separator, which would shift the
        // later values. Columns that may be NULL are therefore passed wrapped in COALESCE or IS
        // NULL.
        return observed(fmt::format(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS('|', {}) ORDER BY ruleId SEPARATOR ','), '') "
            "FROM rules",
            columns));
    }
    std::string targets() {
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, ':', targetId ORDER BY objectId, targetId), "
            "'') FROM object_targets WHERE objectType = 5");
    }
    // What the agents download: id:family:enabled:body of every change since revision 0.
    std::string changeFeed() {
        // Asking from revision 0 gives the full download. A change without a body is shown as "-",
        // which keeps it apart from an empty body.
        da::ChangedRuleEngineData<da::ChangedRule> answer;
        EXPECT_TRUE(access_->getListRulesChangedSinceVersion(0, &answer));
        std::string text;
        for (const da::ChangedRule& rule : answer.changes) {
            text += fmt::format("{}{}:{}:{}:{}", text.empty() ? "" : ",", rule.id, rule.familyId,
                                rule.enabled ? 1 : 0, rule.body.value_or("-"));
        }
        return text;
    }
    // This is the highest id, so it names the only rule just as long as the table holds one row.
    int onlyRuleId() { return std::stoi(observed("SELECT MAX(ruleId) FROM rules")); }

    audit_log::NullAuditContext context_{repeatedDigitUuid(7)};
};

// --- Creating, revising and reading ----------------------------------------------------------

TEST_F(RuleRecordsOnMariaDb, NewRuleStoresItsRowAndItsPartsInOneGo) {
    run("INSERT INTO tags (tagId, name) VALUES (3, 'Lateral')");
    // Object 900 carries the tag that newRule is asked to copy; the rule itself is not given tags.
    run("INSERT INTO object_tags (objectType, objectId, tagId, revision) VALUES (5, 900, 3, 1)");
    da::Rule rule;
    // Two-byte characters: the cut counts characters, not bytes.
    for (int i = 0; i < 300; ++i) {
        // Each round adds one character of two bytes, 300 characters or 600 bytes in all. The
        // column keeps 256 characters, which is 512 bytes.
        rule.name += "\xc3\xa4";
    }
    rule.message = "Shell spawned";
    rule.category = "Execution";
    rule.severityScore = 75;
    rule.guid = repeatedDigitUuid(1);
    // The record says enabled while the call passes false, so the expectations show which of the
    // two wins.
    rule.enabled = true;
    rule.ruleFlag10 = true;
    rule.osNameId = 5;
    rule.actions = 6;
    // The nil uuid refers to no rule and must not be stored; one reference row is expected below.
    rule.referencedRuleGuids = {repeatedDigitUuid(2), boost::uuids::uuid{}};
    rule.extendedIncidentRuleDefinition = hvr::sequence::SequenceRuleDefinition{};
    // 100013 bytes are more than the 65535 a TEXT column can hold, so a body cut by the column
    // type would show in the length.
    const std::string xml = "<rule>" + std::string(100000, 'x') + "</rule>";

    int id = 0;
    // After the audit context come the machine (42), the linked exclusions, the targets, the
    // object whose tags are copied (900) and the base flags (3).
    ASSERT_TRUE(access_->newRule(&id, rule, xml, false, &context_, 42, {4, 9}, {2, 5}, 900, 3));
    EXPECT_EQ(id, onlyRuleId());
    // Disabled whatever the record says; flags 3 with 0x10.
    EXPECT_EQ(rulesColumns("familyId = ruleId, enabled, enableRequested, CHAR_LENGTH(name), "
                           "LENGTH(body), flags, machineId, status, usersActions IS NULL"),
              fmt::format("1|0|0|256|{}|19|42|0|1", xml.size()));
    // Exclusions are linked to the family id, which equals the rule id for a first revision.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(exclusionId, ':', ruleFamilyId = " +
                       std::to_string(id) + " ORDER BY exclusionId) FROM exclusions_to_rules"),
              "4:1,9:1");
    EXPECT_EQ(targets(), fmt::format("{0}:2,{0}:5", id));
    // The tag is copied, not moved: object 900 still has its own row.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(objectId ORDER BY objectId) FROM object_tags"),
              fmt::format("{},900", id));
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ':', HEX(MIN(referencedGuid))) FROM "
                       "rule_references"),
              "1:" + std::string(32, '2'));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(kind) FROM hvr_rule_definitions"), "1");
    EXPECT_EQ(history(), fmt::format("{}/-1/1:0", id));
    EXPECT_EQ(changeFeed(), fmt::format("{0}:{0}:0:{1}", id, xml));

    da::Rule read;
    ASSERT_TRUE(access_->getRule(&read, id));
    EXPECT_EQ(read.id, id);
    EXPECT_EQ(read.ruleFamilyId, id);
    EXPECT_EQ(read.guid, rule.guid);
    EXPECT_FALSE(read.enabled);
    EXPECT_TRUE(read.ruleFlag10);
    // substr counts bytes, so 512 stands for the 256 two-byte characters that were kept.
    EXPECT_EQ(read.name, rule.name.substr(0, 512));
    EXPECT_EQ(read.severityScore, 75);
    EXPECT_EQ(read.severity, 3);
    EXPECT_EQ(read.osNameId, 5);
    EXPECT_EQ(read.actions, 6U);
    EXPECT_FALSE(read.usersActions.has_value());
    EXPECT_FALSE(read.endMute.has_value());
    ASSERT_EQ(read.tags.size(), 1U);
    EXPECT_EQ(read.tags[0].name, "Lateral");
    // Alternative 1 is the sequence definition, matching the kind 1 stored in
    // hvr_rule_definitions.
    EXPECT_EQ(read.extendedIncidentRuleDefinition.which(), 1);
    // The XML and the texts read elsewhere are not touched.
    EXPECT_TRUE(read.xml.empty());
}

TEST_F(RuleRecordsOnMariaDb, ANewRuleWhosePartsFailIsRolledBackAndReported) {
    // An error the retry loop does not retry (no such table) on the first target row.
    server_test::StatementFaultPool faults(pool_.get(), ESqlStatement::INSERT_TARGET, 1, 1146);
    DataAccess access(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    da::Rule rule;
    rule.referencedRuleGuids = {repeatedDigitUuid(2)};
    int id = 0;
    // newRule lets the SQL exception reach its caller, where updateRuleByGuid turns it into a
    // false answer with a message.
    EXPECT_THROW(access.newRule(&id, rule, "<a/>", true, &context_, 0, {4}, {2}, {}, {}),
                 dbc::SQLException);
    for (const char* table : {"rules", "exclusions_to_rules", "object_targets"}) {
        EXPECT_EQ(observed(fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
    }
    // The record of the failed creation (operation 1, result 2) survives the rollback of the rows.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(operation, ':', result) FROM action_history"), "1:2");
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);
}

TEST_F(RuleRecordsOnMariaDb, GetRuleReadsNullColumnsAsDefaultsAndLeavesAMissingRule) {
    // 4294967301 is 2^32 + 5, so cutting it to 32 bits leaves 5.
    run("INSERT INTO rules (ruleId, familyId, osNameId, usersActions, endMute) VALUES "
        "(7, 7, NULL, 4294967301, '2026-03-04 05:06:07')");
    da::Rule rule;
    // The record starts with values that differ from the defaults, which separates a column read
    // as a default from one that was not read at all.
    rule.osNameId = 1;
    rule.extendedIncidentRuleDefinition = hvr::threshold::ThresholdRuleDefinition{};
    ASSERT_TRUE(access_->getRule(&rule, 7));
    // The NULL column gives 3, not the 1 the record held before.
    EXPECT_EQ(rule.osNameId, 3);
    // The low 32 bits of the stored 64-bit value.
    EXPECT_EQ(rule.usersActions, std::optional<rules::RuleActionTypes>(5));
    ASSERT_TRUE(rule.endMute.has_value());
    // The hour comes back as stored, with no shift between time zones.
    EXPECT_EQ(rule.endMute->tm_hour, 5);
    EXPECT_TRUE(rule.tags.empty());
    // No definition row keeps the record's.
    EXPECT_EQ(rule.extendedIncidentRuleDefinition.which(), 2);

    rule.name = "kept";
    EXPECT_FALSE(access_->getRule(&rule, 99));
    EXPECT_EQ(rule.name, "kept");
    EXPECT_EQ(rule.id, 7);
}

TEST_F(RuleRecordsOnMariaDb, UpdateRuleAddsARevisionAndMovesTheTags) {
    da::Rule rule;
    rule.name = "First";
    rule.enabled = true;
    rule.guid = repeatedDigitUuid(1);
    int id = 0;
    ASSERT_TRUE(access_->newRule(&id, rule, "<a/>", true, &context_, 0, {}, {}, {}, {}));
    run("INSERT INTO tags (tagId, name) VALUES (3, 'Lateral')");
    run(fmt::format(
        "INSERT INTO object_tags (objectType, objectId, tagId, revision) VALUES (5, {}, 3, 1)",
        id));
    // Users' actions are set directly in the row, not in the record, so the new revision can only
    // have them from the old row.
    run(fmt::format("UPDATE rules SET usersActions = 8 WHERE ruleId = {}", id));

    rule.id = id;
    rule.ruleFamilyId = id;
    rule.name = "Second";
    int newId = 0;
    ASSERT_TRUE(access_->updateRule(rule, "<b/>", true, &newId, &context_));
    EXPECT_GT(newId, id);
    // The old revision keeps its name and body and moves to status 1. The new row joins the same
    // family with status 0 and takes over the users' actions, 8.
    EXPECT_EQ(rulesColumns("ruleId, familyId, status, name, body, COALESCE(usersActions, '-')"),
              fmt::format("{0}|{0}|1|First|<a/>|8,{1}|{0}|0|Second|<b/>|8", id, newId));
    // The old revision's tag row is marked as removed, not deleted, and the new revision gets a
    // live one.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(objectId, ':', removed ORDER BY objectId) FROM "
                       "object_tags"),
              fmt::format("{}:1,{}:0", id, newId));
    EXPECT_EQ(history(), fmt::format("{0}/-1/1:0,{1}/{0}/2:0", id, newId));
    // The name lookup considers the current revision: "Second" is found and "First", which
    // survives on the superseded row, is not. A hit also overwrites id, which holds the new id
    // from here on.
    EXPECT_TRUE(access_->checkIfRuleExists("Second", &id));
    EXPECT_EQ(id, newId);
    EXPECT_FALSE(access_->checkIfRuleExists("First", &id));

    // No stored revision: false, the id untouched, the change on record for the old id.
    rule.id = 999;
    // A value no insert could return, so an unwanted write to the output would show.
    newId = -5;
    EXPECT_FALSE(access_->updateRule(rule, "<c/>", true, &newId, &context_));
    EXPECT_EQ(newId, -5);
    EXPECT_EQ(observed("SELECT CONCAT(objectId, '/', operation) FROM action_history "
                       "ORDER BY id DESC LIMIT 1"),
              "999/2");
}

// A new revision sets or clears bit 0x10 and keeps the revision's other flag bits.
TEST_F(RuleRecordsOnMariaDb, UpdateRuleKeepsTheOtherFlagBits) {
    da::Rule rule;
    rule.name = "Flagged";
    rule.ruleFlag10 = true;
    int id = 0;
    // The rule starts with flags 3 | 16 = 19. The rounds then expect 3 (bit cleared), 19 (bit set)
    // and 19 again (setting it twice changes nothing).
    ASSERT_TRUE(access_->newRule(&id, rule, "<a/>", true, &context_, 0, {}, {}, {}, 3));
    rule.ruleFamilyId = id;
    for (const auto& [flag10, expected] : {std::pair{false, 3}, {true, 19}, {true, 19}}) {
        // updateRule writes the new revision's id back into id, so each round revises the revision
        // made in the round before. The family id stays that of the first.
        rule.id = id;
        rule.ruleFlag10 = flag10;
        ASSERT_TRUE(access_->updateRule(rule, "<b/>", true, &id, &context_));
        EXPECT_EQ(observed(fmt::format("SELECT flags FROM rules WHERE ruleId = {}", id)),
                  std::to_string(expected))
            << flag10;
    }
}

TEST_F(RuleRecordsOnMariaDb, PlainReadsAnswerFromTheirRowOrLeaveTheOutput) {
    // Rules 1 and 2 are two revisions of family 1 with one uuid, the first superseded. Rule 3 has
    // NULL in its nullable columns and no uuid.
    run(fmt::format(
        "INSERT INTO rules (ruleId, familyId, status, name, author, category, severityScore, "
        "actions, explanation, body, usersActions, ruleGuid, isNew) VALUES "
        "(1, 1, 1, 'Old', 'ann', 'Exec', 30, 2, NULL, '<old/>', NULL, {0}, 0), "
        "(2, 1, 0, 'Shell', 'bob', 'Exec', 80, 6, 'Why', '<r/>', 9, {0}, 1), "
        "(3, 3, 0, 'Agent', '', '', 0, 0, NULL, '<x/>', NULL, NULL, 1)",
        repeatedDigitUuidLiteral(1)));
    // Detections 10 and 12 are unresolved and 11 is resolved, which gives the count of 2 below.
    // Rule 2 can still be found through 11.
    run("INSERT INTO alarms (alarmId, eventId, groupId, ruleId, resolved) VALUES "
        "(10, 0, 1, 2, 0), (11, 0, 1, 2, 1), (12, 0, 1, 2, 0)");
    run(
        fmt::format("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES "
                    "({}, 0, 3, 'Isolate the host')",
                    repeatedDigitUuidLiteral(1)));
    // Exclusion 1 alone is both new and in state 0, so the count below is 1.
    run("INSERT INTO exclusions (exclusionId, isNew, state) VALUES (1, 1, 0), (2, 1, 1), "
        "(3, 0, 0)");

    rules::RuleActionTypes actions = 0;
    EXPECT_TRUE(access_->getRuleActions(2, &actions));
    EXPECT_EQ(actions, 6U);
    int ruleId = 0;
    EXPECT_TRUE(access_->getRuleIdByAlarmId(11, &ruleId));
    EXPECT_EQ(ruleId, 2);
    // Three lookups of unknown rules share this text; each must answer false and leave it as it
    // is.
    std::string text = "kept";
    EXPECT_FALSE(access_->getRuleIdByAlarmId(99, &ruleId));
    EXPECT_FALSE(access_->getRuleName(99, &text));
    EXPECT_FALSE(access_->getRuleBody(&text, 99));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(access_->getRuleName(2, &text));
    EXPECT_EQ(text, "Shell");
    EXPECT_TRUE(access_->getRuleExplanation(2, &text));
    EXPECT_EQ(text, "Why");
    EXPECT_TRUE(access_->getRuleBody(&text, 3));
    EXPECT_EQ(text, "<x/>");
    rules::RecommendedActionsLocalized recommended;
    EXPECT_TRUE(access_->getRuleRecommendedActions(2, &recommended));
    EXPECT_EQ(recommended.text, "Isolate the host");
    EXPECT_EQ(recommended.uuid, repeatedDigitUuid(1));
    // Recommended actions are found through the rule's uuid, and rule 3 has none.
    EXPECT_FALSE(access_->getRuleRecommendedActions(3, &recommended));

    da::RuleInfoForRulesEngine info;
    ASSERT_TRUE(access_->getRuleInfoForRulesEngine(2, &info));
    // The values are the family id, the body and the users' actions of rule 2.
    EXPECT_EQ(info, (da::RuleInfoForRulesEngine{1, "<r/>", 9U}));
    ASSERT_TRUE(access_->getRuleInfoForRulesEngine(3, &info));
    EXPECT_FALSE(info.usersActions.has_value());
    long long count = 0;
    EXPECT_TRUE(access_->getRuleUnresolvedDetectionsCount(2, &count));
    EXPECT_EQ(count, 2);

    std::vector<std::string> names{"x"};
    EXPECT_TRUE(access_->getRulesNames(&names));
    // Names are added behind the caller's entry in alphabetical order. "Old" is missing because
    // its revision is superseded.
    EXPECT_EQ(names, (std::vector<std::string>{"x", "Agent", "Shell"}));

    std::vector<da::RuleBasicInfo> basics(1);
    EXPECT_TRUE(access_->getRulesBasicInfo({}, &basics));
    EXPECT_EQ(basics.size(), 1U);
    // Rows come in the order of their ids, not as asked for; the unknown 77 is passed over without
    // an error. Superseded revisions are included, as rule 1 with status 1 shows.
    EXPECT_TRUE(access_->getRulesBasicInfo({2, 1, 77}, &basics));
    ASSERT_EQ(basics.size(), 3U);
    EXPECT_EQ(basics[1].ruleId, 1);
    EXPECT_EQ(basics[1].status, 1);
    // Score 30 gives severity 1, and score 80 further down gives 3.
    EXPECT_EQ(basics[1].severity, 1);
    EXPECT_EQ(basics[2].name, "Shell");
    EXPECT_EQ(basics[2].author, "bob");
    EXPECT_EQ(basics[2].ruleFamilyId, 1);
    EXPECT_EQ(basics[2].severity, 3);

    // Rules 2 and 3 are current and flagged as new; rule 1 is neither.
    EXPECT_EQ(access_->getNewOrUpdatedRulesCount(), 2);
    EXPECT_EQ(access_->getNewOrUpdatedExclusionsCount(), 1);

    // The pair is rule id, then family id. Rule 1 has the same uuid but is superseded, so 2 is the
    // answer.
    EXPECT_EQ(access_->findRuleIdWhereGuid(&reporting_, repeatedDigitUuid(1)),
              da::OptionalRuleIds(std::make_pair(2, 1)));
    EXPECT_EQ(access_->findRuleIdWhereGuid(&reporting_, repeatedDigitUuid(9)), std::nullopt);
    // This is the complete list of errors for the test, so none of the earlier misses was reported
    // as one.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              (std::vector<std::string>{"Error getting IDs for rule (guid: "
                                        "99999999-9999-9999-9999-999999999999)"}));
}

TEST_F(RuleRecordsOnMariaDb, ReferencedRulesStoreOnAConnectionOfTheirOwn) {
    EXPECT_TRUE(access_->storeRuleReferencedRule(5, {}));
    // The repeated uuid ends up as one row, so a caller need not remove duplicates first.
    EXPECT_TRUE(access_->storeRuleReferencedRule(
        5, {repeatedDigitUuid(1), repeatedDigitUuid(1), repeatedDigitUuid(2)}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId, ':', LEFT(HEX(referencedGuid), 2) ORDER BY "
                       "referencedGuid) FROM rule_references"),
              "5:11,5:22");
}

// --- Storing by GUID ---------------------------------------------------------------------------

class RuleStorageByGuidOnMariaDb : public RuleRecordsOnMariaDb {
protected:
    // Each call builds the same rule apart from its name. The machine uuid leads to a machine id
    // only in a test that inserts the matching computer_groups row.
    rules::RuleMetadata metadata(const std::wstring& name) const {
        rules::RuleMetadata rule;
        rule.name = name;
        rule.message = L"message";
        rule.category = L"category";
        rule.severity = 70;
        rule.guid = repeatedDigitUuid(4);
        rule.mitreIds = {"T1059"};
        rule.ruleRefs = {repeatedDigitUuid(5)};
        rule.machineUuid = repeatedDigitUuid(6);
        return rule;
    }
    // Each call overwrites ruleId_, familyId_ and errors_, so a test that needs an earlier id must
    // copy it first, as the tests below do with first and second.
    bool store(const rules::RuleMetadata& rule, const std::string& xml, bool replaceTargets,
               da::RuleFlags flags = 0) {
        return access_->updateRuleByGuid(rule, xml, true, {2, 3}, flags, replaceTargets, &ruleId_,
                                         &familyId_, &errors_, &context_, 17U);
    }

    int ruleId_ = 0;
    int familyId_ = 0;
    utils::ErrorInfo errors_;
};

TEST_F(RuleStorageByGuidOnMariaDb, ANewGuidStartsAFamilyWithItsParts) {
    // The rule names its machine by uuid. The group with that uuid has id 40, which is the
    // machineId expected in the stored row.
    run(fmt::format("INSERT INTO computer_groups (groupId, groupUuid, isGroup) VALUES (40, {}, 0)",
                    repeatedDigitUuidLiteral(6)));
    run("INSERT INTO clients (groupId) VALUES (40)");
    ASSERT_TRUE(store(metadata(L"Shell"), "<one/>", false, 3));
    EXPECT_EQ(ruleId_, onlyRuleId());
    EXPECT_EQ(familyId_, ruleId_);
    EXPECT_EQ(rulesColumns("familyId = ruleId, name, enabled, flags, machineId, diagnosticTaskId"),
              "1|Shell|1|3|40|17");
    // Targets are written for a new family even without replacing.
    EXPECT_EQ(targets(), fmt::format("{0}:2,{0}:3", ruleId_));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(mitreId) FROM rule_mitre_techniques"), "T1059");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM rule_references"), "1");
    EXPECT_EQ(history(), fmt::format("{}/-1/1:0", ruleId_));
    EXPECT_EQ(changeFeed(), fmt::format("{0}:{0}:1:<one/>", ruleId_));
    // The error output stays empty on success.
    EXPECT_TRUE(errors_.message.empty());
}

TEST_F(RuleStorageByGuidOnMariaDb, TheSameXmlKeepsTheRevisionAndMakesItCurrent) {
    ASSERT_TRUE(store(metadata(L"Shell"), "<one/>", false, 3));
    const int first = ruleId_;
    // The revision is kept as text and compared after the second call, because an unwanted write
    // might change nothing else that is visible.
    const std::string revision = observed("SELECT revision FROM rules");
    // Same flags: nothing is written.
    ASSERT_TRUE(store(metadata(L"Shell"), "<one/>", true, 3));
    EXPECT_EQ(ruleId_, first);
    EXPECT_EQ(observed("SELECT revision FROM rules"), revision);
    // Other flags: only they change.
    ASSERT_TRUE(store(metadata(L"Shell"), "<one/>", true, 8));
    EXPECT_EQ(rulesColumns("ruleId, flags, status"), fmt::format("{}|8|0", first));
    // A removed revision becomes current again.
    run("UPDATE rules SET status = 2");
    ASSERT_TRUE(store(metadata(L"Shell"), "<one/>", false, 8));
    EXPECT_EQ(rulesColumns("ruleId, status"), fmt::format("{}|0", first));
    // No record of a change: the first creation and the two target replacements.
    EXPECT_EQ(history(), fmt::format("{0}/-1/1:0,{0}/-1/121:0,{0}/-1/121:0", first));
    EXPECT_EQ(changeFeed(), fmt::format("{0}:{0}:1:<one/>", first));
}

TEST_F(RuleStorageByGuidOnMariaDb, ChangedXmlRevisesTheFamilyAndCarriesItsState) {
    ASSERT_TRUE(store(metadata(L"Shell"), "<one/>", false));
    const int first = ruleId_;
    // These three values are set behind the storage code's back, so the next revision can have
    // them only by copying the row.
    run(fmt::format("UPDATE rules SET usersActions = 12, enabled = 0, markerUuid = {}",
                    repeatedDigitUuidLiteral(8)));
    run("INSERT INTO tags (tagId, name) VALUES (3, 'Lateral')");
    run(fmt::format(
        "INSERT INTO object_tags (objectType, objectId, tagId, revision) VALUES (5, {}, 3, 1)",
        first));

    // Kept users' actions; the targets stay.
    ASSERT_TRUE(store(metadata(L"Shell"), "<two/>", false));
    const int second = ruleId_;
    EXPECT_GT(second, first);
    EXPECT_EQ(familyId_, first);
    // The call asks for an enabled rule, yet the new revision stays disabled: for a known uuid the
    // stored state wins. Users' actions and markerUuid are carried over as well.
    EXPECT_EQ(rulesColumns("status, enabled, COALESCE(usersActions, '-'), HEX(markerUuid)"),
              fmt::format("1|0|12|{0},0|0|12|{0}", std::string(32, '8')));
    // Targets are stored under the family id, which is why they still apply after a new revision
    // without being copied.
    EXPECT_EQ(targets(), fmt::format("{0}:2,{0}:3", first));
    // Both revisions keep a live tag row here, whereas updateRule marks the old one as removed.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(objectId ORDER BY objectId) FROM object_tags WHERE "
                       "removed = 0"),
              fmt::format("{},{}", first, second));

    // A rule that acts on no process drops them; the targets are replaced.
    rules::RuleMetadata none = metadata(L"Shell");
    none.maliciousTarget = rules::kMaliciousTargetNone;
    ASSERT_TRUE(access_->updateRuleByGuid(none, "<three/>", true, {9}, 0, true, &ruleId_,
                                          &familyId_, &errors_, &context_, std::nullopt));
    const int third = ruleId_;
    EXPECT_EQ(observed(fmt::format("SELECT COALESCE(usersActions, 'null') FROM rules WHERE "
                                   "ruleId = {}",
                                   third)),
              "null");
    // The old targets 2 and 3 are gone and 9 is stored under the family id, not under the id of
    // the third revision.
    EXPECT_EQ(targets(), fmt::format("{}:9", first));
    // Operation 2 is a new revision, with the revision it replaces in the second place: second
    // after first, third after second. The third call also records the dropped users' actions
    // (120) and the replaced targets (121).
    EXPECT_EQ(history(), fmt::format("{0}/-1/1:0,{1}/{0}/2:0,{2}/{1}/2:0,{2}/-1/120:0,"
                                     "{2}/-1/121:0",
                                     first, second, third));
    // The agents see the current revision only.
    EXPECT_EQ(changeFeed(), fmt::format("{}:{}:0:<three/>", third, first));
}

TEST_F(RuleStorageByGuidOnMariaDb, AFailureMidwayLeavesNoRowsAndAnswersWithTheMessage) {
    // Not an error that passes: the whole attempt is undone and reported.
    server_test::StatementFaultPool faults(pool_.get(), ESqlStatement::STORE_RULE_REFERENCED_RULE,
                                           1, 1366);
    DataAccess failing(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    EXPECT_FALSE(failing.updateRuleByGuid(metadata(L"Shell"), "<one/>", true, {2}, 0, true,
                                          &ruleId_, &familyId_, &errors_, &context_, 17U));
    EXPECT_EQ(faults.failuresLeft, 0);
    for (const char* table : {"rules", "object_targets", "rule_mitre_techniques", "rule_references",
                              "hvr_rule_definitions"}) {
        EXPECT_EQ(observed(fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
    }
    // The caller learns the reason from the error output, since no exception leaves
    // updateRuleByGuid here.
    EXPECT_NE(errors_.message.defaultText().find("Sql error 1366"), std::string::npos)
        << errors_.message.defaultText();
    // The attempt left before it recorded anything.
    EXPECT_EQ(history(), "");

    // A deadlock retries the whole attempt, which stores each part once.
    faults.failing = ESqlStatement::INSERT_MITRE_ID_WITH_RULE_ID;
    faults.failuresLeft = 1;
    faults.errorCode = 1213;
    EXPECT_TRUE(failing.updateRuleByGuid(metadata(L"Shell"), "<one/>", true, {2}, 0, true, &ruleId_,
                                         &familyId_, &errors_, &context_, 17U));
    EXPECT_EQ(faults.failuresLeft, 0);
    // One row in each table shows that the first attempt was undone before the second began;
    // otherwise its parts would be there twice or clash.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM rules"), "1");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM rule_mitre_techniques"), "1");
    EXPECT_EQ(targets(), fmt::format("{}:2", ruleId_));
}

// No server is needed: the recording connections stand in for one and keep a log of the prepared
// statements.
TEST(RuleStorageByGuid, AnInsertWithoutANewIdAnswersWithTheMessage) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    // Every update changes no row, and no query finds one.
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    audit_log::NullAuditContext context(repeatedDigitUuid(7));
    rules::RuleMetadata rule;
    rule.guid = repeatedDigitUuid(4);
    int ruleId = 0;
    int familyId = 0;
    utils::ErrorInfo errors;
    // The error output already holds a message, so the single part expected below shows that it is
    // replaced and not extended.
    addLocalizedMessage(errors.message, kPlainTextMessageForTest, std::string("old"));
    EXPECT_FALSE(access.updateRuleByGuid(rule, "<a/>", true, {2}, 0, true, &ruleId, &familyId,
                                         &errors, &context, std::nullopt));
    EXPECT_EQ(ruleId, -1);
    EXPECT_EQ(errors.message.parts().size(), 1U);
    EXPECT_EQ(errors.message.defaultText(), "Cannot get new ruleid");

    // newRule: -1, and nothing after the insert runs.
    int id = 0;
    // The log still holds the statements of updateRuleByGuid, which would fail the check on
    // newRule below.
    connections.log->prepared.clear();
    EXPECT_FALSE(access.newRule(&id, da::Rule{}, "<a/>", true, &context, 0, {4}, {2}, 1, {}));
    EXPECT_EQ(id, -1);
    // Exclusions, targets and a tag source were passed, so a statement for any of them would
    // appear here with another id.
    for (const auto& prepared : connections.log->prepared) {
        EXPECT_EQ(prepared->statement.id, ESqlStatement::INSERT_RULE_WITH_GUID);
    }
}

// --- Localisation and users' actions -------------------------------------------------------

TEST_F(RuleRecordsOnMariaDb, RuleTextsLoadInBatchesOfAThousandWithQuotesKept) {
    std::vector<da::RuleLocalization> texts;
    for (int i = 0; i < 2500; ++i) {
        boost::uuids::uuid guid = repeatedDigitUuid(1);
        // The counter is spread over the first two bytes, so each of the 2500 texts has its own
        // uuid: 1234 becomes 4 and 210 (4 * 256 + 210).
        guid.data[0] = static_cast<std::uint8_t>(i / 256);
        guid.data[1] = static_cast<std::uint8_t>(i % 256);
        texts.push_back({guid, i % 6, 0, fmt::format(L"Text {}", i)});
    }
    // This is the one text that starts with O, which lets the query below find it. It holds a
    // quote, a backslash and a character outside ASCII.
    texts[1234].text = L"O'Brien \\ \u00e4";
    const auto inserts = [&] {
        // The counter covers the whole server, so an insert from any other session between two
        // readings would be counted too. The tests compare differences, never the value itself.
        return std::stoll(observed(
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
            "'COM_INSERT'"));
    };
    const long long before = inserts();
    EXPECT_TRUE(access_->updateRuleLocalizationBatch(texts));
    // 2500 texts make three statements, with 1000, 1000 and 500 rows.
    EXPECT_EQ(inserts() - before, 3);
    EXPECT_EQ(observed("SELECT COUNT(*) FROM rule_descriptions"), "2500");
    EXPECT_EQ(observed("SELECT text FROM rule_descriptions WHERE text LIKE 'O%'"),
              "O'Brien \\ \xc3\xa4");
    // None runs nothing.
    EXPECT_TRUE(access_->updateRuleLocalizationBatch({}));
    EXPECT_EQ(inserts() - before, 3);
}

TEST_F(RuleRecordsOnMariaDb, TagNamesLoadOnlyForTagsOfExactlyThatName) {
    // Without a matching tag the call still succeeds; the debug message is the sign that nothing
    // was loaded.
    EXPECT_TRUE(access_->updateTagsLocalization({{L"Lateral", 1, L"Seitw\u00e4rts"}}));
    const std::vector<std::string> debug = reporting_.messagesAt(ReportingLevelDebug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "No tags to update translations for"), 1);
    EXPECT_EQ(observed("SELECT COUNT(*) FROM tag_translations"), "0");

    run("INSERT INTO tags (tagId, name) VALUES (3, 'Lateral'), (4, 'Persistence')");
    // LATERAL differs from the tag in case alone. A comparison that ignores case would accept it
    // for tag 3 and language 1, the same place the right text goes to.
    EXPECT_TRUE(access_->updateTagsLocalization({{L"LATERAL", 1, L"wrong"},
                                                 {L"Lateral", 1, L"It's \\ lateral"},
                                                 {L"Unknown", 1, L"skipped"},
                                                 {L"Persistence", 2, L"Persistenz"}}));
    // Two of the four entries are stored; the wrong case and the unknown tag are passed over
    // without failing the call.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(tagId, ':', language, ':', text ORDER BY tagId) FROM "
                       "tag_translations"),
              "3:1:It's \\ lateral,4:2:Persistenz");
}

TEST_F(RuleRecordsOnMariaDb, UsersActionsAreStoredAuditedAndClearedAsNull) {
    run("INSERT INTO rules (ruleId, familyId, revision) VALUES (5, 5, 1)");
    // The highest bit is set on purpose. 0x80000001 is 2147483649, which the signed column holds
    // as 2147483649 - 4294967296 = -2147483647; reading it back must give the unsigned value
    // again.
    EXPECT_TRUE(access_->updateRuleUsersActions(5, 0x80000001U, &context_));
    EXPECT_EQ(rulesColumns("usersActions"), "-2147483647");
    da::RuleInfoForRulesEngine info;
    ASSERT_TRUE(access_->getRuleInfoForRulesEngine(5, &info));
    EXPECT_EQ(info.usersActions, std::optional<rules::RuleActionTypes>(0x80000001U));
    EXPECT_TRUE(access_->updateRuleUsersActions(5, std::nullopt, &context_));
    // Having no users' actions is stored as NULL, which a reader can tell apart from a stored 0.
    EXPECT_EQ(rulesColumns("COALESCE(usersActions, 'null')"), "null");
    EXPECT_FALSE(access_->updateRuleUsersActions(99, 1, &context_));
    // Setting and clearing leave one row each. The call for unknown rule 99 answers false and,
    // unlike a failed enabling or removal, leaves no record.
    EXPECT_EQ(history(), "5/-1/120:0,5/-1/120:0");
}

}  // namespace
