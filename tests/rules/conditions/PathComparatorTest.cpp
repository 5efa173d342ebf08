// Path comparators: the comparisons over known-path ids and remainders, their texts, and
// the SQL they give over a path stored as id, directory and optional file name.

#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/PropertyTypeSql.h"

namespace rules {
namespace {

using R = EvaluationResult;
using comparators::ComparatorIds;

// A Windows known directory (separator '\') and a macOS one ('/').
constexpr std::uint32_t kWindowsKnownDirectory = 5;
constexpr std::uint32_t kMacKnownDirectory = 70;

// The provider declares one property, so each condition here reads property 0. A test gives an
// operator and a pattern to make, or also a stored path to run, which evaluates at once. The path
// id is passed apart from the remainder because the rules under test depend on both.
class PathComparatorTest : public ::testing::Test {
protected:
    rules_test::MockPropertiesProvider provider{L"File", {{L"Path", PT_Path}}};
    rules_test::FakeEvaluationContext context;

    // The condition gets the address of the fixture's provider, so it must not outlive the
    // fixture. The result is not checked for null here and callers dereference it directly, so
    // pass only operators that the path type has.
    std::unique_ptr<ICondition> make(ComparatorIds op, const Path& pattern = {}) {
        return makePropertyComparator<PT_Path>(op, &provider, 0, pattern);
    }
    // The value goes into the provider before the condition is evaluated, and it stays there
    // afterwards. A condition made later in the same test therefore reads the path left by the
    // last run.
    R run(ComparatorIds op, const Path& pattern, std::uint32_t valueId, std::wstring value) {
        provider.paths[0] = {valueId, std::move(value)};
        return outcomeResult(make(op, pattern)->evaluate(context, 0));
    }
};

TEST_F(PathComparatorTest, Comparisons) {
    struct Case {
        const char* name;
        ComparatorIds op;
        std::uint32_t patternId;
        std::wstring pattern;
        std::uint32_t valueId;
        std::wstring value;
        R expected;
    };
    const std::uint32_t windows = kWindowsKnownDirectory;
    // Ids 0, 64 and 256 count as the same root, while 5 and 70 name known directories whose
    // remainders carry no leading separator. That is why the search text "\system32" is found in
    // "system32\drivers" under id 5. The separator allowance is one-sided and covers one
    // character: pattern "\a\b" accepts the value "\a\b\", but not two trailing separators, and
    // pattern "\a\b\" does not accept "\a\b". With a known directory in the pattern, contains is
    // anchored at the start, so "sys" does not match "x\sys".
    const Case cases[] = {
        {"root ids agree 0/64", comparators::is, 64, L"/a/b", 0, L"/a/b", R::True},
        {"root ids agree 64/256", comparators::is, 64, L"/a/b", 256, L"/a/b", R::True},
        {"root id and known id", comparators::is, 0, L"a", windows, L"a", R::False},
        {"one extra separator", comparators::is, 0, L"\\a\\b", 0, L"\\a\\b\\", R::True},
        {"two extra separators", comparators::is, 0, L"\\a\\b", 0, L"\\a\\b\\\\", R::False},
        {"pattern separator needed", comparators::is, 0, L"\\a\\b\\", 0, L"\\a\\b", R::False},
        {"starts empty", comparators::starts, windows, L"", windows, L"", R::True},
        {"starts other id", comparators::starts, windows, L"", 7, L"x", R::False},
        {"search text gets a separator", comparators::contains, 0, L"\\system32", windows,
         L"system32\\drivers", R::True},
        {"mac search text", comparators::contains, 64, L"/lib/", kMacKnownDirectory, L"lib/x",
         R::True},
        {"contains known dir is starts", comparators::contains, windows, L"sys", windows, L"x\\sys",
         R::False},
        {"contains empty needs the id", comparators::contains, windows, L"", 7, L"a", R::False},
        {"ends absolute", comparators::ends, 0, L"\\b.exe", windows, L"x\\b.exe", R::True},
        {"ends known dir is is", comparators::ends, windows, L"a\\b", windows, L"x\\a\\b",
         R::False},
        {"ends known dir extra separator", comparators::ends, windows, L"a\\b", windows, L"a\\b\\",
         R::True},
        {"isempty root", comparators::isempty, 0, L"", 256, L"", R::True},
        {"isempty known dir", comparators::isempty, 0, L"", windows, L"", R::False},
    };
    for (const Case& c : cases) {
        // The row name is streamed into the failure text, since the ids and remainders alone would
        // not tell which rule broke.
        EXPECT_EQ(run(c.op, Path(c.patternId, c.pattern), c.valueId, c.value), c.expected)
            << c.name;
    }
}

TEST_F(PathComparatorTest, TextsAndEquality) {
    std::wstring text;
    // explain appends to the text it is given, so the two calls build one string of two lines, and
    // their order fixes the expected text. At depth 0 a line is indented by two spaces, and an
    // operator without a pattern still prints empty quotes.
    make(comparators::isset)->explain({}, 0, text);
    make(comparators::is, Path(0, L"c:\\x"))->explain({}, 0, text);
    EXPECT_EQ(text, L"  File::Path isset \"\"\n  File::Path is \"c:\\x\"\n");
    // This call also stores the path that the next line reads through a newly made condition. The
    // value is given as "C:\Y" and comes back as "c:\y", so the text shown is the lower-cased one.
    EXPECT_EQ(run(comparators::isset, {}, 0, L"C:\\Y"), R::True);
    EXPECT_EQ(make(comparators::isset)->valueText(), L"c:\\y");

    // A stored condition equals a new one whose pattern lacks its trailing separator only.
    EXPECT_TRUE(
        make(comparators::is, Path(0, L"\\a\\"))->equals(*make(comparators::is, Path(0, L"\\a"))));
    // The operator isempty has no use for a pattern, so the leftover "x" must not make two such
    // conditions differ. For starts, in the next check, the pattern does count.
    EXPECT_TRUE(make(comparators::isempty, Path(0, L"x"))->equals(*make(comparators::isempty)));
    EXPECT_FALSE(make(comparators::starts, Path(0, L"\\a"))
                     ->equals(*make(comparators::starts, Path(0, L"\\b"))));
}

TEST_F(PathComparatorTest, Sql) {
    const rules_test::FakeSqlTranslationContext translation;
    // An empty third name means there is no file-name column and p.dir holds the whole path. With
    // the split columns below, a pattern has to be divided or the two columns joined again.
    const SqlPathColumns whole{"p.id", "p.dir", ""};
    const SqlPathColumns split{"p.id", "p.dir", "p.file"};
    struct Case {
        const char* name;
        ComparatorIds op;
        std::uint32_t id;
        std::wstring remainder;
        SqlPathColumns columns;
        std::string expected;
    };
    // Condition sets order their texts bytewise, so a guarded branch, which opens with a
    // parenthesis, comes first.
    const std::string notAbsolute = "(p.id <> 0 AND p.id <> 64 AND p.id <> 256 )";
    // Backslashes are doubled once for the SQL literal and again for C++, so four here stand for
    // one in the path. With split columns, is cuts "\a\b.exe" after its last separator into "\a\"
    // and "b.exe". A starts pattern such as "\a\b" may end inside a directory or a file name, so
    // it is tested on CONCAT, while "\a_\" ends in a separator and needs p.dir alone. An absolute
    // contains pattern gets a second branch without its leading separator, limited to ids other
    // than the three roots.
    const Case cases[] = {
        {"is with a file-name column", comparators::is, 0, L"\\a\\b.exe", split,
         "(p.dir = '\\\\a\\\\') AND (p.file = 'b.exe') AND (p.id = 0)"},
        {"is gets the separator", comparators::is, kWindowsKnownDirectory, L"windows", whole,
         "(p.dir = 'windows\\\\') AND (p.id = 5)"},
        {"starts over the whole path", comparators::starts, 0, L"\\a\\b", split,
         "(CONCAT(p.dir, p.file) LIKE '\\\\a\\\\b%' ESCAPE '@') AND (p.id = 0)"},
        {"starts a directory", comparators::starts, 0, L"\\a_\\", split,
         "(p.dir LIKE '\\\\a@_\\\\%' ESCAPE '@') AND (p.id = 0)"},
        {"contains absolute, second branch guarded", comparators::contains, 0, L"\\sys", whole,
         "(((p.dir LIKE 'sys%' ESCAPE '@') AND " + notAbsolute +
             ") OR (p.dir LIKE '%\\\\sys%' ESCAPE '@'))"},
        {"contains a bare file name", comparators::contains, 0, L"b.exe", split,
         "((p.dir LIKE '%b.exe%' ESCAPE '@') OR (p.file LIKE '%b.exe%' ESCAPE '@'))"},
        {"contains absolute over the whole path", comparators::contains, 0, L"\\a\\b", split,
         "(((CONCAT(p.dir, p.file) LIKE 'a\\\\b%' ESCAPE '@') AND " + notAbsolute +
             ") OR (CONCAT(p.dir, p.file) LIKE '%\\\\a\\\\b%' ESCAPE '@'))"},
        {"contains with no remainder", comparators::contains, 7, L"", split, "(p.id = 7)"},
        {"ends under a known directory is is", comparators::ends, kWindowsKnownDirectory, L"a",
         whole, "(p.dir = 'a\\\\') AND (p.id = 5)"},
        {"ends absolute, second branch guarded", comparators::ends, 0, L"\\b", whole,
         "(((p.dir = 'b') AND " + notAbsolute + ") OR (p.dir LIKE '%\\\\b' ESCAPE '@'))"},
        {"ends with a directory prefix shorter than 2", comparators::ends, 0, L"\\b.exe", split,
         "((p.file LIKE '%b.exe' ESCAPE '@'))"},
        {"ends over the whole path", comparators::ends, 0, L"\\a\\b", split,
         "(((CONCAT(p.dir, p.file) = 'a\\\\b') AND " + notAbsolute +
             ") OR (CONCAT(p.dir, p.file) LIKE '%\\\\a\\\\b' ESCAPE '@'))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            PropertyTypeSql<PT_Path>::toSqlComparator(
                Path(c.id, c.remainder), c.op, SQLPropertyAccessStatement(c.columns, &translation)),
            c.expected)
            << c.name;
    }
    // Returns the message of the refusal, or "converted" when no exception came, so that an
    // unexpected success shows up as a plain string mismatch. The message is copied into a
    // std::string because the exception object is gone once the handler ends.
    const auto refusal = [&](ComparatorIds op, SQLPropertyAccessStatement::Access access) {
        try {
            PropertyTypeSql<PT_Path>::toSqlComparator(
                Path(0, L"\\a"), op, SQLPropertyAccessStatement(std::move(access), &translation));
        } catch (const UnsupportedRuleSyntax& e) {
            return std::string(e.what());
        }
        return std::string("converted");
    };
    // An operator with no SQL form is refused even though the columns suit a path. The last check
    // turns this round: the operator is convertible but the access is a string column, and that
    // gives a different message.
    EXPECT_EQ(refusal(comparators::isempty, whole),
              "PropertyType<PT_Path>: toSqlComparator not implemented!");
    EXPECT_EQ(refusal(comparators::isset, whole),
              "PropertyType<PT_Path>: toSqlComparator not implemented!");
    EXPECT_EQ(refusal(comparators::is, SqlStringColumn{"c", ""}),
              "PropertyType<PT_Path>::toSqlComparator invalid argument!");
}

}  // namespace
}  // namespace rules
