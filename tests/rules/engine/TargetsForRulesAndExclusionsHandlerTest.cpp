#include "rules/engine/TargetsForRulesAndExclusionsHandler.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules/providers/ModuleProviderTestSupport.h"
#include "support/MockDataAccess.h"
#include "support/MockGroupsManager.h"
#include "support/MockReporting.h"

namespace rules_targets_test {
namespace {

using rules_test::GroupTreeNode;
using ::testing::_;
using ::testing::DoAll;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::SetArgPointee;

NodeInfo::Uuid groupUuid(std::uint8_t last) {
    boost::uuids::uuid value{};
    value.data[0] = 0xa5;
    value.data[15] = last;
    return NodeInfo::Uuid(value);
}

// A handler over a mocked database whose first load gives `rules` and `exclusions`.
class TargetsHandlerTest : public ::testing::Test {
protected:
    std::unique_ptr<ITargetsForRulesAndExclusionsHandler> create(
        const da::TargetsByRules& rules, const da::TargetsByExclusions& exclusions) {
        EXPECT_CALL(*factory.access, getTargetsForAllRules(_))
            .WillOnce(DoAll(SetArgPointee<0>(rules), Return(true)));
        EXPECT_CALL(*factory.access, getTargetsForAllExclusions(_))
            .WillOnce(DoAll(SetArgPointee<0>(exclusions), Return(true)));
        auto handler = createTargetsForRulesAndExclusionsHandler(&reporting, &factory, &groups);
        ::testing::Mock::VerifyAndClearExpectations(factory.access.get());
        reporting.lines.clear();
        return handler;
    }

    RecordingReporting reporting;
    MockDataAccessFactory factory;
    ::testing::NiceMock<MockGroupsManager> groups;
};

TEST_F(TargetsHandlerTest, ListsAreTheLoadedOnesAndUpdatesReplaceThem) {
    const auto handler = create({{1, {10, 11}}}, {{5, {12}}});
    EXPECT_THAT(handler->getRuleTargets(1), ElementsAre(10, 11));
    EXPECT_THAT(handler->getRuleTargets(5), IsEmpty());
    EXPECT_THAT(handler->getExclusionTargets(5), ElementsAre(12));
    EXPECT_THAT(handler->getExclusionTargets(1), IsEmpty());

    handler->updateRuleTargets(7, {3});
    handler->updateRuleTargets(1, {});
    handler->updateExclusionTargets(5, {4, 6});
    EXPECT_THAT(handler->getRuleTargets(7), ElementsAre(3));
    EXPECT_THAT(handler->getRuleTargets(1), IsEmpty());
    EXPECT_THAT(handler->getExclusionTargets(5), ElementsAre(4, 6));
    EXPECT_EQ(reporting.lines,
              (std::vector<RecordingReporting::Line>{
                  {ReportingLevelDebug, "Updating targets for rule with family ID 7"},
                  {ReportingLevelDebug, "Updating targets for rule with family ID 1"},
                  {ReportingLevelDebug, "Updating targets for exclusion with ID 5"}}));
}

TEST_F(TargetsHandlerTest, FailedReloadsKeepWhatWasNotReplaced) {
    const auto handler = create({{1, {10}}}, {{5, {12}}});
    handler->updateRuleTargets(7, {3});

    // The rules fail: neither table changes, and the exclusions are not even asked for.
    EXPECT_CALL(*factory.access, getTargetsForAllRules(_))
        .WillOnce(DoAll(SetArgPointee<0>(da::TargetsByRules{{2, {4}}}), Return(false)));
    EXPECT_CALL(*factory.access, getTargetsForAllExclusions(_)).Times(0);
    reporting.lines.clear();
    EXPECT_FALSE(handler->reloadAll());
    EXPECT_THAT(handler->getRuleTargets(7), ElementsAre(3));
    EXPECT_THAT(handler->getRuleTargets(1), ElementsAre(10));
    EXPECT_THAT(handler->getRuleTargets(2), IsEmpty());
    EXPECT_THAT(handler->getExclusionTargets(5), ElementsAre(12));
    EXPECT_EQ(reporting.lines,
              (std::vector<RecordingReporting::Line>{
                  {ReportingLevelDebug, "Reloading targets for all rules from the database..."},
                  {ReportingLevelError, "Could not reload targets for rules from the database"}}));
    ::testing::Mock::VerifyAndClearExpectations(factory.access.get());

    // The exclusions fail: the rule table is the database's alone (the update is gone), the
    // exclusion table stays.
    EXPECT_CALL(*factory.access, getTargetsForAllRules(_))
        .WillOnce(DoAll(SetArgPointee<0>(da::TargetsByRules{{2, {4}}}), Return(true)));
    EXPECT_CALL(*factory.access, getTargetsForAllExclusions(_))
        .WillOnce(DoAll(SetArgPointee<0>(da::TargetsByExclusions{{6, {1}}}), Return(false)));
    reporting.lines.clear();
    EXPECT_FALSE(handler->reloadAll());
    EXPECT_THAT(handler->getRuleTargets(7), IsEmpty());
    EXPECT_THAT(handler->getRuleTargets(1), IsEmpty());
    EXPECT_THAT(handler->getRuleTargets(2), ElementsAre(4));
    EXPECT_THAT(handler->getExclusionTargets(5), ElementsAre(12));
    EXPECT_THAT(handler->getExclusionTargets(6), IsEmpty());
    EXPECT_EQ(
        reporting.lines.back(),
        (RecordingReporting::Line{ReportingLevelError,
                                  "Could not reload targets for exclusions from the database"}));
    ::testing::Mock::VerifyAndClearExpectations(factory.access.get());

    // Both succeed: both tables are replaced whole.
    EXPECT_CALL(*factory.access, getTargetsForAllRules(_)).WillOnce(Return(true));
    EXPECT_CALL(*factory.access, getTargetsForAllExclusions(_))
        .WillOnce(DoAll(SetArgPointee<0>(da::TargetsByExclusions{{6, {1}}}), Return(true)));
    EXPECT_TRUE(handler->reloadAll());
    EXPECT_THAT(handler->getRuleTargets(2), IsEmpty());
    EXPECT_THAT(handler->getExclusionTargets(5), IsEmpty());
    EXPECT_THAT(handler->getExclusionTargets(6), ElementsAre(1));
}

TEST_F(TargetsHandlerTest, CreationFailsWhenTheFirstLoadFails) {
    for (const bool rulesLoad : {false, true}) {
        SCOPED_TRACE(rulesLoad ? "exclusions fail" : "rules fail");
        EXPECT_CALL(*factory.access, getTargetsForAllRules(_)).WillOnce(Return(rulesLoad));
        EXPECT_CALL(*factory.access, getTargetsForAllExclusions(_))
            .Times(rulesLoad ? 1 : 0)
            .WillRepeatedly(Return(false));
        try {
            createTargetsForRulesAndExclusionsHandler(&reporting, &factory, &groups);
            ADD_FAILURE() << "created";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Could not load targets for rules or exclusions.");
        }
        ::testing::Mock::VerifyAndClearExpectations(factory.access.get());
    }
}

TEST_F(TargetsHandlerTest, UuidsAndGroupIdsTranslateThroughTheGroupsManager) {
    const auto handler = create({{1, {10, 99, 11}}}, {{5, {11}}});
    auto root = std::make_shared<GroupTreeNode>(L"All", 10, nullptr, groupUuid(10));
    auto child = std::make_shared<GroupTreeNode>(L"Macs", 11, root, groupUuid(11));
    ON_CALL(groups, getGroupById(10)).WillByDefault(Return(root));
    ON_CALL(groups, getGroupById(11)).WillByDefault(Return(child));
    ON_CALL(groups, getGroupByUuid(groupUuid(10))).WillByDefault(Return(root));
    ON_CALL(groups, getGroupByUuid(groupUuid(11))).WillByDefault(Return(child));

    // Group 99 is unknown to the tree and left out.
    EXPECT_THAT(handler->getRuleTargetUuids(1), ElementsAre(groupUuid(10), groupUuid(11)));
    EXPECT_THAT(handler->getExclusionTargetUuids(5), ElementsAre(groupUuid(11)));
    EXPECT_THAT(handler->getRuleTargetUuids(2), IsEmpty());

    struct Case {
        const char* label;
        std::vector<NodeInfo::Uuid> uuids;
        std::vector<int> expected;
    };
    const std::vector<int> fallback = {7, 8};
    const std::vector<Case> cases = {
        {"none known", {groupUuid(1), groupUuid(2)}, fallback},
        {"no uuids", {}, fallback},
        {"one known", {groupUuid(1), groupUuid(11)}, {11}},
        {"all known, in their order", {groupUuid(11), groupUuid(10)}, {11, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(handler->toGroupIds(c.uuids, fallback), c.expected);
    }
}

TEST_F(TargetsHandlerTest, TargetedWhenAGroupOfTheNodeChainIsATarget) {
    // All(1) > Europe(2) > {Servers(3) > Host(4), Laptops(5)}
    auto all = std::make_shared<GroupTreeNode>(L"All", 1, nullptr);
    auto europe = std::make_shared<GroupTreeNode>(L"Europe", 2, all);
    auto servers = std::make_shared<GroupTreeNode>(L"Servers", 3, europe);
    auto host = std::make_shared<GroupTreeNode>(L"Host", 4, servers);
    const std::vector<int> chain = getNodeChain(host);
    EXPECT_THAT(chain, ElementsAre(4, 3, 2, 1));
    EXPECT_THAT(getNodeChain(nullptr), IsEmpty());

    const auto handler =
        create({{10, {2}}, {11, {5}}, {12, {}}, {13, {5, 1}}, {14, {4}}}, {{20, {2}}, {21, {5}}});
    struct Case {
        int familyId;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{{10, true},    // a parent group
                                           {11, false},   // a sibling group only
                                           {12, false},   // an empty list
                                           {13, true},    // a sibling and the root
                                           {14, true},    // the computer's own node
                                           {15, false}})  // no entry
    {
        SCOPED_TRACE(c.familyId);
        EXPECT_EQ(isRuleTargeted(*handler, chain, c.familyId), c.expected);
        EXPECT_FALSE(isRuleTargeted(*handler, {}, c.familyId));
    }
    EXPECT_TRUE(isExclusionTargeted(*handler, chain, 20));
    EXPECT_FALSE(isExclusionTargeted(*handler, chain, 21));
    // Exclusion and rule lists are apart: family 10's list does not serve exclusion 10.
    EXPECT_FALSE(isExclusionTargeted(*handler, chain, 10));
}

}  // namespace
}  // namespace rules_targets_test
