#include "rules/host/ActionsExpirations.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "rules/engine/RuleLanguage.h"
#include "support/MockReporting.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

namespace {

constexpr std::int32_t kKill = static_cast<std::int32_t>(rules::action::KillProcess);
constexpr std::int32_t kKillParent = static_cast<std::int32_t>(rules::action::KillParentProcess);
constexpr std::int32_t kAll = 0x1DBED78;
constexpr std::uint64_t kMinute = 60000000;

struct ExpirationsCase {
    const char* text;
    // Empty: the text is refused and the defaults stay in force.
    rules::ActionsExpirations loaded;
};

const ExpirationsCase kExpirationsCases[] = {
    {"", {{kKill, 30 * kMinute}, {kKillParent, 30 * kMinute}, {kAll, 60 * kMinute}}},
    {"KillProcess,10m", {{kKill, 10 * kMinute}, {kKillParent, 30 * kMinute}, {kAll, 60 * kMinute}}},
    {"All,2h", {{kAll, 120 * kMinute}}},
    {"All,2h,KillProcess,5m", {{kAll, 120 * kMinute}, {kKill, 5 * kMinute}}},
    {"All,2h,KillProcess,0", {{kAll, 120 * kMinute}, {kKill, 0}}},
    {"All,1h,KillProcess,90s,KillProcess,1h", {{kAll, 60 * kMinute}, {kKill, 60 * kMinute}}},
    {"killprocess ,1h,All,1d", {{kKill, 60 * kMinute}, {kAll, 24 * 60 * kMinute}}},
    {"KillProcess,1h,", {}},
    {"KillProcess, 1h", {}},
    {"all,2h", {}},
    {"TriggerDetection,1h", {}},
    {"NoSuchAction,1h", {}},
    {"KillProcess,10", {}},
    {"KillProcess", {}},
};

class ActionsExpirationsTest : public testing::TestWithParam<ExpirationsCase> {};

TEST_P(ActionsExpirationsTest, LoadsTheTableOrFallsBackToTheDefaults) {
    const ExpirationsCase& c = GetParam();
    control_test::SettingsFiles settings;
    auto configuration = settings.make(std::string("[Agent]\nActionsExpirations=") + c.text + "\n");
    RecordingReporting reporting;

    const auto loaded = rules::loadActionsExpirations(*configuration, &reporting);

    if (c.loaded.empty()) {
        EXPECT_EQ(loaded, rules::defaultActionsExpirations());
        ASSERT_EQ(reporting.messages().size(), 1u);
        EXPECT_THAT(reporting.messages()[0],
                    testing::StartsWith("Failed to load Rules Actions Expirations. Invalid Rule"));
    } else {
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_THAT(reporting.messages(), testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ActionsExpirationsTest, testing::ValuesIn(kExpirationsCases));

// The settings file trims a value, so blanks at its ends are tried on the parser itself.
TEST(ActionsExpirations, BlanksAroundTheWholeTextAreRefused) {
    EXPECT_THROW(rules::parseActionsExpirations("KillProcess,1h "), std::runtime_error);
    EXPECT_THROW(rules::parseActionsExpirations(" All,2h"), std::runtime_error);
    EXPECT_EQ(rules::parseActionsExpirations(" killprocess ,1h"),
              (rules::ActionsExpirations{{kKill, 60 * kMinute}}));
}

TEST(ActionsExpirations, RefusalsNameTheTextAsWritten) {
    EXPECT_THROW(
        {
            try {
                rules::parseActionsExpirations("KillProcess,1h,");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid Rules Actions Expirations: KillProcess,1h, ");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                rules::parseActionsExpirations("KillProcess, 1h");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(
                    e.what(),
                    "Invalid Rule Action Expiration, rule: KillProcess, expiration time:  1h");
                throw;
            }
        },
        std::runtime_error);
}

TEST(ActionsExpirations, SectionFollowsTheApplicationKind) {
    control_test::SettingsFiles settings;
    test_support::writeFile(
        settings.mainPath(),
        "[Agent]\nActionsExpirations=All,1m\n[Server]\nActionsExpirations=All,2m\n");
    for (const auto& [kind, expected] :
         {std::pair{ApplicationKind::Server, 2 * kMinute},
          std::pair{ApplicationKind::Agent, kMinute}, std::pair{ApplicationKind::Other, kMinute}}) {
        ConfigurationManager configuration(nullptr, kind, settings.mainPath(),
                                           settings.policyPath());
        EXPECT_EQ(rules::loadActionsExpirations(configuration, nullptr).at(kAll), expected);
    }
}

TEST(ActionsExpirations, LookupFallsBackToAllOnlyForExpirableActions) {
    const rules::ActionsExpirations table{{kKill, 5}, {kAll, 9}};
    EXPECT_EQ(rules::actionExpiration(table, kKill), 5u);
    EXPECT_EQ(rules::actionExpiration(table, static_cast<std::int32_t>(rules::action::Reboot)), 9u);
    EXPECT_EQ(
        rules::actionExpiration(table, static_cast<std::int32_t>(rules::action::TriggerDetection)),
        0u);
    EXPECT_EQ(rules::actionExpiration({}, kKill), 0u);
}

}  // namespace
