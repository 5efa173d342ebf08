// The targets of rules, exclusions, banned hashes and module safe flags against a real MariaDB
// with the project's schema: the rows each change leaves, the revision or version it stamps,
// its audit record, and what the readers give back. Rows are put in with plain SQL; what the
// operations leave is read by an observer session.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/MachineRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kTargetsDatabase = test_support::MariaDbServer::kSchemaDatabase;
constexpr auto kBannedHash = static_cast<DatabaseObjectType>(8);
constexpr auto kSafeFlag = static_cast<DatabaseObjectType>(16);

// A stored module and the hashes (hex) it is found by.
struct TargetModule {
    long long id;
    std::string sha1Hex;
    std::string sha256Hex;

    UniqueModuleIdentifier identifier() const {
        const std::string sha1 = utils::fromHex(sha1Hex.data(), sha1Hex.size());
        const std::string sha256 = utils::fromHex(sha256Hex.data(), sha256Hex.size());
        std::array<std::uint8_t, 20> a{};
        std::array<std::uint8_t, 32> b{};
        std::copy(sha1.begin(), sha1.end(), a.begin());
        std::copy(sha256.begin(), sha256.end(), b.begin());
        return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(a)),
                                      Sha256Hash(StaticBufferHash<32>(b)));
    }
};

TargetModule targetModule(long long id, char sha1Digit, char sha256Digit) {
    return {id, std::string(40, sha1Digit), std::string(64, sha256Digit)};
}

class DataAccessTargetsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kTargetsDatabase, ""); }

    void SetUp() override {
        prepare(kTargetsDatabase,
                {"object_targets", "rules", "exclusions", "modules", "modules_safe_flag_versions",
                 "action_history", "clients", "computer_groups"});
    }

    // type:object:target of every target row, in key order.
    std::string targetRows() {
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectType, ':', objectId, ':', targetId ORDER BY "
            "objectType, objectId, targetId), '') FROM object_targets");
    }
    // objectId:objectType:operation:result of every audit record, in the order stored.
    std::string history() {
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(objectId, ':', objectType, ':', operation, ':', result "
            "ORDER BY id), '') FROM action_history");
    }
    void addModule(const TargetModule& module) {
        run(fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES ({}, 0x{}, 0x{})",
                        module.id, module.sha1Hex, module.sha256Hex));
    }

    audit_log::NullAuditContext context_;
};

TEST_F(DataAccessTargetsOnMariaDb, RuleTargetsAreReplacedUnderTheFamilyWithANewRevision) {
    // Rule 12 is a later revision of family 3: its targets live under the family, so that a
    // mix-up of rule and family ids shows in the rows.
    run("INSERT INTO rules (ruleId, familyId, revision) VALUES (3, 3, 4), (12, 3, 5)");
    run("INSERT INTO object_targets VALUES (5, 3, 4), (5, 12, 8), (6, 3, 4)");

    int familyId = 0;
    ASSERT_TRUE(access_->updateTargetsForRule(12, {7, 9}, &familyId, &context_));
    EXPECT_EQ(familyId, 3);
    EXPECT_EQ(targetRows(), "5:3:7,5:3:9,5:12:8,6:3:4");
    EXPECT_GT(std::stoi(observed("SELECT revision FROM rules WHERE ruleId = 12")), 5);
    EXPECT_EQ(observed("SELECT revision FROM rules WHERE ruleId = 3"), "4");
    EXPECT_EQ(history(), "12:5:121:0");

    std::vector<da::Target> details;
    ASSERT_TRUE(access_->getTargetsDetailsForRule(12, &details));
    ASSERT_EQ(details.size(), 2U);
    EXPECT_EQ(details[0].id, 7);
    EXPECT_EQ(details[1].id, 9);

    // A rule without a family changes nothing and records nothing.
    familyId = 77;
    EXPECT_FALSE(access_->updateTargetsForRule(99, {1}, &familyId, &context_));
    EXPECT_EQ(familyId, 77);
    EXPECT_FALSE(access_->getTargetsDetailsForRule(99, &details));
    EXPECT_EQ(details.size(), 2U);
    EXPECT_EQ(targetRows(), "5:3:7,5:3:9,5:12:8,6:3:4");
    EXPECT_EQ(history(), "12:5:121:0");
}

TEST_F(DataAccessTargetsOnMariaDb, ExclusionTargetsReplacedOrAddedEachTakeTheNextVersion) {
    run("INSERT INTO exclusions (exclusionId, version) VALUES (4, 10), (5, 11)");
    run("INSERT INTO object_targets VALUES (6, 4, 1), (6, 4, 2), (6, 5, 1)");

    // An empty list leaves the exclusion aimed at nothing, and still counts as a change.
    ASSERT_TRUE(access_->updateTargetsForExclusion(4, {}, &context_));
    EXPECT_EQ(targetRows(), "6:5:1");
    EXPECT_EQ(observed("SELECT version FROM exclusions WHERE exclusionId = 4"), "12");

    // Adding keeps what is there; a target it already has is no error.
    ASSERT_TRUE(access_->insertTargetsForExclusion(5, {1, 3}, &context_));
    EXPECT_EQ(targetRows(), "6:5:1,6:5:3");
    EXPECT_EQ(observed("SELECT version FROM exclusions WHERE exclusionId = 5"), "13");
    EXPECT_EQ(history(), "4:6:121:0,5:6:121:0");

    da::TargetsByExclusions all{{5, {42}}};
    ASSERT_TRUE(access_->getTargetsForAllExclusions(&all));
    EXPECT_EQ(all, (da::TargetsByExclusions{{5, {42, 1, 3}}}));
}

TEST_F(DataAccessTargetsOnMariaDb, InsertTargetsRecordsOnlyForRulesAndExclusions) {
    const std::vector<int> targets = {7, 9};
    ASSERT_TRUE(access_->insertTargets(DatabaseObjectType::Incident, 30, targets, &context_));
    EXPECT_EQ(history(), "");
    ASSERT_TRUE(access_->insertTargets(DatabaseObjectType::Rule, 31, targets, &context_));
    ASSERT_TRUE(access_->insertTargets(DatabaseObjectType::Exclusion, 32, targets, &context_));
    ASSERT_TRUE(access_->insertTargets(DatabaseObjectType::Rule, 33, {}, &context_));
    EXPECT_EQ(targetRows(), "5:31:7,5:31:9,6:32:7,6:32:9,13:30:7,13:30:9");
    EXPECT_EQ(history(), "31:5:121:0,32:6:121:0,33:5:121:0");

    std::vector<int> read = {1};
    ASSERT_TRUE(access_->getTargetsForObject(DatabaseObjectType::Incident, 30, &read));
    EXPECT_EQ(read, (std::vector<int>{1, 7, 9}));

    // The rules' table keeps what the caller had and adds to it.
    da::TargetsByRules rules{{31, {5}}, {40, {6}}};
    ASSERT_TRUE(access_->getTargetsForAllRules(&rules));
    EXPECT_EQ(rules, (da::TargetsByRules{{31, {5, 7, 9}}, {40, {6}}}));
}

TEST_F(DataAccessTargetsOnMariaDb, RemovingTargetsRemovesTheListedOnesOrAll) {
    run("INSERT INTO object_targets VALUES (6, 1, 4), (6, 1, 8), (6, 1, 9), (5, 1, 4), "
        "(6, 2, 4)");
    std::int64_t removed = -1;
    ASSERT_TRUE(
        access_->removeTargetsForObject(1, DatabaseObjectType::Exclusion, {4, 8}, &removed));
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(targetRows(), "5:1:4,6:1:9,6:2:4");

    // No ids would be "IN ()": it removes nothing and runs no statement that could fail.
    removed = -1;
    ASSERT_TRUE(access_->removeTargetsForObject(1, DatabaseObjectType::Exclusion, {}, &removed));
    EXPECT_EQ(removed, 0);
    ASSERT_TRUE(access_->removeTargetsForObject(1, DatabaseObjectType::Exclusion, {9}, nullptr));
    EXPECT_EQ(targetRows(), "5:1:4,6:2:4");

    ASSERT_TRUE(access_->removeAllTargets(2, DatabaseObjectType::Exclusion));
    EXPECT_EQ(targetRows(), "5:1:4");
}

TEST_F(DataAccessTargetsOnMariaDb, ObjectsForTargetsAreFoundOnceEach) {
    run("INSERT INTO object_targets VALUES (6, 1, 7), (6, 1, 9), (6, 2, 9), (6, 3, 5), "
        "(5, 4, 9)");
    std::set<std::int64_t> objects = {100};
    ASSERT_TRUE(access_->getObjectsForTargets({}, &objects, DatabaseObjectType::Exclusion));
    EXPECT_EQ(objects, (std::set<std::int64_t>{100}));
    ASSERT_TRUE(access_->getObjectsForTargets({7, 9}, &objects, DatabaseObjectType::Exclusion));
    EXPECT_EQ(objects, (std::set<std::int64_t>{1, 2, 100}));
}

TEST_F(DataAccessTargetsOnMariaDb, SafeFlagAndBannedHashTargetsGoByTheModule) {
    const TargetModule first = targetModule(21, 'a', 'b');
    const TargetModule second = targetModule(22, 'c', 'd');
    const TargetModule unknown = targetModule(23, 'e', 'f');
    addModule(first);
    addModule(second);
    run("INSERT INTO modules_safe_flag_versions VALUES (22, 6)");
    run("INSERT INTO object_targets VALUES (16, 21, 3), (16, 22, 4), (8, 21, 5)");

    ASSERT_TRUE(access_->updateTargetsForModuleSafeFlag(21, {7, 8}));
    EXPECT_EQ(targetRows(), "8:21:5,16:21:7,16:21:8,16:22:4");
    EXPECT_EQ(observed("SELECT version FROM modules_safe_flag_versions WHERE moduleId = 21"), "7");

    std::vector<int> targets = {1};
    ASSERT_TRUE(access_->getTargetsForModuleSafeFlag(first.identifier(), &targets));
    EXPECT_EQ(targets, (std::vector<int>{1, 7, 8}));
    EXPECT_FALSE(access_->getTargetsForModuleSafeFlag(unknown.identifier(), &targets));
    EXPECT_EQ(targets, (std::vector<int>{1, 7, 8}));

    // The table is replaced, and a module without targets (or not stored) has no entry.
    da::TargetsByModuleHashes byModule{{unknown.identifier(), {99}}};
    ASSERT_TRUE(access_->getTargetsForSafeFlags(
        {first.identifier(), second.identifier(), unknown.identifier()}, &byModule));
    EXPECT_EQ(byModule, (da::TargetsByModuleHashes{{first.identifier(), {7, 8}},
                                                   {second.identifier(), {4}}}));
    da::TargetsByModuleHashes untouched{{unknown.identifier(), {99}}};
    ASSERT_TRUE(access_->getTargetsForSafeFlags({}, &untouched));
    EXPECT_EQ(untouched.size(), 1U);

    std::vector<da::Target> details;
    ASSERT_TRUE(access_->getTargetsDetailsForBlockedHash(first.identifier(), &details));
    ASSERT_EQ(details.size(), 1U);
    EXPECT_EQ(details[0].id, 5);
    EXPECT_FALSE(access_->getTargetsDetailsForBlockedHash(unknown.identifier(), &details));
    EXPECT_EQ(details.size(), 1U);
    ASSERT_TRUE(access_->getTargetsDetailsForSafeFlag(22, &details));
    ASSERT_EQ(details.size(), 2U);
    EXPECT_EQ(details[1].id, 4);
}

TEST_F(DataAccessTargetsOnMariaDb, TargetDetailsTellComputersFromGroups) {
    // Target 7 is a computer of no group yet with a removed client row; 9 is not in the tree.
    run("INSERT INTO computer_groups (groupId, parentId, name, groupUuid, isGroup) VALUES "
        "(7, NULL, 'mac.local', 0x000102030405060708090A0B0C0D0E0F, 0)");
    run("INSERT INTO clients (groupId, removed) VALUES (7, 1)");
    run("INSERT INTO object_targets VALUES (6, 4, 7), (6, 4, 9)");

    std::vector<da::Target> details;
    ASSERT_TRUE(access_->getTargetsDetailsForExclusion(4, &details));
    ASSERT_EQ(details.size(), 2U);
    boost::uuids::uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        uuid.data[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(details[0], (da::Target{7, 0, uuid, "mac.local", "mac.local", false, 1}));
    EXPECT_EQ(details[1], (da::Target{9, 0, std::nullopt, "", "", true, 0}));

    // Where the group tree holds a target, its parent, uuid, name and kind come from there.
    run("INSERT INTO computer_groups (groupId, parentId, name, groupUuid, isGroup) VALUES "
        "(9, 1, 'Servers', 0x0F0E0D0C0B0A09080706050403020100, 1)");
    run("UPDATE computer_groups SET parentId = 9 WHERE groupId = 7");
    details.clear();
    ASSERT_TRUE(access_->getTargetsDetailsForExclusion(4, &details));
    ASSERT_EQ(details.size(), 2U);
    boost::uuids::uuid groupUuid{};
    for (std::size_t i = 0; i < groupUuid.size(); ++i) {
        groupUuid.data[i] = static_cast<std::uint8_t>(15 - i);
    }
    EXPECT_EQ(details[0], (da::Target{7, 9, uuid, "mac.local", "mac.local", false, 1}));
    EXPECT_EQ(details[1], (da::Target{9, 1, groupUuid, "Servers", "Servers", true, 0}));
}

}  // namespace
