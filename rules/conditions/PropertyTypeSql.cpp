/*
 * Builds the SQL text of one comparison: the access statement's kind is matched against what the
 * property type can use, and the operator's condition is formatted around the column. Text
 * comparisons, those of paths and dual strings included, end in
 * PropertyTypeStringBase::toSqlComparator, so LIKE escaping and collation are decided in one
 * place. Paths take the most steps: PathSqlParts makes the single tests, and the path comparator
 * gathers them in SqlConditionSet objects. No state is kept between calls. The path operators are
 * also evaluated in memory by comparePath, so a change to what one means concerns both places.
 */
#include "rules/conditions/PropertyTypeSql.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/ISqlStatementsHandler.h"
#include "server/SqlConditionSet.h"
#include "server/SqlLikePattern.h"

namespace rules {

namespace {

using comparators::ComparatorIds;

// One template serves both 64-bit types so that each value is printed with its own sign:
// 18446744073709551615 stays that number and does not become -1. The value goes in unquoted
// because it is a formatted integer, not rule text.
template <class Number>
std::string integerSql(const SQLPropertyAccessStatement& access, ComparatorIds op, Number pattern) {
    const auto* number = std::get_if<SqlNumberColumn>(&access.access);
    if (number == nullptr) {
        throw UnsupportedRuleSyntax("PropertyTypeIntegerBase::toSqlComparator invalid argument!");
    }
    switch (op) {
        case comparators::is:
            return fmt::format("{} = {}", number->column, pattern);
        case comparators::less:
            return fmt::format("{} < {}", number->column, pattern);
        case comparators::greater:
            return fmt::format("{} > {}", number->column, pattern);
        case comparators::isempty:
            return fmt::format("{} IS NULL", number->column);
        default:
            throw UnsupportedRuleSyntax(
                "PropertyTypeIntegerBase: toSqlComparator not implemented!");
    }
}

// The path's known-path id, and its texts compared as lower-cased string columns are.
class PathSqlParts {
public:
    PathSqlParts(const Path& pattern, const SqlPathColumns& columns,
                 const ISqlTranslationContext* context)
        : pattern_(pattern), columns_(columns), context_(context) {}

    std::string idTest() const {
        return fmt::format("{} = {}", columns_.knownPathIdColumn, pattern_.knownPathId());
    }
    // The trailing blank is part of the text the server has always been sent.
    std::string notAbsoluteTest() const {
        // An absolute path can carry any of these three root ids, so a known directory is
        // recognised by ruling all of them out. A further root id would have to be added here too.
        return fmt::format("{0} <> {1} AND {0} <> {2} AND {0} <> {3} ", columns_.knownPathIdColumn,
                           known_path_ids::kWindowsRoot, known_path_ids::kMacRoot,
                           known_path_ids::kLinuxRoot);
    }
    // The column may be an expression such as wholePath(), since it is only pasted into the
    // condition. The empty value pattern makes "is" a plain equality instead of a LIKE. The text
    // is passed on as it stands, so it must already be in lower case to match.
    std::string textTest(ComparatorIds op, const std::string& column,
                         std::wstring_view text) const {
        return PropertyTypeStringBase::toSqlComparator(
            SQLPropertyAccessStatement(SqlLowerCaseStringColumn{column, ""}, context_), op, text,
            false);
    }
    // A stored path under a known directory keeps its remainder without the leading
    // separator, so an absolute pattern reaches it only through this guarded branch.
    std::string underKnownDirectory(std::string test) const {
        SqlConditionSet both;
        both.add(notAbsoluteTest());
        both.add(std::move(test));
        return both.toSqlConjunction();
    }
    std::string wholePath() const {
        return fmt::format("CONCAT({}, {})", columns_.pathColumn, columns_.fileNameColumn);
    }
    bool hasFileNameColumn() const { return !columns_.fileNameColumn.empty(); }
    const std::string& pathColumn() const { return columns_.pathColumn; }
    const std::string& fileNameColumn() const { return columns_.fileNameColumn; }

private:
    const Path& pattern_;
    const SqlPathColumns& columns_;
    const ISqlTranslationContext* context_;
};

void addPathIs(const PathSqlParts& sql, const Path& pattern, SqlConditionSet& all) {
    all.add(sql.idTest());
    if (sql.hasFileNameColumn()) {
        all.add(sql.textTest(comparators::is, sql.pathColumn(), pattern.directoryPrefix()));
        all.add(sql.textTest(comparators::is, sql.fileNameColumn(), pattern.fileName()));
        return;
    }
    // The path column is compared with its closing separator, so one is added when the rule leaves
    // it out: "docs" and "docs/" both become "docs/", and an empty remainder becomes the separator
    // alone. The empty() test must come first, as back() needs a character.
    std::wstring directory(pattern.remainder());
    if (directory.empty() || directory.back() != pattern.separator()) {
        directory += pattern.separator();
    }
    all.add(sql.textTest(comparators::is, sql.pathColumn(), directory));
}

void addPathStarts(const PathSqlParts& sql, const Path& pattern, SqlConditionSet& all) {
    all.add(sql.idTest());
    if (pattern.remainder().empty()) {
        return;
    }
    // A prefix that runs on into a file name can end inside a directory name or inside the file
    // name, so it is tested against both columns joined. "docs/re" has to find the file "readme"
    // in "docs/" and also what lies in "docs/reports/". A prefix with no file name part needs the
    // path column alone.
    const bool whole = sql.hasFileNameColumn() && !pattern.fileName().empty();
    all.add(sql.textTest(comparators::starts, whole ? sql.wholePath() : sql.pathColumn(),
                         pattern.remainder()));
}

std::string ipv6MaskText(const In6AddrSubnet::Bytes& mask) {
    // mask[0] is the most significant byte, so each half is shifted together from the left. Both
    // halves are padded to 16 digits, or the low one would slip out of place: a /64 mask gives 16
    // digits f followed by 16 zeros.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        high = (high << 8) | mask[i];
        low = (low << 8) | mask[i + 8];
    }
    return fmt::format("0x{:016x}{:016x}", high, low);
}

}  // namespace

[[noreturn]] void refuseSqlOfType(std::string_view typeName) {
    throw UnsupportedRuleSyntax(
        fmt::format("PropertyType<{}>: toSqlComparator not implemented!", typeName));
}

std::string PropertyTypeStringBase::toSqlComparator(const SQLPropertyAccessStatement& access,
                                                    ComparatorIds op, std::wstring_view pattern,
                                                    bool caseSensitive) {
    // The two pointers let both string access kinds share the code below. A column still null
    // afterwards means another access kind; the context is needed as well, for quoting and
    // collation.
    const std::string* column = nullptr;
    const std::string* valuePattern = nullptr;
    if (const auto* text = std::get_if<SqlStringColumn>(&access.access)) {
        column = &text->column;
        valuePattern = &text->valuePattern;
    } else if (const auto* lower = std::get_if<SqlLowerCaseStringColumn>(&access.access)) {
        column = &lower->column;
        valuePattern = &lower->valuePattern;
    }
    if (column == nullptr || access.context == nullptr) {
        throw UnsupportedRuleSyntax("PropertyTypeStringBase::toSqlComparator invalid argument!");
    }
    const ISqlTranslationContext& context = *access.context;
    // The order of steps matters. The rule's text is escaped first, so that its own wildcards are
    // literal; only then do the value pattern and the wrapper add text whose wildcards stay
    // active; quoting comes last because it must cover the finished literal. For "starts" with
    // "50%", the percent sign from the rule is escaped and the one from "{}%" is not.
    const auto like = [&](std::string_view wrapper) {
        const std::string escaped = sql_common::escapeLikePattern(utils::wideToUtf8(pattern));
        const std::string value =
            valuePattern->empty() ? escaped : fmt::format(fmt::runtime(*valuePattern), escaped);
        return fmt::format("{} LIKE {} ESCAPE '{}'", *column,
                           context.quoteString(fmt::format(fmt::runtime(wrapper), value), '\''),
                           sql_common::kLikeEscapeCharacter);
    };
    std::string sql;
    switch (op) {
        case comparators::is:
            // A value pattern may bring wildcards of its own, so even "is" has to go through LIKE
            // when there is one. Without it, equality needs no escaping.
            sql = valuePattern->empty()
                      ? fmt::format("{} = {}", *column,
                                    context.quoteString(utils::wideToUtf8(pattern), '\''))
                      : like("{}");
            break;
        case comparators::starts:
            sql = like("{}%");
            break;
        case comparators::contains:
            sql = like("%{}%");
            break;
        case comparators::ends:
            sql = like("%{}");
            break;
        case comparators::isempty:
            // With a value pattern the column holds more than the compared text, so an empty
            // column would not answer the question and the comparison is refused through the
            // default case.
            if (valuePattern->empty()) {
                return fmt::format("{0} IS NULL OR {0} = ''", *column);
            }
            [[fallthrough]];
        default:
            throw UnsupportedRuleSyntax("PropertyTypeStringBase: toSqlComparator not implemented!");
    }
    if (caseSensitive) {
        sql += fmt::format(" COLLATE {}", context.caseSensitiveCollation());
    }
    return sql;
}

std::string PropertyTypeIntegerBase::toSqlComparator(const SQLPropertyAccessStatement& access,
                                                     ComparatorIds op, std::int64_t pattern) {
    return integerSql(access, op, pattern);
}

std::string PropertyTypeIntegerBase::toSqlComparator(const SQLPropertyAccessStatement& access,
                                                     ComparatorIds op, std::uint64_t pattern) {
    return integerSql(access, op, pattern);
}

std::string PropertyTypeSql<PT_DualString>::toSqlComparator(
    const DualString& pattern, ComparatorIds op, const SQLPropertyAccessStatement& access) {
    if (std::holds_alternative<SqlStringColumn>(access.access)) {
        return PropertyTypeStringBase::toSqlComparator(access, op, pattern.writtenCase(), true);
    }
    if (std::holds_alternative<SqlLowerCaseStringColumn>(access.access)) {
        return PropertyTypeStringBase::toSqlComparator(access, op, pattern.lowered(), false);
    }
    throw UnsupportedRuleSyntax("PropertyType<PT_DualString>::toSqlComparator invalid argument!");
}

std::string PropertyTypeSql<PT_Bool>::toSqlComparator(bool pattern, ComparatorIds op,
                                                      const SQLPropertyAccessStatement& access) {
    const int number = pattern ? 1 : 0;
    if (op == comparators::is) {
        if (const auto* value = std::get_if<SqlNumberColumn>(&access.access)) {
            return fmt::format("{} = {}", value->column, number);
        }
        if (const auto* condition = std::get_if<SqlBooleanExpression>(&access.access)) {
            // The parentheses keep a compound expression whole: without them, NOT in front of "a
            // OR b" would negate only a.
            return pattern ? condition->expression : fmt::format("NOT ({})", condition->expression);
        }
        if (std::holds_alternative<SqlAlwaysTrue>(access.access)) {
            // A constant still has to be a condition, so it is written as a comparison: asking an
            // always true property for false gives "1 = 0".
            return fmt::format("1 = {}", number);
        }
        if (std::holds_alternative<SqlAlwaysFalse>(access.access)) {
            return fmt::format("0 = {}", number);
        }
    }
    throw UnsupportedRuleSyntax("PropertyType<PT_Bool>::toSqlComparator invalid argument!");
}

std::string PropertyTypeSql<PT_Path>::toSqlComparator(const Path& pattern, ComparatorIds op,
                                                      const SQLPropertyAccessStatement& access) {
    const auto* columns = std::get_if<SqlPathColumns>(&access.access);
    if (columns == nullptr) {
        throw UnsupportedRuleSyntax("PropertyType<PT_Path>::toSqlComparator invalid argument!");
    }
    // This check must stay ahead of the switch below, whose default case stands for "ends": an
    // operator let through here, such as "less", would be translated as "ends".
    if (op != comparators::is && op != comparators::starts && op != comparators::contains &&
        op != comparators::ends) {
        throw UnsupportedRuleSyntax("PropertyType<PT_Path>: toSqlComparator not implemented!");
    }
    const PathSqlParts sql(pattern, *columns, access.context);
    const std::wstring_view remainder = pattern.remainder();
    // An absolute pattern "/docs/a" has the relative form "docs/a", which is how the same text is
    // stored when a known directory stands in front of it. Only a leading separator permits this
    // second reading: "ocs/a" may begin in the middle of a name, so it gets no such branch.
    const bool leadingSeparator = !remainder.empty() && remainder.front() == pattern.separator();
    const std::wstring_view relative = leadingSeparator ? remainder.substr(1) : remainder;
    const std::wstring_view fileName = pattern.fileName();
    const std::wstring_view directory = pattern.directoryPrefix();
    // The conditions in "all" must hold together, while "any" collects alternative ways to match
    // and is folded into "all" as a single condition.
    SqlConditionSet all;
    SqlConditionSet any;
    switch (op) {
        case comparators::is:
            addPathIs(sql, pattern, all);
            break;
        case comparators::starts:
            addPathStarts(sql, pattern, all);
            break;
        case comparators::contains:
            if (remainder.empty()) {
                all.add(sql.idTest());
            } else if (!pattern.isAbsolute()) {
                // A known directory fixes where the path begins, so "contains" can only mean that
                // the stored path starts with the pattern. comparePath treats it the same way.
                addPathStarts(sql, pattern, all);
            } else {
                if (!sql.hasFileNameColumn() || fileName.empty()) {
                    any.add(sql.textTest(comparators::contains, sql.pathColumn(), remainder));
                    if (leadingSeparator) {
                        any.add(sql.underKnownDirectory(
                            sql.textTest(comparators::starts, sql.pathColumn(), relative)));
                    }
                } else if (directory.empty()) {
                    // A pattern without a separator, such as "note", cannot span directory and
                    // file name, so each column is searched by itself. A pattern with a directory
                    // part can span them and is searched in the joined text below.
                    any.add(sql.textTest(comparators::contains, sql.pathColumn(), remainder));
                    any.add(sql.textTest(comparators::contains, sql.fileNameColumn(), fileName));
                } else {
                    any.add(sql.textTest(comparators::contains, sql.wholePath(), remainder));
                    if (leadingSeparator) {
                        any.add(sql.underKnownDirectory(
                            sql.textTest(comparators::starts, sql.wholePath(), relative)));
                    }
                }
                all.add(any.toSql());
            }
            break;
        default:  // ends
            if (!pattern.isAbsolute()) {
                addPathIs(sql, pattern, all);
                break;
            }
            if (!sql.hasFileNameColumn()) {
                any.add(sql.textTest(comparators::ends, sql.pathColumn(), remainder));
                if (leadingSeparator) {
                    any.add(sql.underKnownDirectory(
                        sql.textTest(comparators::is, sql.pathColumn(), relative)));
                }
            } else if (directory.size() < 2) {
                // A directory that is only the separator says nothing the file name does not.
                any.add(sql.textTest(comparators::ends, sql.fileNameColumn(), fileName));
            } else {
                any.add(sql.textTest(comparators::ends, sql.wholePath(), remainder));
                if (leadingSeparator) {
                    // This is "is" and not "ends" because the pattern's leading separator falls
                    // exactly where the known directory stops: "/bin/ls" matches a stored
                    // remainder "bin/ls", but "local/bin/ls" is already found by the test above.
                    any.add(sql.underKnownDirectory(
                        sql.textTest(comparators::is, sql.wholePath(), relative)));
                }
            }
            all.add(any.toSql());
            break;
    }
    return all.toSqlConjunction();
}

std::string PropertyTypeSql<PT_Hash>::toSqlComparator(const std::vector<std::uint8_t>& pattern,
                                                      ComparatorIds op,
                                                      const SQLPropertyAccessStatement& access) {
    const auto* column = std::get_if<SqlHashColumn>(&access.access);
    if (column == nullptr) {
        throw UnsupportedRuleSyntax("PropertyType<PT_Hash>::toSqlComparator invalid argument!");
    }
    if (op != comparators::is) {
        throw UnsupportedRuleSyntax("PropertyType<PT_Hash>: toSqlComparator not implemented!");
    }
    // "0x" without digits is no literal at all; the server would refuse the whole query.
    if (pattern.empty()) {
        throw UnsupportedRuleSyntax("PropertyType<PT_Hash>::toSqlComparator invalid argument!");
    }
    // The digest is written as a binary literal, without quotes, to be compared with raw bytes; in
    // quotes it would be a text of hex digits.
    return fmt::format("{} = 0x{}", column->column,
                       utils::toHex(pattern.data(), pattern.size(), false, 0));
}

std::string PropertyTypeSql<PT_IpAddressV4>::toSqlComparator(
    const InAddrSubnet& pattern, ComparatorIds op, const SQLPropertyAccessStatement& access) {
    const auto* column = std::get_if<SqlIpV4Column>(&access.access);
    if (column == nullptr || access.context == nullptr) {
        throw UnsupportedRuleSyntax(
            "PropertyType<PT_IpAddressV4>::toSqlComparator invalid argument!");
    }
    if (op != comparators::is) {
        throw UnsupportedRuleSyntax(
            "PropertyType<PT_IpAddressV4>: toSqlComparator not implemented!");
    }
    const ISqlTranslationContext& context = *access.context;
    // prepareStatement has to run before fmt::format: it resolves the function macros, whose
    // braces fmt would otherwise read as named fields, and it must leave the numbered fields in
    // place. Both sides are masked, so host bits in either address do not matter. IS_IPV4 keeps
    // text that is no IPv4 address from matching.
    const std::string text = context.prepareStatement(
        "#FUNCTION.CALL{IS_IPV4}({0}) = 1 AND #FUNCTION.CALL{INET_ATON}({0}) & {1:#x} = "
        "#FUNCTION.CALL{INET_ATON}({2}) & {1:#x}");
    // INET_ATON yields the address as a number with the first octet highest, while the mask is
    // held in network byte order, so ntohl brings it to the same form: a /24 mask is printed as
    // 0xffffff00.
    return fmt::format(fmt::runtime(text), column->column, ntohl(pattern.mask()),
                       context.quoteString(utils::wideToUtf8(pattern.toString(false, true)), '\''));
}

std::string PropertyTypeSql<PT_IpAddressV6>::toSqlComparator(
    const In6AddrSubnet& pattern, ComparatorIds op, const SQLPropertyAccessStatement& access) {
    const auto* column = std::get_if<SqlIpV6Column>(&access.access);
    if (column == nullptr || access.context == nullptr) {
        throw UnsupportedRuleSyntax(
            "PropertyType<PT_IpAddressV6>::toSqlComparator invalid argument!");
    }
    const ISqlTranslationContext& context = *access.context;
    if (context.statementsHandler().getDbmsType() == EDbmsType::MsSql) {
        throw UnsupportedRuleSyntax(
            "PropertyType<PT_IpAddressV6>: toSqlComparator not implemented for MicrosoftSQL!");
    }
    if (op != comparators::is) {
        throw UnsupportedRuleSyntax(
            "PropertyType<PT_IpAddressV6>: toSqlComparator not implemented!");
    }
    const std::string text =
        context.prepareStatement("#FUNCTION.CALL{fnCompareIPv6}({0}, {1}, {2}) = 1");
    return fmt::format(fmt::runtime(text), column->column,
                       context.quoteString(utils::wideToUtf8(pattern.toString(false, true)), '\''),
                       ipv6MaskText(pattern.mask()));
}

}  // namespace rules
