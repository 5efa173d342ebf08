/*
 * Reads the text of a rule into a typed pattern, compares property values with it, and gives
 * patterns equality and a hash. The work for each type is picked at compile time with if constexpr
 * in parseDefaultPattern and the PropertyType members, which pass the longer cases to the helpers
 * above them. compare first asks the table of allowed operators and answers false for a pair it
 * does not list. patternsEqual and patternHash belong together: patterns that are equal must hash
 * alike, so a looser equality needs a looser hash.
 */
#include "rules/conditions/PropertyTypes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <sstream>
#include <stdexcept>

#include <boost/container_hash/hash.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "rules/engine/RuleLanguage.h"

namespace rules {

namespace {

// Indexed by EPropertyType, so the order must follow the enumeration. A set type carries the name
// of what it holds, which is why three names occur twice. A missing entry would not stop the
// build; it would leave an empty name at the end.
constexpr std::array<std::string_view, kPropertyTypeCount> kPropertyTypeNames{
    "case insensitive string",
    "case sensitive string",
    "string",
    "integer",
    "unsigned integer",
    "boolean",
    "path",
    "hash",
    "ipv4 address",
    "ipv6 address",
    "data and time",
    "case insensitive string",
    "ipv4 address",
    "ipv6 address",
    "dns response type",
    "uuid"};

using comparators::ComparatorIds;

// The result has eight bits, so only ids 0 to 7 can be represented: the bit of a higher id would
// be cut off and that operator never allowed.
constexpr std::uint8_t operatorBit(ComparatorIds id) {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(id));
}
// One bit per allowed operator of each type, from the one list of allowed pairs.
constexpr std::array<std::uint8_t, kPropertyTypeCount> makeAllowedOperators() {
    std::array<std::uint8_t, kPropertyTypeCount> allowed{};
#define PROPERTY_COMPARATOR(type, op) allowed[type] |= operatorBit(comparators::op);
// Pending pairs get their bit like the others, so isOperatorAllowed does not tell the two kinds
// apart.
#define PROPERTY_COMPARATOR_PENDING(type, op) allowed[type] |= operatorBit(comparators::op);
#include "rules/conditions/PropertyComparators.def"
    return allowed;
}
constexpr std::array<std::uint8_t, kPropertyTypeCount> kAllowedOperators = makeAllowedOperators();

// Hands the text operators to `compare` as the template argument it takes; false for the
// others.
template <class Compare>
bool byTextOperator(ComparatorIds op, Compare compare) {
    switch (op) {
        case comparators::is:
            return compare.template operator()<comparators::is>();
        case comparators::starts:
            return compare.template operator()<comparators::starts>();
        case comparators::contains:
            return compare.template operator()<comparators::contains>();
        case comparators::ends:
            return compare.template operator()<comparators::ends>();
        case comparators::isempty:
            return compare.template operator()<comparators::isempty>();
        default:
            return false;
    }
}

bool compareText(ComparatorIds op, std::wstring_view value, std::wstring_view pattern) {
    return byTextOperator(op, [&]<ComparatorIds Op>() { return textHolds<Op>(value, pattern); });
}

// A set element padded with NULs equals the pattern without them.
bool stringElementMatches(std::wstring_view element, std::wstring_view pattern) {
    return withoutNulPadding(element) == pattern;
}

bool compareDualString(ComparatorIds op, const DualStringView& value, const DualString& pattern) {
    return byTextOperator(op,
                          [&]<ComparatorIds Op>() { return dualTextHolds<Op>(value, pattern); });
}

// The value's remainder as text of its own, with the separator its known folder implies.
std::wstring pathValueText(PathView value) {
    std::wstring text(value.remainder());
    // A path under a known folder may be stored as "docs/a", without the separator that follows
    // the folder. It becomes "/docs/a" here, so that a pattern "/docs" can be found in it. An
    // empty remainder stays empty, as there is nothing to separate.
    if (!value.isAbsolute() && !text.empty()) {
        const wchar_t separator = separatorFor(value.id());
        if (text.front() != separator) {
            text.insert(text.begin(), separator);
        }
    }
    return text;
}

bool comparePath(ComparatorIds op, PathView value, const Path& pattern) {
    const PathView patternView(pattern);
    switch (op) {
        case comparators::is:
            return patternView.equalsIgnoringTrailingSeparator(value);
        case comparators::starts:
            return patternView.isPrefixOf(value);
        case comparators::contains:
            // Every text contains the empty text, so without this test a bare folder pattern would
            // match any path; the ids decide instead.
            if (patternView.remainder().empty()) {
                return idsCompatible(patternView.id(), value.id());
            }
            if (!patternView.isAbsolute()) {
                return patternView.isPrefixOf(value);
            }
            return pathValueText(value).find(patternView.remainder()) != std::wstring::npos;
        case comparators::ends:
            // Nothing can stand in front of a known folder, so a path that ends with such a
            // pattern has to be the whole pattern.
            if (!patternView.isAbsolute()) {
                return patternView.equalsIgnoringTrailingSeparator(value);
            }
            return std::wstring_view(pathValueText(value)).ends_with(patternView.remainder());
        case comparators::isempty:
            // A bare known folder is not empty, although it has no remainder: its id still names a
            // place.
            return value.isAbsolute() && value.remainder().empty();
        default:
            return false;
    }
}

bool ipv6Equal(const std::array<std::uint8_t, 16>& first,
               const std::array<std::uint8_t, 16>& second) {
    return first == second;
}

bool parseSignedPattern(std::wstring_view text, std::int64_t& pattern) {
    // The text is cut at its first NUL, and the number must then reach the end of what is left: "
    // 42" gives 42, while "42 ", "0x10" and an empty text are refused. A number beyond 64 bits
    // sets the fail state. The result goes through a local, so a refused text leaves the caller's
    // pattern alone.
    std::wistringstream stream{std::wstring(text.substr(0, text.find(L'\0')))};
    std::int64_t value = 0;
    stream >> value;
    if (stream.fail() || stream.bad() || stream.peek() != std::char_traits<wchar_t>::eof()) {
        return false;
    }
    pattern = value;
    return true;
}

bool parseUnsignedPattern(std::wstring_view text, std::uint64_t& pattern) {
    std::wistringstream stream{std::wstring(text.substr(0, text.find(L'\0')))};
    // Reading into an unsigned type keeps the upper half of the range: 18446744073709551615 is
    // accepted here and refused by parseSignedPattern.
    std::uint64_t value = 0;
    stream >> value;
    if (stream.fail() || stream.bad() || stream.peek() != std::char_traits<wchar_t>::eof()) {
        return false;
    }
    pattern = value;
    return true;
}

bool parseBoolPattern(std::wstring_view text, bool& pattern) {
    // An empty text counts as false and is not an error.
    if (text.empty()) {
        pattern = false;
        return true;
    }
    const std::wstring lowered = utils::toLower(std::wstring(text));
    if (lowered == L"true") {
        pattern = true;
        return true;
    }
    if (lowered == L"false") {
        pattern = false;
        return true;
    }
    // wcstol needs a terminated string, which a view does not promise, hence the copy.
    const std::wstring terminated(text);
    wchar_t* end = nullptr;
    errno = 0;
    const long number = std::wcstol(terminated.c_str(), &end, 10);
    // The number must use up the whole text, so "1x" and a lone blank are refused, and ERANGE
    // catches a number too large for long. Any other number counts by being nonzero: "2" and "-1"
    // are true, "0" is false.
    if (end != terminated.c_str() + terminated.size() || errno == ERANGE) {
        return false;
    }
    pattern = number != 0;
    return true;
}

bool parseDateTimePattern(std::wstring_view text, TimePoint& pattern) {
    const std::string utf8 = utils::wideToUtf8(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(utf8.c_str(), "%d-%d-%d %d:%d:%d%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6 ||
        static_cast<std::size_t>(consumed) > utf8.size()) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59) {
        return false;
    }
    std::tm broken{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    errno = 0;
    // timegm takes the fields as UTC, so the host's time zone plays no part. Its error value -1 is
    // also the true result for 1969-12-31 23:59:59, so errno, cleared just before, tells the two
    // apart.
    const std::time_t seconds = timegm(&broken);
    if (seconds == static_cast<std::time_t>(-1) && errno != 0) {
        return false;
    }
    pattern = TimePoint(std::chrono::seconds(seconds));
    return true;
}

// "address[/prefix]" as rules write it. The prefix is read as a wide stream reads a number
// (blanks before it and a sign allowed) and must end the text; a bare "/" keeps the full
// width, and a prefix above the width or below zero means the full width too.
template <class Subnet, class Address>
bool parseSubnetPattern(std::wstring_view text, Subnet& pattern, int family, std::int64_t width) {
    text = text.substr(0, text.find(L'\0'));
    const std::size_t slash = text.find(L'/');
    const std::string address = utils::wideToUtf8(text.substr(0, slash));
    if (address.empty()) {
        return false;
    }
    std::int64_t prefix = width;
    if (slash != std::wstring_view::npos && slash + 1 < text.size()) {
        std::wistringstream stream{std::wstring(text.substr(slash + 1))};
        stream >> prefix;
        if (stream.fail() || stream.peek() != std::char_traits<wchar_t>::eof()) {
            return false;
        }
        if (prefix < 0 || prefix > width) {
            prefix = width;
        }
    }
    Address parsed{};
    // inet_pton writes as many bytes as the family has, 4 or 16, so Address must be the structure
    // that belongs to it; a smaller one would be overrun. It returns 1 only for a well-formed
    // address, which it stores in network byte order.
    if (inet_pton(family, address.c_str(), &parsed) != 1) {
        return false;
    }
    pattern = Subnet(parsed, static_cast<std::uint32_t>(prefix));
    return true;
}

bool parseDnsTypePattern(std::wstring_view text, std::uint32_t& pattern) {
    const std::uint32_t type = dnsTypeFromName(text);
    // 0 stands for a name that was not recognised, so type 0 itself can never become a pattern.
    if (type == 0) {
        return false;
    }
    pattern = type;
    return true;
}

}  // namespace

std::string_view propertyTypeName(EPropertyType type) {
    return type < kPropertyTypeCount ? kPropertyTypeNames[type] : std::string_view("unknown");
}

namespace comparators {

// The rule language's operator table is indexed as ComparatorIds are.
static_assert(std::size(kConditionOperators) == kComparatorCount);

// The text is compared as given, so the caller must lower it first. A negated spelling yields the
// same id with the flag set; compare knows nothing of negation, so whoever uses the result has to
// invert the answer.
std::optional<OperatorMatch> findOperator(std::string_view loweredText) {
    for (int i = 0; i < kComparatorCount; ++i) {
        const auto& info = kConditionOperators[static_cast<std::size_t>(i)];
        if (loweredText == info.name) {
            return OperatorMatch{static_cast<ComparatorIds>(i), false};
        }
        if (loweredText == info.negated) {
            return OperatorMatch{static_cast<ComparatorIds>(i), true};
        }
    }
    return std::nullopt;
}

// The range checks must come before the table lookup, which would otherwise read outside the array
// for an id that is out of range.
bool isOperatorAllowed(EPropertyType type, ComparatorIds id) {
    return type < kPropertyTypeCount && id >= 0 && id < kComparatorCount &&
           (kAllowedOperators[type] & operatorBit(id)) != 0;
}

}  // namespace comparators

DualString::DualString(std::wstring_view text) {
    std::wstring lowered = utils::toLower(std::wstring(text));
    // The written form is stored only when it differs from the lowered one: "Cmd" fills both
    // members, "cmd" leaves casePreserved_ empty. The comparison has to precede the move below,
    // which empties the local string.
    if (lowered != text) {
        casePreserved_.assign(text);
    }
    lowered_ = std::move(lowered);
}

bool ipv4Matches(const InAddrSubnet& pattern, std::uint32_t address) {
    return (address & pattern.mask()) == pattern.network();
}

bool ipv6Matches(const In6AddrSubnet& pattern, const in6_addr& address) {
    // Working byte by byte needs no byte order conversion. A /20 mask compares two full bytes and
    // the upper half of the third; the remaining mask bytes are 0 and ask nothing of the address.
    for (std::size_t i = 0; i < 16; ++i) {
        if ((address.s6_addr[i] & pattern.mask()[i]) != pattern.network()[i]) {
            return false;
        }
    }
    return true;
}

// A false result leaves the pattern as it was, since every branch assigns only after its text has
// been accepted. The text, dual string and path branches accept whatever they are given.
template <EPropertyType T>
bool parseDefaultPattern(std::wstring_view text, PropertyTypePattern<T>& pattern,
                         std::uint32_t targetOs) {
    if constexpr (T == PT_CaseInsensitiveString || T == PT_StringsSet) {
        // The pattern is lowered once, when it is read. stringElementMatches compares exactly, so
        // the elements of a set must be in lower case too if they are to match.
        pattern = utils::toLower(std::wstring(text));
        return true;
    } else if constexpr (T == PT_CaseSensitiveString) {
        pattern.assign(text);
        return true;
    } else if constexpr (T == PT_DualString) {
        pattern = DualString(text);
        return true;
    } else if constexpr (T == PT_Integer) {
        return parseSignedPattern(text, pattern);
    } else if constexpr (T == PT_UnsignedInteger) {
        return parseUnsignedPattern(text, pattern);
    } else if constexpr (T == PT_Bool) {
        return parseBoolPattern(text, pattern);
    } else if constexpr (T == PT_Path) {
        Path parsed = Path::fromText(text, static_cast<int>(targetOs));
        std::swap(pattern, parsed);
        return true;
    } else if constexpr (T == PT_Hash) {
        try {
            const std::wstring_view digits = text.substr(0, text.find(L'\0'));
            const std::string bytes = utils::fromWideHex(digits.data(), digits.size());
            pattern.assign(bytes.begin(), bytes.end());
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    } else if constexpr (T == PT_IpAddressV4 || T == PT_IpV4AddressesSet) {
        return parseSubnetPattern<InAddrSubnet, in_addr>(text, pattern, AF_INET, 32);
    } else if constexpr (T == PT_IpAddressV6 || T == PT_IpV6AddressesSet) {
        return parseSubnetPattern<In6AddrSubnet, in6_addr>(text, pattern, AF_INET6, 128);
    } else if constexpr (T == PT_DateTime) {
        return parseDateTimePattern(text, pattern);
    } else if constexpr (T == PT_DnsResponseTypeSet) {
        return parseDnsTypePattern(text, pattern);
    } else if constexpr (T == PT_Uuid) {
        const auto uuid = utils::tryUuidFromString(text.data(), text.size(), false);
        if (!uuid) {
            return false;
        }
        pattern = *uuid;
        return true;
    }
    (void)targetOs;
}

template <EPropertyType T>
bool PropertyType<T>::compare(ComparatorIds op, const View& value, const Pattern& pattern) {
    // isset is turned away even where the table allows it, because whether a property is present
    // cannot be read from a value already at hand.
    if (!comparators::isOperatorAllowed(T, op) || op == comparators::isset) {
        return false;
    }
    if constexpr (T == PT_CaseInsensitiveString || T == PT_CaseSensitiveString) {
        if (op == comparators::isempty) {
            return value.empty();
        }
        return compareText(op, value, pattern);
    } else if constexpr (T == PT_DualString) {
        return compareDualString(op, value, pattern);
    } else if constexpr (T == PT_Integer || T == PT_UnsignedInteger) {
        // Only the ordering operators are decided here; the bit and emptiness tests of
        // integers belong to their comparators.
        switch (op) {
            case comparators::is:
                return value == pattern;
            case comparators::less:
                return value < pattern;
            case comparators::greater:
                return value > pattern;
            default:
                return false;
        }
    } else if constexpr (T == PT_Bool || T == PT_Uuid) {
        // The operator is not looked at again, so whatever the table lets through for these two
        // types is answered as "is". Allowing another operator for them needs a case here.
        return value == pattern;
    } else if constexpr (T == PT_Path) {
        return comparePath(op, value, pattern);
    } else if constexpr (T == PT_Hash) {
        if (op == comparators::isempty) {
            // A digest counts as empty when all its bytes are 0, and also when it has no bytes,
            // for which all_of is true.
            return std::ranges::all_of(value, [](std::uint8_t byte) { return byte == 0; });
        }
        // Lengths are compared too, so a 16-byte digest never equals a 20-byte one that begins
        // with the same bytes.
        return std::ranges::equal(value, pattern);
    } else if constexpr (T == PT_IpAddressV4) {
        return op == comparators::isempty ? value == 0 : ipv4Matches(pattern, value);
    } else if constexpr (T == PT_IpAddressV6) {
        if (op == comparators::isempty) {
            return std::ranges::all_of(value.s6_addr, [](std::uint8_t byte) { return byte == 0; });
        }
        return ipv6Matches(pattern, value);
    } else if constexpr (T == PT_DateTime) {
        return op == comparators::is     ? value == pattern
               : op == comparators::less ? value < pattern
                                         : value > pattern;
    } else if constexpr (T == PT_StringsSet) {
        if (op == comparators::isempty) {
            return value.empty();
        }
        // One matching element is enough, and an empty set matches no pattern.
        return std::ranges::any_of(value, [&](const std::wstring& element) {
            return stringElementMatches(element, pattern);
        });
    } else if constexpr (T == PT_IpV4AddressesSet) {
        if (op == comparators::isempty) {
            return value.empty();
        }
        return std::ranges::any_of(value, [&](std::uint32_t a) { return ipv4Matches(pattern, a); });
    } else if constexpr (T == PT_IpV6AddressesSet) {
        if (op == comparators::isempty) {
            return value.empty();
        }
        return std::ranges::any_of(value,
                                   [&](const in6_addr& a) { return ipv6Matches(pattern, a); });
    } else if constexpr (T == PT_DnsResponseTypeSet) {
        if (op == comparators::isempty) {
            return value.empty();
        }
        return std::ranges::find(value, pattern) != value.end();
    }
}

template <EPropertyType T>
bool PropertyType<T>::patternsEqual(const Pattern& first, const Pattern& second) {
    if constexpr (T == PT_DualString) {
        return compareDualString(comparators::is, DualStringView(first), second);
    } else if constexpr (T == PT_Path) {
        // This is the relation "is" uses in comparePath, so two patterns that differ by a trailing
        // separator are the same pattern.
        return PathView(second).equalsIgnoringTrailingSeparator(first);
    } else if constexpr (T == PT_IpAddressV4 || T == PT_IpV4AddressesSet) {
        return first.network() == second.network() && first.mask() == second.mask();
    } else if constexpr (T == PT_IpAddressV6 || T == PT_IpV6AddressesSet) {
        return ipv6Equal(first.network(), second.network()) &&
               ipv6Equal(first.mask(), second.mask());
    } else {
        return first == second;
    }
}

template <EPropertyType T>
std::size_t PropertyType<T>::patternHash(const Pattern& pattern) {
    if constexpr (T == PT_DualString) {
        // The stored pattern's trailing NULs are ignored by the comparison above.
        return std::hash<std::wstring_view>{}(withoutTrailingNuls(pattern.writtenCase()));
    } else if constexpr (T == PT_Path) {
        // Every root id is compatible with every other, and one trailing separator (of
        // either family) may differ between equal paths.
        const PathView view(pattern);
        std::wstring_view remainder = view.remainder();
        // "docs/" and "docs" must hash alike because they compare equal. Removing more than one
        // separator is harmless to that rule: it can only make unequal paths share a hash.
        while (!remainder.empty() && (remainder.back() == L'/' || remainder.back() == L'\\')) {
            remainder.remove_suffix(1);
        }
        // All root ids share the seed 0, and adding 1 keeps a known folder whose id is 0 from
        // falling in with them.
        std::size_t seed = isRootId(view.id()) ? 0 : std::size_t{view.id()} + 1;
        boost::hash_combine(seed, std::hash<std::wstring_view>{}(remainder));
        return seed;
    } else if constexpr (T == PT_IpAddressV4 || T == PT_IpV4AddressesSet) {
        std::size_t seed = pattern.network();
        boost::hash_combine(seed, pattern.mask());
        return seed;
    } else if constexpr (T == PT_IpAddressV6 || T == PT_IpV6AddressesSet) {
        std::size_t seed = boost::hash_range(pattern.network().begin(), pattern.network().end());
        boost::hash_range(seed, pattern.mask().begin(), pattern.mask().end());
        return seed;
    } else if constexpr (T == PT_Hash) {
        return boost::hash_range(pattern.begin(), pattern.end());
    } else if constexpr (T == PT_DateTime) {
        return std::hash<TimePoint::rep>{}(pattern.time_since_epoch().count());
    } else if constexpr (T == PT_Uuid) {
        return boost::hash<boost::uuids::uuid>{}(pattern);
    } else {
        // Only types whose patterns patternsEqual compares with == may end up here, since
        // std::hash tells apart whatever == does.
        return std::hash<Pattern>{}(pattern);
    }
}

// Explicit instantiation makes these templates available to other source files, which need only
// their declarations. A new property type needs its own line below, besides its branches in the
// templates above; without it, its uses elsewhere would fail to link.
#define NORVS_INSTANTIATE_PROPERTY_TYPE(Type)                                              \
    template bool parseDefaultPattern<Type>(std::wstring_view, PropertyTypePattern<Type>&, \
                                            std::uint32_t);                                \
    template struct PropertyType<Type>;
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_CaseInsensitiveString)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_CaseSensitiveString)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_DualString)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_Integer)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_UnsignedInteger)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_Bool)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_Path)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_Hash)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_IpAddressV4)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_IpAddressV6)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_DateTime)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_StringsSet)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_IpV4AddressesSet)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_IpV6AddressesSet)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_DnsResponseTypeSet)
NORVS_INSTANTIATE_PROPERTY_TYPE(PT_Uuid)
#undef NORVS_INSTANTIATE_PROPERTY_TYPE

}  // namespace rules
