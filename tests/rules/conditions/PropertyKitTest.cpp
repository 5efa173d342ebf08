/*
 * Pins down the small building blocks of rule conditions: join texts and condition sets, the
 * refusals a provider inherits, the flags around binding a context, and the parsers and
 * comparators of the property types. A stub provider whose bind answer can be switched drives the
 * provider tests, while the type tests call parsers and comparators directly on literals. Parsers
 * report success as a bool and write through an out argument, so several tests preload that
 * argument to see whether a refusal leaves it alone. In the binding tests the order of setContext
 * and resetContext calls is itself what is being checked.
 */
#include <arpa/inet.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rules/conditions/PropertyTypes.h"
#include "rules/conditions/SqlTranslation.h"
#include "rules/engine/ConditionEvaluationCtx.h"
#include "rules/engine/IPropertiesProvider.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

// Answers lookups with nothing and a count of 0, so what the tests observe comes from the
// behaviour inherited from the interface. The name it returns, Sample, has to reappear in the
// refusal text of createSQLTranslator.
class NamedProvider : public IPropertiesProvider {
public:
    // Builds a fresh object instead of copying this one: a clone starts again with bindAnswer true
    // and the default operations. The copy constructor, used further down, does carry both over.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<NamedProvider>();
    }
    bool findProperty(std::wstring_view, std::uint32_t&) const override { return false; }
    EPropertyType getPropertyType(std::uint32_t, std::uint32_t) const override {
        return PT_DualString;
    }
    const wchar_t* getPropertyName(std::uint32_t) const override { return nullptr; }
    std::uint32_t getPropertiesCount() const override { return 0; }
    std::wstring_view getName() const override { return L"Sample"; }
    std::span<const std::uint8_t> getSupportedOperations() const override { return operations; }
    // Returned by setContextImpl, so a test can let a bind fail after the provider has already
    // been asked.
    bool bindAnswer = true;
    // 200 belongs to no named operation, which makes supportedOperationNames fall back to
    // "Unknown" for it instead of dropping the entry.
    std::vector<std::uint8_t> operations{Scripts, 200};

protected:
    bool setContextImpl(IConditionEvaluationCtx&) override { return bindAnswer; }
};

TEST(PropertyKitSql, SharedJoinsByteForByte) {
    EXPECT_EQ(makeProcessJoinStatement("processes", LeftJoin).text,
              "LEFT JOIN processes AS event_processes ON (event_processes.clientId = "
              "events.client) AND (event_processes.processId = events.process)");
    EXPECT_EQ(parentProcessJoin().text,
              "LEFT JOIN processes AS parent_event_processes ON "
              "(parent_event_processes.processId = event_processes.parentId)");
    EXPECT_EQ(eventTargetProcessJoin().text,
              "LEFT JOIN processes AS event_target_processes ON "
              "(event_target_processes.processId = events.targetProcess)");
    EXPECT_EQ(additionalModuleJoin().text,
              "LEFT JOIN module_events ON (module_events.eventId = events.eventId)");
    // The same address twice means the function hands out one shared statement and does not build
    // a new one per call.
    EXPECT_EQ(&parentProcessJoin(), &parentProcessJoin());

    std::vector<JoinStatement> joins;
    // Three appends leave two joins: the third equals the first by value and is skipped. The first
    // one keeps index 0, so joins stay in order of first appearance.
    appendUniqueJoin(joins, parentProcessJoin());
    appendUniqueJoin(joins, additionalModuleJoin());
    appendUniqueJoin(joins, parentProcessJoin());
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[0], parentProcessJoin());

    SqlConditionSet set;
    // No conditions give an empty text, not "()", so a caller can tell that there is nothing to
    // filter on.
    EXPECT_EQ(set.toSqlConjunction(), "");
    set.add("b = 1");
    // An empty condition is dropped; kept, it would put "()" into the conjunction, which is not
    // valid SQL.
    set.add("");
    EXPECT_EQ(set.toSqlConjunction(), "(b = 1)");
    // Added last but written first, so the output does not follow the order of insertion.
    set.add("a = 2");
    EXPECT_EQ(set.toSqlConjunction(), "(a = 2) AND (b = 1)");
    EXPECT_EQ(set.toSql(), "(a = 2) OR (b = 1)");
}

TEST(PropertyKitSql, DefaultsRefuseTranslation) {
    NamedProvider provider;
    try {
        (void)provider.createSQLTranslator(nullptr);
        FAIL();
    } catch (const UnsupportedRuleSyntax& error) {
        EXPECT_STREQ(error.what(), "Translator for provider Sample is not implemented!");
    }
    // A null context is accepted at construction; the refusal comes when a join or a condition is
    // asked for.
    IRulesPropertiesProvidersSQLTranslator translator(nullptr);
    EXPECT_THROW((void)translator.getPropertyTableJoinStatement(0, WriteFile),
                 UnsupportedRuleSyntax);
    EXPECT_THROW((void)translator.getPropertyConditionStatement(
                     0, [](SQLPropertyAccessStatement) { return std::string(); }, WriteFile),
                 UnsupportedRuleSyntax);
}

TEST(PropertyKitProvider, ContextFlagAndOperations) {
    NamedProvider provider;
    // Resetting before any bind is allowed and leaves the flag clear.
    provider.resetContext();
    EXPECT_FALSE(provider.isContextSet());
    EXPECT_TRUE(provider.supportsOperation(Scripts));
    EXPECT_FALSE(provider.supportsOperation(WriteFile));
    EXPECT_EQ(provider.supportedOperationNames(), (std::vector<std::string>{"Scripts", "Unknown"}));
    // The stub supplies no getter for this type, so the typed view's default has to report that
    // there is no value.
    PropertyTypeView<PT_DualString> view;
    EXPECT_FALSE(provider.typed<PT_DualString>().getProperty(0, view));
    PropertyTypePattern<PT_CaseInsensitiveString> lowered;
    EXPECT_TRUE(provider.typed<PT_CaseInsensitiveString>().parsePattern(0, L"CmD", lowered, 0));
    EXPECT_EQ(lowered, L"cmd");
}

// The evaluator forgets an event only in the providers asked for it: one whose bind failed
// was asked all the same and may hold what it read before failing.
TEST(PropertyKitProvider, EveryBindAskedIsForgotten) {
    NamedProvider provider;
    ConditionList conditions;
    // The stub's bind ignores its context, which is why null arguments are enough here.
    EvaluationCtx context(nullptr, 0, &conditions, nullptr);
    EXPECT_FALSE(provider.isContextTouched());
    // Both rounds use the same provider, so the failing bind of the second round also starts from
    // what the reset of the first one left behind.
    for (const bool bound : {true, false}) {
        provider.bindAnswer = bound;
        // The answer of the bind is passed through to the caller, while the touched flag is raised
        // for either answer.
        EXPECT_EQ(provider.setContext(context), bound);
        EXPECT_TRUE(provider.isContextTouched());
        provider.resetContext();
        EXPECT_FALSE(provider.isContextTouched());
        EXPECT_FALSE(provider.isContextSet());
    }
}

// The evaluator resets only the providers that listed themselves: each touch after a reset is
// listed once, whether the bind succeeded or not, and a copy lists nowhere.
TEST(PropertyKitProvider, TouchesAreListedOncePerReset) {
    NamedProvider provider;
    ConditionList conditions;
    EvaluationCtx context(nullptr, 0, &conditions, nullptr);
    std::vector<IPropertiesProvider*> touched;
    // The provider writes its own address through this pointer, so the list has to stay alive
    // while contexts are being set.
    provider.listTouchesIn(&touched);
    // The failed bind already lists the provider. The successful one follows without a reset
    // between them and must add nothing, hence one entry after two calls.
    provider.bindAnswer = false;
    provider.setContext(context);
    provider.bindAnswer = true;
    provider.setContext(context);
    EXPECT_EQ(touched, (std::vector<IPropertiesProvider*>{&provider}));
    // The reset rearms the listing; clearing the list lets the next check see the new entry by
    // itself.
    provider.resetContext();
    touched.clear();
    provider.setContext(context);
    EXPECT_EQ(touched, (std::vector<IPropertiesProvider*>{&provider}));

    touched.clear();
    // Reset before copying, so that a touched flag taken over from the source cannot be the reason
    // the copy stays silent.
    provider.resetContext();
    NamedProvider copy(provider);
    copy.setContext(context);
    EXPECT_TRUE(touched.empty());
    // Assignment must not bring the list along either. The copy is reset first because its earlier
    // setContext had touched it, and a second touch would go unlisted anyway.
    copy = provider;
    copy.resetContext();
    copy.setContext(context);
    EXPECT_TRUE(touched.empty());
}

TEST(PropertyKitProvider, SidNameUse) {
    // 99 is no expected result, so it shows whether the parser wrote to its argument.
    std::uint64_t value = 99;
    EXPECT_TRUE(parseSidNameUse(L"user", value));
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(parseSidNameUse(L"LOGONSESSION", value));
    EXPECT_EQ(value, 11u);
    // Empty text is accepted and means 0; it is not treated as a refusal.
    EXPECT_TRUE(parseSidNameUse(L"", value));
    EXPECT_EQ(value, 0u);
    value = 99;
    // A known name followed by one more letter is refused: the whole text must match, and the
    // value stays at 99.
    EXPECT_FALSE(parseSidNameUse(L"users", value));
    EXPECT_EQ(value, 99u);
}

TEST(PropertyKitTypes, EdgeCases) {
    using namespace comparators;
    // The second slot of a view is compared with the pattern's lowered text, so cmd.exe matches.
    // The first slot is compared with case kept, so CMD.EXE differs from Cmd.exe.
    const DualString cmd(L"Cmd.exe");
    EXPECT_TRUE(
        PropertyType<PT_DualString>::compare(is, DualStringView(std::nullopt, L"cmd.exe"), cmd));
    EXPECT_FALSE(
        PropertyType<PT_DualString>::compare(is, DualStringView(L"CMD.EXE", std::nullopt), cmd));
    // The explicit length 5 keeps the two NULs. Comparisons ignore them at the end of a value,
    // otherwise "abc\0\0" would neither equal "abc" nor end with "bc".
    const std::wstring padded(L"abc\0\0", 5);
    const DualStringView paddedView(std::wstring_view(padded), std::nullopt);
    EXPECT_TRUE(PropertyType<PT_DualString>::compare(is, paddedView, DualString(L"abc")));
    EXPECT_TRUE(PropertyType<PT_DualString>::compare(ends, paddedView, DualString(L"bc")));
    EXPECT_TRUE(PropertyType<PT_DualString>::compare(contains, paddedView, DualString(L"c")));
    // A pattern without capitals stores no separate case-preserved text. Empty here does not mean
    // an empty pattern: the view above fills just the first slot and still equals "abc".
    EXPECT_TRUE(DualString(L"abc").casePreserved().empty());

    // nullopt marks a text that must be refused. Numbers count by being zero or not, and empty
    // text reads as false.
    const std::vector<std::pair<std::wstring, std::optional<bool>>> bools{
        {L"TRUE", true}, {L"False", false}, {L"7", true},
        {L"0", false},   {L"", false},      {L"yes", std::nullopt}};
    for (const auto& [text, expected] : bools) {
        bool parsed = false;
        const bool ok = parseDefaultPattern<PT_Bool>(text, parsed, 0);
        EXPECT_EQ(ok, expected.has_value()) << std::string(text.begin(), text.end());
        if (ok) {
            EXPECT_EQ(parsed, *expected);
        }
    }

    std::vector<std::uint8_t> hash;
    ASSERT_TRUE(parseDefaultPattern<PT_Hash>(L"00ff", hash, 0));
    const std::vector<std::uint8_t> bytes{0x00, 0xff}, zeros{0, 0};
    EXPECT_TRUE(PropertyType<PT_Hash>::compare(is, bytes, hash));
    // isempty judges the value and not the pattern: two zero bytes are empty although the pattern
    // passed along is 00ff.
    EXPECT_TRUE(PropertyType<PT_Hash>::compare(isempty, zeros, hash));
    EXPECT_FALSE(parseDefaultPattern<PT_Hash>(L"0g", hash, 0));

    InAddrSubnet net;
    ASSERT_TRUE(parseDefaultPattern<PT_IpAddressV4>(L"10.0.0.0/8", net, 0));
    EXPECT_TRUE(PropertyType<PT_IpAddressV4>::compare(is, inet_addr("10.1.2.3"), net));
    EXPECT_FALSE(PropertyType<PT_IpAddressV4>::compare(is, inet_addr("11.0.0.1"), net));

    TimePoint when;
    // February 2023 has 28 days, so day 30 runs two days over and becomes 2 March. A month of 13
    // is refused below, not carried into the next year.
    ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(L"2023-02-30 10:00:00", when, 0));
    TimePoint march;
    ASSERT_TRUE(parseDefaultPattern<PT_DateTime>(L"2023-03-02 10:00:00", march, 0));
    EXPECT_EQ(when, march);
    EXPECT_FALSE(parseDefaultPattern<PT_DateTime>(L"2023-13-01 10:00:00", when, 0));

    std::uint32_t dnsType = 0;
    ASSERT_TRUE(parseDefaultPattern<PT_DnsResponseTypeSet>(L"cname", dnsType, 0));
    EXPECT_EQ(dnsType, 5u);

    boost::uuids::uuid uuid{};
    EXPECT_FALSE(parseDefaultPattern<PT_Uuid>(L"00000000-0000-0000-0000-000000000000", uuid, 0));
    EXPECT_TRUE(parseDefaultPattern<PT_Uuid>(L"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", uuid, 0));

    EXPECT_TRUE(isOperatorAllowed(PT_Uuid, isset));
    EXPECT_FALSE(isOperatorAllowed(PT_Bool, contains));
    // The operator is stored as the negation of less: 5 >= 5 is worked out as not (5 < 5), which
    // is true. Code that reads the id without the negated flag gets the opposite answer.
    EXPECT_EQ(findOperator("greaterorequal")->id, less);
    EXPECT_TRUE(findOperator("greaterorequal")->negated);
}

// Numbers are read as a wide stream extracts them: leading blanks and a sign are taken, the
// whole text must be used, and an unsigned extraction wraps a negative number.
TEST(PropertyKitTypes, NumberPatterns) {
    // In "0x10" reading stops at the x and leaves text unused, so it is refused.
    // 9223372036854775808 is one more than INT64_MAX.
    const std::vector<std::pair<std::wstring, std::optional<std::int64_t>>> signedCases{
        {L" 42", 42},
        {L"+42", 42},
        {L"-9223372036854775808", INT64_MIN},
        {L"42 ", std::nullopt},
        {L"", std::nullopt},
        {L"0x10", std::nullopt},
        {L"9223372036854775808", std::nullopt}};
    for (const auto& [text, expected] : signedCases) {
        std::int64_t value = 7;
        EXPECT_EQ(parseDefaultPattern<PT_Integer>(text, value, 0), expected.has_value())
            << std::string(text.begin(), text.end());
        // A refused text must leave the 7 in place, which is what value_or(7) expects.
        EXPECT_EQ(value, expected.value_or(7));
    }
    // -1 wraps to 2^64 - 1, but 2^64 itself does not fit and is refused instead of wrapping to 0.
    const std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>> unsignedCases{
        {L"18446744073709551615", UINT64_MAX},
        {L"-1", UINT64_MAX},
        {L"18446744073709551616", std::nullopt}};
    for (const auto& [text, expected] : unsignedCases) {
        std::uint64_t value = 7;
        EXPECT_EQ(parseDefaultPattern<PT_UnsignedInteger>(text, value, 0), expected.has_value())
            << std::string(text.begin(), text.end());
        EXPECT_EQ(value, expected.value_or(7));
    }
    std::wstring pattern = L"old";
    // Empty text is a valid string pattern, unlike for numbers, and it replaces the old content.
    EXPECT_TRUE(parseDefaultPattern<PT_CaseInsensitiveString>(L"", pattern, 0));
    EXPECT_EQ(pattern, L"");
}

}  // namespace
}  // namespace rules
