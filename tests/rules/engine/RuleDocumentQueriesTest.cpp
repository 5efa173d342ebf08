/*
 * Checks the queries that read facts straight from a rule's XML without compiling it: operation
 * types and opcodes, the operator that joins operations, the malicious target, description texts
 * and a summary of the definition. Each test builds a short document, runs the query and compares
 * the values and the list of errors. Much of the coverage is on absent or empty elements, where
 * some queries clear their output, some leave it alone and some return a default.
 */
#include "rules/engine/RuleDocumentQueries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"

namespace rules {
namespace {

using ::testing::ElementsAre;
using Types = std::vector<std::uint8_t>;

std::unique_ptr<utils::xml::Document> queryDocument(const std::string& xml) {
    return utils::xml::loadDocument(xml.data(), xml.size());
}

// The operations carry no conditions, because the query under test looks at their type attribute.
// An empty list gives an empty <operations> element.
std::string ruleWithOperations(const std::vector<std::string>& types) {
    std::string xml = "<rule><definition><operations>";
    for (const auto& type : types) {
        xml += "<operation type=\"" + type + "\"/>";
    }
    return xml + "</operations></definition></rule>";
}

TEST(RuleDocumentQueries, UsedOperationTypesAndTheirOpcodes) {
    struct Case {
        std::vector<std::string> operations;
        Types expected;
    };
    // Types are matched in any case, repeated ones are listed once and the result is ascending. As
    // soon as one known operation is present, 11, 47 and 48 are added, without checking whether
    // they are there already: CreateProcess yields 11 twice. An unknown type adds nothing, so the
    // list stays empty.
    const Case cases[] = {
        {{"WriteFile", "deletefile", "WriteFile"}, {0, 1, 11, 47, 48}},
        {{"CreateProcess"}, {11, 11, 47, 48}},
        {{"NoSuchOperation"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const auto document = queryDocument(ruleWithOperations(c.operations));
        EXPECT_EQ(usedOperationTypes(*document), c.expected) << ruleWithOperations(c.operations);
    }
    const auto noOperations = queryDocument("<rule><definition/></rule>");
    EXPECT_TRUE(usedOperationTypes(*noOperations).empty());

    // Here duplicates do collapse: 1, 0, 1 gives three opcodes, sorted. One type can stand for
    // several opcodes, as the next line shows with six opcodes for three types.
    EXPECT_EQ(opcodesOfOperationTypes({1, 0, 1}), (Types{21, 25, 28}));
    EXPECT_EQ(opcodesOfOperationTypes({11, 47, 48}), (Types{1, 2, 4, 6, 201, 203}));
    // The reverse direction gives one type per opcode. Opcode 3 is absent from the list above and
    // maps to 50, outside the three types asked for there.
    EXPECT_EQ(operationTypeOfOpcode(1), 11);
    EXPECT_EQ(operationTypeOfOpcode(4), 48);
    EXPECT_EQ(operationTypeOfOpcode(3), 50);
}

TEST(RuleDocumentQueries, OperationsJoinedByAnd) {
    EXPECT_TRUE(
        operationsUseAnd(L"<rule><definition><operations operator=\"AND\"/></definition></rule>"));
    EXPECT_FALSE(
        operationsUseAnd(L"<rule><definition><operations operator=\"or\"/></definition></rule>"));
    // The operator is "and", but the elements are never closed; text that does not parse gives
    // false.
    EXPECT_FALSE(operationsUseAnd(L"<rule><definition><operations operator=\"and\">"));
}

TEST(RuleDocumentQueries, MaliciousTargetAndDescriptionTexts) {
    const auto document = queryDocument(
        "<rule><maliciousTarget name=\"Parent\"/><maliciousProcess process=\"Child\"/>"
        "<description><explanation>  why \n</explanation><benigncauses/>"
        "<mitreattackid>T2, T1</mitreattackid></description>"
        "<definition><process><condition value=\"a &amp; b\"/></process></definition></rule>");
    const pugi::xml_node rule = document->document_element();
    // The text form is lower-cased, while the attribute form keeps the spelling of the document.
    // The <maliciousProcess> element that follows does not override the first one.
    EXPECT_EQ(maliciousTargetText(rule), L"parent");
    EXPECT_EQ(maliciousTargetNameAttribute(rule), L"Parent");
    EXPECT_TRUE(readMaliciousTarget(rule).has_value());
    const auto bare = queryDocument("<rule/>");
    // Without the element the text form falls back to "current", whereas readMaliciousTarget
    // returns no value, so a caller that must tell the two apart needs the latter.
    EXPECT_EQ(maliciousTargetText(bare->document_element()), L"current");
    EXPECT_FALSE(readMaliciousTarget(bare->document_element()).has_value());

    // The strings start as "x" to prove that each is overwritten: the empty <benigncauses/> and
    // the elements that are absent all end up as empty strings.
    std::string explanation = "x", malicious = "x", benign = "x", actions = "x";
    readDescriptionTexts(rule, explanation, malicious, benign, &actions);
    EXPECT_EQ(explanation, "why");
    EXPECT_EQ(malicious, "");
    EXPECT_EQ(benign, "");
    EXPECT_EQ(actions, "");
    // The ids behave differently from the texts. When the element exists its ids replace the old
    // content, so "kept" disappears, and they come out sorted. When it is missing, the second call
    // leaves the vector unchanged.
    std::vector<std::string> ids{"kept"};
    readMitreIds(rule, ids);
    EXPECT_THAT(ids, ElementsAre("T1", "T2"));
    readMitreIds(bare->document_element(), ids);
    EXPECT_THAT(ids, ElementsAre("T1", "T2"));

    // The printed form shows the entity decoded as a bare ampersand, so it is text to display and
    // not XML that can be parsed again.
    EXPECT_EQ(printDefinition(*document),
              "<definition>\n    <process>\n        <condition value=\"a & b\" />\n    "
              "</process>\n</definition>\n");
}

// Puts one Name condition directly under the outer operator and a second in a nested one, so the
// summary has to descend to find both.
std::string summaryRule(const std::string& signatureValue, const std::string& name = "Rule") {
    return "<rule><description><name>" + name +
           "</name></description><definition><process><operator type=\"and\">"
           "<condition component=\"Process\" property=\"SignatureType\" condition=\"is\" value=\"" +
           signatureValue +
           "\"/><condition component=\"Process\" property=\"Name\" value=\"a\"/>"
           "<operator type=\"or\"><condition component=\"Process\" property=\"Name\" "
           "value=\"b\"/></operator></operator></process></definition></rule>";
}

TEST(RuleDocumentQueries, DefinitionSummary) {
    struct Case {
        std::string value;
        bool read;
        std::int32_t signatureType;
        std::vector<std::string> errors;
    };
    // A signature type may be given by name, where "Trusted" becomes 90, or as a number, which is
    // taken as it is. "high" is neither and gives two errors: the bad value itself, and then an
    // empty definition, because the process part could not be read.
    const Case cases[] = {
        {"Trusted", true, 90, {}},
        {"85", true, 85, {}},
        {"high",
         false,
         0,
         {"Invalid SignatureType value \"high\"",
          "An empty definition is not allowed. Please define the process or operations"}},
    };
    for (const Case& c : cases) {
        const auto document = queryDocument(summaryRule(c.value));
        DefinitionSummary summary;
        std::vector<utils::ErrorInfo> errors;
        EXPECT_EQ(readDefinitionSummary(*document, summary, errors), c.read) << c.value;
        std::vector<std::string> texts;
        for (const auto& error : errors) {
            texts.push_back(error.message.defaultText());
        }
        EXPECT_EQ(texts, c.errors) << c.value;
        if (c.read) {
            EXPECT_TRUE(summary.process.hasSignatureType);
            EXPECT_EQ(summary.process.signatureType, c.signatureType);
            EXPECT_EQ(summary.process.signatureCondition, "is");
            // Values from both levels end up in one list under the component and property pair;
            // which operator joined them is not kept. The extra parentheses stop the macro from
            // splitting its argument at the comma inside the braces.
            EXPECT_THAT((summary.process.values[{L"Process", L"Name"}]), ElementsAre("a", "b"));
            EXPECT_EQ(summary.name, L"Rule");
        }
    }
}

// One bad value two operators deep produces three errors, from the inside out: the value, the
// outer operator that is left without a condition, and the definition that is left empty.
TEST(RuleDocumentQueries, AFailureInANestedOperator) {
    const auto document = queryDocument(
        "<rule><description><name>n</name></description><definition><parentprocess>"
        "<operator><operator><condition property=\"SignatureType\" value=\"x1\"/></operator>"
        "</operator></parentprocess></definition></rule>");
    DefinitionSummary summary;
    std::vector<utils::ErrorInfo> errors;
    EXPECT_FALSE(readDefinitionSummary(*document, summary, errors));
    std::vector<std::string> texts;
    for (const auto& error : errors) {
        texts.push_back(error.message.defaultText());
    }
    EXPECT_THAT(texts, ElementsAre("Invalid SignatureType value \"x1\"",
                                   "The \"operator\" tag doesn't have a condition",
                                   "An empty definition is not allowed. Please define the process "
                                   "or operations"));
}

TEST(RuleDocumentQueries, DefinitionSummaryTexts) {
    // A name of 300 characters exceeds the limit of 256 named in the message, but this is reported
    // without failing the read, and the name is kept at full length. Callers therefore cannot take
    // a non-empty error list as a failure.
    const auto longName = queryDocument(summaryRule("Trusted", std::string(300, 'n')));
    DefinitionSummary summary;
    std::vector<utils::ErrorInfo> errors;
    EXPECT_TRUE(readDefinitionSummary(*longName, summary, errors));
    EXPECT_EQ(summary.name.size(), 300U);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].message.defaultText().find("256"), std::string::npos)
        << errors[0].message.defaultText();

    const auto missing = queryDocument("<!-- c --><rule/>");
    // Cleared so that the count below covers the second read alone. That document has neither a
    // description nor a definition, and a comment stands before its root element.
    errors.clear();
    EXPECT_FALSE(readDefinitionSummary(*missing, summary, errors));
    EXPECT_EQ(errors.size(), 2U);
}

}  // namespace
}  // namespace rules
