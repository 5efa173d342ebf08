// The shared rules test doubles behave as the interfaces they stand in for promise, so that
// tests built on them fail for the code under test and not for the double.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

TEST(RulesTestDoubles, ProviderBindsToTheFakeContext) {
    rules_test::MockPropertiesProvider provider(
        L"Sample", {{L"Name", PT_CaseInsensitiveString}, {L"Count", PT_UnsignedInteger}});
    provider.strings[0] = L"cmd.exe";
    provider.unsignedIntegers[1] = 3;
    rules_test::FakeEvaluationContext context;
    context.process = test_support::makeChain(3, 10);

    std::wstring_view name;
    EXPECT_FALSE(provider.typed<PT_CaseInsensitiveString>().getProperty(0, name));
    EXPECT_TRUE(provider.setContext(context));
    EXPECT_TRUE(provider.isContextSet());
    EXPECT_TRUE(provider.typed<PT_CaseInsensitiveString>().getProperty(0, name));
    EXPECT_EQ(name, L"cmd.exe");
    std::uint32_t id = 9;
    EXPECT_TRUE(provider.findProperty(L"COUNT", id));
    EXPECT_EQ(id, 1u);

    provider.onBind = [](IConditionEvaluationCtx& bound) { return bound.isProcessScope(); };
    EXPECT_FALSE(provider.setContext(context));
    EXPECT_EQ(provider.bindCount, 2);
    EXPECT_FALSE(provider.typed<PT_CaseInsensitiveString>().getProperty(0, name));

    // Walking up the chain positions the context on each ancestor in turn.
    EXPECT_EQ(context.nextAncestor(false), std::make_pair(true, 1u));
    EXPECT_EQ(context.getProcess()->pid, 11u);
    EXPECT_TRUE(provider.setContext(context));
    EXPECT_EQ(context.nextAncestor(false), std::make_pair(true, 2u));
    EXPECT_EQ(context.nextAncestor(false), std::make_pair(false, 2u));
}

TEST(RulesTestDoubles, MySqlLiteralsEscapeWhatCouldEndThem) {
    const rules_test::FakeSqlTranslationContext sql;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "'plain'"},
        {"O'Neil", "'O\\'Neil'"},
        {"C:\\Windows", "'C:\\\\Windows'"},
        {"x\\'; DROP TABLE events; --", "'x\\\\\\'; DROP TABLE events; --'"},
        {std::string("a\0b", 3), "'a\\0b'"},
        {"", "''"},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(sql.quoteString(text, '\''), quoted) << text;
    }
    EXPECT_EQ(sql.quoteString("say \"hi\"", '"'), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(sql.statementsHandler().getDbmsType(), EDbmsType::MySql);
}

}  // namespace
}  // namespace rules
