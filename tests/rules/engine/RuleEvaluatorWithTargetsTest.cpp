// The evaluator with targets, through the engine that creates it and the real targets handler
// over a mocked database.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/engine/RulesEngine.h"
#include "rules/engine/TargetsForRulesAndExclusionsHandler.h"
#include "rules/providers/ModuleProviderTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "support/MockDataAccess.h"
#include "support/MockGroupsManager.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace rules_targets_test {
namespace {

using rules::IRuleEvaluator;
using rules::RulesFilter;
using rules_test::GroupTreeNode;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

// Keeps which rules and exclusions hit: "rule N" or "exclusion N", in order.
class HitRecorder : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        if (const auto* hit = dynamic_cast<const RuleHitCount*>(event)) {
            hits.push_back(
                fmt::format("{} {}", hit->key.isExclusion ? "exclusion" : "rule", hit->key.ruleId));
        }
        return true;
    }
    std::vector<std::string> hits;
};

std::string toolRuleXml(const std::string& name) {
    return "<rule><description><name>" + name +
           "</name><category>Cat</category></description><definition><process><condition "
           "component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
           "value=\"tool\"/></process></definition><actions><action>TriggerDetection</action>"
           "</actions></rule>";
}

// All(1) > Europe(2) > {Servers(3) > Host(4), Laptops(5)}. Rules 1, 2 and 3 (families 11, 12
// and 13) match every "tool" process: family 11 is aimed at Europe, 12 at Laptops, 13 nowhere.
// Exclusion 50 on rule 1 matches too and is aimed at Laptops.
class RuleEvaluatorWithTargetsTest : public ::testing::Test {
protected:
    RuleEvaluatorWithTargetsTest() {
        std::vector<std::unique_ptr<rules::IPropertiesProvider>> providers;
        providers.push_back(rules::createProcessInfoProvider());
        engine =
            rules::createRulesEngine(&reporting, nullptr, nullptr, nullptr, std::move(providers));
        for (const int id : {1, 2, 3}) {
            rules::RuleMetadata metadata;
            utils::ErrorInfo error;
            EXPECT_TRUE(engine->addRuleFromXml(metadata, parse(toolRuleXml("R")), id, id + 10, {},
                                               error, true, std::nullopt, std::nullopt))
                << error.message.defaultText();
        }
        rules::RuleMetadata metadata;
        utils::ErrorInfo error;
        EXPECT_TRUE(
            engine->addExclusionFromXml(metadata, parse(toolRuleXml("X")), 50, error, true));
        EXPECT_TRUE(engine->attachExclusions(1, {50}));

        EXPECT_CALL(*factory.access, getTargetsForAllRules(_))
            .WillOnce(
                DoAll(SetArgPointee<0>(da::TargetsByRules{{11, {2}}, {12, {5}}}), Return(true)));
        EXPECT_CALL(*factory.access, getTargetsForAllExclusions(_))
            .WillOnce(DoAll(SetArgPointee<0>(da::TargetsByExclusions{{50, {5}}}), Return(true)));
        targets = createTargetsForRulesAndExclusionsHandler(&reporting, &factory, &groups);

        auto all = std::make_shared<GroupTreeNode>(L"All", 1, nullptr);
        auto europe = std::make_shared<GroupTreeNode>(L"Europe", 2, all);
        auto servers = std::make_shared<GroupTreeNode>(L"Servers", 3, europe);
        host = std::make_shared<GroupTreeNode>(L"Host", 4, servers);
    }

    pugi::xml_node parse(const std::string& xml) {
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        return documents.back()->document_element();
    }

    // The hits of one new "tool" process.
    std::vector<std::string> hitsOfANewProcess(IRuleEvaluator& evaluator) {
        ++pid;
        SystemApiCallEvent event(test_support::makeProcess(pid, L"/bin/tool", pid, {}, L"tool"),
                                 BaseEvent::Timestamp{});
        evaluator.consume(&event);
        return std::exchange(output.hits, {});
    }

    std::unique_ptr<IRuleEvaluator> create(std::shared_ptr<INode> node) {
        return engine->createEvaluatorWithTargets(targets.get(), std::move(node), 1, &output);
    }

    using Hits = std::vector<std::string>;

    RecordingReporting reporting{ReportingLevelError};
    MockDataAccessFactory factory;
    ::testing::NiceMock<MockGroupsManager> groups;
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    std::unique_ptr<rules::IEngine> engine;
    std::unique_ptr<ITargetsForRulesAndExclusionsHandler> targets;
    std::shared_ptr<INode> host;
    HitRecorder output;
    std::uint32_t pid = 100;
};

TEST_F(RuleEvaluatorWithTargetsTest, AppliesWhatIsAimedAtTheComputersGroupsFromTheStart) {
    const auto evaluator = create(host);
    // Rule 1 is aimed at a parent group; rule 2 only at a sibling, rule 3 nowhere. The
    // exclusion, aimed at the sibling, is dropped from rule 1.
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"rule 1"}));

    // Changed targets count from the next rule set update, not before.
    targets->updateRuleTargets(13, {4});
    targets->updateExclusionTargets(50, {3});
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"rule 1"}));
    evaluator->updateRuleSet({});
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"exclusion 50", "rule 3"}));
}

TEST_F(RuleEvaluatorWithTargetsTest, CallersFiltersAndTheTargetsMustAllAccept) {
    const auto evaluator = create(host);
    const auto onlyRule = [](std::int32_t id) {
        return RulesFilter{[id](const std::shared_ptr<rules::Rule>& r) { return r->id() == id; },
                           [](const std::shared_ptr<rules::Rule>&) { return true; }};
    };
    evaluator->updateRuleSet({onlyRule(2)});  // not aimed here
    EXPECT_TRUE(hitsOfANewProcess(*evaluator).empty());
    evaluator->updateRuleSet({onlyRule(1)});
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"rule 1"}));
    // The caller keeps an exclusion the targets drop: the targets win.
    targets->updateRuleTargets(12, {1});
    evaluator->updateRuleSet(
        {RulesFilter{[](const std::shared_ptr<rules::Rule>& r) { return r->id() != 1; },
                     [](const std::shared_ptr<rules::Rule>&) { return true; }}});
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"rule 2"}));
}

TEST_F(RuleEvaluatorWithTargetsTest, WithoutAComputerNodeEveryRuleApplies) {
    const auto unplaced = create(nullptr);
    EXPECT_EQ(hitsOfANewProcess(*unplaced), (Hits{"exclusion 50", "rule 2", "rule 3"}));

    const auto evaluator = create(host);
    evaluator->releaseCache();
    evaluator->init(&reporting, nullptr, nullptr, 1, &output);
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"exclusion 50", "rule 2", "rule 3"}));
    // Placed again, the targets narrow it again.
    evaluator->init(&reporting, nullptr, host, 1, &output);
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"rule 1"}));
}

TEST_F(RuleEvaluatorWithTargetsTest, UpdatesItsRuleSetBetweenReleaseAndInit) {
    const auto evaluator = create(host);
    evaluator->releaseCache();
    // A cache-less evaluator is initialised before it evaluates again; a caller's rule set
    // update in between must not need the dropped context.
    evaluator->updateRuleSet({});
    evaluator->init(&reporting, nullptr, host, 1, &output);
    EXPECT_EQ(hitsOfANewProcess(*evaluator), (Hits{"rule 1"}));
}

TEST_F(RuleEvaluatorWithTargetsTest, NeedsATargetsHandler) {
    std::shared_ptr<INode> node = host;
    EXPECT_THROW(engine->createEvaluatorWithTargets(nullptr, std::move(node), 1, &output),
                 std::invalid_argument);
    EXPECT_EQ(node, host);
}

}  // namespace
}  // namespace rules_targets_test
