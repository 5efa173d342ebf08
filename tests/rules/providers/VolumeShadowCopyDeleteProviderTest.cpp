/*
 * Checks the five texts that describe a deleted volume shadow copy: its device object, original
 * volume, originating machine, service machine and provider. A deletion event is bound, the lines
 * are printed and compared, and the provider is reset before it takes the next event. Values are
 * lower-cased on reading, and rule patterns are too, so a rule may use the event's own spelling.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/EventClassBindings.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using Lines = std::vector<std::string>;

std::unique_ptr<VolumeShadowCopyDeleteEvent> shadowCopyDeletion(VolumeShadowCopyInfo copy) {
    return std::make_unique<VolumeShadowCopyDeleteEvent>(test_support::makeProcess(80),
                                                         BaseEvent::Timestamp{}, copy);
}

// At process scope the list of bound classes is empty, so these properties can be used only in
// rules on the event itself.
TEST(VolumeShadowCopyDeleteProvider, AppliesToDeletionsAtEventScopeOnly) {
    const auto provider = createVolumeShadowCopyDeleteProvider();
    EXPECT_EQ(rules_test::classesBound(*provider, false), Lines{"VolumeShadowCopyDeleteEvent"});
    EXPECT_EQ(rules_test::classesBound(*provider, true), Lines{});
    EXPECT_EQ(provider->supportedOperationNames(), Lines{"DeleteVolumeShadowCopy"});
    // Valid ids are 0 to 4. Beyond them the type is still a case-insensitive string, and only the
    // null name shows that there is no such property.
    EXPECT_EQ(provider->getPropertyType(7, 3), PT_CaseInsensitiveString);
    EXPECT_EQ(provider->getPropertyName(5), nullptr);
}

TEST(VolumeShadowCopyDeleteProvider, ValuesReadLowerCased) {
    const auto provider = createVolumeShadowCopyDeleteProvider();
    const auto deletion = shadowCopyDeletion(
        VolumeShadowCopyInfo{{},
                             L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3",
                             L"\\\\?\\Volume{4C1B2F3A-0000-0000-0000-100000000000}\\",
                             L"WS-01.Corp.Example",
                             L"WS-01.Corp.Example",
                             L"Microsoft Software Shadow Copy provider 1.0"});
    const Lines expected{
        R"(SnapshotDeviceObject: "\\?\globalroot\device\harddiskvolumeshadowcopy3")",
        R"(OriginalVolumeName: "\\?\volume{4c1b2f3a-0000-0000-0000-100000000000}\")",
        R"(OriginatingMachine: "ws-01.corp.example")", R"(ServiceMachine: "ws-01.corp.example")",
        R"(ProviderName: "microsoft software shadow copy provider 1.0")"};
    EXPECT_EQ(rules_test::boundProperties(*provider, *deletion), expected);
    // The clone is compared while the original is still bound, so it must have brought the values
    // along.
    EXPECT_EQ(rules_test::printedProperties(*provider->clone()), expected);

    // A deletion with empty fields replaces every value.
    provider->resetContext();
    const auto empty = shadowCopyDeletion(VolumeShadowCopyInfo{});
    EXPECT_EQ(rules_test::boundProperties(*provider, *empty),
              (Lines{R"(SnapshotDeviceObject: "")", R"(OriginalVolumeName: "")",
                     R"(OriginatingMachine: "")", R"(ServiceMachine: "")", R"(ProviderName: "")"}));

    // A rule written with the event's spelling matches it.
    provider->resetContext();
    rules_test::FakeEvaluationContext context;
    // The same deletion is bound a second time, after the empty one. It is still alive here, as it
    // must be, because the context only points to it.
    context.event = deletion.get();
    EXPECT_EQ((rules_test::comparedWithPattern<PT_CaseInsensitiveString, comparators::is>(
                  *provider, 2, L"WS-01.Corp.Example", context)),
              EvaluationResult::True);
}

}  // namespace
}  // namespace rules
