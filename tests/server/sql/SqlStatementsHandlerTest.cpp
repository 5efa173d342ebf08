#include "server/sql/SqlStatementsHandler.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/algorithm/string/replace.hpp>

#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "support/PythonOracle.h"

namespace {

class StatementFileLoad : public ::testing::Test {
protected:
    // Writes `content` as the folder's statement file (none when absent) and loads it.
    std::unique_ptr<SqlStatementsHandler> load(EDbmsType dbms,
                                               const std::optional<std::string>& content) {
        if (content) {
            test_support::writeFile(folder.path() / "sql_statements.json", *content);
        }
        return std::make_unique<SqlStatementsHandler>(dbms, folder.path().string());
    }

    // What loading `content` throws, as "<kind>: <message>"; "loaded" when nothing.
    std::string failureOf(const std::optional<std::string>& content) {
        try {
            load(EDbmsType::MySql, content);
            return "loaded";
        } catch (const JsonError& error) {
            return std::string("JsonError: ") + error.what();
        } catch (const JsonParserError& error) {
            return std::string("JsonParserError: ") + error.what();
        } catch (const std::invalid_argument& error) {
            return std::string("invalid_argument: ") + error.what();
        } catch (const std::runtime_error& error) {
            return std::string("runtime_error: ") + error.what();
        }
    }

    test_support::TempDir folder;
};

std::string fileWithDropFunction(const std::string& value) {
    return R"({"macros": {}, "statements": {"DROP_FUNCTION": )" + value + "}}";
}

struct ValueCase {
    const char* value;  // the JSON value of the entry
    EDbmsType dbms;
    const char* text;  // what the handler stores
};

const ValueCase kValueCases[] = {
    {R"("SELECT 1 -- the rest is a comment")", EDbmsType::MySql, "SELECT 1 "},
    {R"("a--b--c")", EDbmsType::MySql, "a"},
    {R"("-")", EDbmsType::MySql, "-"},
    {R"("")", EDbmsType::MySql, ""},
    {R"("  kept as written  ")", EDbmsType::MySql, "  kept as written  "},
    {R"(["SELECT a,", "b -- second column", "FROM t"])", EDbmsType::MySql, "SELECT a, b FROM t "},
    // A line that is all comment adds nothing, not even a space.
    {R"(["-- heading", "x", "-- between", "y"])", EDbmsType::MySql, "x y "},
    {R"(["a\t", "b\n", "c "])", EDbmsType::MySql, "a\tb\nc "},
    {R"([])", EDbmsType::MySql, ""},
    {R"({"MySQL": "m"})", EDbmsType::MySql, "m"},
    {R"({"MySQL": "m"})", EDbmsType::MsSql, ""},
    {R"({"mysql": "m"})", EDbmsType::MySql, ""},
    {R"({"MySQL": "m", "MicrosoftSQL": ["s1", "s2"]})", EDbmsType::MsSql, "s1 s2 "},
    {R"([{"MySQL": "m"}, "x"])", EDbmsType::MySql, "m x "},
    {R"([{"MySQL": "m"}, "x"])", EDbmsType::MsSql, "x "},
    // The other dialect's member is never read, whatever its kind.
    {R"({"MySQL": "m", "MicrosoftSQL": 1})", EDbmsType::MySql, "m"},
    {R"("{}")", static_cast<EDbmsType>(2), "{}"},
    {R"({"MySQL": "m"})", static_cast<EDbmsType>(2), ""},
};

TEST_F(StatementFileLoad, ReadsEachKindOfValue) {
    for (const auto& entry : kValueCases) {
        const auto handler = load(entry.dbms, fileWithDropFunction(entry.value));
        EXPECT_EQ(handler->getStatement(ESqlStatement::DROP_FUNCTION),
                  (SqlStatement{ESqlStatement::DROP_FUNCTION, entry.text}))
            << entry.value << " for dialect " << static_cast<int>(entry.dbms);
        EXPECT_EQ(handler->getDbmsType(), entry.dbms);
    }
}

TEST_F(StatementFileLoad, StatementsReplaceMacrosAndGapsReadEmpty) {
    const auto handler = load(EDbmsType::MySql, R"({
        "macros": {"TEMP_TABLE": "from macros", "LIMIT": "LIMIT {}, {}"},
        "statements": {"TEMP_TABLE": "from statements"},
        "other": 1})");
    EXPECT_EQ(handler->getStatement(ESqlStatement::TEMP_TABLE).text, "from statements");
    EXPECT_EQ(handler->getStatement(ESqlStatement::LIMIT).text, "LIMIT {}, {}");
    for (const ESqlStatement gap : {ESqlStatement::UTC_TIMESTAMP, ESqlStatement::DROP_FUNCTION,
                                    static_cast<ESqlStatement>(kLastStoredSqlStatement)}) {
        EXPECT_EQ(handler->getStatement(gap), SqlStatement{}) << sqlStatementName(gap);
    }
    // Outside the table there is nothing to read: the lookup refuses instead of reading past it.
    for (const int outside : {-1, 0, 2, 848, 912, 100000}) {
        EXPECT_THROW(handler->getStatement(static_cast<ESqlStatement>(outside)), std::out_of_range)
            << outside;
    }
}

TEST_F(StatementFileLoad, MacrosSeeOnlyTheEntriesStoredBeforeThem) {
    // Within a section the entries load in name order, not file order: INSERT_IGNORE comes
    // before UTC_TIMESTAMP and so finds it empty; the statements see every macro.
    const auto handler = load(EDbmsType::MySql, R"json({
        "macros": {"UTC_TIMESTAMP": "UTC_TIMESTAMP()", "INSERT_IGNORE": "[#UTC.TIMESTAMP]",
                   "LOCATE": "<#UTC.TIMESTAMP>"},
        "statements": {"DROP_FUNCTION": "#INSERT.IGNORE #LOCATE #UTC.TIMESTAMP"}})json");
    EXPECT_EQ(handler->getStatement(ESqlStatement::INSERT_IGNORE).text, "[]");
    EXPECT_EQ(handler->getStatement(ESqlStatement::LOCATE).text, "<>");
    EXPECT_EQ(handler->getStatement(ESqlStatement::DROP_FUNCTION).text, "[] <> UTC_TIMESTAMP()");
}

struct FailureCase {
    std::optional<std::string> content;
    const char* failure;  // "{file}" stands for the statement file's path
};

const char* const kInvalidStatement =
    "JsonError: Invalid statement DROP_FUNCTION; must be either a string, a json object or an "
    "array of strings";
const char* const kUnknownName =
    "invalid_argument: Unknown sql statement name to map an ESqlStatement value";

const FailureCase kFailureCases[] = {
    {std::nullopt, R"(runtime_error: Cannot open "{file}" file)"},
    {"[]", "JsonError: Root value is not an object"},
    {R"("text")", "JsonParserError: A valid JSON document must be either an array or an object"},
    {R"({"statements": {}})", "JsonParserError: The requested field can not be found: macros"},
    {R"({"macros": {}})", "JsonParserError: The requested field can not be found: statements"},
    {R"({"macros": [], "statements": {}})",
     "JsonParserError: The value can not be converted to object type"},
    {R"({"macros": {}, "statements": "x"})",
     "JsonParserError: The value can not be converted to object type"},
    {R"({"macros": {"NO_SUCH_STATEMENT": "x"}, "statements": {}})", kUnknownName},
    {R"({"macros": {}, "statements": {"MISC": "x"}})", kUnknownName},
    {R"({"macros": {}, "statements": {"PREPARE_STATEMENT": "x"}})", kUnknownName},
    {R"({"macros": {}, "statements": {"machines": "x"}})", kUnknownName},
    {R"({"macros": {}, "statements": {"drop_function": "x"}})", kUnknownName},
    {fileWithDropFunction("1"), kInvalidStatement},
    {fileWithDropFunction("true"), kInvalidStatement},
    {fileWithDropFunction("null"), kInvalidStatement},
    {fileWithDropFunction(R"(["a", 2])"), kInvalidStatement},
    {fileWithDropFunction(R"({"MySQL": false})"), kInvalidStatement},
    {fileWithDropFunction(R"("#DATE.ADD{a, b}")"), "JsonError: Invalid #DATE.ADD syntax (a, b)"},
    {fileWithDropFunction(R"("#CURRENT.RULES.VERSION")"), kUnknownName},
};

TEST_F(StatementFileLoad, RefusesABadFileWithItsMessage) {
    const std::string file = (folder.path() / "sql_statements.json").string();
    for (const auto& entry : kFailureCases) {
        std::filesystem::remove(folder.path() / "sql_statements.json");
        EXPECT_EQ(failureOf(entry.content),
                  boost::replace_all_copy(std::string(entry.failure), "{file}", file))
            << entry.content.value_or("(no file)");
    }
}

TEST_F(StatementFileLoad, RefusesAFileThatIsNoJson) {
    EXPECT_THROW(load(EDbmsType::MySql, R"({"macros": {}, "statements": {)"), JsonParserError);
}

}  // namespace
