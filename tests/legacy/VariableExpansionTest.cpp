// Expansion of ${name} references over definitions.

#include "legacy/VariableExpansion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/EscapedList.h"

namespace {

TEST(VariableExpansion, ReferencesTakeTheFirstWholeMatch) {
    struct Case {
        const char* text;
        std::vector<const char*> definitions;
        const char* expanded;
    };
    const std::string longName(300, 'n');
    const std::string longReference = "${" + longName + "}";
    const std::string longDefinition = longReference + "=L";
    const std::string longOther = "${" + longName + "x}=M";
    const Case cases[] = {
        {"a${x}b", {"${x}=1", "${xy}=2"}, "a1b"},
        {"a${x}b", {"${xy}=2"}, "ab"},
        {"a${x", {"${x}=1"}, "a${x"},
        {"${x}${x}-${y}", {"${x}", "${x}=first", "${x}=second", "${y}=|"}, "firstfirst-|"},
        {"no references", {"${x}=1"}, "no references"},
        {"a${x}b${c", {"${x}=1"}, "a1b${c"},
        {"#{n}", {"#{n}=7"}, "#{n}"},
        {"${}", {"${}=empty"}, "empty"},
        {"", {}, ""},
        {longReference.c_str(), {longOther.c_str(), longDefinition.c_str()}, "L"},
    };
    for (const Case& c : cases) {
        CArray<const char*, const char* const&> definitions;
        for (const char* definition : c.definitions) {
            definitions.Add(definition);
        }
        definitions.Add(nullptr);
        std::string out = "stale";
        ASSERT_TRUE(ExpandVariablesFromList(out, c.text, definitions)) << c.text;
        EXPECT_EQ(out, c.expanded) << c.text;
    }
}

TEST(VariableExpansion, DefinitionsComeFromAJoinedList) {
    MacroArgList list;
    list.AddText("path", "C:\\dir|x");
    list.AddNumber("n", 7);
    std::string out;
    ASSERT_TRUE(ExpandVariables(out, "${path} (${n}) #{n}", list.GetText()));
    EXPECT_EQ(out, "C:\\dir|x () #{n}");
    ASSERT_TRUE(ExpandVariables(out, "[${e}]", ""));
    EXPECT_EQ(out, "[]");
    EXPECT_FALSE(ExpandVariables(out, nullptr, "${a}=b"));
    EXPECT_FALSE(ExpandVariables(out, "x", nullptr));
}

}  // namespace
