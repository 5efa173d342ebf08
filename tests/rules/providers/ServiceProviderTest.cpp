/*
 * Checks that the service property group keeps the values of the last service event it was bound
 * to, and that its two numeric properties read symbolic names from separate lists. One provider
 * goes through a run of service and process events, at event and at process scope, and the printed
 * group is compared after each. Cloning, matching against a rule's text and the refusal of SQL
 * translation are checked on the values kept.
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

using ServiceLines = std::vector<std::string>;

// Only the name, type and load type vary, and they are the three values the group exposes. The
// module path and the remaining arguments are fixed, and no expectation reads them.
WinServicesActivityEvent serviceInstalled(std::wstring name, std::int32_t type,
                                          std::int32_t loadType) {
    return WinServicesActivityEvent(
        test_support::makeProcess(70), event_samples::kTime, 0, std::move(name), type, loadType,
        Path(64, L"/Library/Agent/agentd"), UniqueModuleIdentifier{}, nullptr);
}

TEST(ServiceProvider, KeepsTheLastServiceValues) {
    const auto provider = createServiceProvider();
    // These are the values before any service was seen; the first step below shows that a refused
    // process event does not change them.
    const ServiceLines initial{"Name: \"\"", "Type: 0", "LoadType: 0"};
    EXPECT_EQ(rules_test::printedProperties(*provider), initial);

    const auto spooler = serviceInstalled(L"PrintSpooler", 272, 2);
    // The event's numbers are signed and stay so.
    const auto odd = serviceInstalled(L"Odd", -1, 4);
    const ProcessEvent start(test_support::makeProcess(71), event_samples::kTime, 1u);
    const ServiceLines spoolerLines{"Name: \"printspooler\"", "Type: 272", "LoadType: 2"};
    const ServiceLines oddLines{"Name: \"odd\"", "Type: -1", "LoadType: 4"};
    // Each step starts with a reset, so a process event that still shows the service before it
    // proves that the values outlive both the reset and the refusal. The second service is bound
    // at process scope and applies all the same, replacing all three values.
    rules_test::expectBindingSteps(*provider, {
                                                  {&start, false, false, initial},
                                                  {&spooler, false, true, spoolerLines},
                                                  {&start, false, false, spoolerLines},
                                                  {&odd, true, true, oddLines},
                                                  {&start, true, false, oddLines},
                                              });

    rules_test::FakeEvaluationContext context;
    // Binds the first service again, since the steps ended with the other one.
    context.event = &spooler;
    ASSERT_TRUE(provider->setContext(context));
    // The value reads as "printspooler", so the rule's spelling matches only without regard to
    // case.
    EXPECT_TRUE(rules_test::caseInsensitiveIsMatches(*provider, 0, L"PrintSpooler"));
    // The copy must carry the values of the current binding, not the empty name and zeros.
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()), spoolerLines);

    rules_test::FakeSqlTranslationContext sql;
    // The refusal comes from creating the translator, before any property is asked for.
    EXPECT_THROW((void)provider->createSQLTranslator(&sql), UnsupportedRuleSyntax);
}

TEST(ServiceProvider, EachPropertyHasItsOwnNames) {
    const auto provider = createServiceProvider();
    // Id 1 is Type. "AutoLoad" is a valid name, but of LoadType, so it must be refused here, as
    // "DriverType" is for id 2 below. The text "16" is refused although 16 is the number of a
    // known name.
    rules_test::expectEnumValues(*provider, 1,
                                 {
                                     {L"win32serviceownprocess", 16},
                                     {L"InteractiveShareProcess", 288},
                                     {L"DRIVERTYPE", 1},
                                     {L"AutoLoad", std::nullopt},
                                     {L"16", std::nullopt},
                                 });
    // Id 2 is LoadType. "BootLoad" stands for 0, so the returned flag, not the number, tells a
    // name that was found from one that was not.
    rules_test::expectEnumValues(*provider, 2,
                                 {
                                     {L"autoload", 2},
                                     {L"BootLoad", 0},
                                     {L"DisabledLoad", 4},
                                     {L"DriverType", std::nullopt},
                                 });
    std::int64_t value = 0;
    // Id 0 is Name, a string property, which has no symbolic values.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(0, L"AutoLoad", value));
}

}  // namespace
}  // namespace rules
