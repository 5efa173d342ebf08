#include "update/repository/ManifestCaseOperators.h"

#include <string>

#include <gtest/gtest.h>

namespace {

norvjson::value parseCaseJson(const std::string& text) {
    return norvjson::value::from_string(text.c_str(), text.size(), 0, 500);
}

TEST(ManifestCaseOperators, EveryOperatorOnEveryElementKind) {
    // case node, condition element, expected
    const struct {
        const char* caseNode;
        const char* element;
        bool matches;
    } rows[] = {
        // text: ASCII case folded, substring and prefix tests
        {R"({"eq":"MacOS"})", R"("macos")", true},
        {R"({"eq":5})", R"("5")", true},
        {R"({"eq":true})", R"("1")", true},
        {R"({"eq":[1]})", R"("")", true},
        {R"({"ne":"MacOS"})", R"("macos")", false},
        {R"({"gt":"a"})", R"("B")", true},
        {R"({"gt":"B"})", R"("b")", false},
        {R"({"ge":"b"})", R"("B")", true},
        {R"({"lt":"A"})", R"("b")", false},
        {R"({"le":"B"})", R"("b")", true},
        {R"({"starts_with":""})", R"("abc")", true},
        {R"({"starts_with":"AB"})", R"("abc")", true},
        {R"({"starts_with":"bc"})", R"("abc")", false},
        {R"({"ends_with":"BC"})", R"("abc")", true},
        {R"({"ends_with":"zabc"})", R"("abc")", false},
        {R"({"contains":""})", R"("abc")", true},
        {R"({"contains":"B"})", R"("abc")", true},
        {R"({"contains":"x"})", R"("abc")", false},
        {R"({"not_contains":"x"})", R"("abc")", true},
        {R"({"not_contains":"B"})", R"("abc")", false},
        {R"({"in_range":["a","C"]})", R"("b")", true},
        {R"({"in_range":["c","d"]})", R"("b")", false},
        {R"({"not_in_range":["a"]})", R"("b")", true},
        {R"({"in_set":["x","ABC"]})", R"("abc")", true},
        {R"({"in_set":{"k":"ABC"}})", R"("abc")", true},
        {R"({"in_set":"abc"})", R"("abc")", false},
        {R"({"not_in_set":["x"]})", R"("abc")", true},
        // integer: signed order; a text operand holding digits is its number
        {R"({"eq":"7"})", "7", true},
        {R"({"eq":null})", "0", true},
        {R"({"ne":7})", "7", false},
        {R"({"gt":5})", "6", true},
        {R"({"gt":-1})", "-2", false},
        {R"({"ge":6})", "6", true},
        {R"({"lt":6})", "5", true},
        {R"({"le":5})", "6", false},
        {R"({"starts_with":"1"})", "1", false},
        {R"({"ends_with":"1"})", "1", false},
        {R"({"contains":"1"})", "1", false},
        {R"({"not_contains":"1"})", "1", true},
        {R"({"in_range":[10,20]})", "20", true},
        {R"({"in_range":[10,20]})", "10", true},
        {R"({"in_range":[10,20]})", "21", false},
        {R"({"in_range":[10,20]})", "9", false},
        {R"({"in_range":[10]})", "10", false},
        {R"({"not_in_range":[10]})", "10", true},
        {R"({"not_in_range":[10,20]})", "15", false},
        {R"({"in_set":[1,2]})", "2", true},
        {R"({"not_in_set":[1,2]})", "3", true},
        // floating: exact equality, "ge" is not less, "le" not greater (a NaN operand)
        {R"({"eq":1.5})", "1.5", true},
        {R"({"gt":1})", "1.5", true},
        {R"({"eq":"nan"})", "1.0", false},
        {R"({"ge":"nan"})", "1.0", true},
        {R"({"le":"nan"})", "1.0", true},
        {R"({"lt":"nan"})", "1.0", false},
        {R"({"in_range":[1,2]})", "1.5", true},
        {R"({"contains":"1"})", "1.5", false},
        {R"({"not_contains":"1"})", "1.5", true},
        // boolean: false before true
        {R"({"eq":true})", "true", true},
        {R"({"gt":false})", "true", true},
        {R"({"lt":false})", "true", false},
        {R"({"in_set":[false]})", "false", true},
        {R"({"starts_with":"t"})", "true", false},
        // null passes every operator, even a malformed range
        {R"({"eq":"x"})", "null", true},
        {R"({"contains":"x"})", "null", true},
        {R"({"in_range":[10]})", "null", true},
        {R"({"not_in_set":[null]})", "null", true},
        // containers and unsigned integers fail every operator
        {R"({"eq":[1]})", "[1]", false},
        {R"({"not_contains":"x"})", R"({"a":1})", false},
        {R"({"ne":1})", "18446744073709551615", false},
    };
    for (const auto& row : rows) {
        const norvjson::value caseNode = parseCaseJson(row.caseNode);
        const norvjson::value element = parseCaseJson(std::string("[") + row.element + "]").at(0);
        const std::string_view op = findCaseOperator(caseNode);
        ASSERT_FALSE(op.empty()) << row.caseNode;
        EXPECT_EQ(evaluateCaseOperator(element, caseNode, op), row.matches)
            << row.caseNode << " on " << row.element;
    }
}

TEST(ManifestCaseOperators, OperatorIsTheFirstNamedMemberMatchedExactly) {
    EXPECT_EQ(findCaseOperator(parseCaseJson(R"({"file":[],"lt":1,"eq":2})")), "lt");
    EXPECT_EQ(findCaseOperator(parseCaseJson(R"({"EQ":1,"file":[]})")), "");
    EXPECT_EQ(findCaseOperator(parseCaseJson(R"(["eq"])")), "");
    EXPECT_FALSE(
        evaluateCaseOperator(parseCaseJson("[1]").at(0), parseCaseJson(R"({"eq":1})"), "equals"));
}

}  // namespace
