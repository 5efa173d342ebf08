// Rule flags, texts, extended incident definitions, rule references and the rules revision, and
// the tag operations, against a real MariaDB with the project's schema. The rule rows are put
// in with plain SQL; what the operations leave is read back by an observer session.

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "localisation/Language.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/CommentRecords.h"
#include "server/TagData.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/RuleTags.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/RuleIdAndName.h"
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

// Both suites share this one schema database, so rows left by one test are visible to the next
// until SetUp deletes them.
constexpr const char* kRulesAndTagsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The digit 7 comes back as repeatedDigitUuidLiteral(7) when a test checks which user the history
// rows were written for; the two must stay the same.
const boost::uuids::uuid kTaggingUser = repeatedDigitUuid(7);

// The operations run through access_ and its pool, while the checks read through observer_, a
// session of its own. A result therefore counts only once the operation has really committed it,
// and a rollback can be told from a change that was merely not seen yet.
class RulesAndTagsOnMariaDb : public test_support::MariaDbSuite {
protected:
    // The derived suites call this from their own SetUpTestSuite, which googletest runs once
    // before the suite's first test, so SetUp can rely on the schema and only has to empty tables.
    static void startRulesAndTagsServer() { startMariaDbWithSchema(kRulesAndTagsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server the rest is left out, and observer_, pool_ and access_ stay null.
        if (!server_) {
            return;
        }
        // State held for the whole process would otherwise carry over from the test before.
        // Several tests count on revisions that start from what the tables hold, such as 1 for the
        // first module tag in an empty object_tags.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kRulesAndTagsDatabase);
        // The trigger belongs to the test of setObjectTags, which drops it near its end. If that
        // test stops earlier, the trigger stays in the database and would refuse detachments in
        // later tests, so it is dropped here whether it exists or not.
        runStatement(*observer_, "DROP TRIGGER IF EXISTS object_tags_refuse_detach");
        // DELETE does not set AUTO_INCREMENT counters back, so ids of tags the operations create
        // differ from run to run. The tests ask getTagId for them instead of writing them down.
        for (const char* table : {"action_history", "rules", "rule_descriptions", "rule_references",
                                  "hvr_rule_definitions", "hvr_rule_cardinalities", "tags",
                                  "tag_translations", "object_tags", "modules", "module_events"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        // The pool has to exist before the data access, which is handed a plain pointer to it.
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kRulesAndTagsDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Gives the first column of the first row only. Queries that cover several rows therefore fold
    // them into one text with GROUP_CONCAT and an explicit order.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // The order of these members matters: they are destroyed from the last to the first, so
    // access_ goes before the pool, the reporting and the statements handler it has pointers to,
    // and the pool goes before reporting_.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

class DataAccessRuleDefinitionsOnMariaDb : public RulesAndTagsOnMariaDb {
protected:
    static void SetUpTestSuite() { startRulesAndTagsServer(); }
};

class DataAccessTagsOnMariaDb : public RulesAndTagsOnMariaDb {
protected:
    static void SetUpTestSuite() { startRulesAndTagsServer(); }

    // (tag name, revision, removed) of every binding of the object, by name.
    std::string bindingsOf(int type, long long objectId) {
        // A binding reads as name:revision, with a minus when it is flagged as removed:
        // "signed:1,vpn:3-" is signed bound at revision 1 and vpn removed at revision 3.
        // GROUP_CONCAT over no rows is NULL, which COALESCE turns into the empty text the tests
        // compare with. In the calls below type 0 is a module, 3 a computer and 5 a rule.
        return observed(fmt::format(
            "SELECT COALESCE(GROUP_CONCAT(t.name, ':', o.revision, IF(o.removed, '-', '') "
            "ORDER BY t.name SEPARATOR ','), '') FROM object_tags o JOIN tags t ON t.tagId = "
            "o.tagId WHERE o.objectType = {} AND o.objectId = {}",
            type, objectId));
    }
    // objectId/objectType/operation:result of every history row with its tag's name.
    std::string history() {
        // "4/3/signed/90:0" reads as object 4 of type 3, tag signed, operation 90 (attached; 91 is
        // detached) and result 0. Ordering by h.id keeps the order of writing, so the expected
        // texts also fix the sequence of the operations.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(h.objectId, '/', h.objectType, '/', t.name, '/', "
            "h.operation, ':', h.result ORDER BY h.id SEPARATOR ','), '') FROM action_history h "
            "LEFT JOIN tags t ON t.tagId = h.secondaryId");
    }
    // The map is keyed by tag id, which the tests can't foresee, so the names are put through a
    // set to get a fixed order. That order is by character code, with capitals first: NOTARISED,
    // Signed, signed.
    std::vector<std::string> namesOf(const da::TagsById& tags) {
        std::set<std::string> names;
        for (const auto& [tagId, tag] : tags) {
            names.insert(tag.name);
        }
        return {names.begin(), names.end()};
    }

    audit_log::NullAuditContext context_{kTaggingUser};
};

// --- Rule flags, texts and definitions --------------------------------------------------

TEST_F(DataAccessRuleDefinitionsOnMariaDb, FlagsAndTextsAreReadAsStored) {
    // 2147483665 is 2^31 + 17, or 0x80000011. It doesn't fit a signed 32-bit integer, so the test
    // fails if the top bit is lost or clamped on the way from the column to RuleFlags.
    runStatement(*observer_,
                 fmt::format("INSERT INTO rules (ruleId, familyId, ruleGuid, flags) VALUES "
                             "(7, 7, {}, 2147483665)",
                             repeatedDigitUuidLiteral(1)));
    da::RuleFlags flags = 0;
    ASSERT_TRUE(access_->getRuleFlags(7, &flags));
    EXPECT_EQ(flags, 0x80000011U);
    // 5 differs both from 0 and from the flags read before, so a lookup that finds no rule 8 but
    // still writes to the output would be noticed.
    flags = 5;
    EXPECT_FALSE(access_->getRuleFlags(8, &flags));
    EXPECT_EQ(flags, 5U);

    // Kinds 0 and 4 fill the description and the name, kind 9 is nobody's; another
    // language's rows are not read.
    runStatement(*observer_,
                 fmt::format("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) "
                             "VALUES ({0}, 0, 0, 'Reads the keychain'), ({0}, 0, 4, 'Keychain "
                             "access'), ({0}, 0, 9, 'stray'), ({0}, 1, 4, 'Schlüsselbund')",
                             repeatedDigitUuidLiteral(1)));
    // These two fields have no row among the stored texts. Filling them beforehand shows that
    // loading sets only the fields it finds a text for and doesn't blank the others.
    da::Rule rule;
    rule.guid = repeatedDigitUuid(1);
    rule.maliciousCauses = "kept";
    rule.category = "kept too";
    ASSERT_TRUE(access_->loadRuleDescriptionFromDatabase(&rule));
    EXPECT_EQ(rule.description, "Reads the keychain");
    EXPECT_EQ(rule.name, "Keychain access");
    EXPECT_EQ(rule.maliciousCauses, "kept");
    EXPECT_EQ(rule.category, "kept too");

    // Language 1 has a row for kind 4 only. The name is replaced, while the description is still
    // the one the first load put into this same object.
    access_->setLanguage(Language{1});
    ASSERT_TRUE(access_->loadRuleDescriptionFromDatabase(&rule));
    EXPECT_EQ(rule.name, "Schlüsselbund");
    EXPECT_EQ(rule.description, "Reads the keychain");

    da::Rule unknown;
    unknown.guid = repeatedDigitUuid(2);
    unknown.name = "unchanged";
    EXPECT_FALSE(access_->loadRuleDescriptionFromDatabase(&unknown));
    EXPECT_EQ(unknown.name, "unchanged");
    // A nil GUID is looked up as NULL, which matches no row.
    unknown.guid = boost::uuids::uuid{};
    EXPECT_FALSE(access_->loadRuleDescriptionFromDatabase(&unknown));
}

TEST_F(DataAccessRuleDefinitionsOnMariaDb, DefinitionsAreStoredInWholeSecondsWithNineCounts) {
    // Only dimensions 0, 4 and 8 are set; the other six keep their starting limit of 1. A limit of
    // 0 is a value of its own and has to be stored as 0, not skipped or replaced by the 1.
    hvr::threshold::Cardinality cardinality;
    cardinality.setLimit(0, 3);
    cardinality.setLimit(4, 0);
    cardinality.setLimit(8, 12);
    // The time span is given in microseconds and cut down, not rounded: 1,500,000 becomes 1 second
    // and 999,999 becomes 0. In the read-back, kind 2 is the threshold rule and kind 1 the
    // sequence rule.
    ASSERT_TRUE(access_->storeExtendedIncidentRuleDefinition(
        20, hvr::threshold::ThresholdRuleDefinition(4, 1'500'000, {}, cardinality)));
    ASSERT_TRUE(access_->storeExtendedIncidentRuleDefinition(
        21, hvr::sequence::SequenceRuleDefinition(2, 999'999, {})));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId, ':', kind, ':', count, ':', timeSpan ORDER BY "
                       "ruleId) FROM hvr_rule_definitions"),
              "20:2:4:1,21:1:2:0");
    // The query has no filter on the rule, so it also shows that sequence rule 21 wrote no counts.
    // Rule 20 has a row for each of the nine dimensions, including those left at 1.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId, '/', dimension, '=', count ORDER BY dimension) "
                       "FROM hvr_rule_cardinalities"),
              "20/0=3,20/1=1,20/2=1,20/3=1,20/4=0,20/5=1,20/6=1,20/7=1,20/8=12");

    // No definition runs nothing: a data access without connections answers it.
    DataAccess unconnected(nullptr, nullptr, nullptr, &handler_, nullptr, 10);
    EXPECT_FALSE(unconnected.storeExtendedIncidentRuleDefinition(22, boost::blank{}));
}

TEST_F(DataAccessRuleDefinitionsOnMariaDb, StoredCountsAreSetOnTheCallersRecord) {
    runStatement(*observer_,
                 "INSERT INTO hvr_rule_cardinalities (ruleId, dimension, count) VALUES "
                 "(30, 2, 5), (30, 4, 3), (30, 9, 11), (31, 1, 2)");
    hvr::threshold::Cardinality fresh;
    ASSERT_TRUE(access_->getCardinalityForHvrRule(30, &fresh));
    // Limits start at 1; the stray dimension 9 is skipped and logged.
    for (int dimension = 0; dimension < hvr::threshold::kCardinalityDimensionCount; ++dimension) {
        // Dimension 1 must stay at 1 although a row with count 2 exists for it, because that row
        // belongs to rule 31.
        const std::uint32_t expected = dimension == 2 ? 5U : dimension == 4 ? 3U : 1U;
        EXPECT_EQ(fresh.limit(dimension), expected) << dimension;
    }
    // The stray row has the count 11, so a largest limit of 5 shows that it was left out here as
    // well as among the limits.
    EXPECT_EQ(fresh.largestLimit(), 5U);
    // The messages are counted before the second load, which reads the same stray row again.
    ASSERT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);
    EXPECT_NE(reporting_.messagesAt(ReportingLevelError)[0].find("dimension 9"), std::string::npos);

    // Loading changes only the dimensions that have rows. Dimension 0 has none and keeps the
    // caller's 7, dimension 2 becomes 5, and the largest limit is taken over both kinds, so it is
    // 7 and not 5.
    hvr::threshold::Cardinality larger;
    larger.setLimit(0, 7);
    ASSERT_TRUE(access_->getCardinalityForHvrRule(30, &larger));
    EXPECT_EQ(larger.limit(0), 7U);
    EXPECT_EQ(larger.limit(2), 5U);
    EXPECT_EQ(larger.largestLimit(), 7U);
}

TEST_F(DataAccessRuleDefinitionsOnMariaDb, ReferencesEnableAndListTheLatestEnabledRules) {
    // Rule 40 is referred to by 41 (current, enabled), 42 (current, disabled) and 43 (an
    // older revision); 41 in turn refers to 44, which is disabled.
    runStatement(*observer_,
                 fmt::format("INSERT INTO rules (ruleId, familyId, status, enabled, ruleGuid) "
                             "VALUES (40, 40, 0, 1, {}), (41, 41, 0, 1, {}), (42, 42, 0, 0, {}), "
                             "(43, 41, 1, 1, {}), (44, 44, 0, 0, {})",
                             repeatedDigitUuidLiteral(4), repeatedDigitUuidLiteral(5),
                             repeatedDigitUuidLiteral(6), repeatedDigitUuidLiteral(5),
                             repeatedDigitUuidLiteral(8)));
    // References name a GUID, not a rule id. Rules 41 and 43 share GUID 5 as two revisions of
    // family 41, so rule 43 can be left out only by its status, not by its GUID or its enabled
    // flag.
    runStatement(*observer_, fmt::format("INSERT INTO rule_references (ruleId, referencedGuid) "
                                         "VALUES (41, {0}), (42, {0}), (43, {0}), (41, {1})",
                                         repeatedDigitUuidLiteral(4), repeatedDigitUuidLiteral(8)));
    runStatement(*observer_, fmt::format("INSERT INTO rule_descriptions (ruleGuid, language, "
                                         "kind, text) VALUES ({}, 0, 4, 'Launch agent written')",
                                         repeatedDigitUuidLiteral(5)));

    // The three calls separate three outcomes: a list that is found replaces what the vector held;
    // rule 41, which nothing refers to, gives true and an empty vector; rule 99 doesn't exist,
    // which gives false and leaves the vector as it was.
    std::vector<sql_common::RuleIdAndName> referencing{{1, "replaced"}};
    ASSERT_TRUE(access_->getLatestEnabledReferencingRules(40, &referencing));
    EXPECT_EQ(referencing, (std::vector<sql_common::RuleIdAndName>{{41, "Launch agent written"}}));
    ASSERT_TRUE(access_->getLatestEnabledReferencingRules(41, &referencing));
    EXPECT_TRUE(referencing.empty());
    referencing = {{1, "kept"}};
    EXPECT_FALSE(access_->getLatestEnabledReferencingRules(99, &referencing));
    EXPECT_EQ(referencing, (std::vector<sql_common::RuleIdAndName>{{1, "kept"}}));

    // Rule 41 refers to 40, which is enabled already, and to 44, which becomes enabled. Rule 42
    // stays disabled because it refers to 40 and is not itself referred to by 41. Rule 43 is in
    // the list only because it was inserted as enabled.
    EXPECT_TRUE(access_->enableReferencedRules(41));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(ruleId ORDER BY ruleId) FROM rules WHERE enabled = 1"),
              "40,41,43,44");
}

TEST_F(DataAccessRuleDefinitionsOnMariaDb, EveryRulesRevisionIsANewOne) {
    // The rules start at different revisions, 5 and 3. The new one is the highest plus one and is
    // given to both, so the result is 6,6; adding one to each row would give 6,4. The rule with
    // status 2 is included.
    runStatement(*observer_,
                 "INSERT INTO rules (ruleId, familyId, status, revision) VALUES (1, 1, 0, 5), "
                 "(2, 2, 2, 3)");
    ASSERT_TRUE(access_->incrementAllRulesRevision());
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(revision ORDER BY ruleId) FROM rules"), "6,6");
    ASSERT_TRUE(access_->incrementAllRulesRevision());
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(revision ORDER BY ruleId) FROM rules"), "7,7");
    EXPECT_EQ(access_->getCurrentRulesRevision(), 7);
}

// --- Tags ---------------------------------------------------------------------------------

TEST_F(DataAccessTagsOnMariaDb, AttachingCreatesTagsAndTakesModuleRevisions) {
    EXPECT_EQ(access_->getTagId("signed"), -1);
    // The stored revisions end at 9.
    runStatement(*observer_, "INSERT INTO tags (tagId, name) VALUES (1, 'old')");
    runStatement(*observer_,
                 "INSERT INTO object_tags (objectType, objectId, tagId, revision) VALUES "
                 "(0, 99, 1, 9)");

    // The computer's bindings get revision 0 and use up none of the numbers: the module attached
    // next still begins at 10, directly after the stored 9.
    ASSERT_TRUE(
        access_->attachTagsToObject({"signed", "vpn"}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(bindingsOf(3, 4), "signed:0,vpn:0");
    ASSERT_TRUE(access_->attachTagsToObject({"signed", "Signed"}, 5, DatabaseObjectType::Module,
                                            &context_));
    // One revision per tag; names differ by case and are two tags.
    EXPECT_EQ(bindingsOf(0, 5), "Signed:11,signed:10");
    // The current revision is the last one handed out, not the next one to be used.
    EXPECT_EQ(access_->getCurrentTagsObjectsRevision(), 11);
    const int signedId = access_->getTagId("signed");
    EXPECT_NE(signedId, -1);
    EXPECT_NE(access_->getTagId("Signed"), signedId);
    // The tag made for computer 4 was used again for module 5 instead of being created twice.
    // Since "Signed" exists too, a count of 1 also shows that the name column compares by case.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM tags WHERE name = 'signed'"), "1");

    // Bound already: no record, still true.
    ASSERT_TRUE(access_->attachTagsToObject({"vpn"}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(history(), "4/3/signed/90:0,4/3/vpn/90:0,5/0/signed/90:0,5/0/Signed/90:0");
    // The two rows are the attachments of signed to computer 4 and to module 5, both under the
    // user of context_.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history WHERE secondaryId = " +
                       std::to_string(signedId) + " AND userUuid = " + repeatedDigitUuidLiteral(7)),
              "2");

    // A translated name finds its tag too.
    runStatement(*observer_,
                 fmt::format("INSERT INTO tag_translations (tagId, language, text) VALUES ({}, "
                             "0, 'signiert')",
                             signedId));
    EXPECT_EQ(access_->getTagId("signiert"), signedId);
}

TEST_F(DataAccessTagsOnMariaDb, DetachingFindsTagsByStoredOrTranslatedName) {
    ASSERT_TRUE(
        access_->attachTagsToObject({"signed", "vpn"}, 5, DatabaseObjectType::Module, &context_));
    const int vpnId = access_->getTagId("vpn");
    runStatement(*observer_,
                 fmt::format("INSERT INTO tag_translations (tagId, language, text) VALUES ({}, "
                             "0, 'Tunnel')",
                             vpnId));
    // The rows of the attachments are cleared so that the history below holds the detachment
    // alone.
    runStatement(*observer_, "DELETE FROM action_history");

    // "Tunnel" is only a translation, so the tag is resolved to vpn and recorded under that name.
    // "unknown" matches no tag and is passed over without making the call fail. The attachments
    // took revisions 1 and 2, so the removal of vpn takes 3.
    ASSERT_TRUE(access_->detachTagsFromObject({"Tunnel", "unknown"}, 5, DatabaseObjectType::Module,
                                              &context_));
    // A module keeps the removed binding with its new revision, for the agents' feed.
    EXPECT_EQ(bindingsOf(0, 5), "signed:1,vpn:3-");
    EXPECT_EQ(history(), "5/0/vpn/91:0");

    // The row of vpn is still in object_tags, flagged as removed, so reading an object's tags has
    // to filter on that flag.
    da::TagsById tags;
    ASSERT_TRUE(access_->getTagsForObject(5, DatabaseObjectType::Module, &tags));
    EXPECT_EQ(namesOf(tags), (std::vector<std::string>{"signed"}));

    // A machine's detached binding is cleaned away.
    ASSERT_TRUE(access_->attachTagsToObject({"vpn"}, 4, DatabaseObjectType::Computer, &context_));
    ASSERT_TRUE(access_->detachTagsFromObject({"vpn"}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(bindingsOf(3, 4), "");
}

TEST_F(DataAccessTagsOnMariaDb, SettingTagsChangesOnlyTheDifferenceAndAllOfIt) {
    ASSERT_TRUE(
        access_->attachTagsToObject({"a", "b", "c"}, 4, DatabaseObjectType::Computer, &context_));
    runStatement(*observer_, "DELETE FROM action_history");

    // The same names in another order change nothing.
    ASSERT_TRUE(
        access_->setObjectTags({"c", "a", "b"}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(history(), "");

    // From a, b, c to b, d: a and c are detached, d is attached and b gets no history row. The
    // query below sorts by name, so it doesn't fix whether attaching or detaching comes first.
    ASSERT_TRUE(access_->setObjectTags({"b", "d"}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(bindingsOf(3, 4), "b:0,d:0");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(t.name, operation ORDER BY t.name) FROM action_history "
                       "h JOIN tags t ON t.tagId = h.secondaryId"),
              "a91,c91,d90");

    // A detachment that fails takes the attachment of the same call back with it.
    runStatement(*observer_,
                 "CREATE TRIGGER object_tags_refuse_detach BEFORE UPDATE ON object_tags FOR EACH "
                 "ROW BEGIN IF NEW.removed = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                 "'detaching refused'; END IF; END");
    runStatement(*observer_, "DELETE FROM action_history");
    // The object has b and d, so this call attaches e and detaches b. The trigger refuses the
    // update that flags b as removed, and the exception must leave neither the binding of e nor
    // the newly created tag e behind.
    EXPECT_ANY_THROW(
        access_->setObjectTags({"d", "e"}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(bindingsOf(3, 4), "b:0,d:0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM tags WHERE name = 'e'"), "0");
    // Only rows that report success are ruled out; the check leaves open whether the failed
    // attempt is recorded with another result.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history WHERE result = 0"), "0");
    // The trigger has to go before the next step, which detaches b and d.
    runStatement(*observer_, "DROP TRIGGER object_tags_refuse_detach");

    // No names: every tag goes.
    ASSERT_TRUE(access_->setObjectTags({}, 4, DatabaseObjectType::Computer, &context_));
    EXPECT_EQ(bindingsOf(3, 4), "");
}

TEST_F(DataAccessTagsOnMariaDb, RemovingATagAdvancesTheRevisionOnlyForModules) {
    ASSERT_TRUE(access_->attachTagsToObject({"lab"}, 4, DatabaseObjectType::Computer, &context_));
    ASSERT_TRUE(access_->attachTagsToObject({"lab"}, 6, DatabaseObjectType::Computer, &context_));
    ASSERT_TRUE(
        access_->attachTagsToObject({"trusted"}, 6, DatabaseObjectType::Computer, &context_));
    ASSERT_TRUE(access_->attachTagsToObject({"trusted"}, 5, DatabaseObjectType::Module, &context_));
    const int labId = access_->getTagId("lab");
    const int trustedId = access_->getTagId("trusted");
    // Of the four attachments only the one to module 5 took a revision, hence 1. The value is kept
    // as the base for both removals below.
    const std::int32_t revision = access_->getCurrentTagsObjectsRevision();
    EXPECT_EQ(revision, 1);

    std::vector<GenericObjectReference> objects;
    ASSERT_TRUE(access_->getObjectsBoundToTag(trustedId, &objects));
    // The comparison depends on the order: the module comes first although the computer got the
    // tag earlier.
    EXPECT_EQ(objects, (std::vector<GenericObjectReference>{{5, DatabaseObjectType::Module},
                                                            {6, DatabaseObjectType::Computer}}));
    da::TagObjectCounts counts;
    ASSERT_TRUE(access_->getTagObjectCount(labId, &counts));
    EXPECT_EQ(counts, (da::TagObjectCounts{{DatabaseObjectType::Computer, 2}}));

    runStatement(*observer_, "DELETE FROM action_history");
    // It starts as true so that the EXPECT_FALSE below holds only if removeTag really writes the
    // answer.
    bool hadModules = true;
    // Removing a tag writes one detachment per object that had it. With computers alone the
    // revision must stand still; the module bound to the other tag must not count here.
    ASSERT_TRUE(access_->removeTag(labId, &hadModules, &context_));
    EXPECT_FALSE(hadModules);
    EXPECT_EQ(access_->getCurrentTagsObjectsRevision(), revision);
    EXPECT_EQ(history(), "4/3/lab/91:0,6/3/lab/91:0");
    EXPECT_EQ(access_->getTagId("lab"), -1);

    ASSERT_TRUE(access_->removeTag(trustedId, &hadModules, &context_));
    EXPECT_TRUE(hadModules);
    EXPECT_EQ(access_->getCurrentTagsObjectsRevision(), revision + 1);
    // The module's binding moves from revision 1 to 2 together with its removed flag, which makes
    // the removal show up as a change after revision 1.
    EXPECT_EQ(bindingsOf(0, 5), "trusted:2-");
    // Unlike detachTagsFromObject, which leaves no row for a computer, removeTag leaves flagged
    // rows at revision 0. They still join to a tag called lab, so the tag's own row is kept as
    // well, although getTagId no longer finds it.
    EXPECT_EQ(bindingsOf(3, 6), "lab:0-,trusted:0-");
    counts.clear();
    // Flagged bindings remain for this tag, but they don't count as objects that carry it.
    ASSERT_TRUE(access_->getTagObjectCount(trustedId, &counts));
    EXPECT_TRUE(counts.empty());

    // The name can be given to a new tag.
    ASSERT_TRUE(access_->attachTagsToObject({"lab"}, 4, DatabaseObjectType::Computer, &context_));
    // A fresh id means the removed tag is not brought back to life, so its old flagged bindings
    // don't attach themselves to the new one.
    EXPECT_NE(access_->getTagId("lab"), labId);
}

TEST_F(DataAccessTagsOnMariaDb, MachineTagStatesTellWhatChangedSinceATime) {
    ASSERT_TRUE(
        access_->attachTagsToObject({"a", "c"}, 1, DatabaseObjectType::Computer, &context_));
    ASSERT_TRUE(access_->attachTagsToObject({"d"}, 2, DatabaseObjectType::Computer, &context_));
    // Those attachments are old history.
    runStatement(*observer_, "UPDATE action_history SET time = UTC_TIMESTAMP() - INTERVAL 2 DAY");
    // These two changes have to follow the backdating, which moves all history present at that
    // moment two days back. Only they fall into the last hour.
    ASSERT_TRUE(access_->attachTagsToObject({"b"}, 1, DatabaseObjectType::Computer, &context_));
    ASSERT_TRUE(access_->detachTagsFromObject({"c"}, 1, DatabaseObjectType::Computer, &context_));
    // A failed change is no change.
    runStatement(*observer_,
                 "INSERT INTO action_history (objectId, secondaryId, objectType, operation, "
                 "result, time) SELECT 2, tagId, 3, 91, 2, UTC_TIMESTAMP() FROM tags WHERE name = "
                 "'d'");

    // History times are written with UTC_TIMESTAMP, so the limit is broken down with gmtime_r;
    // local time would shift it by the zone's offset. One hour lies well between the rows of two
    // days ago and those just written.
    const std::time_t anHourAgo = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() - std::chrono::hours(1));
    std::tm since{};
    gmtime_r(&anHourAgo, &since);
    da::IDataAccess::MachineTagStatesById states;
    // An entry for a machine the call has nothing to say about shows that results are added to the
    // map and that it isn't cleared first.
    states[7] = {{"kept", 0}};
    ASSERT_TRUE(access_->getMachinesTagStateSince(since, &states));
    using State = da::IDataAccess::MachineTagState;
    // State 0 is a tag held since before the time, 1 one attached after it, 2 one detached after
    // it. Tag c is listed although its binding is gone, so it has to come from the history. Tag d
    // stays at 0: had the row with result 2 been taken for a detachment, it would be 2.
    EXPECT_EQ(states, (da::IDataAccess::MachineTagStatesById{
                          {1, {State{"a", 0}, State{"b", 1}, State{"c", 2}}},
                          {2, {State{"d", 0}}},
                          {7, {State{"kept", 0}}}}));
}

TEST_F(DataAccessTagsOnMariaDb, ModuleTagsAreFoundByHashAndThroughItsLibraries) {
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // The hashes are stored as bytes through 0x literals, while the test passes them as hex text.
    // Module 6 has neither hash and carries a tag of its own, which the empty identifier further
    // down must not find.
    runStatement(*observer_, fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES "
                                         "(5, 0x{}, 0x{}), (6, NULL, NULL)",
                                         sha1, sha256));
    // Event 500 leads to module 5, event 501 to a module id that has no row in modules, and 502 is
    // left out altogether.
    runStatement(*observer_,
                 "INSERT INTO module_events (eventId, moduleId) VALUES (500, 5), (501, 404)");
    ASSERT_TRUE(access_->attachTagsToObject({"Signed", "signed", "NOTARISED"}, 5,
                                            DatabaseObjectType::Module, &context_));
    ASSERT_TRUE(access_->attachTagsToObject({"other"}, 6, DatabaseObjectType::Module, &context_));

    for (const std::string& hash : {sha1, sha256}) {
        SCOPED_TRACE(hash);
        std::set<utils::ciwstring> tags;
        ASSERT_TRUE(access_->getTagsForModuleByHash(
            UniqueModuleIdentifier::fromHexText(hash.data(), hash.size()), &tags));
        // Three tags are bound, but the set compares without regard to case, so Signed and signed
        // become one entry.
        EXPECT_EQ(tags, (std::set<utils::ciwstring>{utils::ciwstring(L"signed"),
                                                    utils::ciwstring(L"notarised")}));
        ASSERT_EQ(tags.size(), 2U);
        // The set comparison above can't tell NOTARISED from notarised, so the text itself is
        // checked here: it comes out in lower case.
        EXPECT_EQ(tags.begin()->str(), L"notarised");
    }
    std::set<utils::ciwstring> none;
    ASSERT_TRUE(access_->getTagsForModuleByHash(UniqueModuleIdentifier(), &none));
    EXPECT_TRUE(none.empty());

    // A library's tags are its module's; a library without a module has none to read.
    std::int64_t moduleId = -1;
    ASSERT_TRUE(access_->getModuleIdByDllId(500, &moduleId));
    EXPECT_EQ(moduleId, 5);
    moduleId = -1;
    EXPECT_FALSE(access_->getModuleIdByDllId(502, &moduleId));
    EXPECT_EQ(moduleId, -1);
    da::TagsById tags;
    // Here the tags are keyed by id, so the two spellings of signed remain two entries, unlike in
    // the lookup by hash.
    ASSERT_TRUE(access_->getTagsForObject(500, DatabaseObjectType::Dll, &tags));
    EXPECT_EQ(namesOf(tags), (std::vector<std::string>{"NOTARISED", "Signed", "signed"}));
    // Event 502 doesn't exist, so the call fails and leaves the map alone. Event 501 does have a
    // module id, to which no tags are bound; that is a success which adds nothing, and the three
    // entries from before stay.
    EXPECT_FALSE(access_->getTagsForObject(502, DatabaseObjectType::Dll, &tags));
    EXPECT_EQ(tags.size(), 3U);
    EXPECT_TRUE(access_->getTagsForObject(501, DatabaseObjectType::Dll, &tags));
    EXPECT_EQ(tags.size(), 3U);
}

TEST_F(DataAccessTagsOnMariaDb, ARulesTagsGoWithItsNewRevisionInTheCallersTransaction) {
    ASSERT_TRUE(access_->attachTagsToObject({"lateral", "persistence"}, 10,
                                            DatabaseObjectType::Rule, &context_));
    // The transaction belongs to this connection, so the same one has to be passed to both tag
    // functions; work done on another connection would escape the ROLLBACK.
    const std::shared_ptr<dbc::Connection> connection = access_->getConnection();

    runStatement(*connection, "START TRANSACTION");
    // The copy takes rule 11 as its source, whose tags exist only inside this open transaction at
    // that point, so the move has to come first. If either function committed by itself, rules 11
    // or 12 would still show tags after the ROLLBACK.
    da::moveRuleTags(access_.get(), connection.get(), 10, 11);
    da::copyRuleTags(access_.get(), connection.get(), 11, 12);
    runStatement(*connection, "ROLLBACK");
    EXPECT_EQ(bindingsOf(5, 10), "lateral:0,persistence:0");
    EXPECT_EQ(bindingsOf(5, 11), "");
    EXPECT_EQ(bindingsOf(5, 12), "");

    runStatement(*connection, "START TRANSACTION");
    da::moveRuleTags(access_.get(), connection.get(), 10, 11);
    da::copyRuleTags(access_.get(), connection.get(), 11, 12);
    runStatement(*connection, "COMMIT");
    // The move leaves the bindings of rule 10 in place but flagged as removed, while the copy
    // leaves those of its source, rule 11, untouched.
    EXPECT_EQ(bindingsOf(5, 10), "lateral:0-,persistence:0-");
    EXPECT_EQ(bindingsOf(5, 11), "lateral:0,persistence:0");
    EXPECT_EQ(bindingsOf(5, 12), "lateral:0,persistence:0");
    // Rules take no tags-objects revision.
    EXPECT_EQ(access_->getCurrentTagsObjectsRevision(), 0);
}

}  // namespace
