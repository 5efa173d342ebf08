/*
 * Rewrites SQL texts by replacing macro references with SQL for the dialect in use.
 * queryPreprocessor starts expandInto, which copies plain text through, reads a name, finds the
 * end of its braces and looks the name up in a sorted table. An argument is expanded by recursion
 * before its built-in sees it. A built-in either fetches or formats a statement through the
 * handler, or asks the handler for the DBMS type and writes the SQL itself. The table and the
 * patterns are constant, but the result also depends on the statements the handler holds at that
 * moment.
 */
#include "server/sql/QueryPreprocessor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/regex.hpp>

#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "server/ISqlStatementsHandler.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"

namespace sql_common {
namespace {

bool isMacroNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
}

bool isMacroNameChar(char c) {
    return isMacroNameStart(c) || (c >= '0' && c <= '9') || c == '.';
}

// The position after the brace that closes the one at `open`, or npos when it never closes.
// A reference's argument is the shortest balanced run from the opening brace, which is what
// the recursive pattern "(\{((?:[^{}]*(?2)?[^{}]*)*)\})?" matches: its content admits no
// unbalanced brace, so the match can end nowhere else. One pass over the braces finds it where
// the pattern would backtrack through every brace that never closes.
std::size_t closingBraceEnd(std::string_view text, std::size_t open) {
    // Needs `open` to be the index of an opening brace: the depth is then at least 1 at any
    // closing brace met, and the unsigned count cannot wrap below zero. For "{a{b}c}" and 0 the
    // depth runs 1, 2, 1, 0 and the result is 7.
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The binary search gives the first entry not below the name, which may be a different name or the
// end, hence the final comparison. It relies on the table being sorted by name; the result points
// into that table.
const MacroBuiltin* findBuiltin(MacroTable builtins, std::string_view name) {
    const auto found = std::lower_bound(
        builtins.begin(), builtins.end(), name,
        [](const MacroBuiltin& entry, std::string_view key) { return entry.name < key; });
    return found != builtins.end() && found->name == name ? &*found : nullptr;
}

// A fixed set of characters, so the answer does not change with the C locale as that of isspace
// can.
bool isSqlWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The argument is dropped: "#CHECKSUM{x}" gives the same text as "#CHECKSUM". It has been expanded
// by then, so an error inside it still ends the load.
std::string statementText(std::string_view name, const std::string&,
                          const ISqlStatementsHandler* handler) {
    return handler->getStatement(sqlStatementFromName(name)).text;
}

// Passes the argument as one piece, commas included, and passes an empty string when the reference
// has no braces.
std::string statementFormat(std::string_view name, const std::string& argument,
                            const ISqlStatementsHandler* handler) {
    return formatStatement(handler, sqlStatementFromName(name), argument).text;
}

// A single value is the row count and gets offset "0": "10" is formatted with "0" and "10",
// "20,10" with "20" and "10". Blanks after the comma are kept.
std::string limitMacro(std::string_view, const std::string& argument,
                       const ISqlStatementsHandler* handler) {
    const std::size_t comma = argument.find(',');
    if (comma == std::string::npos) {
        return formatStatement(handler, ESqlStatement::LIMIT, "0", argument).text;
    }
    return formatStatement(handler, ESqlStatement::LIMIT, argument.substr(0, comma),
                           argument.substr(comma + 1))
        .text;
}

// Only the first comma splits, so "p,1,2" gives "p" and "1,2". Without a comma the second piece is
// empty, which keeps the number of format arguments the same.
std::string procedureCallMacro(std::string_view, const std::string& argument,
                               const ISqlStatementsHandler* handler) {
    const std::size_t comma = argument.find(',');
    if (comma == std::string::npos) {
        return formatStatement(handler, ESqlStatement::PROCEDURE_CALL, argument, "").text;
    }
    return formatStatement(handler, ESqlStatement::PROCEDURE_CALL, argument.substr(0, comma),
                           argument.substr(comma + 1))
        .text;
}

// Leading white space skipped, then decimal digits up to the first other character; no digits
// read as 0. A run of digits too long for any column width stops growing instead of
// overflowing.
std::uint64_t leadingNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSqlWhiteSpace(text[i])) {
        ++i;
    }
    constexpr std::uint64_t kLargest = 0xFFFFFFFFu;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The cap is applied at each digit, so the product starts from at most 32 bits and fits in
        // 64.
        value = std::min(kLargest, value * 10 + static_cast<std::uint64_t>(text[i] - '0'));
    }
    return value;
}

// The optional second part is a width in bytes, doubled because a byte takes two hex digits:
// "h,32" becomes CONVERT(NVARCHAR(64), h, 2) on SQL Server, where style 2 leaves out the 0x
// prefix. Without it the width is 40 characters. The expression itself must hold no comma, since
// the first one ends it. MySQL's HEX needs no width and ignores it.
std::string hexMacro(std::string_view, const std::string& argument,
                     const ISqlStatementsHandler* handler) {
    const std::size_t comma = argument.find(',');
    const std::string_view expression = std::string_view(argument).substr(0, comma);
    const std::uint64_t width =
        comma == std::string::npos
            ? 40
            : 2 * leadingNumber(std::string_view(argument).substr(comma + 1));
    switch (handler->getDbmsType()) {
        case EDbmsType::MySql:
            return fmt::format("HEX({})", expression);
        case EDbmsType::MsSql:
            return fmt::format("CONVERT(NVARCHAR({}), {}, 2)", width, expression);
    }
    return {};
}

// The argument patterns are Perl's; "." is written "[^\n]" because Boost's dot otherwise
// either takes line feeds (Perl's does not) or also refuses carriage returns and form feeds.
const boost::regex& groupConcatPattern() {
    // For "name ORDER BY id SEPARATOR ','" the groups are the expression, the order and the
    // separator. The keywords are matched in upper case only.
    static const boost::regex pattern(R"(\s*([^\n]*)\s+ORDER BY\s+([^\n]*)\s+SEPARATOR\s+([^\n]*))",
                                      boost::regex::perl);
    return pattern;
}

const boost::regex& updateJoinPattern() {
    // Groups are table, optional alias, join and assignments: "rules r, JOIN g ON g.id = r.gid,
    // r.x = 1" splits into "rules", "r", "JOIN g ON g.id = r.gid" and " r.x = 1". The join part
    // ends at its first comma, so it cannot contain one. Assignments that start with SET are
    // refused because the built-in writes that word itself.
    static const boost::regex pattern(
        R"(\s*(\S+)(?:\s+(\S+))?\s*,\s*((?:\S+\s+)?join[^,]+),(?!\s*set\s)([^\n]+))",
        boost::regex::perl | boost::regex::icase);
    return pattern;
}

const boost::regex& dateAddPattern() {
    // Date, amount and unit, none with white space inside. The first group is greedy, so commas
    // within the date are kept: "f(a,b),1,DAY" gives "f(a,b)", "1" and "DAY".
    static const boost::regex pattern(R"(\s*(\S+)\s*,\s*(\S+)\s*,\s*(\S+)\s*)", boost::regex::perl);
    return pattern;
}

// The whole argument must match, not just a part. The result refers to the characters of
// `argument`, so that string has to outlive it.
boost::smatch matchArgument(const boost::regex& pattern, const std::string& argument,
                            std::string_view macro) {
    boost::smatch match;
    if (!boost::regex_match(argument, match, pattern)) {
        throw JsonError(fmt::format("Invalid #{} syntax ({})", macro, argument));
    }
    return match;
}

// The pattern is checked before the dialect is chosen, so a malformed argument fails on MySQL as
// well, though MySQL then takes the argument unchanged. SQL Server wants the separator before the
// order, hence group 3 ahead of group 2; the cast to NVARCHAR(MAX) lifts the 8000-byte limit of
// STRING_AGG's result.
std::string groupConcatMacro(std::string_view, const std::string& argument,
                             const ISqlStatementsHandler* handler) {
    const boost::smatch match = matchArgument(groupConcatPattern(), argument, "GROUP.CONCAT");
    switch (handler->getDbmsType()) {
        case EDbmsType::MySql:
            return fmt::format("GROUP_CONCAT({})", argument);
        case EDbmsType::MsSql:
            return fmt::format(
                "STRING_AGG(CAST({} AS NVARCHAR(MAX)), {}) WITHIN GROUP(ORDER BY {})", match.str(1),
                match.str(3), match.str(2));
    }
    return {};
}

std::string updateJoinMacro(std::string_view, const std::string& argument,
                            const ISqlStatementsHandler* handler) {
    const boost::smatch match = matchArgument(updateJoinPattern(), argument, "UPDATE.JOIN");
    const std::string table = match.str(1);
    const std::string alias = match.str(2);
    switch (handler->getDbmsType()) {
        case EDbmsType::MySql:
            return fmt::format("UPDATE {} {} {} SET {}", table, alias, match.str(3), match.str(4));
        case EDbmsType::MsSql:
            // SQL Server names the target first and introduces table and alias in FROM, so the
            // alias is the target when there is one. An alias that was not given reads as an empty
            // string.
            return fmt::format("UPDATE {} SET {} FROM {} {} {}", alias.empty() ? table : alias,
                               match.str(4), table, alias, match.str(3));
    }
    return {};
}

// The dialects take the parts in opposite order: "t, 5, DAY" becomes DATE_ADD(t, INTERVAL 5 DAY)
// or DATEADD(DAY, 5, t).
std::string dateAddMacro(std::string_view, const std::string& argument,
                         const ISqlStatementsHandler* handler) {
    const boost::smatch match = matchArgument(dateAddPattern(), argument, "DATE.ADD");
    switch (handler->getDbmsType()) {
        case EDbmsType::MySql:
            return fmt::format("DATE_ADD({}, INTERVAL {} {})", match.str(1), match.str(2),
                               match.str(3));
        case EDbmsType::MsSql:
            return fmt::format("DATEADD({}, {}, {})", match.str(3), match.str(2), match.str(1));
    }
    return {};
}

// A new entry needs a higher count and its place in byte order, where a dot sorts before letters:
// "DATE.ISO" precedes "DATETIME.TYPE". A count set too high leaves an empty name at the end, which
// the order check below rejects.
constexpr std::array<MacroBuiltin, 23> kBuiltinMacros{{
    {"CHECKSUM", statementText},
    // Names a statement that the id list lacks, so a text that uses it fails to load.
    {"CURRENT.RULES.VERSION", statementText},
    {"DATE.ADD", dateAddMacro},
    {"DATE.ISO", statementFormat},
    {"DATETIME.TYPE", statementText},
    {"DEFAULT.COLLATION", statementFormat},
    {"FIND.MODULE.BY.HASHES", statementFormat},
    {"FUNCTION.CALL", statementFormat},
    {"GROUP.CONCAT", groupConcatMacro},
    {"HEX", hexMacro},
    {"IIF", statementText},
    {"INSERT.IGNORE", statementText},
    {"LIMIT", limitMacro},
    {"LOCATE", statementText},
    {"MAX.EXECUTION.TIME.HINT", statementFormat},
    {"PROCEDURE.CALL", procedureCallMacro},
    {"SIGNED", statementText},
    {"TEMP.TABLE", statementFormat},
    {"TRY.CAST", statementText},
    {"UNICODE.VARCHAR", statementFormat},
    {"UNSIGNED", statementText},
    {"UPDATE.JOIN", updateJoinMacro},
    {"UTC.TIMESTAMP", statementText},
}};

// Guards the binary search in findBuiltin at compile time. Two equal names would pass this check,
// and the lookup would then find the first.
static_assert(std::is_sorted(kBuiltinMacros.begin(), kBuiltinMacros.end(),
                             [](const MacroBuiltin& a, const MacroBuiltin& b) {
                                 return a.name < b.name;
                             }));

// Appends to `out` and does not clear it, so a recursive call can write straight into its caller's
// text. `copied` marks the first character not yet written, `hash` the next possible reference.
void expandInto(std::string& out, std::string_view text, MacroTable builtins,
                const ISqlStatementsHandler* handler) {
    std::size_t copied = 0;
    std::size_t hash = text.find('#');
    while (hash != std::string_view::npos) {
        const std::size_t nameBegin = hash + 1;
        // The "#" stays in the pending text because `copied` does not move. The search resumes
        // right behind it, so in "##HEX" the second one still starts a reference.
        if (nameBegin >= text.size() || !isMacroNameStart(text[nameBegin])) {
            hash = text.find('#', nameBegin);
            continue;
        }
        std::size_t nameEnd = nameBegin + 1;
        while (nameEnd < text.size() && isMacroNameChar(text[nameEnd])) {
            ++nameEnd;
        }
        const std::string_view name = text.substr(nameBegin, nameEnd - nameBegin);
        std::size_t end = nameEnd;
        std::string_view inner;
        bool braced = false;
        if (nameEnd < text.size() && text[nameEnd] == '{') {
            // When the brace never closes, `end` stays behind the name: a built-in gets an empty
            // argument, and the brace and what follows are scanned as ordinary text.
            const std::size_t close = closingBraceEnd(text, nameEnd);
            if (close != std::string_view::npos) {
                braced = true;
                // `close` lies one past the closing brace, so both braces are taken off the
                // length: for "{ab}" at 4, close is 8 and the length 2.
                inner = text.substr(nameEnd + 1, close - nameEnd - 2);
                end = close;
            }
        }
        out.append(text, copied, hash - copied);
        if (const MacroBuiltin* builtin = findBuiltin(builtins, name)) {
            std::string argument;
            expandInto(argument, inner, builtins, handler);
            std::string underscored(name);
            std::replace(underscored.begin(), underscored.end(), '.', '_');
            out += builtin->function(underscored, argument, handler);
        } else if (braced) {
            out += '#';
            out += name;
            out += '{';
            // An unknown name keeps its braces, but built-ins inside them are still replaced.
            expandInto(out, inner, builtins, handler);
            out += '}';
        } else {
            out += text.substr(hash, end - hash);
        }
        copied = end;
        hash = text.find('#', end);
    }
    // Writes the tail, or the whole text when it held no reference. After a reference that ends
    // the text, `copied` equals the size, which append accepts.
    out.append(text, copied);
}

}  // namespace

MacroTable builtinMacros() {
    return kBuiltinMacros;
}

std::string queryPreprocessor(std::string_view text, MacroTable builtins,
                              const ISqlStatementsHandler* handler) {
    std::string expanded;
    expanded.reserve(text.size());
    expandInto(expanded, text, builtins, handler);
    return expanded;
}

}  // namespace sql_common
