/*
 * Feeds rule expressions written as XML to parseExpression and checks the stored conditions, their
 * explanations, their evaluation and the error left by a refused one. The fixture owns two
 * providers and a site: build() parses into the site, and the returned id then serves explain()
 * and evaluate() on the site's condition list. Provider values are read only at evaluation, so a
 * test can set them after building. Two rules run through the expected results: a negated word is
 * stored as NOT over its positive comparator, and a missing value makes a comparison fail instead
 * of turning true under the NOT.
 */
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/ExpressionParser.h"
#include "rules/conditions/LogicalConditions.h"
#include "support/LocaleGuard.h"

namespace rules {
namespace {

using rules_test::FakeEvaluationContext;
using rules_test::MockPropertiesProvider;
using rules_test::VectorParserSite;

// Knows the symbolic value "Running" of its integer properties.
class EnumeratingProvider : public MockPropertiesProvider {
public:
    using MockPropertiesProvider::MockPropertiesProvider;
    // Accepts exactly "Running", with its case, for any property id; other text returns false and
    // leaves `pattern` untouched.
    bool parseEnumValue(std::uint32_t, std::wstring_view text, std::int64_t& pattern) override {
        if (text != L"Running") {
            return false;
        }
        pattern = 3;
        return true;
    }
};

// Evaluates operands from the site's condition list, as the engine's context does.
class ListEvaluationContext : public FakeEvaluationContext {
public:
    // Holds a reference to the site's list, so one context also sees conditions that are built
    // after it. The list must outlive the context.
    explicit ListEvaluationContext(ConditionList& conditions) : conditions_(conditions) {}
    EvaluationOutcome evaluateCondition(IConditionEvaluationCtx& outer,
                                        std::uint32_t index) override {
        // Operands are evaluated for real instead of through `conditionResults`. The outer context
        // is passed on unchanged, and at() throws for an id that isn't in the list.
        evaluated.push_back(index);
        return conditions_.at(index)->evaluate(outer, index);
    }

private:
    ConditionList& conditions_;
};

struct BuildResult {
    bool ok = false;
    std::uint32_t id = 0;
    utils::ErrorInfo error;
    std::unique_ptr<utils::xml::Document> document;
};

class ExpressionParserTest : public ::testing::Test {
protected:
    ExpressionParserTest() {
        // Only these two operation types may enclose a File condition, which the cases 218 and 235
        // rely on.
        file.operations = {WriteFile, RenameFile};
        // Id 6 is Secret. Case 258 runs with KillProcess and TriggerDetection, so the overlap with
        // this mask is KillProcess alone, and that is the action its message names.
        proc.restrictions[6] = action::KillProcess | action::StoreEvent;
        site.providers = {&proc, &file};
    }

    // Parses into the shared site, so conditions from earlier builds of the same test stay in the
    // list and may be reused. `actions` are the actions of the rule that holds the expression.
    BuildResult build(const std::string& xml, RuleActionTypes actions = 0) {
        BuildResult result;
        result.document = utils::xml::loadDocument(xml.data(), xml.size());
        result.ok = parseExpression(site, result.id, result.document->document_element(),
                                    result.error, 0, actions);
        return result;
    }
    // A failed build is reported with the XML and the message, but the test goes on with whatever
    // id the result holds, 0 by default.
    std::uint32_t buildOk(const std::string& xml) {
        const BuildResult result = build(xml);
        EXPECT_TRUE(result.ok) << xml << ": " << result.error.message.defaultText();
        return result.id;
    }
    std::wstring explain(std::uint32_t id) const {
        std::wstring text;
        site.conditions.at(id)->explain(site.conditions, 0, text);
        return text;
    }
    // The three parts go into the attributes without XML escaping, so they must not contain a
    // double quote, an ampersand or a less-than sign.
    static std::string condition(const std::string& property, const std::string& op,
                                 const std::string& value) {
        return "<expr><condition component=\"Proc\" property=\"" + property + "\" condition=\"" +
               op + "\" value=\"" + value + "\"/></expr>";
    }

    // Ids follow the order of this list: Name is 0, Title 1, Size 2, Signed 4, Secret 6. The tests
    // key values and restrictions by these numbers, so a new property belongs at the end.
    EnumeratingProvider proc{L"Proc",
                             {{L"Name", PT_CaseInsensitiveString},
                              {L"Title", PT_DualString},
                              {L"Size", PT_Integer},
                              {L"Flags", PT_UnsignedInteger},
                              {L"Signed", PT_Bool},
                              {L"Where", PT_Path},
                              {L"Secret", PT_CaseInsensitiveString},
                              {L"Digest", PT_Hash},
                              {L"When", PT_DateTime},
                              {L"Tags", PT_StringsSet},
                              {L"Peer", PT_IpAddressV4},
                              {L"Id", PT_Uuid}}};
    MockPropertiesProvider file{L"File", {{L"Path", PT_CaseSensitiveString}}};
    // Declared last and therefore destroyed first, so the conditions are gone before the providers
    // they were built with.
    VectorParserSite site;
};

struct MessageCase {
    const char* name;
    std::string xml;
    // The offending element's opening text; null for messages without a position.
    const char* at;
    std::string message;
    RuleActionTypes actions = 0;
};

// 64 operators, and one more (an "or") around the condition.
std::string operatorsNestedOneTooDeep() {
    std::string xml = "<expr>";
    // Fills all permitted levels, 64 by the expected message, so the next operator is the first
    // one refused.
    for (std::uint32_t i = 0; i < kMaxOperatorNesting; ++i) {
        xml += "<operator type=\"and\">";
    }
    // The type "or" differs from the 64 levels around it, so the test can find the offending
    // element by its opening text.
    xml += "<operator type=\"or\"><condition component=\"Proc\" property=\"Name\" "
           "condition=\"isset\"/></operator>";
    for (std::uint32_t i = 0; i < kMaxOperatorNesting; ++i) {
        xml += "</operator>";
    }
    return xml + "</expr>";
}

TEST_F(ExpressionParserTest, EveryRuleErrorLeavesOneMessageWithItsPosition) {
    // The words for operators and comparators are lower-cased in the messages ("Xor" is shown as
    // "xor", "Iss" as "iss"), while component, property and value text appears as the rule wrote
    // it. A null position text marks errors reported with position 0.
    const MessageCase cases[] = {
        {"347", operatorsNestedOneTooDeep(), "<operator type=\"or\"",
         "Operators are nested too deeply; at most 64 levels are allowed"},
        {"217",
         "<expr><condition component=\"proc\" property=\"Nope\" condition=\"is\" "
         "value=\"a\"/></expr>",
         "<condition", "\"proc\" doesn't have the property \"Nope\""},
        {"218",
         "<expr><operator type=\"and\"><condition component=\"File\" property=\"Path\" "
         "condition=\"is\" value=\"a\"/></operator></expr>",
         "<condition", "Condition with the component \"File\" has to be inside <operation>"},
        {"219",
         "<expr><condition component=\"Proc\" property=\"Name\" condition=\"ISSET\" "
         "value=\"x\"/></expr>",
         "<condition", "Condition \"isset\" can't use the attribute \"value\""},
        {"220 misspelt",
         "<expr><condition component=\"Proc\" property=\"Name\" condition=\"Iss\"/></expr>",
         nullptr, "\"iss\" condition is not supported for the case insensitive string properties"},
        {"220 less on a string", condition("Title", "less", "1"), nullptr,
         "\"less\" condition is not supported for the string properties"},
        {"220 contains on a boolean", condition("Signed", "contains", "1"), nullptr,
         "\"contains\" condition is not supported for the boolean properties"},
        {"220 isempty on a boolean",
         "<expr><condition component=\"Proc\" property=\"Signed\" condition=\"isempty\"/></expr>",
         nullptr, "\"isempty\" condition is not supported for the boolean properties"},
        {"220 starts on an integer", condition("Size", "starts", "1"), nullptr,
         "\"starts\" condition is not supported for the integer properties"},
        {"220 less on a path", condition("Where", "less", "a"), nullptr,
         "\"less\" condition is not supported for the path properties"},
        {"220 greaterorequal on a path", condition("Where", "greaterorequal", "a"), nullptr,
         "\"greaterorequal\" condition is not supported for the path properties"},
        {"220 starts on a hash", condition("Digest", "starts", "00"), nullptr,
         "\"starts\" condition is not supported for the hash properties"},
        {"220 contains on a date", condition("When", "contains", "1"), nullptr,
         "\"contains\" condition is not supported for the data and time properties"},
        {"220 starts on a string set", condition("Tags", "starts", "a"), nullptr,
         "\"starts\" condition is not supported for the case insensitive string properties"},
        {"243 hash digit", condition("Digest", "is", "0g"), nullptr,
         "\"0g\" is not a valid value for the property Digest"},
        {"243 date with T", condition("When", "is", "2024-01-02T10:00:00"), nullptr,
         "\"2024-01-02T10:00:00\" is not a valid value for the property When"},
        {"243 address with a trailing space", condition("Peer", "is", "10.0.0.0/8 "), nullptr,
         "\"10.0.0.0/8 \" is not a valid value for the property Peer"},
        {"243 host name", condition("Peer", "is", "localhost"), nullptr,
         "\"localhost\" is not a valid value for the property Peer"},
        {"243 nil uuid", condition("Id", "is", "00000000-0000-0000-0000-000000000000"), nullptr,
         "\"00000000-0000-0000-0000-000000000000\" is not a valid value for the property Id"},
        {"231",
         "<expr><operator type=\"Xor\"><condition component=\"Proc\" property=\"Name\" "
         "condition=\"isset\"/></operator></expr>",
         "<operator", "\"xor\" is not a valid logical operator"},
        {"235",
         "<operation type=\"DeleteFile\"><operator type=\"or\"><condition component=\"File\" "
         "property=\"Path\" condition=\"is\" value=\"a\"/></operator></operation>",
         "<condition",
         "\"DeleteFile\" is not a valid operation type for a condition with the component \"File\" "
         "(valid are: \"'WriteFile', 'RenameFile'\")"},
        {"243", condition("Size", "is", "0x10"), nullptr,
         "\"0x10\" is not a valid value for the property Size"},
        {"250 empty value", condition("Name", "is", ""), "<condition",
         "\"value\" - a required attribute is missing"},
        {"250 operation type",
         "<operation><condition component=\"File\" property=\"Path\" condition=\"is\" "
         "value=\"a\"/></operation>",
         "<operation", "\"type\" - a required attribute is missing"},
        {"252",
         "<expr><operator type=\"NOT\"><condition component=\"Proc\" property=\"Name\" "
         "condition=\"isset\"/><condition component=\"Proc\" property=\"Size\" "
         "condition=\"isset\"/></operator></expr>",
         "<operator", "Multiple conditions in the \"not\" operator"},
        {"258",
         "<expr><condition component=\"Proc\" property=\"secret\" condition=\"isset\"/></expr>",
         "<condition",
         "The property \"secret\" and the action \"KillProcess\" can't be defined in the same rule",
         action::KillProcess | action::TriggerDetection},
        {"270",
         "<expr><condition component=\"Proc\" property=\"Name\" condition=\"isset\"/><condition "
         "component=\"Proc\" property=\"Size\" condition=\"isset\"/></expr>",
         "<expr", "Too many conditions. Please use a logical operator or a single condition"},
        {"277 text node",
         "<expr><operator type=\"and\">stray<condition component=\"Proc\" property=\"Name\" "
         "condition=\"isset\"/></operator></expr>",
         "<operator", "\"\" is not recognized. It can't be used as part of the expression"},
        {"277 element", "<expr><Conditions/></expr>", "<expr",
         "\"Conditions\" is not recognized. It can't be used as part of the expression"},
        {"278",
         "<expr><condition component=\"Nobody\" property=\"Name\" condition=\"isset\"/></expr>",
         "<condition", "\"Nobody\" is not a recognized component"},
    };
    for (const MessageCase& c : cases) {
        const BuildResult result = build(c.xml, c.actions);
        EXPECT_FALSE(result.ok) << c.name;
        // Exactly one message part must remain, so a nested failure must not gather further
        // messages on its way out through the enclosing elements.
        EXPECT_EQ(result.error.message.parts().size(), 1u) << c.name;
        EXPECT_EQ(result.error.message.defaultText(), c.message) << c.name;
        // Positions are offsets counted from 1, and 0 means none. In case 278 the condition
        // element follows the six characters of the opening expr tag, so find() gives 6 and 7 is
        // expected. find() takes the first occurrence, so the offending element must be the first
        // that begins with that text.
        const std::int64_t position =
            c.at == nullptr ? 0 : static_cast<std::int64_t>(c.xml.find(c.at)) + 1;
        EXPECT_EQ(result.error.position, position) << c.name;
    }
}

TEST_F(ExpressionParserTest, EmptyGroupsStandOnTrueAndCaseIsIgnored) {
    ListEvaluationContext context(site.conditions);
    const auto evaluate = [&](std::uint32_t id) {
        return outcomeResult(site.conditions.at(id)->evaluate(context, id));
    };
    // An expression without conditions is stored as TRUE, so it matches everything; the empty NOT
    // below stands on the same TRUE and comes out False.
    const std::uint32_t empty = buildOk("<expr/>");
    EXPECT_EQ(explain(empty), L"  TRUE\n");
    const std::uint32_t notNothing = buildOk("<expr><operator type=\"not\"/></expr>");
    EXPECT_EQ(explain(notNothing), L"  NOT {\n    TRUE\n  }\n");

    // Element names, components, properties and comparator words are read without regard to case,
    // and the XML comment between the tags is skipped. The explanation shows the provider's own
    // spelling, but keeps the value as "Cmd".
    const std::uint32_t mixed = buildOk(
        "<expr><!-- why --><OPERATOR type=\"AND\"><Condition component=\"PROC\" "
        "property=\"size\" condition=\"LESS\" value=\"4\"/><condition component=\"Proc\" "
        "property=\"Title\" condition=\"NotContains\" value=\"Cmd\"/></OPERATOR></expr>");
    EXPECT_EQ(explain(mixed),
              L"  AND {\n    Proc::Size less \"4\"\n    NOT {\n      Proc::Title contains "
              L"\"Cmd\"\n    }\n  }\n");
    // Size 3 is less than 4, and "notepad" doesn't contain "cmd", so both operands of the AND
    // hold.
    proc.integers[2] = 3;
    proc.dualStrings[1] = {std::nullopt, L"notepad"};
    EXPECT_EQ(evaluate(mixed), EvaluationResult::True);
    EXPECT_EQ(evaluate(notNothing), EvaluationResult::False);

    // No value was set for Name. The isset comparator answers False for that instead of failing as
    // a comparison does, which lets the NOT give True.
    const std::uint32_t notSet = buildOk(
        "<expr><condition component=\"Proc\" property=\"Name\" condition=\"isnotset\"/></expr>");
    EXPECT_EQ(explain(notSet), L"  NOT {\n    Proc::Name isset \"\"\n  }\n");
    EXPECT_EQ(evaluate(notSet), EvaluationResult::True);
    // For an integer, empty means equal to 0, hence the pattern "0" in the explanation. Size is
    // still 3, so isnotempty holds.
    const std::uint32_t notEmpty = buildOk(
        "<expr><condition component=\"Proc\" property=\"Size\" condition=\"isnotempty\"/></expr>");
    EXPECT_EQ(explain(notEmpty), L"  NOT {\n    Proc::Size isempty \"0\"\n  }\n");
    EXPECT_EQ(evaluate(notEmpty), EvaluationResult::True);
}

TEST_F(ExpressionParserTest, EqualConditionsAreStoredOnce) {
    const std::string isnot = condition("Name", "isnot", "a");
    // Stores two nodes, the positive comparison and the NOT over it, and returns the id of the
    // NOT. The second build must add neither again.
    const std::uint32_t first = buildOk(isnot);
    const std::size_t size = site.conditions.size();
    EXPECT_EQ(buildOk(isnot), first);
    EXPECT_EQ(site.conditions.size(), size);
    EXPECT_NE(dynamic_cast<const LogicalNot*>(site.conditions[first].get()), nullptr);

    const std::string a =
        R"(<condition component="Proc" property="Name" condition="is" value="a"/>)";
    const std::string b =
        R"(<condition component="Proc" property="Size" condition="is" value="1"/>)";
    const std::uint32_t ab =
        buildOk("<expr><operator type=\"and\">" + a + b + "</operator></expr>");
    const std::uint32_t ba =
        buildOk("<expr><operator type=\"and\">" + b + a + "</operator></expr>");
    // Operand order doesn't count in an AND: both builds lead to the same stored node.
    EXPECT_EQ(ab, ba);
    const std::uint32_t orId =
        buildOk("<expr><operator type=\"or\">" + b + a + "</operator></expr>");
    EXPECT_NE(orId, ab);
}

// Every operator of the path, hash, address, time, set and identifier types builds from
// text, a negated word as NOT over the positive comparator, and shows its pattern as read.
TEST_F(ExpressionParserTest, TypedValuesBuildAndShowTheirPatterns) {
    struct Case {
        std::string xml;
        std::wstring explained;
    };
    const Case cases[] = {
        {"<expr><condition component=\"Proc\" property=\"Where\" condition=\"isnotset\"/></expr>",
         L"  NOT {\n    Proc::Where isset \"\"\n  }\n"},
        {condition("Where", "notends", "C:\\Temp\\X"),
         L"  NOT {\n    Proc::Where ends \"c:\\temp\\x\"\n  }\n"},
        {condition("Digest", "is", "0aff"), L"  Proc::Digest is \"0AFF\"\n"},
        {condition("Peer", "isnot", "10.1.2.3/8"),
         L"  NOT {\n    Proc::Peer is \"10.0.0.0/8\"\n  }\n"},
        {condition("When", "greaterorequal", "2024-01-02 10:00:00"),
         L"  NOT {\n    Proc::When less \"2024-01-02 10:00:00.000000\"\n  }\n"},
        {condition("When", "lessorequal", "2024-01-02 10:00:00"),
         L"  NOT {\n    Proc::When greater \"2024-01-02 10:00:00.000000\"\n  }\n"},
        {condition("Tags", "notcontains", "FOO"),
         L"  NOT {\n    Proc::Tags contains \"foo\"\n  }\n"},
        {"<expr><condition component=\"Proc\" property=\"Tags\" condition=\"isempty\"/></expr>",
         L"  Proc::Tags isempty \"\"\n"},
        {condition("Id", "is", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"),
         L"  Proc::Id is \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(explain(buildOk(c.xml)), c.explained) << c.xml;
    }
}

TEST_F(ExpressionParserTest, IntegerValues) {
    struct Case {
        const char* property;
        std::string value;
        const wchar_t* pattern;  // null: refused with 243
    };
    // Leading blanks and a sign are accepted, but trailing characters are not. Size is limited to
    // signed 64 bits, so 2^63 is refused, while Flags takes it and goes up to 2^64 - 1. A negative
    // number for Flags wraps around: -1 becomes 18446744073709551615. "Running" goes through
    // parseEnumValue and becomes 3.
    const Case cases[] = {
        {"Size", "12", L"12"},
        {"Size", "  12", L"12"},
        {"Size", "+12", L"12"},
        {"Size", "-12", L"-12"},
        {"Size", "12 ", nullptr},
        {"Size", "0x10", nullptr},
        {"Size", "1.5", nullptr},
        {"Size", "9223372036854775807", L"9223372036854775807"},
        {"Size", "9223372036854775808", nullptr},
        {"Size", "Running", L"3"},
        {"Flags", "-1", L"18446744073709551615"},
        {"Flags", "9223372036854775808", L"9223372036854775808"},
        {"Flags", "18446744073709551615", L"18446744073709551615"},
        {"Flags", "18446744073709551616", nullptr},
    };
    for (const Case& c : cases) {
        const BuildResult result = build(condition(c.property, "is", c.value));
        ASSERT_EQ(result.ok, c.pattern != nullptr) << c.property << " " << c.value;
        if (c.pattern == nullptr) {
            EXPECT_EQ(result.error.message.defaultText(),
                      "\"" + c.value + "\" is not a valid value for the property " + c.property);
        } else {
            EXPECT_EQ(explain(result.id), fmt::format(L"  Proc::{} is \"{}\"\n",
                                                      utils::utf8ToWide(c.property), c.pattern));
        }
    }
    ListEvaluationContext context(site.conditions);
    // Stored as NOT less 5, and the next one as NOT greater 5. The value 5 lies on both bounds and
    // must satisfy both conditions, which a wrong choice of the inner comparator would break.
    const std::uint32_t atLeast = buildOk(condition("Size", "greaterorequal", "5"));
    const std::uint32_t atMost = buildOk(condition("Size", "lessorequal", "5"));
    proc.integers[2] = 5;
    EXPECT_EQ(outcomeResult(site.conditions[atLeast]->evaluate(context, 0)),
              EvaluationResult::True);
    EXPECT_EQ(outcomeResult(site.conditions[atMost]->evaluate(context, 0)), EvaluationResult::True);
    // Without a value, the inner comparison fails and the NOT must pass Fail on. Turning it into
    // True would make a rule match on a property whose value is unknown.
    proc.integers.clear();
    EXPECT_EQ(outcomeResult(site.conditions[atLeast]->evaluate(context, 0)),
              EvaluationResult::Fail);
}

// The reading of true and false must not depend on the process's locale.
TEST_F(ExpressionParserTest, BooleanValuesUnderAUtf8Locale) {
    const LocaleGuard locale("en_US.UTF-8");
    struct Case {
        std::string value;
        const wchar_t* pattern;  // null: refused with 243
    };
    // The words true and false are matched whole and in any case. Numbers count by being zero or
    // not, so "2" and "-1" are true; leading blanks and a sign pass, trailing blanks don't.
    const Case cases[] = {
        {"true", L"true"},   {"TRUE", L"true"},  {"True", L"true"}, {"false", L"false"},
        {"FALSE", L"false"}, {"1", L"true"},     {"2", L"true"},    {"-1", L"true"},
        {"+7", L"true"},     {"0", L"false"},    {"  1", L"true"},  {"yes", nullptr},
        {"tru", nullptr},    {"true ", nullptr}, {"1 ", nullptr},
    };
    for (const Case& c : cases) {
        const BuildResult result = build(condition("Signed", "is", c.value));
        ASSERT_EQ(result.ok, c.pattern != nullptr) << c.value;
        if (c.pattern == nullptr) {
            EXPECT_EQ(result.error.message.defaultText(),
                      "\"" + c.value + "\" is not a valid value for the property Signed");
        } else {
            EXPECT_EQ(explain(result.id), fmt::format(L"  Proc::Signed is \"{}\"\n", c.pattern));
        }
    }
    ListEvaluationContext context(site.conditions);
    const std::uint32_t isnot = buildOk(condition("Signed", "isnot", "true"));
    // Signed has no value yet, so the comparison fails and isnot reports Fail, not True.
    EXPECT_EQ(outcomeResult(site.conditions[isnot]->evaluate(context, 0)), EvaluationResult::Fail);
    // Id 4 is Signed. With the value false, "is true" gives False and the NOT over it True.
    proc.booleans[4] = false;
    EXPECT_EQ(outcomeResult(site.conditions[isnot]->evaluate(context, 0)), EvaluationResult::True);
}

}  // namespace
}  // namespace rules
