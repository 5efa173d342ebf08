/*
 * Checks a property group that remembers: once a scheduled task event has been bound, its values
 * stay readable through resets and through events the group refuses, until another task event
 * replaces them. Binding steps run in order on one provider, so the lines expected at a step
 * depend on the steps before it. The group also has to survive cloning with its values, refuse
 * translation to SQL, and read names for the task type.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using TaskLines = std::vector<std::string>;

// Builds a task event in which only the type, name, enabled flag and boundary vary. The location
// is fixed, so both tasks below expect the same Location line.
WinScheduledTaskEvent taskCreated(std::int32_t type, std::wstring name, bool enabled,
                                  std::optional<BaseEvent::Timestamp> boundary) {
    return WinScheduledTaskEvent(test_support::makeProcess(60), event_samples::kTime, type,
                                 std::move(name), L"\\Vendor\\Maintenance", enabled, boundary,
                                 ScheduledTaskExecAction{});
}

TEST(ScheduledTaskProvider, KeepsTheLastTaskValues) {
    const auto provider = createScheduledTaskProvider();
    // The group is readable before any binding. Type starts at 1, the number that the name
    // "unknown" stands for in the test of type names below, and not at 0, which would read as
    // "Create".
    const TaskLines initial{"Name: \"\"", "Location: \"\"", "Enabled: false", "Type: 1",
                            "Boundary: absent"};
    EXPECT_EQ(rules_test::printedProperties(*provider), initial);

    const auto updater = taskCreated(0, L"UpdateCheck", true, event_samples::kTime);
    // Differs from the first task in all four varying values, so a value that was not replaced
    // shows. Type 7 is expected to come through as the plain number.
    const auto other = taskCreated(7, L"Backup", false, std::nullopt);
    const ProcessEvent start(test_support::makeProcess(61), event_samples::kTime, 1u);
    const TaskLines updaterLines{"Name: \"updatecheck\"", "Location: \"\\vendor\\maintenance\"",
                                 "Enabled: true", "Type: 0", "Boundary: 1700000000000000us"};
    const TaskLines otherLines{"Name: \"backup\"", "Location: \"\\vendor\\maintenance\"",
                               "Enabled: false", "Type: 7", "Boundary: absent"};
    // The helper resets the provider before each step, so the repeated lines after a refused event
    // show that neither the reset nor the refusal clears anything. The last task comes after one
    // with a boundary, so its absent boundary must overwrite the earlier time.
    rules_test::expectBindingSteps(*provider, {
                                                  {&start, false, false, initial},
                                                  {&updater, false, true, updaterLines},
                                                  // Other events and resets leave the values alone.
                                                  {&start, false, false, updaterLines},
                                                  // The position of the context does not matter,
                                                  // and a task without a boundary has none.
                                                  {&other, true, true, otherLines},
                                                  {&start, true, false, otherLines},
                                              });

    // A rule writes the task's name as the task has it.
    rules_test::FakeEvaluationContext context;
    // The last task bound above was "Backup", so the provider is bound again to get the first
    // task's values back.
    context.event = &updater;
    ASSERT_TRUE(provider->setContext(context));
    // The value reads as "updatecheck", so these matches hold only if the rule's capitals are
    // folded on the way to the comparison.
    EXPECT_TRUE(rules_test::caseInsensitiveIsMatches(*provider, 0, L"UpdateCheck"));
    EXPECT_TRUE(rules_test::caseInsensitiveIsMatches(*provider, 1, L"\\Vendor\\Maintenance"));
    EXPECT_FALSE(rules_test::caseInsensitiveIsMatches(*provider, 0, L"Backup"));
    // A clone starts with the values kept so far, not with the initial ones.
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()), updaterLines);

    rules_test::FakeSqlTranslationContext sql;
    EXPECT_THROW((void)provider->createSQLTranslator(&sql), UnsupportedRuleSyntax);
}

TEST(ScheduledTaskProvider, TypeNames) {
    const auto provider = createScheduledTaskProvider();
    // Id 3 is Type. Names match in any case but only as a whole, so "Created" is refused, and
    // digits are not taken as a number. The helper also checks that a refused text leaves the
    // output value untouched.
    rules_test::expectEnumValues(*provider, 3,
                                 {
                                     {L"Create", 0},
                                     {L"CREATE", 0},
                                     {L"unknown", 1},
                                     {L"Created", std::nullopt},
                                     {L"0", std::nullopt},
                                 });
    std::int64_t value = 0;
    // Id 2 is Enabled, which has no names: a text valid for Type is refused here.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(2, L"Create", value));
}

}  // namespace
}  // namespace rules
