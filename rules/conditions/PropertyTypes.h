#pragma once
// The typed values of rule conditions: for every property type the pattern a rule holds,
// the view a provider hands over for one event, the parser of the rule's value text and the
// comparisons each operator stands for. Plain values; every function may be called from any
// thread (the lower-casing reads the global C locale).

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/IpSubnet.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/path/Path.h"

namespace rules {

enum EPropertyType : std::uint8_t {
    PT_CaseInsensitiveString = 0,
    PT_CaseSensitiveString = 1,
    PT_DualString = 2,
    PT_Integer = 3,
    PT_UnsignedInteger = 4,
    PT_Bool = 5,
    PT_Path = 6,
    PT_Hash = 7,
    PT_IpAddressV4 = 8,
    PT_IpAddressV6 = 9,
    PT_DateTime = 10,
    PT_StringsSet = 11,
    PT_IpV4AddressesSet = 12,
    PT_IpV6AddressesSet = 13,
    PT_DnsResponseTypeSet = 14,
    PT_Uuid = 15,
};
inline constexpr int kPropertyTypeCount = 16;

// The name rule messages give a type; a set type is named by its element type.
std::string_view propertyTypeName(EPropertyType type);

namespace comparators {
enum ComparatorIds : std::int32_t {
    is = 0,
    starts = 1,
    contains = 2,
    less = 3,
    greater = 4,
    ends = 5,
    isempty = 6,
    isset = 7,
};
inline constexpr int kComparatorCount = 8;

// The operator a lower-cased rule text names, and whether it names the negated form.
struct OperatorMatch {
    ComparatorIds id;
    bool negated;
};
std::optional<OperatorMatch> findOperator(std::string_view loweredText);
// Whether a comparator exists for the pair.
bool isOperatorAllowed(EPropertyType type, ComparatorIds id);
}  // namespace comparators

// A string pattern kept in its written case and lower-cased. The written-case text is left
// empty when the text is already all lower case, so most patterns hold one copy only.
class DualString {
public:
    DualString() = default;
    explicit DualString(std::wstring_view text);

    const std::wstring& casePreserved() const { return casePreserved_; }
    const std::wstring& lowered() const { return lowered_; }
    const std::wstring& writtenCase() const {
        return casePreserved_.empty() ? lowered_ : casePreserved_;
    }

private:
    std::wstring casePreserved_;
    std::wstring lowered_;
};

// A string value: a provider fills the form it has, or both.
struct DualStringView {
    DualStringView() = default;
    DualStringView(std::optional<std::wstring_view> ownCase, std::optional<std::wstring_view> lower)
        : casePreserved(ownCase), lowered(lower) {}
    explicit DualStringView(const DualString& pattern)
        : casePreserved(std::wstring_view(pattern.writtenCase())), lowered(pattern.lowered()) {}

    std::optional<std::wstring_view> casePreserved;
    std::optional<std::wstring_view> lowered;
};

// Set values are views over a set the provider owns, visited in the set's order.
template <class T, class Less = std::less<T>>
using SetView = std::ranges::subrange<typename std::set<T, Less>::const_iterator>;

// IPv6 addresses ordered as their bytes are.
using In6AddrLess = machine_data::In6AddrLess;
using In6AddrSetView = SetView<in6_addr, In6AddrLess>;

// Microseconds since 1970 UTC.
using TimePoint = utils::TimePoint;

template <EPropertyType T>
struct PropertyTypeTraits;

#define NORVS_PROPERTY_TYPE_TRAITS(Type, PatternType, ViewType) \
    template <>                                                 \
    struct PropertyTypeTraits<Type> {                           \
        using Pattern = PatternType;                            \
        using View = ViewType;                                  \
    };
NORVS_PROPERTY_TYPE_TRAITS(PT_CaseInsensitiveString, std::wstring, std::wstring_view)
NORVS_PROPERTY_TYPE_TRAITS(PT_CaseSensitiveString, std::wstring, std::wstring_view)
NORVS_PROPERTY_TYPE_TRAITS(PT_DualString, DualString, DualStringView)
NORVS_PROPERTY_TYPE_TRAITS(PT_Integer, std::int64_t, std::int64_t)
NORVS_PROPERTY_TYPE_TRAITS(PT_UnsignedInteger, std::uint64_t, std::uint64_t)
NORVS_PROPERTY_TYPE_TRAITS(PT_Bool, bool, bool)
NORVS_PROPERTY_TYPE_TRAITS(PT_Path, Path, PathView)
NORVS_PROPERTY_TYPE_TRAITS(PT_Hash, std::vector<std::uint8_t>, std::span<const std::uint8_t>)
NORVS_PROPERTY_TYPE_TRAITS(PT_IpAddressV4, InAddrSubnet, std::uint32_t)
NORVS_PROPERTY_TYPE_TRAITS(PT_IpAddressV6, In6AddrSubnet, in6_addr)
NORVS_PROPERTY_TYPE_TRAITS(PT_DateTime, TimePoint, TimePoint)
NORVS_PROPERTY_TYPE_TRAITS(PT_StringsSet, std::wstring, SetView<std::wstring>)
NORVS_PROPERTY_TYPE_TRAITS(PT_IpV4AddressesSet, InAddrSubnet, SetView<std::uint32_t>)
NORVS_PROPERTY_TYPE_TRAITS(PT_IpV6AddressesSet, In6AddrSubnet, In6AddrSetView)
NORVS_PROPERTY_TYPE_TRAITS(PT_DnsResponseTypeSet, std::uint32_t, SetView<std::uint32_t>)
NORVS_PROPERTY_TYPE_TRAITS(PT_Uuid, boost::uuids::uuid, boost::uuids::uuid)
#undef NORVS_PROPERTY_TYPE_TRAITS

template <EPropertyType T>
using PropertyTypePattern = typename PropertyTypeTraits<T>::Pattern;
template <EPropertyType T>
using PropertyTypeView = typename PropertyTypeTraits<T>::View;

// The default pattern parser of each type. `targetOs` is the rule's target operating system
// (it decides how a path is read); the other types ignore it. False refuses the text and
// leaves the pattern as it was, except where a type says otherwise.
template <EPropertyType T>
bool parseDefaultPattern(std::wstring_view text, PropertyTypePattern<T>& pattern,
                         std::uint32_t targetOs);

// The comparisons of one type. `compare` answers for the operators the type allows and
// false for the others; `patternsEqual` decides whether two conditions compare alike, the
// condition that is `second` (a new one, when a stored one is asked) taking the pattern's part
// where the comparison is not symmetric (paths). `patternHash` gives patterns that
// `patternsEqual` calls equal (either way round) the same value, so that a pool can index
// its conditions by content.
template <EPropertyType T>
struct PropertyType {
    using Pattern = PropertyTypePattern<T>;
    using View = PropertyTypeView<T>;
    static bool parsePattern(std::wstring_view text, Pattern& pattern, std::uint32_t targetOs) {
        return parseDefaultPattern<T>(text, pattern, targetOs);
    }
    static bool compare(comparators::ComparatorIds op, const View& value, const Pattern& pattern);
    static bool patternsEqual(const Pattern& first, const Pattern& second);
    static std::size_t patternHash(const Pattern& pattern);
};

// Values may carry the NUL padding of fixed-size buffers; rules never write it.
inline std::wstring_view withoutTrailingNuls(std::wstring_view text) {
    while (!text.empty() && text.back() == L'\0') {
        text.remove_suffix(1);
    }
    return text;
}

// The same for dual strings and set elements, whose text of NULs alone is not padding but the
// value itself.
inline std::wstring_view withoutNulPadding(std::wstring_view text) {
    const std::wstring_view trimmed = withoutTrailingNuls(text);
    return trimmed.empty() ? text : trimmed;
}

// Which of the two trims "is" and "ends" apply to the value.
enum class NulPadding : std::uint8_t { AllDropped, KeptWhenAll };
template <NulPadding Padding>
std::wstring_view withoutPadding(std::wstring_view text) {
    if constexpr (Padding == NulPadding::AllDropped) {
        return withoutTrailingNuls(text);
    } else {
        return withoutNulPadding(text);
    }
}

// A text's comparison under one operator, as PropertyType<T>::compare decides it for both
// string types (every operator of theirs is allowed; the others, isset among them, answer
// false), for a comparator that knows its operator when it is built: the operator's check and
// its switch at every comparison of a process's first evaluations of its gate conditions
// (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 8,000 comparisons 1.50 M
// instructions to 1.15 M, the rules host 8.05 M to 7.75 M). The empty text is contained in no
// text, itself included.
template <comparators::ComparatorIds Op, NulPadding Padding = NulPadding::AllDropped>
bool textHolds(std::wstring_view value, std::wstring_view pattern) {
    if constexpr (Op == comparators::is) {
        return withoutPadding<Padding>(value) == pattern;
    } else if constexpr (Op == comparators::starts) {
        return value.starts_with(pattern);
    } else if constexpr (Op == comparators::contains) {
        return !pattern.empty() && value.find(pattern) != std::wstring_view::npos;
    } else if constexpr (Op == comparators::ends) {
        return withoutPadding<Padding>(value).ends_with(pattern);
    } else if constexpr (Op == comparators::isempty) {
        return value.empty();
    } else {
        return false;
    }
}

// The same for a dual string, whose value is compared in its own case when it has it and whose
// text of NULs alone is kept whole (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
// 1,200 comparisons of dual strings 0.39 M instructions to 0.34 M, the rules host 7.75 M to
// 7.64 M).
template <comparators::ComparatorIds Op>
bool dualTextHolds(const DualStringView& value, const DualString& pattern) {
    const bool ownCase = value.casePreserved.has_value();
    const std::wstring_view chosen =
        ownCase ? *value.casePreserved : value.lowered.value_or(std::wstring_view());
    return textHolds<Op, NulPadding::KeptWhenAll>(
        chosen, ownCase ? pattern.writtenCase() : pattern.lowered());
}

// Membership of one address in a subnet pattern; the set comparators use it per element.
bool ipv4Matches(const InAddrSubnet& pattern, std::uint32_t address);
bool ipv6Matches(const In6AddrSubnet& pattern, const in6_addr& address);

}  // namespace rules
