#pragma once
// The SQL condition a comparison of one property type stands for, given how the property is
// read in SQL (its access statement). A comparison or an access kind that has no SQL form is
// refused with UnsupportedRuleSyntax. Rule values reach the SQL text only as string literals
// quoted by the translation context, never as SQL.

#include <cstdint>
#include <string>
#include <string_view>

#include "rules/conditions/PropertyTypes.h"
#include "rules/conditions/SqlTranslation.h"

namespace rules {

// The two plain string types. Accepts the two string-column access kinds only.
struct PropertyTypeStringBase {
    // `caseSensitive` appends the translation's case-sensitive collation to every LIKE and
    // equality, since the column's own collation may ignore case.
    static std::string toSqlComparator(const SQLPropertyAccessStatement& access,
                                       comparators::ComparatorIds op, std::wstring_view pattern,
                                       bool caseSensitive);
};

// The two integer types. Accepts the number-column access kind only.
struct PropertyTypeIntegerBase {
    static std::string toSqlComparator(const SQLPropertyAccessStatement& access,
                                       comparators::ComparatorIds op, std::int64_t pattern);
    static std::string toSqlComparator(const SQLPropertyAccessStatement& access,
                                       comparators::ComparatorIds op, std::uint64_t pattern);
};

// The SQL of the types whose comparators are built; one specialisation each.
template <EPropertyType T>
struct PropertyTypeSql;

template <>
struct PropertyTypeSql<PT_CaseInsensitiveString> {
    static std::string toSqlComparator(const std::wstring& pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access) {
        return PropertyTypeStringBase::toSqlComparator(access, op, pattern, false);
    }
};

template <>
struct PropertyTypeSql<PT_CaseSensitiveString> {
    static std::string toSqlComparator(const std::wstring& pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access) {
        return PropertyTypeStringBase::toSqlComparator(access, op, pattern, true);
    }
};

// A text column is compared case-sensitively with the written text, a lower-cased column
// with the lower-cased text.
template <>
struct PropertyTypeSql<PT_DualString> {
    static std::string toSqlComparator(const DualString& pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access);
};

template <>
struct PropertyTypeSql<PT_Integer> {
    static std::string toSqlComparator(std::int64_t pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access) {
        return PropertyTypeIntegerBase::toSqlComparator(access, op, pattern);
    }
};

template <>
struct PropertyTypeSql<PT_UnsignedInteger> {
    static std::string toSqlComparator(std::uint64_t pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access) {
        return PropertyTypeIntegerBase::toSqlComparator(access, op, pattern);
    }
};

// "is" over a value expression, a condition, or a property that always or never holds.
template <>
struct PropertyTypeSql<PT_Bool> {
    static std::string toSqlComparator(bool pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access);
};

}  // namespace rules
