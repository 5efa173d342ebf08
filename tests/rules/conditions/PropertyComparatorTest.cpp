/*
 * Checks property comparisons for strings, dual strings, integers and booleans, both when
 * evaluated against a provider and when turned into SQL. A test puts values into a mock provider,
 * builds a condition that points at it, and looks at the outcome, the texts or the equality with
 * another condition. Several string tables also call the static compare functions, so that the
 * rule and the condition around it are held to the same answers. The SQL tests install a
 * translator in that same provider, which says what kind of column or expression stands for the
 * property, and then compare the resulting text or the refusal message.
 */
#include <limits>

#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "rules/conditions/LogicalConditions.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/PropertyTypeSql.h"

namespace rules {
namespace {

using R = EvaluationResult;
using namespace std::string_literals;
using rules_test::FakeEvaluationContext;
using rules_test::MockPropertiesProvider;

// These numbers serve as positions in the fixture's property list and as keys of the mock's value
// maps. The order here must therefore stay the same as the order of the names and types given to
// the provider.
enum ComparatorProperty : std::uint32_t {
    kComparedName,    // case insensitive
    kComparedExact,   // case sensitive
    kComparedTitle,   // dual string
    kComparedSize,    // integer
    kComparedFlags,   // unsigned integer
    kComparedSigned,  // boolean
};

// The members are public because the SQL table builds its conditions in lambdas that receive a
// plain ComparatorTest reference, and protected members could not be reached that way.
class ComparatorTest : public ::testing::Test {
public:
    MockPropertiesProvider provider{L"Proc",
                                    {{L"Name", PT_CaseInsensitiveString},
                                     {L"Exact", PT_CaseSensitiveString},
                                     {L"Title", PT_DualString},
                                     {L"Size", PT_Integer},
                                     {L"Flags", PT_UnsignedInteger},
                                     {L"Signed", PT_Bool}}};
    FakeEvaluationContext context;

    // An outcome carries the result together with a cacheability flag in its high byte. This
    // helper keeps the result alone, so tests that care about the flag call evaluate themselves.
    R run(ICondition& condition) { return outcomeResult(condition.evaluate(context, 0)); }

    // The caller names T, and it has to suit the property's slot in the mock, since each value
    // type is read from its own map. An operator that T lacks fails the expectation here but does
    // not stop the test, so checks for missing comparators call makePropertyComparator directly.
    template <EPropertyType T>
    std::unique_ptr<ICondition> make(comparators::ComparatorIds op, std::uint32_t id,
                                     const PropertyTypePattern<T>& pattern = {}) {
        auto condition = makePropertyComparator<T>(op, &provider, id, pattern);
        EXPECT_NE(condition, nullptr);
        return condition;
    }
};

TEST_F(ComparatorTest, UnboundProviderFailsAndMissingValueFailsExceptIsset) {
    const auto isset = make<PT_CaseInsensitiveString>(comparators::isset, kComparedName);
    const auto is = make<PT_CaseInsensitiveString>(comparators::is, kComparedName, L"a");
    // No value is stored yet. For isset that is an ordinary answer, False, while a comparison has
    // nothing to compare and reports Fail rather than False, which a NOT above it could otherwise
    // turn into a match.
    EXPECT_EQ(run(*isset), R::False);
    EXPECT_EQ(run(*is), R::Fail);
    provider.strings[kComparedName] = L"a";
    EXPECT_EQ(run(*isset), R::True);
    EXPECT_EQ(run(*is), R::True);
    // The stored value is still there, but the provider now refuses to bind, so even isset can no
    // longer answer and both conditions give Fail.
    provider.bindAnswer = false;
    EXPECT_EQ(run(*isset), R::Fail);
    EXPECT_EQ(run(*is), R::Fail);
}

TEST_F(ComparatorTest, UncacheablePropertyClearsTheHighByteOnEveryPath) {
    provider.uncacheable.insert(kComparedSize);
    const auto is = make<PT_Integer>(comparators::is, kComparedSize, 3);
    // No value is stored for this property, yet its high byte stays 1 in both passes. The flag
    // depends on whether the property may be cached, not on whether a value could be read.
    const auto cachedIs = make<PT_Integer>(comparators::is, kComparedFlags, 3);
    for (const bool bound : {false, true}) {
        provider.bindAnswer = bound;
        // The first check of the first pass runs unbound and with no value, the later ones with 3
        // stored. In each of these states the high byte must be 0, or an outcome of an uncacheable
        // property could be reused.
        EXPECT_EQ(is->evaluate(context, 0) >> 8, 0);
        provider.integers[kComparedSize] = 3;
        EXPECT_EQ(is->evaluate(context, 0) >> 8, 0);
        EXPECT_EQ(cachedIs->evaluate(context, 0) >> 8, 1);
    }
}

TEST_F(ComparatorTest, PlainStringComparisons) {
    struct Case {
        comparators::ComparatorIds op;
        std::wstring pattern;
        std::wstring value;
        R expected;
    };
    // The s suffix keeps the NULs inside the value; a bare literal would end at the first one.
    // Trailing NULs are dropped for is, starts and ends, so "abc" plus two NULs is "abc" and ends
    // with "c". The operator isempty does not drop them, so a single NUL is not empty.
    const Case cases[] = {
        {comparators::is, L"abc", L"abc\0\0"s, R::True},
        {comparators::starts, L"abc", L"abc\0\0"s, R::True},
        {comparators::ends, L"c", L"abc\0"s, R::True},
        {comparators::contains, L"c", L"abc\0"s, R::True},
        {comparators::contains, L"abcd", L"abc", R::False},
        {comparators::isempty, L"", L"\0"s, R::False},
        {comparators::isempty, L"", L"", R::True},
        {comparators::is, L"Cmd", L"cmd", R::False},
    };
    // Both string types, the pattern as given: only its parsing lower-cases a pattern.
    for (const Case& c : cases) {
        provider.strings[kComparedExact] = c.value;
        provider.strings[kComparedName] = c.value;
        const auto exact = make<PT_CaseSensitiveString>(c.op, kComparedExact, c.pattern);
        EXPECT_EQ(run(*exact), c.expected) << c.op << " " << c.pattern.size();
        const auto named = make<PT_CaseInsensitiveString>(c.op, kComparedName, c.pattern);
        EXPECT_EQ(run(*named), c.expected) << c.op << " " << c.pattern.size();
        // The static compare takes the value before the pattern. Swapping them would still
        // compile, as both are strings, and would change the answer for starts, ends and contains.
        EXPECT_EQ(PropertyType<PT_CaseInsensitiveString>::compare(c.op, c.value, c.pattern),
                  c.expected == R::True)
            << c.op << " " << c.pattern.size();
    }
}

TEST_F(ComparatorTest, DualStringsCompareCaseOnlyWhenTheValueHasItsWrittenForm) {
    struct Case {
        comparators::ComparatorIds op;
        std::wstring pattern;
        std::optional<std::wstring> text;
        std::optional<std::wstring> lower;
        R expected;
    };
    // The first optional is the value as written, the second its lower-cased form. If the written
    // form is present it decides alone: "cmd.exe" does not equal "Cmd.EXE", and an empty written
    // form is empty even beside the lower-cased "not empty". With the lower-cased form only, the
    // pattern is lower-cased too, so "B" is found in "abc".
    const Case cases[] = {
        {comparators::is, L"Cmd.EXE", L"cmd.exe", std::nullopt, R::False},
        {comparators::is, L"Cmd.EXE", std::nullopt, L"cmd.exe", R::True},
        {comparators::is, L"Cmd.EXE", L"Cmd.EXE", L"cmd.exe", R::True},
        {comparators::is, L"abc", L"abc\0\0"s, std::nullopt, R::True},
        {comparators::ends, L"bc", L"abc\0\0"s, std::nullopt, R::True},
        {comparators::starts, L"abc", L"abc", std::nullopt, R::True},
        {comparators::ends, L"abc", L"abc", std::nullopt, R::True},
        {comparators::contains, L"abcd", L"abc", std::nullopt, R::False},
        {comparators::contains, L"B", std::nullopt, L"abc", R::True},
        {comparators::isempty, L"", L"\0"s, std::nullopt, R::False},
        {comparators::isempty, L"", L"", L"not empty", R::True},
        {comparators::isempty, L"", std::nullopt, L"", R::True},
    };
    for (const Case& c : cases) {
        provider.dualStrings[kComparedTitle] = {c.text, c.lower};
        const auto condition = make<PT_DualString>(c.op, kComparedTitle, DualString(c.pattern));
        EXPECT_EQ(run(*condition), c.expected) << c.op << " " << c.pattern;
    }
    const DualString mixed(L"Cmd.EXE");
    EXPECT_EQ(mixed.casePreserved(), L"Cmd.EXE");
    EXPECT_EQ(mixed.lowered(), L"cmd.exe");
    const DualString lower(L"cmd.exe");
    // A text that is already in lower case has no separate case-preserved form, so casePreserved
    // is empty for it. Code that needs a text to show or compare should take writtenCase, which
    // falls back to the lower-cased form.
    EXPECT_EQ(lower.casePreserved(), L"");
    EXPECT_EQ(lower.writtenCase(), L"cmd.exe");
}

// Rules never hold an empty pattern, but patterns built by other means may. An empty text
// contains nothing, and a dual string made only of NULs is not NUL padding: "is" and "ends"
// keep it whole, where the plain string types drop it.
TEST_F(ComparatorTest, EmptyTextsAndNulOnlyValues) {
    struct Case {
        comparators::ComparatorIds op;
        std::wstring value;
        std::wstring pattern;
        R plain;  // types 0 and 1
        R dual;   // type 2, with either form of the value
    };
    // Plain strings strip the value but not the pattern. Two NULs therefore equal an empty
    // pattern, while one NUL does not equal a pattern of one NUL, because it is compared as an
    // empty text. Dual strings give the opposite answer in both rows. A NUL after a real character
    // is padding for both kinds: "a" plus two NULs becomes "a", which does not end with a NUL. The
    // operator contains strips nothing, so it finds a NUL in a NUL.
    const Case cases[] = {
        {comparators::contains, L"", L"", R::False, R::False},
        {comparators::contains, L"abc", L"", R::False, R::False},
        {comparators::contains, L"\0"s, L"", R::False, R::False},
        {comparators::contains, L"", L"a", R::False, R::False},
        {comparators::contains, L"\0"s, L"\0"s, R::True, R::True},
        {comparators::is, L"", L"", R::True, R::True},
        {comparators::is, L"\0\0"s, L"", R::True, R::False},
        {comparators::is, L"\0"s, L"\0"s, R::False, R::True},
        {comparators::is, L"a\0\0"s, L"a", R::True, R::True},
        {comparators::is, L"abc", L"", R::False, R::False},
        {comparators::is, L"", L"a", R::False, R::False},
        {comparators::starts, L"", L"", R::True, R::True},
        {comparators::starts, L"abc", L"", R::True, R::True},
        {comparators::starts, L"", L"a", R::False, R::False},
        {comparators::ends, L"", L"", R::True, R::True},
        {comparators::ends, L"abc", L"", R::True, R::True},
        {comparators::ends, L"\0"s, L"", R::True, R::True},
        {comparators::ends, L"\0"s, L"\0"s, R::False, R::True},
        {comparators::ends, L"a\0\0"s, L"\0"s, R::False, R::False},
        {comparators::ends, L"", L"a", R::False, R::False},
        {comparators::isempty, L"", L"", R::True, R::True},
        {comparators::isempty, L"\0"s, L"", R::False, R::False},
    };
    for (const Case& c : cases) {
        // PrintToString quotes the texts and escapes their NULs, so that an empty string and one
        // made of a NUL can be told apart in a failure message.
        const std::string label = testing::PrintToString(c.op) + " " +
                                  testing::PrintToString(c.value) + " " +
                                  testing::PrintToString(c.pattern);
        provider.strings[kComparedExact] = c.value;
        provider.strings[kComparedName] = c.value;
        EXPECT_EQ(run(*make<PT_CaseSensitiveString>(c.op, kComparedExact, c.pattern)), c.plain)
            << label;
        EXPECT_EQ(run(*make<PT_CaseInsensitiveString>(c.op, kComparedName, c.pattern)), c.plain)
            << label;
        EXPECT_EQ(PropertyType<PT_CaseSensitiveString>::compare(c.op, c.value, c.pattern),
                  c.plain == R::True)
            << label;
        const DualString pattern(c.pattern);
        // Just one of the two forms is present in each pass, so both the written and the
        // lower-cased route must reach the same answer. The texts used here have no upper-case
        // letters, so case cannot cause a difference.
        for (const bool written : {true, false}) {
            provider.dualStrings[kComparedTitle] = {
                written ? std::optional(c.value) : std::nullopt,
                written ? std::nullopt : std::optional(c.value)};
            EXPECT_EQ(run(*make<PT_DualString>(c.op, kComparedTitle, pattern)), c.dual)
                << label << (written ? " as written" : " lower-cased");
            const DualStringView view = written ? DualStringView(c.value, std::nullopt)
                                                : DualStringView(std::nullopt, c.value);
            EXPECT_EQ(PropertyType<PT_DualString>::compare(c.op, view, pattern), c.dual == R::True)
                << label;
        }
    }
    // Equal dual-string conditions are those whose patterns pass "is" on each other.
    const DualString nuls(L"\0"s);
    // By the plain string rule a pattern of one NUL would not even equal itself, as the table
    // above shows for is. The dual rule keeps the NUL, so the pattern equals itself and differs
    // from an empty one.
    EXPECT_TRUE(PropertyType<PT_DualString>::patternsEqual(nuls, nuls));
    EXPECT_FALSE(PropertyType<PT_DualString>::patternsEqual(nuls, DualString(L"")));
}

TEST_F(ComparatorTest, IntegerOrderBitsAndZero) {
    struct Case {
        comparators::ComparatorIds op;
        std::int64_t pattern;
        std::int64_t value;
        R expected;
    };
    // For integers contains means that every bit of the pattern is set in the value: 7 & 6 is 6,
    // so it holds, while 5 & 6 is 4, so it does not. A zero pattern asks for no bits and matches.
    // The pattern comes first in a row, so less with 0 and -1 asks whether -1 < 0. Both orderings
    // are strict, hence 4 against 4 is False.
    const Case cases[] = {
        {comparators::contains, 6, 7, R::True}, {comparators::contains, 6, 5, R::False},
        {comparators::contains, 0, 0, R::True}, {comparators::less, 0, -1, R::True},
        {comparators::less, 4, 4, R::False},    {comparators::greater, 4, 4, R::False},
        {comparators::isempty, 0, 0, R::True},  {comparators::isempty, 0, 3, R::False},
        {comparators::is, -5, -5, R::True},
    };
    for (const Case& c : cases) {
        provider.integers[kComparedSize] = c.value;
        const auto condition = make<PT_Integer>(c.op, kComparedSize, c.pattern);
        EXPECT_EQ(run(*condition), c.expected) << c.op << " " << c.pattern << " " << c.value;
    }
    // The largest unsigned value would be -1 if it were read as signed, and the comparison with 0
    // would then turn out False.
    provider.unsignedIntegers[kComparedFlags] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(run(*make<PT_UnsignedInteger>(comparators::greater, kComparedFlags, 0)), R::True);
    // A stored false is a value like another: it must satisfy "is false" and not be taken for a
    // missing one, which would give Fail.
    provider.booleans[kComparedSigned] = false;
    EXPECT_EQ(run(*make<PT_Bool>(comparators::is, kComparedSigned, false)), R::True);
    EXPECT_EQ(run(*make<PT_Bool>(comparators::is, kComparedSigned, true)), R::False);
    // Pairs outside the table have no comparator.
    EXPECT_EQ(
        makePropertyComparator<PT_Bool>(comparators::contains, &provider, kComparedSigned, true),
        nullptr);
    // An operator that does not fit the type is answered with a null pointer and not with an
    // exception, so a caller has to test the result before using it.
    EXPECT_EQ(makePropertyComparator<PT_DualString>(comparators::less, &provider, kComparedTitle,
                                                    DualString()),
              nullptr);
}

TEST_F(ComparatorTest, DescribeExplainAndValueText) {
    const auto is = make<PT_DualString>(comparators::is, kComparedTitle, DualString(L"Cmd.EXE"));
    const auto isset = make<PT_CaseInsensitiveString>(comparators::isset, kComparedName);
    const auto isempty = make<PT_Integer>(comparators::isempty, kComparedSize);
    const auto boolIsset = make<PT_Bool>(comparators::isset, kComparedSigned);
    // describe is handed the value's text and does not read the provider. Without a text it says
    // "!set" and leaves out operator and pattern; with one it puts the value between the property
    // and the operator. The pattern appears in the case it was written in.
    EXPECT_EQ(is->describe(std::nullopt), L"Proc::Title !set");
    EXPECT_EQ(is->describe(L"x.exe"), L"Proc::Title \"x.exe\" is \"Cmd.EXE\"");
    EXPECT_EQ(isset->describe(L"v"), L"Proc::Name isset \"v\"");
    // The provider holds no name at this point, and valueText must say so with an empty optional,
    // since an empty string would look like a real value.
    EXPECT_EQ(isset->valueText(), std::nullopt);

    provider.integers[kComparedSize] = -12;
    EXPECT_EQ(run(*isempty), R::False);
    EXPECT_EQ(isempty->valueText(), L"-12");
    // With no written form stored, valueText falls back to the lower-cased one. It also keeps the
    // trailing NUL, which the comparisons would drop as padding.
    provider.dualStrings[kComparedTitle] = {std::nullopt, L"x\0"s};
    EXPECT_EQ(is->valueText(), L"x\0"s);

    std::wstring text;
    is->explain({}, 0, text);
    // Depth 1 adds one more step of two spaces, so this line starts with four. The conditions made
    // without a pattern print the default of their type: empty quotes, "0" and "false".
    isset->explain({}, 1, text);
    isempty->explain({}, 0, text);
    boolIsset->explain({}, 0, text);
    EXPECT_EQ(text,
              L"  Proc::Title is \"Cmd.EXE\"\n"
              L"    Proc::Name isset \"\"\n"
              L"  Proc::Size isempty \"0\"\n"
              L"  Proc::Signed isset \"false\"\n");
}

TEST_F(ComparatorTest, EqualityAndClone) {
    // The operator isset ignores its pattern, so "a" and "b" make no difference. For is the
    // written case counts, because "Cmd.exe" and "cmd.exe" can give different results on a value
    // that has its written form.
    EXPECT_TRUE(
        make<PT_DualString>(comparators::isset, kComparedTitle, DualString(L"a"))
            ->equals(*make<PT_DualString>(comparators::isset, kComparedTitle, DualString(L"b"))));
    EXPECT_FALSE(make<PT_DualString>(comparators::is, kComparedTitle, DualString(L"Cmd.exe"))
                     ->equals(*make<PT_DualString>(comparators::is, kComparedTitle,
                                                   DualString(L"cmd.exe"))));
    EXPECT_TRUE(
        make<PT_CaseInsensitiveString>(comparators::is, kComparedName, L"abc")
            ->equals(*make<PT_CaseInsensitiveString>(comparators::is, kComparedName, L"abc")));
    EXPECT_FALSE(make<PT_Integer>(comparators::less, kComparedSize, 1)
                     ->equals(*make<PT_Integer>(comparators::greater, kComparedSize, 1)));
    EXPECT_FALSE(make<PT_Integer>(comparators::less, kComparedSize, 1)
                     ->equals(*make<PT_Integer>(comparators::less, kComparedSize, 2)));

    const auto original = make<PT_Integer>(comparators::less, kComparedSize, 1);
    // The copy is taken before the property is marked uncacheable, so the mark exists in the copy
    // alone and the original condition keeps a cacheable property.
    MockPropertiesProvider copy = provider;
    copy.uncacheable.insert(kComparedSize);
    const auto cloned = original->clone(&copy);
    EXPECT_EQ(cloned->provider(), &copy);
    // Operator, property and pattern are the same, yet the conditions differ because they belong
    // to different providers. The last line of the test shows the counterpart: a clone bound to
    // the same provider is equal.
    EXPECT_FALSE(cloned->equals(*original));
    EXPECT_TRUE(cloned->isPropertyComparison());
    copy.integers[kComparedSize] = 0;
    // The value 0 was stored in the copy only, and 0 < 1 gives True. The false flag shows that
    // clone takes cacheability from the new provider and does not carry over what the original
    // had.
    EXPECT_EQ(cloned->evaluate(context, 0), makeOutcome(R::True, false));
    EXPECT_TRUE(original->clone(&provider)->equals(*original));
}

// Adds the SQL side to the comparator fixture. A test first calls translateWith to choose how the
// property appears in SQL and then sql to convert a condition; without the first step the
// conversion is refused.
class ComparatorSqlTest : public ComparatorTest {
protected:
    rules_test::FakeSqlTranslationContext translation;

    // The access is captured by copy at both levels, because the stored function and the
    // translators it makes are used after this call has returned. Each property gets the same
    // access, and one join is supplied so that tests can see joins being passed on.
    void translateWith(SQLPropertyAccessStatement::Access access) {
        provider.translator = [access](const ISqlTranslationContext* context) {
            return std::make_unique<rules_test::FakeSqlTranslator>(
                context, [access](std::uint32_t) { return access; },
                std::vector<JoinStatement>{{"LEFT JOIN t"}});
        };
    }
    // The list is needed for conditions that refer to others by index, such as LogicalNot. A
    // single comparison can be converted with the empty default.
    ConditionSqlStatements sql(const ICondition& condition, const ConditionList& list = {}) {
        return condition.convertToSqlStatements(list, CreateProcess, &translation);
    }
};

// Leaving the comparison out would make an AND or NOT above it match far more events.
TEST_F(ComparatorSqlTest, AProviderWithoutTranslatorIsRefused) {
    ConditionList list;
    list.push_back(make<PT_Integer>(comparators::is, kComparedSize, 1));
    // The operand is named by its position in the list, so the comparison must be pushed first to
    // become number 0. Converting entry 1 then reaches the comparison through the NOT.
    list.push_back(std::make_unique<LogicalNot>(0));
    // The first pass leaves the translator function unset, the second sets one that returns null.
    // Both must end in the same refusal.
    for (const bool nullTranslator : {false, true}) {
        if (nullTranslator) {
            provider.translator = [](const ISqlTranslationContext*) { return nullptr; };
        }
        try {
            sql(*list[1], list);
            ADD_FAILURE() << "converted";
        } catch (const UnsupportedRuleSyntax& e) {
            EXPECT_STREQ(e.what(), "Translator for provider Proc is not implemented!");
        }
    }
    // The same list converts once a translator exists, which shows that the refusals above came
    // from the missing translator and not from the conditions. The join has to come through the
    // NOT as well, or the SQL would name a table it never joined.
    translateWith(SqlNumberColumn{"n"});
    const auto statements = sql(*list[1], list);
    EXPECT_EQ(statements.conditions, std::vector<std::string>{"NOT (n = 1)"});
    // This is an ASSERT because the next line reads element 0, which must not happen on an empty
    // vector.
    ASSERT_EQ(statements.joins.size(), 1u);
    EXPECT_EQ(statements.joins[0].text, "LEFT JOIN t");
}

struct SqlCase {
    const char* name;
    // The row holds a function and not a finished condition, so the condition is built inside the
    // loop from the fixture passed to it, and one table can mix conditions of different property
    // types.
    std::function<std::unique_ptr<ICondition>(ComparatorTest&)> make;
    SQLPropertyAccessStatement::Access access;
    std::string expected;  // the refusal's message when `refused`
    bool refused = false;
};

TEST_F(ComparatorSqlTest, ComparisonsInSql) {
    using C = ComparatorTest;
    // The inner lambda must capture by copy: it is stored in the table and called long after the
    // parameters of the outer one are gone.
    const auto text = [](comparators::ComparatorIds op, std::wstring pattern, bool exact) {
        return [=](C& t) {
            return exact ? t.make<PT_CaseSensitiveString>(op, kComparedExact, pattern)
                         : t.make<PT_CaseInsensitiveString>(op, kComparedName, pattern);
        };
    };
    const auto dual = [](comparators::ComparatorIds op, std::wstring pattern) {
        return [=](C& t) { return t.make<PT_DualString>(op, kComparedTitle, DualString(pattern)); };
    };
    const auto number = [](comparators::ComparatorIds op, std::int64_t pattern) {
        return [=](C& t) { return t.make<PT_Integer>(op, kComparedSize, pattern); };
    };
    const auto flag = [](comparators::ComparatorIds op, bool pattern) {
        return [=](C& t) { return t.make<PT_Bool>(op, kComparedSigned, pattern); };
    };
    const SqlStringColumn column{"c", ""};
    const SqlLowerCaseStringColumn lowered{"c", ""};
    // The braces mark where the pattern goes, so "a_" becomes "xa_y" before matching. The
    // underscore that comes from the pattern is escaped, and with a template even is is written as
    // LIKE.
    const SqlStringColumn templated{"c", "x{}y"};
    const std::string notImplemented = "PropertyTypeStringBase: toSqlComparator not implemented!";
    // The escape character is @ and is itself escaped, so "a@[b" becomes "a@@@[b". Case-sensitive
    // comparisons add a binary collation at the end, after the ESCAPE clause. A dual string does
    // so over a text column and keeps its written case, but over a lower-cased column it uses its
    // lower-cased form and needs no collation. A boolean over an expression is the expression or
    // its NOT, and asking for false where the property is constantly true gives "1 = 0".
    const SqlCase cases[] = {
        {"contains escapes LIKE's wildcards", text(comparators::contains, L"50%_off", false),
         column, "c LIKE '%50@%@_off%' ESCAPE '@'"},
        {"escape and bracket", text(comparators::starts, L"a@[b", false), column,
         "c LIKE 'a@@@[b%' ESCAPE '@'"},
        {"ends", text(comparators::ends, L"z", false), lowered, "c LIKE '%z' ESCAPE '@'"},
        {"quote stays in the literal", text(comparators::is, L"O'Brien", false), column,
         "c = 'O\\'Brien'"},
        {"case sensitive adds the collation", text(comparators::is, L"x", true), column,
         "c = 'x' COLLATE utf8mb4_bin"},
        {"collation after LIKE", text(comparators::contains, L"x", true), column,
         "c LIKE '%x%' ESCAPE '@' COLLATE utf8mb4_bin"},
        {"is through a value template", text(comparators::is, L"a_", false), templated,
         "c LIKE 'xa@_y' ESCAPE '@'"},
        {"starts through a value template", text(comparators::starts, L"a", false), templated,
         "c LIKE 'xay%' ESCAPE '@'"},
        {"isempty", text(comparators::isempty, L"", false), column, "c IS NULL OR c = ''"},
        {"isempty has no collation", text(comparators::isempty, L"", true), column,
         "c IS NULL OR c = ''"},
        {"isempty with a template", text(comparators::isempty, L"", false), templated,
         notImplemented, true},
        {"isset", text(comparators::isset, L"", false), column, notImplemented, true},
        {"string over a number", text(comparators::is, L"1", false), SqlNumberColumn{"n"},
         "PropertyTypeStringBase::toSqlComparator invalid argument!", true},
        {"dual over a text column", dual(comparators::is, L"Cmd.EXE"), column,
         "c = 'Cmd.EXE' COLLATE utf8mb4_bin"},
        {"dual over a lower-cased column", dual(comparators::starts, L"Cmd.EXE"), lowered,
         "c LIKE 'cmd.exe%' ESCAPE '@'"},
        {"dual over a number", dual(comparators::is, L"x"), SqlNumberColumn{"n"},
         "PropertyType<PT_DualString>::toSqlComparator invalid argument!", true},
        {"integer is", number(comparators::is, -5), SqlNumberColumn{"n"}, "n = -5"},
        {"integer less", number(comparators::less, 3), SqlNumberColumn{"n"}, "n < 3"},
        {"integer greater", number(comparators::greater, 3), SqlNumberColumn{"n"}, "n > 3"},
        {"integer isempty", number(comparators::isempty, 0), SqlNumberColumn{"n"}, "n IS NULL"},
        {"integer contains", number(comparators::contains, 6), SqlNumberColumn{"n"},
         "PropertyTypeIntegerBase: toSqlComparator not implemented!", true},
        {"integer isset", number(comparators::isset, 0), SqlNumberColumn{"n"},
         "PropertyTypeIntegerBase: toSqlComparator not implemented!", true},
        {"integer over text", number(comparators::is, 1), column,
         "PropertyTypeIntegerBase::toSqlComparator invalid argument!", true},
        {"unsigned",
         [](C& t) {
             return t.make<PT_UnsignedInteger>(comparators::is, kComparedFlags, ~std::uint64_t{0});
         },
         SqlNumberColumn{"n"}, "n = 18446744073709551615"},
        {"bool value", flag(comparators::is, false), SqlNumberColumn{"b"}, "b = 0"},
        {"bool condition true", flag(comparators::is, true), SqlBooleanExpression{"x > 1"},
         "x > 1"},
        {"bool condition false", flag(comparators::is, false), SqlBooleanExpression{"x > 1"},
         "NOT (x > 1)"},
        {"bool always", flag(comparators::is, false), SqlAlwaysTrue{}, "1 = 0"},
        {"bool never", flag(comparators::is, true), SqlAlwaysFalse{}, "0 = 1"},
        {"bool isset", flag(comparators::isset, false), SqlNumberColumn{"b"},
         "PropertyType<PT_Bool>::toSqlComparator invalid argument!", true},
        {"bool over text", flag(comparators::is, true), column,
         "PropertyType<PT_Bool>::toSqlComparator invalid argument!", true},
    };
    for (const SqlCase& c : cases) {
        // The condition points at the provider, and the translator is looked up during conversion,
        // so it has to be in place before sql is called.
        translateWith(c.access);
        const auto condition = c.make(*this);
        try {
            const auto statements = sql(*condition);
            // Reaching this line means that the conversion succeeded, so a row marked as refused
            // must fail here. The handler checks the reverse and prints the message, which
            // explains an unexpected refusal.
            EXPECT_FALSE(c.refused) << c.name;
            EXPECT_EQ(statements.conditions, std::vector<std::string>{c.expected}) << c.name;
        } catch (const UnsupportedRuleSyntax& e) {
            EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
            // One side is a std::string, so this compares the characters. Two C strings would be
            // compared as pointers, which is why the earlier refusal test uses EXPECT_STREQ.
            EXPECT_EQ(e.what(), c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace rules
