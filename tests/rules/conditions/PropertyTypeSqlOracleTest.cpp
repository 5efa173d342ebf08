// The SQL of the string comparisons against a real SQL engine: SQLite (through Debian's
// python3) runs each generated condition on a value, and must agree with the in-memory
// comparison, so that LIKE's wildcards and the escape character in rule values match only
// themselves.

#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

constexpr const char* kSqliteLikeScript = R"(import sqlite3, sys
db = sqlite3.connect(':memory:')
db.execute('PRAGMA case_sensitive_like = ON')
for line in sys.stdin:
    sql, value = line.rstrip('\n').split('\t')
    print(db.execute('SELECT (' + sql + ') FROM (SELECT ? AS v)', (value,)).fetchone()[0])
)";

// Every text over the alphabet up to `length` characters.
std::vector<std::string> textsUpTo(std::string_view alphabet, std::size_t length) {
    std::vector<std::string> texts{""};
    for (std::size_t start = 0; start < texts.size(); ++start) {
        if (texts[start].size() == length) {
            continue;
        }
        for (const char c : alphabet) {
            texts.push_back(texts[start] + c);
        }
    }
    return texts;
}

TEST(StringSqlOracle, SqliteAgreesWithTheInMemoryComparison) {
    const rules_test::FakeSqlTranslationContext translation;
    const std::vector<std::string> values = textsUpTo("a%_@[", 3);
    const std::vector<std::string> patterns = textsUpTo("a%_@[", 2);
    std::string input;
    std::vector<bool> expected;
    for (const auto op :
         {comparators::is, comparators::starts, comparators::contains, comparators::ends}) {
        for (const std::string& pattern : patterns) {
            if (pattern.empty()) {
                continue;
            }
            const std::wstring widePattern = test_support::wide(pattern);
            const std::string sql = PropertyTypeStringBase::toSqlComparator(
                SQLPropertyAccessStatement(SqlStringColumn{"v", ""}, &translation), op, widePattern,
                false);
            for (const std::string& value : values) {
                input += sql + '\t' + value + '\n';
                expected.push_back(PropertyType<PT_CaseSensitiveString>::compare(
                    op, test_support::wide(value), widePattern));
            }
        }
    }
    const std::vector<std::string> answers = test_support::runPython(kSqliteLikeScript, input);
    ASSERT_EQ(answers.size(), expected.size());
    const std::vector<std::string> lines = test_support::splitLines(input);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i], expected[i] ? "1" : "0") << lines[i];
    }
}

}  // namespace
}  // namespace rules
