/*
 * Compiles small rule definitions against one mock property provider and checks the tables that
 * come out: which condition belongs to which operation, process or ancestor, and which stage bits
 * it sets. Conditions themselves go into a list kept by the parser site, and the compiled tables
 * refer to them by index. The other tests cover the limit on stage bits and the message and
 * position of each kind of error.
 */
#include "rules/engine/RuleDefinitionCompiler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/RulesTestSupport.h"

namespace rules {
namespace {

// The value goes into the attribute unescaped, so callers must not pass quotes, ampersands or
// angle brackets. The component and property are the ones the fixture's provider offers.
std::string pathIs(const std::string& value) {
    return "<condition component=\"Proc\" property=\"Path\" condition=\"is\" value=\"" + value +
           "\"/>";
}

std::string operationXml(const std::string& type, const std::string& value = "w") {
    return "<operation type=\"" + type + "\">" + pathIs(value) + "</operation>";
}

// Holds the provider, the site and the result of the latest compilation. The site is not reset
// between calls of compile, so conditions from earlier definitions in the same test stay in its
// list and later indexes depend on them.
class DefinitionCompilerTest : public ::testing::Test {
protected:
    DefinitionCompilerTest() { site.providers = {&provider}; }

    // Clears the previous result and error first, so that a second call in one test cannot pass on
    // leftovers. The document is a member and stays alive until the next call.
    bool compile(const std::string& xml) {
        document = utils::xml::loadDocument(xml.data(), xml.size());
        compiled = CompiledDefinition();
        error = utils::ErrorInfo();
        return compileDefinition(site, metadata, document->document_element(), error, compiled);
    }
    std::string message() const { return error.message.defaultText(); }

    rules_test::MockPropertiesProvider provider{L"Proc", {{L"Path", PT_CaseInsensitiveString}}};
    rules_test::VectorParserSite site;
    RuleMetadata metadata;
    std::unique_ptr<utils::xml::Document> document;
    CompiledDefinition compiled;
    utils::ErrorInfo error;
};

TEST_F(DefinitionCompilerTest, StageBitsOfOperations) {
    const std::string operations = operationXml("WriteFile", "w") +
                                   operationXml("DeleteFile", "d") + "</operations></definition>";
    ASSERT_TRUE(compile("<definition><operations operator=\"OR\">" + operations)) << message();
    // The two operations have different paths, so they must get different condition indexes.
    const std::int32_t write = compiled.operationConditions[WriteFile].at(0).condition;
    const std::int32_t remove = compiled.operationConditions[DeleteFile].at(0).condition;
    EXPECT_NE(write, remove);
    // Operation bits start at 2; bit 0 stays unset. A write takes two bits, 2 for itself and 4 for
    // the truncation entry that shares its condition, and the delete takes the next, 8. Together
    // they are 2 + 4 + 8 = 14.
    EXPECT_EQ(compiled.operationConditions[WriteFile],
              (std::vector<OperationCondition>{{write, 2}}));
    EXPECT_EQ(compiled.operationConditions[TruncateFile],
              (std::vector<OperationCondition>{{write, 4}}));
    EXPECT_EQ(compiled.operationConditions[DeleteFile],
              (std::vector<OperationCondition>{{remove, 8}}));
    EXPECT_EQ(compiled.operationStages, 14U);
    EXPECT_FALSE(compiled.allOperationsRequired);
    // An index of -1 stands for a definition without a process condition.
    EXPECT_EQ(compiled.processCondition, -1);

    // Under AND a write satisfies its truncation bit too.
    ASSERT_TRUE(compile("<definition><operations operator=\"and\">" + operations)) << message();
    // The write entry now carries 2 | 4 = 6, and the truncation entry keeps 4. The condition index
    // is the same as in the first compilation because an equal condition is reused.
    EXPECT_EQ(compiled.operationConditions[WriteFile],
              (std::vector<OperationCondition>{{write, 6}}));
    EXPECT_EQ(compiled.operationConditions[TruncateFile],
              (std::vector<OperationCondition>{{write, 4}}));
    EXPECT_EQ(compiled.operationStages, 14U);
    EXPECT_TRUE(compiled.allOperationsRequired);

    // One operation under OR still requires all (there is only one).
    ASSERT_TRUE(compile("<definition><operations>" + operationXml("DeleteFile") +
                        "</operations></definition>"));
    EXPECT_TRUE(compiled.allOperationsRequired);
}

TEST_F(DefinitionCompilerTest, SixtyThreeOperationBits) {
    // Gives each delete its own path, so the operations do not share a condition.
    const auto definition = [](int deletes, bool write) {
        std::string xml = "<definition><operations>";
        for (int i = 0; i < deletes; ++i) {
            xml += operationXml("DeleteFile", std::to_string(i));
        }
        if (write) {
            xml += operationXml("WriteFile");
        }
        return xml + "</operations></definition>";
    };
    ASSERT_TRUE(compile(definition(63, false))) << message();
    // With bit 0 unused, 63 deletes fill bits 1 to 63, which is all ones except the lowest bit. A
    // 64th has no bit left.
    EXPECT_EQ(compiled.operationStages, ~std::uint64_t{1});
    EXPECT_EQ(compiled.operationConditions[DeleteFile].back().stageBits, std::uint64_t{1} << 63);
    EXPECT_FALSE(compile(definition(64, false)));
    EXPECT_EQ(message(), "Too many operations");
    // A write takes two bits: it fits in the last two, not in the last one.
    ASSERT_TRUE(compile(definition(61, true))) << message();
    // 61 deletes take bits 1 to 61, the write takes 62 and its truncation 63. With 62 deletes just
    // bit 63 is free, so the write no longer fits.
    EXPECT_EQ(compiled.operationConditions[TruncateFile].at(0).stageBits, std::uint64_t{1} << 63);
    EXPECT_FALSE(compile(definition(62, true)));
    EXPECT_EQ(message(), "Too many operations");
}

TEST_F(DefinitionCompilerTest, ProcessAndAncestors) {
    ASSERT_TRUE(compile("<definition><PROCESS>" + pathIs("p") + "</PROCESS><parentprocess>" +
                        pathIs("q") + "</parentprocess><ancestor>" + pathIs("p") +
                        "</ancestor><ancestor distance=\"2\" unique=\"yes\">" + pathIs("r") +
                        "</ancestor></definition>"))
        << message();
    EXPECT_EQ(compiled.processCondition, 0);
    // Each entry is condition index, unique flag, distance. The paths p, q and r are stored as 0,
    // 1 and 2. <parentprocess> is an ancestor at distance 1, an <ancestor> without a distance gets
    // -1, and the last one has its explicit 2 and unique set.
    EXPECT_EQ(compiled.ancestorConditions,
              (std::vector<AncestorCondition>{{1, false, 1}, {0, false, -1}, {2, true, 2}}));
    EXPECT_EQ(compiled.operationStages, 0U);
    EXPECT_EQ(site.conditions.size(), 3U);  // the repeated condition is stored once

    // An ancestor condition alone is a definition; an empty one is not.
    EXPECT_TRUE(compile("<definition><ancestor>" + pathIs("p") + "</ancestor></definition>"));
    // A process element holding nothing but an XML comment has no condition, so the definition
    // counts as empty.
    EXPECT_FALSE(compile("<definition><process><!-- none --></process></definition>"));
}

TEST_F(DefinitionCompilerTest, ErrorsStopTheCompilation) {
    struct ErrorCase {
        std::string xml;
        std::string expected;
    };
    // Each row has a single fault, so the expected text is tied to one check. A message or a
    // sequence alone does not make a definition, and two conditions side by side need an operator
    // around them.
    const std::vector<ErrorCase> cases = {
        {"<definition><process/><bogus/></definition>",
         "Rule definition doesn't support root element: \"bogus\""},
        {"<definition><message>m</message></definition>",
         "An empty definition is not allowed. Please define the process or operations"},
        {"<definition><sequence/></definition>",
         "An empty definition is not allowed. Please define the process or operations"},
        {"<definition><operations operator=\"xor\">" + operationXml("DeleteFile") +
             "</operations></definition>",
         "\"xor\" is not a valid logical operator"},
        {"<definition><operations><operation type=\"DeleteFile\"/></operations></definition>",
         "Missing expression"},
        {"<definition><operations><operation>" + pathIs("x") +
             "</operation></operations></definition>",
         "\"type\" - a required attribute is missing"},
        {"<definition>" + operationXml("DeleteFile") + "</definition>",
         "All <operation> tags have to be enclosed within <operations>"},
        {"<definition><operations>" + operationXml("Frobnicate") + "</operations></definition>",
         "\"Frobnicate\" - an unknown operation type"},
        {"<definition><process>" + pathIs("a") + pathIs("b") + "</process></definition>",
         "Too many conditions. Please use a logical operator or a single condition"},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_FALSE(compile(c.xml)) << c.xml;
        EXPECT_EQ(message(), c.expected) << c.xml;
    }
    // Positions are those of the element concerned (its name).
    const std::string unknown = "<definition><process/><bogus/></definition>";
    compile(unknown);
    // Offsets count from the start of the XML text and point at the name, one past the bracket:
    // here 12 for <definition>, 10 for <process/> and 1 for the bracket give 23.
    EXPECT_EQ(error.position, static_cast<std::int64_t>(unknown.find("bogus")));
    const std::string badType =
        "<definition><operations>" + operationXml("Frobnicate") + "</operations></definition>";
    compile(badType);
    // For an unknown operation type the position is that of the enclosing <operations> element,
    // since find returns the first occurrence.
    EXPECT_EQ(error.position, static_cast<std::int64_t>(badType.find("operations")));
}

// The condition is valid and would compile; the id attribute on <process> is what makes the call
// fail.
TEST_F(DefinitionCompilerTest, TheMarkupCheckHasTheLastWord) {
    EXPECT_FALSE(
        compile("<definition><process id=\"1\">" + pathIs("x") + "</process></definition>"));
    EXPECT_EQ(message(), "Tag <process> can't contain an attribute");
}

}  // namespace
}  // namespace rules
