#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

CodeInjectionEvent injectionEvent(std::int32_t technique) {
    return CodeInjectionEvent(test_support::makeProcess(30), BaseEvent::Timestamp{}, technique);
}

TEST(CodeInjectionProvider, TechniqueOfTheEvent) {
    const auto provider = createCodeInjectionProvider();
    // A new provider answers "no technique" until bound.
    EXPECT_EQ(rules_test::printedProperties(*provider),
              std::vector<std::string>{"CodeInjectionType: -1"});
    EXPECT_EQ(rules_test::boundProperties(*provider, injectionEvent(2)),
              std::vector<std::string>{"CodeInjectionType: 2"});
    provider->resetContext();
    EXPECT_EQ(rules_test::boundProperties(*provider, injectionEvent(-1)),
              std::vector<std::string>{"CodeInjectionType: -1"});

    // Not at process scope, and not for other events.
    provider->resetContext();
    EXPECT_TRUE(rules_test::boundProperties(*provider, injectionEvent(0), true).empty());
    const SystemApiCallEvent other(test_support::makeProcess(31), BaseEvent::Timestamp{});
    EXPECT_TRUE(rules_test::boundProperties(*provider, other).empty());
}

TEST(CodeInjectionProvider, TechniqueNames) {
    const auto provider = createCodeInjectionProvider();
    const rules_test::EnumValueCases names{
        {L"CreateRemoteThread", 0},
        {L"setthreadcontext", 1},
        {L"apcqueue", 2},
        {L"APCQUEUE", 2},
        // The unknown technique is tested by its number only.
        {L"Unknown", std::nullopt},
        {L"-1", std::nullopt},
        {L"ApcQueue ", std::nullopt},
    };
    rules_test::expectEnumValues(*provider, 0, names);
    std::int64_t value = 0;
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"ApcQueue", value));
}

}  // namespace
}  // namespace rules
