/*
 * Checks how the Nimbra provider turns a module's cloud record into the rule properties
 * Reputation, Popularity and Age. A mocked cache supplies the record, an event is bound to the
 * provider through a shared context, and the printed properties are compared with expected lines.
 * The provider keeps what it read until another module is bound, so the order of binds in a test
 * decides how many cache reads it expects. Further tests cover clones, modules with a substitute
 * hash, and the name and SQL answers that need no bound module.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "rules/providers/ModuleProviderTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/MockModuleInfo.h"

namespace rules {
namespace {

using rules_test::moduleIdentity;
using rules_test::moduleLoad;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Lines = std::vector<std::string>;

std::shared_ptr<const cloudutils::CloudData> cloudRecord(std::optional<std::uint32_t> age,
                                                         std::optional<std::uint32_t> reputation,
                                                         std::optional<std::int32_t> status,
                                                         std::optional<std::uint64_t> volume) {
    // A missing status stays an empty verdict instead of turning into status 0, so the record can
    // say that there is none.
    std::optional<cloudutils::CloudDetectionStatus> verdict;
    if (status) {
        verdict = cloudutils::CloudDetectionStatus{*status};
    }
    return std::make_shared<const cloudutils::CloudData>(age, reputation, verdict, volume);
}

class NimbraProviderTest : public ::testing::Test {
protected:
    // Declared ahead of the provider, which is given its address: members are destroyed in reverse
    // order, so the cache outlives the provider. NiceMock silences warnings about calls without an
    // expectation.
    NiceMock<MockModuleInfoCache> cache;
    std::unique_ptr<IPropertiesProvider> provider = createNimbraProvider(&cache);
    rules_test::FakeEvaluationContext context;

    bool bind(IPropertiesProvider& target, const BaseEvent& event) {
        // Only the address is stored, so the caller's event must stay alive for as long as the
        // context is used with it.
        context.event = &event;
        return target.setContext(context);
    }
};

TEST_F(NimbraProviderTest, DerivesReputationAndHandsOutVolumeAndAge) {
    struct CloudCase {
        std::optional<std::uint32_t> age;
        std::optional<std::uint32_t> reputation;
        std::optional<std::int32_t> status;
        std::optional<std::uint64_t> volume;
        Lines expected;
    };
    // For status 5 the expected reputation is ten minus the recorded one: 3 gives 7 and 12 gives
    // -2, so the result may be negative. With a recorded 4, status 1 gives 9, while 128 and 129
    // give 1. Reputation is absent when either the status or the recorded value is missing, and
    // Age still answers. A volume of 0 prints as 0, not as absent.
    const std::vector<CloudCase> cases{
        {1, 4, 128, 1500, {"Reputation: 1", "Popularity: 1500", "Age: 1"}},
        {1, 4, 129, 0, {"Reputation: 1", "Popularity: 0", "Age: 1"}},
        {1, 4, 1, 10, {"Reputation: 9", "Popularity: 10", "Age: 1"}},
        {1, 3, 5, 2147483648, {"Reputation: 7", "Popularity: 2147483648", "Age: 1"}},
        // The whole volume: its low 32 bits would read 705032704.
        {1, 12, 5, 5000000000, {"Reputation: -2", "Popularity: 5000000000", "Age: 1"}},
        // Counts beyond the signed range stop at its end.
        {0,
         4,
         std::nullopt,
         18446744073709551615u,
         {"Reputation: absent", "Popularity: 9223372036854775807", "Age: 0"}},
        {4294967295u,
         std::nullopt,
         5,
         std::nullopt,
         {"Reputation: absent", "Popularity: absent", "Age: 4294967295"}},
    };
    char digit = '1';
    for (const CloudCase& row : cases) {
        // Each row gets an identity of its own, from '1' to '7'. With a repeated one the provider
        // would keep its binding and answer from the record of the row before.
        const UniqueModuleIdentifier id = moduleIdentity(digit++);
        ON_CALL(cache, getModuleNimbra(id, _))
            .WillByDefault(Return(cloudRecord(row.age, row.reputation, row.status, row.volume)));
        const auto load = moduleLoad(id);
        ASSERT_TRUE(bind(*provider, *load));
        EXPECT_EQ(rules_test::printedProperties(*provider), row.expected)
            << row.status.value_or(-1);
    }
}

TEST_F(NimbraProviderTest, ReadsTheCloudDataOncePerBoundModule) {
    const UniqueModuleIdentifier first = moduleIdentity('1');
    const UniqueModuleIdentifier second = moduleIdentity('2');
    // Absent at first, and that stays in force until another module was bound in between.
    EXPECT_CALL(cache, getModuleNimbra(first, _))
        .WillOnce(Return(nullptr))
        .WillOnce(Return(cloudRecord(3, 4, 5, 100)));
    // The two WillOnce actions above allow exactly two reads for the first module, and this one
    // exactly one for the second, so a surplus or a lacking read fails the test.
    EXPECT_CALL(cache, getModuleNimbra(second, _)).WillOnce(Return(nullptr));
    const auto load = moduleLoad(first);
    const auto again = moduleLoad(moduleIdentity('1', true, true));
    const auto other = moduleLoad(second);
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Reputation: absent", "Popularity: absent", "Age: absent"}));
    provider->resetContext();
    // A shared SHA-1 keeps the binding.
    ASSERT_TRUE(bind(*provider, *again));
    // Another read here would have used up the stored record and printed "Age: 3".
    EXPECT_EQ(rules_test::printedProperties(*provider)[2], "Age: absent");
    ASSERT_TRUE(bind(*provider, *other));
    EXPECT_EQ(rules_test::printedProperties(*provider)[2], "Age: absent");
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Reputation: 6", "Popularity: 100", "Age: 3"}));
    // An event without a module is refused; the module bound before still answers.
    const auto anonymous = moduleLoad(UniqueModuleIdentifier{});
    EXPECT_FALSE(bind(*provider, *anonymous));
    EXPECT_EQ(rules_test::printedProperties(*provider)[0], "Reputation: 6");
}

TEST_F(NimbraProviderTest, ACloneReadsTheCloudDataAgain) {
    const UniqueModuleIdentifier id = moduleIdentity('1');
    EXPECT_CALL(cache, getModuleNimbra(id, _))
        .Times(2)
        .WillRepeatedly(Return(cloudRecord(3, 4, 5, 100)));
    const auto load = moduleLoad(id);
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(rules_test::printedProperties(*provider)[2], "Age: 3");
    // The clone, bound to the same module, still asks the cache itself, which is the second of the
    // two expected calls. Printing it twice adds no third.
    const auto clone = provider->clone();
    ASSERT_TRUE(bind(*clone, *load));
    EXPECT_EQ(rules_test::printedProperties(*clone)[2], "Age: 3");
    EXPECT_EQ(rules_test::printedProperties(*clone)[1], "Popularity: 100");
}

// The cloud knows nothing by a made-up hash; the module groups still describe the module.
TEST_F(NimbraProviderTest, ASubstituteHashBindsModuleButNotNimbra) {
    const UniqueModuleIdentifier id = moduleIdentity('1');
    auto process = test_support::makeProcess(30, L"/bin/tool", 1, id);
    process->fakeHash = true;
    context.process = process;
    // At process scope the subject is the process's own module, identity '1', and not the loaded
    // one, identity '2'.
    context.processScope = true;
    const auto load = moduleLoad(moduleIdentity('2'));
    EXPECT_CALL(cache, getModuleNimbra(_, _)).Times(0);
    EXPECT_FALSE(bind(*provider, *load));
    const auto client = createClientNimbraProvider(&cache);
    EXPECT_FALSE(bind(*client, *load));
    const auto module = createModuleProvider(&cache, &utils::systemNow);
    ASSERT_TRUE(bind(*module, *load));
    EXPECT_EQ(rules_test::printedProperties(*module)[12], "Sha1: " + std::string(40, '1'));
    // A made-up hash on the loaded module itself is skipped the same way.
    context.processScope = false;
    const auto substitute = moduleLoad(moduleIdentity('3'), true);
    EXPECT_FALSE(bind(*provider, *substitute));
}

TEST(NimbraProviderGroups, NamesAndTranslators) {
    // A null cache is enough here, because these answers come without a bound module.
    const auto provider = createNimbraProvider(nullptr);
    const auto client = createClientNimbraProvider(nullptr);
    EXPECT_EQ(client->getName(), L"ClientNimbra");
    // Starts at 9 so that the 0 checked below must have been written by the lookup.
    std::uint32_t id = 9;
    EXPECT_TRUE(provider->findProperty(L"reputation", id));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(provider->findProperty(L"Ages", id));
    // The properties have ids 0 to 2. For id 3 the type still answers with a string type, while
    // the name is null.
    EXPECT_EQ(provider->getPropertyType(3, 1), PT_CaseInsensitiveString);
    EXPECT_EQ(provider->getPropertyName(3), nullptr);
    std::int64_t value = 0;
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(0, L"High", value));
    rules_test::FakeSqlTranslationContext context;
    EXPECT_NE(provider->createSQLTranslator(&context), nullptr);
    EXPECT_THROW((void)client->createSQLTranslator(&context), UnsupportedRuleSyntax);
}

}  // namespace
}  // namespace rules
