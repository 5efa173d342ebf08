#include "rules/conditions/PropertyTypeSql.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace rules {

namespace {

using comparators::ComparatorIds;

constexpr char kLikeEscape = '@';

// LIKE's wildcards, the bracket some dialects read as a set, and the escape itself.
std::string escapeLikePattern(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '@' || c == '[' || c == '_') {
            escaped += kLikeEscape;
        }
        escaped += c;
    }
    return escaped;
}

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

}  // namespace

std::string PropertyTypeStringBase::toSqlComparator(const SQLPropertyAccessStatement& access,
                                                    ComparatorIds op, std::wstring_view pattern,
                                                    bool caseSensitive) {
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
    const auto like = [&](std::string_view wrapper) {
        const std::string escaped = escapeLikePattern(utils::wideToUtf8(pattern));
        const std::string value =
            valuePattern->empty() ? escaped : fmt::format(fmt::runtime(*valuePattern), escaped);
        return fmt::format("{} LIKE {} ESCAPE '{}'", *column,
                           context.quoteString(fmt::format(fmt::runtime(wrapper), value), '\''),
                           kLikeEscape);
    };
    std::string sql;
    switch (op) {
        case comparators::is:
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
            return pattern ? condition->expression : fmt::format("NOT ({})", condition->expression);
        }
        if (std::holds_alternative<SqlAlwaysTrue>(access.access)) {
            return fmt::format("1 = {}", number);
        }
        if (std::holds_alternative<SqlAlwaysFalse>(access.access)) {
            return fmt::format("0 = {}", number);
        }
    }
    throw UnsupportedRuleSyntax("PropertyType<PT_Bool>::toSqlComparator invalid argument!");
}

}  // namespace rules
