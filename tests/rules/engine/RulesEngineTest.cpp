#include "rules/engine/RulesEngine.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/RulesTestSupport.h"
#include "rules/engine/RuleEvaluator.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

using rules_test::MockPropertiesProvider;

std::string procPathIs(const std::string& value) {
    return "<condition component=\"Proc\" property=\"Path\" condition=\"is\" value=\"" + value +
           "\"/>";
}

// A rule element named `element` with a description and `rest` after it.
std::string ruleXml(const std::string& rest, const std::string& name = "Sample",
                    const std::string& element = "rule") {
    return "<" + element + "><description><name>" + name +
           "</name><category>Cat</category></description>" + rest + "</" + element + ">";
}

std::string processDefinition(const std::string& value) {
    return "<definition><process>" + procPathIs(value) + "</process></definition>";
}

class RulesEngineTest : public ::testing::Test {
protected:
    RulesEngineTest() { engine = makeEngine(); }

    std::unique_ptr<IEngine> makeEngine() {
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        providers.push_back(std::make_unique<MockPropertiesProvider>(
            L"Proc",
            std::vector<MockPropertiesProvider::Property>{{L"Path", PT_CaseInsensitiveString}}));
        // Equal to the first with ASCII letters folded: dropped.
        providers.push_back(std::make_unique<MockPropertiesProvider>(
            L"PROC", std::vector<MockPropertiesProvider::Property>{{L"Other", PT_Integer}}));
        providers.push_back(std::make_unique<MockPropertiesProvider>(
            L"File",
            std::vector<MockPropertiesProvider::Property>{{L"Name", PT_CaseInsensitiveString}}));
        auto created =
            createRulesEngine(&reporting, nullptr, nullptr, nullptr, std::move(providers));
        EXPECT_TRUE(providers.empty());
        return created;
    }

    utils::xml::Document& parse(const std::string& xml) {
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        return *documents.back();
    }
    bool addRule(const std::string& xml, std::int32_t id,
                 const std::optional<DiagnosticTask>& diagnostic = std::nullopt) {
        RuleMetadata metadata;
        error = utils::ErrorInfo();
        return engine->addRuleFromXml(metadata, parse(xml).document_element(), id, id + 100,
                                      RuleGuidSet(), error, true, std::nullopt, diagnostic);
    }
    bool addExclusion(const std::string& xml, std::int32_t id) {
        RuleMetadata metadata;
        error = utils::ErrorInfo();
        return engine->addExclusionFromXml(metadata, parse(xml).document_element(), id, error,
                                           true);
    }
    EvaluatorSetup setupOf(IEngine& from) {
        auto evaluator = from.createEvaluator(nullptr, 1, nullptr);
        auto* prepared = dynamic_cast<RuleEvaluator*>(evaluator.get());
        EXPECT_NE(prepared, nullptr);
        return std::move(const_cast<EvaluatorSetup&>(prepared->setup()));
    }
    std::vector<RuleEntry> rulesOf(IEngine& from) { return setupOf(from).rules; }
    std::string message() const { return error.message.defaultText(); }

    RecordingReporting reporting;
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    std::unique_ptr<IEngine> engine;
    utils::ErrorInfo error;
};

TEST_F(RulesEngineTest, RuleElementNames) {
    EXPECT_TRUE(addRule(ruleXml(processDefinition("a"), "Upper", "RULE"), 1)) << message();
    EXPECT_TRUE(addRule(ruleXml(processDefinition("a"), "Mixed", "Rule"), 2)) << message();
    EXPECT_FALSE(addRule(ruleXml(processDefinition("a"), "Plural", "rules"), 3));
    EXPECT_EQ(message(), "Missing rule definition");
    EXPECT_FALSE(addExclusion(ruleXml(processDefinition("a"), "Plural", "rules"), 3));
    EXPECT_EQ(message(), "Missing definition");
    const auto rules = rulesOf(*engine);
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].rule->name(), L"Upper");
    EXPECT_EQ(rules[0].rule->familyId(), 101);
}

TEST_F(RulesEngineTest, SequenceDetectionsBecomeOneRuleEach) {
    std::string detections;
    for (const char* value : {"a", "b", "c"}) {
        detections += "<detection>" + processDefinition(value) + "</detection>";
    }
    const std::string sequence = ruleXml(
        "<action name=\"ReportIncident\"/><definition><sequence count=\"3\" maxSpan=\"1m\">" +
        detections + "</sequence></definition>");
    ASSERT_TRUE(addRule(sequence, 9, DiagnosticTask{4, true})) << message();
    ASSERT_TRUE(addExclusion(ruleXml(processDefinition("x"), "Exclusion"), 50)) << message();
    EXPECT_TRUE(engine->attachExclusions(9, {50}));

    const auto rules = rulesOf(*engine);
    ASSERT_EQ(rules.size(), 3U);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].rule->id(), 9);
        const auto& steps = boost::get<hvr::sequence::SequenceRuleDefinition>(
            rules[i].rule->extendedIncidentDefinition());
        EXPECT_EQ(steps.stepIndex, static_cast<std::int32_t>(i));
        EXPECT_EQ(steps.stepCount, 3);
        EXPECT_EQ(rules[i].rule->diagnostic(), (DiagnosticTask{4, true}));
        EXPECT_EQ(rules[i].exclusions.size(), i == 0 ? 1U : 0U);
    }
    // Three detections, three different process conditions.
    EXPECT_NE(rules[0].rule->processCondition(), rules[1].rule->processCondition());

    // A detection that fails leaves the list as it was.
    const std::string broken = ruleXml(
        "<action name=\"ReportIncident\"/><definition><sequence count=\"2\" "
        "maxSpan=\"1m\"><detection>" +
        processDefinition("d") +
        "</detection><detection><definition><bogus/></definition>"
        "</detection></sequence></definition>");
    EXPECT_FALSE(addRule(broken, 10));
    EXPECT_EQ(message(), "Rule definition doesn't support root element: \"bogus\"");
    EXPECT_EQ(rulesOf(*engine).size(), 3U);
}

TEST_F(RulesEngineTest, ExclusionsAndTheirAttachment) {
    ASSERT_TRUE(addRule(ruleXml(processDefinition("r")), 1));
    ASSERT_TRUE(addExclusion(ruleXml(processDefinition("first"), "First"), 5));
    // The same id again: accepted, but the first stays.
    ASSERT_TRUE(addExclusion(ruleXml(processDefinition("second"), "Second"), 5));
    // The obsolete body still serves an exclusion.
    ASSERT_TRUE(addExclusion(ruleXml("<body><process>" + procPathIs("b") + "</process></body>"), 6))
        << message();
    // A header problem is reported, and the exclusion is kept all the same.
    ASSERT_TRUE(addExclusion("<rule>" + processDefinition("h") + "</rule>", 8));
    EXPECT_NE(message().find("Missing tag: description"), std::string::npos) << message();

    EXPECT_TRUE(engine->attachExclusions(1, {}));
    EXPECT_FALSE(engine->attachExclusions(2, {5}));
    EXPECT_FALSE(engine->attachExclusions(1, {5, 77, 6, 8}));
    const auto rules = rulesOf(*engine);
    ASSERT_EQ(rules[0].exclusions.size(), 3U);
    EXPECT_EQ(rules[0].exclusions[0]->name(), L"First");
    EXPECT_EQ(rules[0].exclusions[0]->familyId(), -1);
    EXPECT_EQ(rules[0].exclusions[1]->id(), 6);

    // A rule needs its `definition`: a body alone is refused without a message.
    EXPECT_FALSE(
        addRule("<rule><description><name>Old</name><category>Cat</category>"
                "</description><body><process>" +
                    procPathIs("b") + "</process></body></rule>",
                3));
    EXPECT_TRUE(error.message.empty());
    EXPECT_FALSE(addExclusion(ruleXml("<other/>"), 7));
    EXPECT_EQ(message(), "An empty definition is not allowed. Please define a rule definition");
}

TEST_F(RulesEngineTest, EqualConditionsAreCountedOnce) {
    EXPECT_EQ(engine->conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    ASSERT_TRUE(addRule(ruleXml("<definition><process><operator type=\"and\">" + procPathIs("a") +
                                procPathIs("b") + "</operator></process></definition>"),
                        1));
    EXPECT_EQ(engine->conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    ASSERT_TRUE(addRule(ruleXml(processDefinition("a"), "Second"), 2));
    EXPECT_EQ(engine->conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    // A failed rule keeps what it registered before the failure.
    EXPECT_FALSE(addRule(ruleXml("<definition><process>" + procPathIs("c") +
                                 "</process><operations operator=\"xor\"/></definition>"),
                         3));
    EXPECT_EQ(engine->conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{4, 3}));

    RuleMetadata metadata;
    EXPECT_TRUE(engine->checkRule(metadata,
                                  parse(ruleXml(processDefinition("d"))).document_element(), error,
                                  true, std::nullopt, std::nullopt));
    EXPECT_TRUE(
        engine->parseFilter(metadata, parse(processDefinition("e")).document_element(), error));
    EXPECT_EQ(engine->conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{6, 5}));
    EXPECT_EQ(rulesOf(*engine).size(), 2U);
}

// The pool finds equal conditions by a hash of their content; the types whose equality is
// not plain equality of the written pattern must still meet their stored twin, and only it.
TEST_F(RulesEngineTest, EqualConditionsOfEveryKindAreSharedAcrossRules) {
    struct SharingCase {
        const char* property;
        const char* stored;
        const char* added;
        bool shared;
    };
    const SharingCase cases[] = {
        {"Path", "\\a\\b\\", "\\a\\b", true},   // a stored trailing separator is ignored
        {"Path", "\\a\\b", "\\a\\b\\", false},  // a new one's is not
        {"Path", "\\a\\b", "\\a\\c", false},
        {"Title", "Tool", "Tool", true},
        {"Title", "Tool", "tool", false},            // written case compared
        {"Addr", "10.9.9.9/8", "10.1.1.1/8", true},  // the network, not the written address
        {"Addr", "10.9.9.9/8", "10.9.9.9/9", false},
    };
    for (const SharingCase& row : cases) {
        SCOPED_TRACE(std::string(row.stored) + " then " + row.added);
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        providers.push_back(std::make_unique<MockPropertiesProvider>(
            L"Img", std::vector<MockPropertiesProvider::Property>{
                        {L"Path", PT_Path}, {L"Title", PT_DualString}, {L"Addr", PT_IpAddressV4}}));
        engine = createRulesEngine(&reporting, nullptr, nullptr, nullptr, std::move(providers));
        const auto definition = [&row](const char* value) {
            // Under an AND with a fixed operand, so that the logical node is shared too.
            return "<definition><process><operator type=\"and\"><condition component=\"Img\" "
                   "property=\"Title\" condition=\"isset\"/><condition component=\"Img\" "
                   "property=\"" +
                   std::string(row.property) + "\" condition=\"is\" value=\"" + value +
                   "\"/></operator></process></definition>";
        };
        ASSERT_TRUE(addRule(ruleXml(definition(row.stored)), 1)) << message();
        ASSERT_TRUE(addRule(ruleXml(definition(row.added), "Second"), 2)) << message();
        const auto rules = rulesOf(*engine);
        ASSERT_EQ(rules.size(), 2U);
        EXPECT_EQ(rules[0].rule->processCondition() == rules[1].rule->processCondition(),
                  row.shared);
        EXPECT_EQ(engine->conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{
                                                 row.shared ? 3 : 5, row.shared ? 2 : 3}));
    }
}

TEST_F(RulesEngineTest, EvaluatorsGetCopiesOfProvidersAndConditions) {
    std::vector<std::wstring> names;
    engine->forEachProvider([&](IPropertiesProvider* p) { names.emplace_back(p->getName()); });
    EXPECT_EQ(names, (std::vector<std::wstring>{L"File", L"Proc"}));
    EXPECT_THROW(engine->forEachProvider({}), std::bad_function_call);

    ASSERT_TRUE(addRule(ruleXml(processDefinition("a")), 1));
    EvaluatorSetup setup = setupOf(*engine);
    ASSERT_EQ(setup.conditions->size(), 1U);
    IPropertiesProvider* bound = setup.conditions->at(0)->provider();
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound, setup.providers.at(L"proc").get());
    std::vector<IPropertiesProvider*> originals;
    engine->forEachProvider([&](IPropertiesProvider* p) { originals.push_back(p); });
    EXPECT_EQ(std::count(originals.begin(), originals.end(), bound), 0);
    EXPECT_EQ(setup.os, 1);
    EXPECT_EQ(setup.allRules.size(), 1U);
    ASSERT_NE(setup.context, nullptr);

    // Rules added afterwards are not the evaluator's.
    ASSERT_TRUE(addRule(ruleXml(processDefinition("b")), 2));
    EXPECT_EQ(setup.rules.size(), 1U);
    EXPECT_EQ(setup.conditions->size(), 1U);
    // The rules themselves are shared.
    EXPECT_EQ(setup.rules[0].rule, rulesOf(*engine)[0].rule);
}

TEST_F(RulesEngineTest, TheCacheBoundComesFromTheCommonSettings) {
    EXPECT_EQ(setupOf(*engine).context->processConditionsCache().maxProcesses(), 200U);

    const test_support::TempDir dir;
    std::ofstream(dir.path() / "settings.ini") << "[Common]\nMaxProcessesInRuleEngineCache=7\n";
    ConfigurationManager configuration(&reporting, ApplicationKind::Server,
                                       (dir.path() / "settings.ini").string(),
                                       (dir.path() / "policy.ini").string());
    std::vector<std::unique_ptr<IPropertiesProvider>> none;
    const auto configured =
        createRulesEngine(&reporting, &configuration, nullptr, nullptr, std::move(none));
    const EvaluatorSetup setup = setupOf(*configured);
    EXPECT_EQ(setup.context->processConditionsCache().maxProcesses(), 7U);
    EXPECT_EQ(setup.applicationKind, ApplicationKind::Server);
    EXPECT_EQ(setup.reporting, &reporting);
}

TEST_F(RulesEngineTest, FilterDocuments) {
    utils::ErrorInfo filterError;
    const std::string two = "<rules><!-- filters -->" + ruleXml(processDefinition("a"), "One") +
                            ruleXml(processDefinition("b"), "Two") + "</rules>";
    ASSERT_TRUE(addRulesFromXml(*engine, parse(two).document_element(), filterError));
    auto rules = rulesOf(*engine);
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].rule->id(), -1);
    EXPECT_EQ(rules[1].rule->id(), -2);
    EXPECT_EQ(rules[1].rule->familyId(), -2);

    auto single = makeEngine();
    ASSERT_TRUE(addRulesFromXml(*single, parse(ruleXml(processDefinition("a"))).document_element(),
                                filterError));
    EXPECT_EQ(rulesOf(*single).at(0).rule->id(), -1);

    EXPECT_FALSE(addRulesFromXml(*single, parse("<filters><other/></filters>").document_element(),
                                 filterError));
    EXPECT_EQ(filterError.message.defaultText(), "Missing rule definition");

    // A rule's sequence must not carry over to the next rule of the document.
    auto fresh = makeEngine();
    const std::string mixed = "<rules>" +
                              ruleXml(
                                  "<action name=\"ReportIncident\"/><definition><sequence "
                                  "count=\"1\" maxSpan=\"1m\"><detection>" +
                                  processDefinition("s") + "</detection></sequence></definition>") +
                              ruleXml(processDefinition("p"), "Plain") + "</rules>";
    ASSERT_TRUE(addRulesFromXml(*fresh, parse(mixed).document_element(), filterError));
    rules = rulesOf(*fresh);
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_TRUE(rules[0].rule->isAggregated());
    EXPECT_FALSE(rules[1].rule->isAggregated());
}

}  // namespace
}  // namespace rules
