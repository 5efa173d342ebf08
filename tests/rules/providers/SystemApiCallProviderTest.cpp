/*
 * Checks a group with the single property ApiName, which applies to any event and at either scope,
 * unlike a group that refuses foreign events. When there is no call to read, the property holds 16
 * instead of being absent, so a rule can still compare it. What was read from an API call event
 * stays until the provider is reset, which is why the tests bind both with and without a reset in
 * between.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// The call's number is set on the finished event, as the constructor takes only the process and
// the time.
std::unique_ptr<SystemApiCallEvent> apiCalled(std::uint16_t kind) {
    auto event =
        std::make_unique<SystemApiCallEvent>(test_support::makeProcess(80), event_samples::kTime);
    event->type = kind;
    return event;
}

TEST(SystemApiCallProvider, AlwaysAppliesWithNoCallOtherwise) {
    const auto provider = createSystemApiCallProvider();
    // 16 is already there before any binding, so it is the value for "no call", not something
    // taken from an event.
    EXPECT_EQ(rules_test::printedProperties(*provider), std::vector<std::string>{"ApiName: 16"});
    const auto credRead = apiCalled(10);
    const auto rawSocket = apiCalled(21845);
    const ProcessEvent start(test_support::makeProcess(81), event_samples::kTime, 1u);
    // All steps expect the provider to apply. The helper resets before each one, so 16 after a
    // step that read 10 shows the reset at work. The raw socket event is bound twice, and only the
    // scope differs: 16 at process scope, 21845 at event scope.
    rules_test::expectBindingSteps(*provider,
                                   {
                                       {credRead.get(), false, true, {"ApiName: 10"}},
                                       {&start, false, true, {"ApiName: 16"}},
                                       // At process scope the event is not read.
                                       {rawSocket.get(), true, true, {"ApiName: 16"}},
                                       {rawSocket.get(), false, true, {"ApiName: 21845"}},
                                       {&start, true, true, {"ApiName: 16"}},
                                   });

    // Moving on to the event's process keeps the call read for the event.
    rules_test::FakeEvaluationContext context;
    context.event = credRead.get();
    ASSERT_TRUE(provider->setContext(context));
    // No reset happens between the two bindings here. The steps above give 16 for a call event at
    // process scope after a reset; without one, the 10 read at event scope must remain.
    context.processScope = true;
    EXPECT_TRUE(provider->setContext(context));
    EXPECT_EQ(rules_test::printedProperties(*provider), std::vector<std::string>{"ApiName: 10"});
    // The clone takes over the call that was read, not the value for "no call".
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()),
              std::vector<std::string>{"ApiName: 10"});

    rules_test::FakeSqlTranslationContext sql;
    EXPECT_THROW((void)provider->createSQLTranslator(&sql), UnsupportedRuleSyntax);
}

TEST(SystemApiCallProvider, NamesAreCaseSensitive) {
    const auto provider = createSystemApiCallProvider();
    // Unlike the type names of tasks and services, these must match in case. Two calls accept a
    // second spelling with the same number: "SetWindowsHookEx" and "SetWindowsHookExt" both give
    // 1, and "RegisterRawInputDevices" is also read without its final "s" as 2. The number 16 has
    // no textual form here, so "16" is refused.
    rules_test::expectEnumValues(*provider, 0,
                                 {
                                     {L"CredRead", 10},
                                     {L"credread", std::nullopt},
                                     {L"CREDREAD", std::nullopt},
                                     {L"SetWinEventHook", 0},
                                     {L"SetWindowsHookEx", 1},
                                     {L"SetWindowsHookExt", 1},
                                     {L"RegisterRawInputDevices", 2},
                                     {L"RegisterRawInputDevice", 2},
                                     {L"registerrawinputdevice", std::nullopt},
                                     {L"RawSocketCreated", 21845},
                                     {L"SocketFilterAttached", 21846},
                                     {L"VaultEnumerateCredentials", 12},
                                     {L"16", std::nullopt},
                                 });
    std::int64_t value = 0;
    // The group has only id 0, so id 1 is out of range; it is answered with false even for a name
    // that id 0 knows.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"CredRead", value));
}

}  // namespace
}  // namespace rules
