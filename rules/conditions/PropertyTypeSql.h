#pragma once
// The SQL condition a comparison of one property type stands for, given how the property is
// read in SQL (its access statement). A comparison or an access kind that has no SQL form is
// refused with UnsupportedRuleSyntax. Rule values reach the SQL text only as string literals
// quoted by the translation context, never as SQL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A path stored as known-path id, directory and (optionally) file name. The remainder is
// compared as the lower-cased string type compares, so that LIKE's wildcards in a path match
// only themselves.
template <>
struct PropertyTypeSql<PT_Path> {
    static std::string toSqlComparator(const Path& pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access);
};

// "is" over a column of raw digest bytes.
template <>
struct PropertyTypeSql<PT_Hash> {
    static std::string toSqlComparator(const std::vector<std::uint8_t>& pattern,
                                       comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access);
};

// "is" as subnet membership, through the database functions the statement macros name.
template <>
struct PropertyTypeSql<PT_IpAddressV4> {
    static std::string toSqlComparator(const InAddrSubnet& pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access);
};

template <>
struct PropertyTypeSql<PT_IpAddressV6> {
    static std::string toSqlComparator(const In6AddrSubnet& pattern, comparators::ComparatorIds op,
                                       const SQLPropertyAccessStatement& access);
};

// Types that have no SQL form: every comparison is refused.
[[noreturn]] void refuseSqlOfType(std::string_view typeName);

#define NORVS_PROPERTY_TYPE_WITHOUT_SQL(Type)                                                \
    template <>                                                                              \
    struct PropertyTypeSql<Type> {                                                           \
        [[noreturn]] static std::string toSqlComparator(const PropertyTypePattern<Type>&,    \
                                                        comparators::ComparatorIds,          \
                                                        const SQLPropertyAccessStatement&) { \
            refuseSqlOfType(#Type);                                                          \
        }                                                                                    \
    };
NORVS_PROPERTY_TYPE_WITHOUT_SQL(PT_DateTime)
NORVS_PROPERTY_TYPE_WITHOUT_SQL(PT_StringsSet)
NORVS_PROPERTY_TYPE_WITHOUT_SQL(PT_IpV4AddressesSet)
NORVS_PROPERTY_TYPE_WITHOUT_SQL(PT_IpV6AddressesSet)
NORVS_PROPERTY_TYPE_WITHOUT_SQL(PT_DnsResponseTypeSet)
NORVS_PROPERTY_TYPE_WITHOUT_SQL(PT_Uuid)
#undef NORVS_PROPERTY_TYPE_WITHOUT_SQL

}  // namespace rules
