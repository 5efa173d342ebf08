/*
 * Checks the properties that tie an event to the managed computer: its name, its groups and
 * whether its module is flagged safe. The fixture keeps one context and one mocked module cache,
 * and a test changes the computer node or the event and binds again without a reset. The legacy
 * agent form takes the flag from the module's metadata, while the others ask for target groups and
 * compare them with the computer's. Call counts on the mock show which answers the provider keeps,
 * and a new node must drop them. Property ids are 0 for Safe, then name, group and hierarchy.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using Lines = std::vector<std::string>;

// Host-7 (id 12) in Servers (5) in Europe (9) in All (1).
std::shared_ptr<INode> computerInServers() {
    // Built from the root down, because each node takes its parent as an argument.
    auto all = std::make_shared<rules_test::GroupTreeNode>(L"All", 1, nullptr);
    auto europe = std::make_shared<rules_test::GroupTreeNode>(L"Europe", 9, all);
    auto servers = std::make_shared<rules_test::GroupTreeNode>(L"Servers", 5, europe);
    return std::make_shared<rules_test::GroupTreeNode>(L"Host-7", 12, servers);
}

class EnterpriseProviderTest : public ::testing::Test {
protected:
    // NiceMock lets calls without an expectation pass quietly with a default answer, so tests
    // about names need not set up the flag.
    NiceMock<MockModuleInfoCache> cache;
    rules_test::FakeEvaluationContext context;
    // Has to stay above load, whose initializer reads it; members are initialized in the order of
    // their declaration.
    const UniqueModuleIdentifier module = moduleIdentity('1');
    std::unique_ptr<DllLoadEvent> load = moduleLoad(module);

    // The context keeps only the address of the event, so the caller's event must stay alive while
    // the binding is in use.
    bool bind(IPropertiesProvider& provider, const BaseEvent& event) {
        context.event = &event;
        return provider.setContext(context);
    }
    // Turns the two outcomes of a read into one value: nullopt when the property has no value,
    // otherwise the flag. This keeps unknown apart from false.
    static std::optional<bool> safe(IPropertiesProvider& provider) {
        bool value = false;
        return provider.typed<PT_Bool>().getProperty(0, value) ? std::optional(value)
                                                               : std::nullopt;
    }
};

TEST_F(EnterpriseProviderTest, NamesTheComputerAndItsGroups) {
    const auto provider = createLegacyEnterpriseProvider(&cache);
    context.computer = computerInServers();
    ASSERT_TRUE(bind(*provider, *load));
    // Names are read in lower case. The group is the direct parent, and the hierarchy runs up to
    // the root but leaves out the computer itself. With no flag set up on the mock, Safe reads
    // false and not absent.
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Safe: false", R"(ComputerName: "host-7")", R"(ComputerGroup: "servers")",
                     R"(ComputerGroupHierarchy: {"all", "europe", "servers"})"}));

    // A computer outside any group, and the root added though its own name differs.
    context.computer = std::make_shared<rules_test::GroupTreeNode>(L"Lone", 3, nullptr);
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Safe: false", R"(ComputerName: "lone")", R"(ComputerGroup: "all")",
                     R"(ComputerGroupHierarchy: {"all"})"}));

    // No node: the computer properties have no value.
    context.computer = nullptr;
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Safe: false", "ComputerName: absent", "ComputerGroup: absent",
                     "ComputerGroupHierarchy: absent"}));
}

TEST_F(EnterpriseProviderTest, RefusesTheRootGroupAsAHierarchyPattern) {
    const auto provider = createLegacyEnterpriseProvider(nullptr);
    // The hierarchies read in the test before contain "all" even for a node without a parent, so a
    // pattern for it would not tell computers apart. The whole text is compared in any case: "Al"
    // and "Alls" are accepted, and so is empty text.
    for (const auto& [text, accepted] :
         std::vector<std::pair<std::wstring, bool>>{{L"ALL", false},
                                                    {L"all", false},
                                                    {L"Al", true},
                                                    {L"Alls", true},
                                                    {L"All Computers", true},
                                                    {L"", true}}) {
        std::wstring pattern;
        EXPECT_EQ(provider->typed<PT_StringsSet>().parsePattern(3, text, pattern, 1), accepted)
            << utils::wideToUtf8(text);
    }
    std::wstring pattern;
    // Property 0 is the Safe flag and not a set of strings, so even an ordinary group name is
    // refused.
    EXPECT_FALSE(provider->typed<PT_StringsSet>().parsePattern(0, L"Servers", pattern, 1));
}

TEST_F(EnterpriseProviderTest, AgentSafeFlagIsTheRecordsAndStaysCached) {
    const auto provider = createLegacyEnterpriseProvider(&cache);
    auto flagged = std::make_shared<ModuleMetadata>(module);
    flagged->safeFlag = true;
    auto cleared = std::make_shared<ModuleMetadata>(module);
    cleared->safeFlag = false;
    // Two single answers mean exactly two lookups in the whole test. A third one, or one for
    // another module, would fail it.
    EXPECT_CALL(cache, getMetadata(module)).WillOnce(Return(flagged)).WillOnce(Return(cleared));
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(safe(*provider), true);
    // Changed flags are seen only once the cache entry is dropped: here by a new node.
    const auto again = moduleLoad(module);
    ASSERT_TRUE(bind(*provider, *again));
    EXPECT_EQ(safe(*provider), true);
    // The clone answers without a lookup of its own, so the cached flag is copied with it.
    EXPECT_EQ(safe(*provider->clone()), true);
    context.computer = computerInServers();
    ASSERT_TRUE(bind(*provider, *again));
    // The new node emptied the cache, and this read makes the second lookup, which returns the
    // cleared record.
    EXPECT_EQ(safe(*provider), false);
    // An event without a module: no value, though the answer stays cached.
    const auto anonymous = moduleLoad(UniqueModuleIdentifier{});
    ASSERT_TRUE(bind(*provider, *anonymous));
    EXPECT_EQ(safe(*provider), std::nullopt);
}

TEST_F(EnterpriseProviderTest, ServerSafeFlagHoldsForTheComputersGroups) {
    struct TargetsCase {
        std::optional<std::vector<int>> targets;
        std::optional<bool> expected;
    };
    // Host-7 belongs to groups 5, 9 and 1. Targets 5 and 9 therefore hold, and 7 does not. nullopt
    // stands for a cache that cannot tell the targets, which must read as no value.
    const std::vector<TargetsCase> cases{
        {std::vector<int>{5, 9}, true},
        {std::vector<int>{7}, false},
        {std::nullopt, std::nullopt},
    };
    for (const bool legacy : {true, false}) {
        for (const TargetsCase& row : cases) {
            // A new provider for each row keeps the flag cached by one row from answering the
            // next.
            const auto provider = createEnterpriseProvider(&cache, legacy);
            context.computer = computerInServers();
            if (row.targets) {
                // One answer serves the two reads below, so a known list of targets must be kept
                // by the provider. SetArgPointee fills the output vector, and the returned true
                // says that it is valid.
                EXPECT_CALL(cache, getSafeFlagTargets(module, _))
                    .WillOnce(DoAll(SetArgPointee<1>(*row.targets), Return(true)));
            } else {
                // Unknown is not kept: every read asks again.
                EXPECT_CALL(cache, getSafeFlagTargets(module, _))
                    .Times(2)
                    .WillRepeatedly(Return(false));
            }
            ASSERT_TRUE(bind(*provider, *load));
            EXPECT_EQ(safe(*provider), row.expected);
            EXPECT_EQ(safe(*provider), row.expected);
            ::testing::Mock::VerifyAndClearExpectations(&cache);
        }
    }
    // Without a node no group can hold the flag.
    const auto provider = createClientEnterpriseProvider(&cache, false);
    context.computer = nullptr;
    // The targets are known but there are no groups to compare them with, so the result is false
    // and not absent, even though the list contains 1, the root's id in the test tree.
    EXPECT_CALL(cache, getSafeFlagTargets(module, _))
        .WillOnce(DoAll(SetArgPointee<1>(std::vector<int>{0, 1}), Return(true)));
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(safe(*provider), false);
}

TEST_F(EnterpriseProviderTest, ANewNodeDropsEveryCache) {
    const auto provider = createEnterpriseProvider(&cache, true);
    context.computer = computerInServers();
    // The two calls belong to the first and the last node. Binding the same node again in between
    // must be answered from the provider's cache, or the count would be exceeded.
    EXPECT_CALL(cache, getSafeFlagTargets(module, _))
        .Times(2)
        .WillRepeatedly(DoAll(SetArgPointee<1>(std::vector<int>{5}), Return(true)));
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(safe(*provider), true);
    EXPECT_EQ(rules_test::printedProperties(*provider)[1], R"(ComputerName: "host-7")");
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(safe(*provider), true);
    // This computer has no group 5 above it, so the same targets now give false, and the name and
    // groups must change as well.
    context.computer = std::make_shared<rules_test::GroupTreeNode>(L"Other", 40, nullptr);
    ASSERT_TRUE(bind(*provider, *load));
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Safe: false", R"(ComputerName: "other")", R"(ComputerGroup: "all")",
                     R"(ComputerGroupHierarchy: {"all"})"}));
}

TEST(EnterpriseProviderGroups, FormsAndTranslators) {
    // The form that is not legacy offers Safe alone, so the computer names cannot be found in it.
    // No cache is needed as long as no flag is read.
    const auto plain = createEnterpriseProvider(nullptr, false);
    std::uint32_t id = 0;
    EXPECT_TRUE(plain->findProperty(L"SAFE", id));
    EXPECT_FALSE(plain->findProperty(L"ComputerName", id));
    EXPECT_EQ(plain->getPropertiesCount(), 1u);
    const auto client = createLegacyClientEnterpriseProvider(nullptr);
    EXPECT_EQ(client->getName(), L"ClientEnterprise");
    EXPECT_EQ(client->getPropertiesCount(), 4u);
    EXPECT_EQ(client->getPropertyType(3, 1), PT_StringsSet);
    rules_test::FakeSqlTranslationContext context;
    // Both client forms refuse translation to SQL, whether legacy or not, while the two other
    // forms below return a translator.
    EXPECT_THROW((void)client->createSQLTranslator(&context), UnsupportedRuleSyntax);
    EXPECT_THROW(
        (void)createClientEnterpriseProvider(nullptr, false)->createSQLTranslator(&context),
        UnsupportedRuleSyntax);
    EXPECT_NE(plain->createSQLTranslator(&context), nullptr);
    EXPECT_NE(createLegacyEnterpriseProvider(nullptr)->createSQLTranslator(&context), nullptr);
}

}  // namespace
}  // namespace rules
