/*
 * Checks the provider that exposes the type code of a behavioural event as the property
 * FileOperations. The tests bind it to matching and foreign events, then look at how behaviour
 * names are parsed. The last one swaps the global locale, which is shared by the whole program,
 * and puts it back before it ends.
 */
#include <cstdint>
#include <locale>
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

std::unique_ptr<BehavioralEvent> behaviorReport(std::uint32_t code) {
    auto event =
        std::make_unique<BehavioralEvent>(test_support::makeProcess(40), event_samples::kTime);
    event->type = code;
    return event;
}

TEST(ProcessBehaviorProvider, BehaviourOfTheEventOnly) {
    const auto provider = createProcessBehaviorProvider();
    // Absent and 0 are different answers here: an unbound provider has no behaviour, while an
    // event of type 0 binds and prints 0.
    EXPECT_EQ(rules_test::printedProperties(*provider),
              std::vector<std::string>{"FileOperations: absent"});
    const auto rename = behaviorReport(3);
    const auto unknown = behaviorReport(0);
    const ProcessEvent start(test_support::makeProcess(41), event_samples::kTime, 1u);
    rules_test::expectBindingSteps(*provider,
                                   {
                                       {rename.get(), false, true, {"FileOperations: 3"}},
                                       // Behaviour is the event's: none at process scope.
                                       {rename.get(), true, false, {"FileOperations: absent"}},
                                       {&start, false, false, {"FileOperations: absent"}},
                                       {unknown.get(), false, true, {"FileOperations: 0"}},
                                   });

    // Bound again without a reset, another event is read anew rather than answered with the
    // last behaviour.
    rules_test::FakeEvaluationContext context;
    context.event = rename.get();
    ASSERT_TRUE(provider->setContext(context));
    // Taken while the rename is bound, so the copy must answer 3 without a context of its own.
    const auto copy = provider->clone();
    EXPECT_EQ(rules_test::printedProperties(*copy), std::vector<std::string>{"FileOperations: 3"});
    context.event = &start;
    // The refused bind also drops the earlier result: the provider prints absent afterwards and no
    // longer 3.
    EXPECT_FALSE(provider->setContext(context));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              std::vector<std::string>{"FileOperations: absent"});

    rules_test::FakeSqlTranslationContext sql;
    EXPECT_THROW((void)provider->createSQLTranslator(&sql), UnsupportedRuleSyntax);
}

TEST(ProcessBehaviorProvider, BehaviourNames) {
    const auto provider = createProcessBehaviorProvider();
    // Names match whole and without regard to letter case. "RenameBarrier" lacks its digit and
    // "RenameBarrier1 " has a space too many, so neither gives a value.
    rules_test::expectEnumValues(*provider, 0,
                                 {
                                     {L"RenameBarrier1", 3},
                                     {L"renamebarrier1", 3},
                                     {L"RENAMEBARRIER1", 3},
                                     {L"Unknown", 0},
                                     {L"blobdetection", 9},
                                     {L"MultiextRenameBarrier2", 8},
                                     {L"RenameBarrier", std::nullopt},
                                     {L"RenameBarrier1 ", std::nullopt},
                                     // Numbers are the integer pattern parser's.
                                     {L"3", std::nullopt},
                                 });
    std::int64_t value = 0;
    // FileOperations has id 0, and a name that is valid there is refused for id 1.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"RenameBarrier1", value));
}

// Names fold letter case through the global locale, wide letters included, where the access
// rights (the event model's lookup over UTF-8 bytes) fold ASCII only.
TEST(ProcessBehaviorProvider, NamesFoldCaseThroughTheGlobalLocale) {
    // The call returns the locale in force before, which is needed to restore it. Constructing
    // "C.UTF-8" throws if the system does not provide that locale.
    const std::locale previous = std::locale::global(std::locale("C.UTF-8"));
    const auto behavior = createProcessBehaviorProvider();
    const auto openProcess = createOpenProcessProvider();
    // U+0131, the dotless i, upper-cases to I.
    rules_test::expectEnumValues(*behavior, 0, {{L"RENAMEBARR\u0131ER1", 3}});
    // In UTF-8 the dotless i takes two bytes outside ASCII, so a fold limited to ASCII leaves them
    // alone and the name does not match.
    rules_test::expectEnumValues(*openProcess, 0, {{L"process_vm_wr\u0131te", std::nullopt}});
    // Without this, later tests in the same run would fold letters by the changed locale.
    std::locale::global(previous);
}

}  // namespace
}  // namespace rules
