#include "server/sql/QueryPreprocessor.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "server/ISqlStatementsHandler.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

// The fragments the cases read, as both our expansion and the Perl reference see them.
const std::map<std::string, std::string> kMacroFragments = {
    {"FUNCTION_CALL", "dbo.{}"}, {"INSERT_IGNORE", "INSERT IGNORE"},
    {"LIMIT", "LIMIT {}, {}"},   {"PROCEDURE_CALL", "CALL {}({})"},
    {"TEMP_TABLE", "#{}"},       {"UTC_TIMESTAMP", "UTC_TIMESTAMP()"},
};

class FragmentsHandler : public ISqlStatementsHandler {
public:
    explicit FragmentsHandler(EDbmsType dbms) : dbms_(dbms) {
        for (const auto& [name, text] : kMacroFragments) {
            const ESqlStatement id = sqlStatementFromName(name);
            statements_[id] = SqlStatement{id, text};
        }
    }
    const SqlStatement& getStatement(ESqlStatement id) const override {
        static const SqlStatement kEmpty;
        const auto found = statements_.find(id);
        return found == statements_.end() ? kEmpty : found->second;
    }
    EDbmsType getDbmsType() const override { return dbms_; }

private:
    EDbmsType dbms_;
    std::map<ESqlStatement, SqlStatement> statements_;
};

struct MacroCase {
    int dialect;
    std::string text;
    std::string expanded;  // "error: <message>" for a failed expansion
};

const MacroCase kMacroCases[] = {
    {0, "SELECT id FROM t #LIMIT{10}", "SELECT id FROM t LIMIT 0, 10"},
    {0, "#LIMIT{20,10}", "LIMIT 20, 10"},
    {0, "#LIMIT{20, 10}", "LIMIT 20,  10"},
    {0, "#LIMIT", "LIMIT 0, "},
    {1, "#HEX{sha1}", "CONVERT(NVARCHAR(40), sha1, 2)"},
    {1, "#HEX{sha256, 32}", "CONVERT(NVARCHAR(64), sha256, 2)"},
    {1, "#HEX{h,x}", "CONVERT(NVARCHAR(0), h, 2)"},
    {0, "#HEX{sha256, 32}", "HEX(sha256)"},
    {2, "[#HEX{sha1}]", "[]"},
    {0, "#GROUP.CONCAT{name ORDER BY name SEPARATOR ','}",
     "GROUP_CONCAT(name ORDER BY name SEPARATOR ',')"},
    {1, "#GROUP.CONCAT{ name ORDER BY id DESC SEPARATOR ', '}",
     "STRING_AGG(CAST(name AS NVARCHAR(MAX)), ', ') WITHIN GROUP(ORDER BY id DESC)"},
    {1, "#GROUP.CONCAT{a\nORDER BY b SEPARATOR c}",
     "STRING_AGG(CAST(a AS NVARCHAR(MAX)), c) WITHIN GROUP(ORDER BY b)"},
    // Perl's dot stops at a line feed, and only there.
    {1, "#GROUP.CONCAT{a\nb ORDER BY c SEPARATOR d}",
     "error: Invalid #GROUP.CONCAT syntax (a\nb ORDER BY c SEPARATOR d)"},
    {1, "#GROUP.CONCAT{a\rb ORDER BY c SEPARATOR d}",
     "STRING_AGG(CAST(a\rb AS NVARCHAR(MAX)), d) WITHIN GROUP(ORDER BY c)"},
    {0, "#GROUP.CONCAT{name order by name separator ','}",
     "error: Invalid #GROUP.CONCAT syntax (name order by name separator ',')"},
    {0, "#UPDATE.JOIN{alarms a, INNER JOIN rules r ON r.id = a.ruleId, a.name = r.name}",
     "UPDATE alarms a INNER JOIN rules r ON r.id = a.ruleId SET  a.name = r.name"},
    {1, "#UPDATE.JOIN{alarms a, INNER JOIN rules r ON r.id = a.ruleId, a.name = r.name}",
     "UPDATE a SET  a.name = r.name FROM alarms a INNER JOIN rules r ON r.id = a.ruleId"},
    {1, "#UPDATE.JOIN{alarms, join rules ON rules.id = alarms.ruleId,name = rules.name}",
     "UPDATE alarms SET name = rules.name FROM alarms  join rules ON rules.id = alarms.ruleId"},
    {0, "#UPDATE.JOIN{t, Left Join u ON u.id = t.id, SETTING = 1}",
     "UPDATE t  Left Join u ON u.id = t.id SET  SETTING = 1"},
    {0, "#UPDATE.JOIN{t, JOIN u ON u.id = t.id, SET x = 1}",
     "error: Invalid #UPDATE.JOIN syntax (t, JOIN u ON u.id = t.id, SET x = 1)"},
    {0, "#UPDATE.JOIN{t, x = 1}", "error: Invalid #UPDATE.JOIN syntax (t, x = 1)"},
    {0, "#DATE.ADD{#UTC.TIMESTAMP, -30, DAY}", "DATE_ADD(UTC_TIMESTAMP(), INTERVAL -30 DAY)"},
    {1, "#DATE.ADD{ d ,1, HOUR }", "DATEADD(HOUR, 1, d)"},
    {0, "#DATE.ADD{d, 1}", "error: Invalid #DATE.ADD syntax (d, 1)"},
    {2, "[#DATE.ADD{d, 1, DAY}]", "[]"},
    {0, "#PROCEDURE.CALL{purge, 1, 2}", "CALL purge( 1, 2)"},
    {0, "#PROCEDURE.CALL{purge}", "CALL purge()"},
    {0, "#FUNCTION.CALL{f}(#UTC.TIMESTAMP)", "dbo.f(UTC_TIMESTAMP())"},
    // A text built-in takes no argument: the braces go with their content.
    {0, "#INSERT.IGNORE{anything} INTO t", "INSERT IGNORE INTO t"},
    // Other names stay, with their braces; what the braces hold is expanded.
    {0, "#OTHER{a {b} #LIMIT{5} {c {d}}} tail", "#OTHER{a {b} LIMIT 0, 5 {c {d}}} tail"},
    {0, "#OTHER x", "#OTHER x"},
    {0, "#UTC.TIMESTAMP. x", "#UTC.TIMESTAMP. x"},
    {1, "SELECT * FROM #tmp_alarms t", "SELECT * FROM #tmp_alarms t"},
    {0, "##LIMIT{1} # #1", "#LIMIT 0, 1 # #1"},
    // A brace that never closes is no argument.
    {0, "#LIMIT{5 x", "LIMIT 0, {5 x"},
    {0, "#OTHER{{}", "#OTHER{{}"},
    // A replacement is not read again.
    {1, "#TEMP.TABLE{LIMIT}", "#LIMIT"},
    {0, "#CURRENT.RULES.VERSION",
     "error: Unknown sql statement name to map an ESqlStatement value"},
};

std::string ourExpansion(const MacroCase& entry) {
    const FragmentsHandler handler(static_cast<EDbmsType>(entry.dialect));
    try {
        return sql_common::queryPreprocessor(entry.text, sql_common::builtinMacros(), &handler);
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

std::string jsonQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            quoted += fmt::format("\\u{:04x}", static_cast<int>(c));
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

// Perl's expansion of every case, in order.
std::vector<std::string> perlExpansions() {
    std::string input = R"({"fragments": {)";
    const char* separator = "";
    for (const auto& [name, text] : kMacroFragments) {
        input += fmt::format("{}{}: {}", separator, jsonQuoted(name), jsonQuoted(text));
        separator = ", ";
    }
    input += R"(}, "cases": [)";
    separator = "";
    for (const auto& entry : kMacroCases) {
        input += fmt::format(R"({}{{"dialect": {}, "text": {}}})", separator, entry.dialect,
                             jsonQuoted(entry.text));
        separator = ", ";
    }
    input += "]}";

    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "in.json", input);
    const std::string command = fmt::format(
        "/usr/bin/perl '{}' < '{}' > '{}'", test_support::dataPath("sql/expand_macros.pl"),
        (dir.path() / "in.json").string(), (dir.path() / "out.json").string());
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("the Perl reference did not run: " + command);
    }
    std::vector<std::string> expansions;
    const auto results = parseJsonText(test_support::readFile(dir.path() / "out.json"), true);
    for (const auto& result : *results->asArray()) {
        const auto error = result->asObject()->find("error");
        expansions.push_back(error ? "error: " + error->asString()
                                   : result->asObject()->get("text")->asString());
    }
    return expansions;
}

TEST(QueryPreprocessor, ExpandsAsPerlReadsTheSamePatterns) {
    const std::vector<std::string> perl = perlExpansions();
    ASSERT_EQ(perl.size(), std::size(kMacroCases));
    for (std::size_t i = 0; i < perl.size(); ++i) {
        const MacroCase& entry = kMacroCases[i];
        EXPECT_EQ(perl[i], entry.expanded)
            << "Perl, dialect " << entry.dialect << ": " << entry.text;
        EXPECT_EQ(ourExpansion(entry), entry.expanded)
            << "dialect " << entry.dialect << ": " << entry.text;
    }
}

}  // namespace
