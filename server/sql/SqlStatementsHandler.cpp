#include "server/sql/SqlStatementsHandler.h"

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/QueryPreprocessor.h"
#include "server/sql/SqlStatement.h"

namespace {

constexpr std::size_t kStoredStatementCount =
    static_cast<std::size_t>(kLastStoredSqlStatement - kFirstStoredSqlStatement + 1);

bool isStatementWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text of one entry's value in `dialect`; `entry` names the entry in errors.
std::string entryText(const JsonValue& value, std::string_view dialect, std::string_view entry) {
    if (value.isString()) {
        const std::string& text = value.text();
        return text.substr(0, text.find("--"));
    }
    if (value.isObject()) {
        const auto member = value.asObject()->find(dialect);
        return member ? entryText(*member, dialect, entry) : std::string();
    }
    if (value.isArray()) {
        std::string text;
        for (const auto& line : *value.asArray()) {
            text += entryText(*line, dialect, entry);
            if (!text.empty() && !isStatementWhiteSpace(text.back())) {
                text += ' ';
            }
        }
        return text;
    }
    throw JsonError(fmt::format(
        "Invalid statement {}; must be either a string, a json object or an array of strings",
        entry));
}

}  // namespace

struct SqlStatementsHandler::Table {
    // Entry k holds the id k + 3.
    std::array<SqlStatement, kStoredStatementCount> entries;
};

SqlStatementsHandler::SqlStatementsHandler(EDbmsType dbms, const boost::filesystem::path& directory)
    : dbms_(dbms), table_(std::make_unique<Table>()) {
    load(directory);
}

SqlStatementsHandler::~SqlStatementsHandler() = default;

const SqlStatement& SqlStatementsHandler::getStatement(ESqlStatement id) const {
    const auto value = static_cast<std::int32_t>(id);
    if (value < kFirstStoredSqlStatement || value > kLastStoredSqlStatement) {
        throw std::out_of_range(
            fmt::format("No statement text is kept for the ESqlStatement value {}", value));
    }
    return table_->entries[static_cast<std::size_t>(value - kFirstStoredSqlStatement)];
}

void SqlStatementsHandler::load(const boost::filesystem::path& directory) {
    const boost::filesystem::path path = directory / "sql_statements.json";
    std::ifstream input(path.string(), std::ios::binary);
    if (!input) {
        throw std::runtime_error(fmt::format("Cannot open \"{}\" file", path.string()));
    }
    // Parsed from memory rather than from the stream: the parser copies plain text in runs
    // only from contiguous input. Every server and data-access test loads this file, and
    // in the sanitized build a load took about 80 ms through the stream.
    std::ostringstream text;
    text << input.rdbuf();
    // A copy (view() is missing from libc++ before 17); a millisecond beside the parse.
    const std::string content = text.str();
    const std::shared_ptr<JsonValue> root = parseJsonText(content, true);
    if (!root->isObject()) {
        throw JsonError("Root value is not an object");
    }
    const std::string_view dialect = dbmsTypeName(dbms_);
    for (const char* section : {"macros", "statements"}) {
        const std::shared_ptr<JsonValue> entries = root->asObject()->get(section);
        for (const auto& [name, value] : *entries->asObject()) {
            const ESqlStatement id = sqlStatementFromName(name);
            std::string text = sql_common::queryPreprocessor(entryText(*value, dialect, name),
                                                             sql_common::builtinMacros(), this);
            table_->entries[static_cast<std::size_t>(static_cast<std::int32_t>(id) -
                                                     kFirstStoredSqlStatement)] =
                SqlStatement{id, std::move(text)};
        }
    }
}
