/*
 * Checks a provider that answers the same four version properties whatever the scope of the
 * binding, and whose SQL translation is refused with a fixed message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/SqlTranslation.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

TEST(HalvikProvider, TheAgentsVersionAtEveryScope) {
    const std::vector<std::string> version{"VersionString: \"3.0.5767.0\"", "VersionMajor: 3",
                                           "VersionMinor: 0", "BuildNumber: 5767"};
    const SystemApiCallEvent event(test_support::makeProcess(40), BaseEvent::Timestamp{});
    for (const bool processScope : {false, true}) {
        const auto provider = createHalvikProvider();
        EXPECT_EQ(rules_test::boundProperties(*provider, event, processScope), version);
        // The clone is taken from the bound provider and gets no context of its own, yet prints
        // the same four lines.
        EXPECT_EQ(rules_test::printedProperties(*provider->clone()), version);
    }
    const auto provider = createHalvikProvider();
    // Compared with its case kept.
    EXPECT_EQ(provider->getPropertyType(0, 3), PT_CaseSensitiveString);
    // Ids run from 0 to 3, so 4 is one past the last: the type falls back to the case-insensitive
    // string and the name is null.
    EXPECT_EQ(provider->getPropertyType(4, 3), PT_CaseInsensitiveString);
    EXPECT_EQ(provider->getPropertyName(4), nullptr);

    rules_test::FakeSqlTranslationContext context;
    try {
        (void)provider->createSQLTranslator(&context);
        // Reached only when no exception was thrown.
        ADD_FAILURE();
    } catch (const UnsupportedRuleSyntax& error) {
        EXPECT_STREQ(error.what(), "Translator for provider Halvik is not implemented!");
    }
}

}  // namespace
}  // namespace rules
