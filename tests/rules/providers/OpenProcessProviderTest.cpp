/*
 * Checks the provider that exposes the access mask of a process-opening event as the integer
 * property AccessRight. The first test binds events with various masks and scopes, then covers
 * repeated binding, cloning and the refusal to translate to SQL. The second checks which right
 * names a rule may write for that property.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

OpenProcessEvent processOpened(std::int32_t mask) {
    return OpenProcessEvent(test_support::makeProcess(50), event_samples::kTime, mask);
}

TEST(OpenProcessProvider, AppliesWhenTheMaskIsNotEmpty) {
    const auto provider = createOpenProcessProvider();
    // An unbound provider prints 0 and not absent, which is also what the refused steps below
    // print.
    EXPECT_EQ(rules_test::printedProperties(*provider), std::vector<std::string>{"AccessRight: 0"});
    // 0x1410 is 4096 + 1024 + 16, hence the expected 5136: the mask is handed out whole, not split
    // into rights.
    const OpenProcessEvent queryAndRead = processOpened(0x1410);
    const OpenProcessEvent vmRead = processOpened(0x10);
    const OpenProcessEvent empty = processOpened(0);
    // The event keeps the mask signed; the top bit is a right like any other.
    const OpenProcessEvent topBit = processOpened(static_cast<std::int32_t>(0x80000000u));
    const ProcessEvent start(test_support::makeProcess(51), event_samples::kTime, 1u);
    // Each step gives the event, whether it is evaluated at process scope, whether binding must
    // succeed, and the lines printed afterwards. The top bit must come out as 2147483648, so the
    // signed mask has to be widened as unsigned; sign extension would make it negative.
    rules_test::expectBindingSteps(*provider,
                                   {
                                       {&queryAndRead, false, true, {"AccessRight: 5136"}},
                                       // The opened process is as much the subject.
                                       {&vmRead, true, true, {"AccessRight: 16"}},
                                       {&empty, false, false, {"AccessRight: 0"}},
                                       {&start, false, false, {"AccessRight: 0"}},
                                       {&start, true, false, {"AccessRight: 0"}},
                                       {&topBit, false, true, {"AccessRight: 2147483648"}},
                                   });

    rules_test::FakeEvaluationContext context;
    context.event = &vmRead;
    ASSERT_TRUE(provider->setContext(context));
    // Binding the same event again without a reset succeeds too, and the clone below answers 16
    // without being bound itself.
    EXPECT_TRUE(provider->setContext(context));
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()),
              std::vector<std::string>{"AccessRight: 16"});

    rules_test::FakeSqlTranslationContext sql;
    EXPECT_THROW((void)provider->createSQLTranslator(&sql), UnsupportedRuleSyntax);
}

TEST(OpenProcessProvider, AccessRightNames) {
    const auto provider = createOpenProcessProvider();
    // Letter case is ignored, but the whole name must match: a prefix, a trailing space or a plain
    // number yields no value.
    rules_test::expectEnumValues(*provider, 0,
                                 {
                                     {L"PROCESS_VM_READ", 0x10},
                                     {L"process_vm_read", 0x10},
                                     {L"Process_Vm_Write", 0x20},
                                     {L"PROCESS_ALL_ACCESS", 0x1FFFFF},
                                     {L"SYNCHRONIZE", 0x100000},
                                     {L"PROCESS_VM", std::nullopt},
                                     {L"PROCESS_VM_READ ", std::nullopt},
                                     {L"16", std::nullopt},
                                 });
    std::int64_t value = 0;
    // Id 1 is past the single property, so even a valid name is refused.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"PROCESS_VM_READ", value));
}

}  // namespace
}  // namespace rules
