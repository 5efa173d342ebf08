/*
 * Checks the provider that exposes the rule behind a detection: its severity, name, category and
 * GUID. The severity is worked out from the score in the alarm's context, while the other three
 * come from the rule's description. The provider binds to the first rule detection it is given and
 * ignores later events until resetContext, so the tests reset it wherever they need fresh values.
 * Malware alarms are not taken at all.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using DetectionLines = std::vector<std::string>;

const char* const kDetectionGuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The score travels in the alarm context, apart from the rule's description, which is why a
// detection can lose its description and still have a severity.
std::unique_ptr<RuleActivatedAlarmEvent> ruleDetection(std::wstring name, std::wstring category,
                                                       std::int32_t score,
                                                       const boost::uuids::uuid& guid) {
    TriggeredRule rule;
    rule.description = makeRuleDescription(std::move(name), 2, std::move(category), L"", guid);
    return std::make_unique<RuleActivatedAlarmEvent>(
        test_support::makeProcess(70), BaseEvent::Timestamp{}, std::move(rule),
        TriggeredAlarmContext(score, boost::uuids::uuid{{1}}));
}

// The scores used in this file mark the severity bands: 0 gives 0, 39 gives 1, 40 gives 2, and 70
// and 75 give 3.
TEST(TarvikProvider, TheRuleBehindTheDetection) {
    const auto provider = createTarvikProvider();
    const auto guid = boost::uuids::string_generator()(kDetectionGuid);
    EXPECT_EQ(rules_test::boundProperties(
                  *provider, *ruleDetection(L"Suspicious LaunchAgent", L"Persistence", 75, guid)),
              (DetectionLines{"RuleSeverity: 3", "RuleName: \"suspicious launchagent\"",
                              "RuleCategory: \"persistence\"",
                              std::string("RuleGuid: ") + kDetectionGuid}));
    provider->resetContext();
    // No GUID, no value; empty texts are still values.
    EXPECT_EQ(rules_test::boundProperties(*provider, *ruleDetection(L"", L"", 0, {})),
              (DetectionLines{"RuleSeverity: 0", "RuleName: \"\"", "RuleCategory: \"\"",
                              "RuleGuid: absent"}));
    provider->resetContext();
    // A detection rebuilt without its rule's description.
    auto bare = ruleDetection(L"x", L"y", 39, {});
    // With the description gone, name and category read as empty texts and the GUID is absent, but
    // the score of 39 still gives severity 1.
    bare->description.reset();
    EXPECT_EQ(rules_test::boundProperties(*provider, *bare),
              (DetectionLines{"RuleSeverity: 1", "RuleName: \"\"", "RuleCategory: \"\"",
                              "RuleGuid: absent"}));
}

// The results depend on the order of the calls, since each one builds on the binding that the
// calls before it left behind.
TEST(TarvikProvider, BoundToTheFirstDetectionUntilReset) {
    const auto provider = createTarvikProvider();
    const auto first = ruleDetection(L"First", L"A", 40, {});
    const auto second = ruleDetection(L"Second", L"B", 70, {});
    MalwareDetection detection(TriggeredAlarmContext(90, boost::uuids::uuid{{2}}));
    const MalwareAlarmEvent malware(test_support::makeProcess(71), BaseEvent::Timestamp{}, 2u, 0, 0,
                                    std::move(detection));

    // An event that is not taken must leave the provider unbound: the first detection binds right
    // after it with no reset in between.
    EXPECT_TRUE(rules_test::boundProperties(*provider, malware).empty());
    // At process scope too.
    EXPECT_EQ(rules_test::boundProperties(*provider, *first, true)[1], "RuleName: \"first\"");
    EXPECT_EQ(rules_test::boundProperties(*provider, *second)[1], "RuleName: \"first\"");
    // The malware alarm does not displace the bound detection either: 2 is the severity for the
    // first detection's score of 40. The clone made next carries the same binding.
    EXPECT_EQ(rules_test::boundProperties(*provider, malware)[0], "RuleSeverity: 2");
    EXPECT_EQ(rules_test::printedProperties(*provider->clone())[2], "RuleCategory: \"a\"");
    provider->resetContext();
    EXPECT_EQ(rules_test::boundProperties(*provider, *second)[0], "RuleSeverity: 3");
    provider->resetContext();
    // Repeated after a reset to show that a provider which was bound before still does not take a
    // malware alarm.
    EXPECT_TRUE(rules_test::boundProperties(*provider, malware).empty());
}

TEST(TarvikProvider, SeverityNames) {
    // Names match in any case but only as a whole, so both the shorter "Warn" and the longer
    // "Warnings" are refused, and so is the number written as text.
    const rules_test::EnumValueCases names{
        {L"Information", 1},         {L"warning", 2},     {L"THREAT", 3}, {L"Warn", std::nullopt},
        {L"Warnings", std::nullopt}, {L"2", std::nullopt}};
    const auto provider = createTarvikProvider();
    rules_test::expectEnumValues(*provider, 0, names);
    std::int64_t value = 0;
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"Warning", value));
    // Valid ids are 0 to 3. For an id past the end the type falls back to the case-insensitive
    // string, so it is the null name that tells a caller the property does not exist.
    EXPECT_EQ(provider->getPropertyType(4, 3), PT_CaseInsensitiveString);
    EXPECT_EQ(provider->getPropertyName(4), nullptr);
}

}  // namespace
}  // namespace rules
