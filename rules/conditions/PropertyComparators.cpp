/*
 * Builds and runs the leaves that compare one property with one pattern. makePropertyComparator
 * picks the (type, operator) row at run time and buildPropertyComparator constructs the class for
 * it. On evaluation the node binds its provider to the context, reads the property and passes the
 * value to holds, whose branch is fixed at compile time. The provider is not owned and keeps the
 * bound event between calls, so valueText reports on whatever event was bound last. The free
 * templates before the class do the printing and the SQL for a type, with the operator as an
 * argument.
 */
#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IpTextForms.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "rules/engine/IPropertiesProvider.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {

namespace {

using comparators::ComparatorIds;

// These overloads are chosen by the C++ type of a pattern or value. A property type whose C++ type
// has no fitting overload needs a branch in patternText or viewText, or it does not compile.
std::wstring comparatorText(std::wstring_view text) {
    return std::wstring(text);
}
std::wstring comparatorText(const DualString& text) {
    return text.writtenCase();
}
// The text as written wins; the lowered form is the fallback, and with neither the result is
// empty.
std::wstring comparatorText(const DualStringView& text) {
    return std::wstring(text.casePreserved ? *text.casePreserved
                                           : text.lowered.value_or(std::wstring_view()));
}
std::wstring comparatorText(std::int64_t number) {
    return std::to_wstring(number);
}
std::wstring comparatorText(std::uint64_t number) {
    return std::to_wstring(number);
}
std::wstring comparatorText(bool value) {
    return value ? L"true" : L"false";
}
std::wstring comparatorText(const Path& path) {
    return path.toString(false);
}
// Through a Path, so the value reads as its pattern would be written.
std::wstring comparatorText(PathView path) {
    return Path(path.id(), std::wstring(path.remainder())).toString(false);
}
// Digests that were never filled are all zero; they print as no digest.
std::wstring comparatorText(std::span<const std::uint8_t> bytes) {
    // An empty span passes this test too, so a digest of no bytes also prints as <null>.
    if (std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0; })) {
        return L"<null>";
    }
    return utils::toWideHex(bytes.data(), bytes.size(), false, 0);
}
std::wstring comparatorText(const InAddrSubnet& subnet) {
    return fmt::format(L"{}", subnet);
}
std::wstring comparatorText(const In6AddrSubnet& subnet) {
    return fmt::format(L"{}", subnet);
}
// Providers hand IPv4 addresses over as their 32 bits.
std::wstring ipv4AddressText(std::uint32_t networkOrder) {
    in_addr address{};
    // The bits go in unswapped because s_addr is in network order: on a little-endian machine
    // 0x0100007F prints as 127.0.0.1.
    address.s_addr = networkOrder;
    return fmt::format(L"{}", address);
}
std::wstring comparatorText(const in6_addr& address) {
    return fmt::format(L"{}", address);
}
std::wstring comparatorText(TimePoint time) {
    return utils::utf8ToWide(fmt::format("{}", utils::time::SixDigitSubsecondPrecision{time}));
}
std::wstring comparatorText(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_wstring(uuid);
}

// The separator is written only once there is text before it, so an empty set gives an empty text,
// and a leading empty element leaves no trace: the elements "" and "a" print as just a.
template <class Range, class Print>
std::wstring joinedText(const Range& elements, Print print) {
    std::wstring text;
    for (const auto& element : elements) {
        if (!text.empty()) {
            text += L", ";
        }
        text += print(element);
    }
    return text;
}

// The types whose pattern or value is a bare number or a set print by type, not by C++ type.
template <EPropertyType T>
std::wstring patternText(const PropertyTypePattern<T>& pattern) {
    // For this type the pattern is a single DNS type, while the value read is a set of them;
    // viewText joins the names of the latter.
    if constexpr (T == PT_DnsResponseTypeSet) {
        return dnsTypeName(pattern);
    } else {
        return comparatorText(pattern);
    }
}

template <EPropertyType T>
std::wstring viewText(const PropertyTypeView<T>& value) {
    if constexpr (T == PT_IpAddressV4) {
        return ipv4AddressText(value);
    } else if constexpr (T == PT_StringsSet) {
        return joinedText(value, [](const std::wstring& element) { return element; });
    } else if constexpr (T == PT_IpV4AddressesSet) {
        return joinedText(value, ipv4AddressText);
    } else if constexpr (T == PT_IpV6AddressesSet) {
        // A lambda is needed because the name comparatorText is overloaded, so Print could not be
        // deduced from it; ipv4AddressText has one form and is passed directly.
        return joinedText(value, [](const in6_addr& element) { return comparatorText(element); });
    } else if constexpr (T == PT_DnsResponseTypeSet) {
        return joinedText(value, dnsTypeName);
    } else {
        return comparatorText(value);
    }
}

// Operator words are ASCII.
std::wstring operatorWord(ComparatorIds op) {
    // The table is indexed by the operator's numeric value without a range check, so its rows must
    // stand in the order of ComparatorIds and op must be one of them.
    const std::string_view word = kConditionOperators[static_cast<std::size_t>(op)].name;
    return std::wstring(word.begin(), word.end());
}

// A property id without a name prints as an empty text; a view must not be built from a null
// pointer.
std::wstring_view propertyNameOf(const IPropertiesProvider& provider, std::uint32_t id) {
    const wchar_t* name = provider.getPropertyName(id);
    return name != nullptr ? std::wstring_view(name) : std::wstring_view();
}

// What a comparator prints and the query it becomes depend on its property type alone; the
// operator is passed in, so these bodies are compiled once per type and not once per
// (type, operator) pair, which made this file the slowest unit of its library.
template <EPropertyType T>
std::optional<std::wstring> comparedValueText(IPropertiesProvider& provider,
                                              std::uint32_t propertyId) {
    PropertyTypeView<T> value{};
    // Does not bind the provider: it reads the event that an earlier setContext left bound. The
    // order matters, since the property is read only when a context is set.
    if (!provider.isContextSet() || !provider.typed<T>().getProperty(propertyId, value)) {
        return std::nullopt;
    }
    return viewText<T>(value);
}

// Gives one of three forms. Without a value it is C::P !set, whatever the operator; for isset the
// value follows the operator word; otherwise value, operator and pattern appear in that order, as
// in C::P "a" is "b".
template <EPropertyType T>
std::wstring describeComparison(const IPropertiesProvider& provider, std::uint32_t propertyId,
                                ComparatorIds op, const PropertyTypePattern<T>& pattern,
                                const std::optional<std::wstring>& value) {
    const std::wstring_view component = provider.getName();
    const std::wstring_view property = propertyNameOf(provider, propertyId);
    if (!value) {
        return fmt::format(L"{}::{} !set", component, property);
    }
    // The test for isset never looks at the pattern, so the value is shown in its place.
    if (op == comparators::isset) {
        return fmt::format(L"{}::{} {} \"{}\"", component, property, operatorWord(op), *value);
    }
    return fmt::format(L"{}::{} \"{}\" {} \"{}\"", component, property, *value, operatorWord(op),
                       patternText<T>(pattern));
}

// A provider without a translator would leave the comparison out of the query, which
// widens every AND and NOT above it; the conversion is refused instead.
template <EPropertyType T>
ConditionSqlStatements comparisonSql(const IPropertiesProvider& provider, std::uint32_t propertyId,
                                     ComparatorIds op, const PropertyTypePattern<T>& pattern,
                                     EOperationType operation,
                                     const ISqlTranslationContext* context) {
    const auto translator = provider.createSQLTranslator(context);
    if (!translator) {
        throw UnsupportedRuleSyntax(provider.missingTranslatorMessage());
    }
    ConditionSqlStatements statements;
    // The joins and the condition are asked for with the same property and operation, so that the
    // condition's text fits the tables joined for it.
    statements.joins = translator->getPropertyTableJoinStatement(propertyId, operation);
    // The translator decides how the property is accessed in SQL and hands that expression to the
    // callback, which writes the comparison around it. The callback holds the pattern by
    // reference, so it must not be kept beyond the life of the node that owns the pattern.
    statements.conditions.push_back(translator->getPropertyConditionStatement(
        propertyId,
        [&pattern, op](SQLPropertyAccessStatement access) {
            return PropertyTypeSql<T>::toSqlComparator(pattern, op, access);
        },
        operation));
    return statements;
}

// Prints the pattern and not a value, so it needs no bound event. At depth 1 the line is four
// spaces followed by, say, C::P is "a".
template <EPropertyType T>
void explainComparison(const IPropertiesProvider& provider, std::uint32_t propertyId,
                       ComparatorIds op, const PropertyTypePattern<T>& pattern, std::uint32_t depth,
                       std::wstring& out) {
    fmt::format_to(std::back_inserter(out), L"{:{}}{}::{} {} \"{}\"\n", L"",
                   2 * std::size_t{depth} + 2, provider.getName(),
                   propertyNameOf(provider, propertyId), operatorWord(op), patternText<T>(pattern));
}

}  // namespace

// Every (type, operator) pair is a class of its own. The dynamic type therefore already tells type
// and operator apart, and equals and contentHash need to look only at the provider, the property
// and the pattern.
template <EPropertyType T, ComparatorIds Op>
class PropertyComparator final : public ConditionBaseCRT<PropertyComparator<T, Op>> {
public:
    using Pattern = PropertyTypePattern<T>;
    using View = PropertyTypeView<T>;

    // The provider must not be null, as it is asked about caching here. The answer is kept for the
    // node's whole life and goes into each outcome it returns.
    PropertyComparator(IPropertiesProvider* provider, std::uint32_t propertyId,
                       const Pattern& pattern)
        : provider_(provider),
          propertyId_(propertyId),
          pattern_(pattern),
          cacheable_(provider->isCacheable(propertyId)) {}

    // Goes through the constructor, so the new provider is asked again whether the property is
    // cacheable; the old node's answer is not carried over.
    std::unique_ptr<ICondition> clone(IPropertiesProvider* provider) const override {
        return std::make_unique<PropertyComparator>(provider, propertyId_, pattern_);
    }

    IPropertiesProvider* provider() const override { return provider_; }

    EvaluationOutcome evaluate(IConditionEvaluationCtx& context, std::uint32_t) override {
        // Bound anew on each evaluation, because other nodes may share the provider. When it does
        // not describe the event the result is Fail, for isset as well.
        if (!provider_->setContext(context)) {
            return makeOutcome(EvaluationResult::Fail, cacheable_);
        }
        View value{};
        // The event is described but the property has no value. That answers isset with False, so
        // NOT over it gives True; any other comparison gives Fail, which NOT leaves as Fail.
        if (!provider_->typed<T>().getProperty(propertyId_, value)) {
            return makeOutcome(
                Op == comparators::isset ? EvaluationResult::False : EvaluationResult::Fail,
                cacheable_);
        }
        if constexpr (T == PT_Hash) {
            digest_.assign(value.begin(), value.end());
            return makeOutcome(
                holds(View(digest_)) ? EvaluationResult::True : EvaluationResult::False,
                cacheable_);
        } else {
            // The value read is compared where it lies: kept in the comparator, as a digest is,
            // every comparison stored it for nothing (callgrind, BM_AgentEventPath/ecs:1 over
            // 400 processes: the 8,400 openings of process gates 3.61 M instructions to 3.56 M, the
            // rules host's consume 5.95 M to 5.90 M).
            return makeOutcome(holds(value) ? EvaluationResult::True : EvaluationResult::False,
                               cacheable_);
        }
    }

    std::optional<std::wstring> valueText() const override {
        return comparedValueText<T>(*provider_, propertyId_);
    }

    std::wstring describe(const std::optional<std::wstring>& value) const override {
        return describeComparison<T>(*provider_, propertyId_, Op, pattern_, value);
    }

    // Providers are compared by address, so a clone bound to another provider is not equal to its
    // source, even with the same property and pattern.
    bool equals(const ICondition& other) const override {
        const auto* same = dynamic_cast<const PropertyComparator*>(&other);
        if (same == nullptr || same->provider_ != provider_ || same->propertyId_ != propertyId_) {
            return false;
        }
        // These two operators take no account of the pattern, so nodes that differ only in it are
        // equal. contentHash leaves the pattern out for the same two; change both lists together,
        // or equal nodes could hash differently.
        if constexpr (Op == comparators::isset || Op == comparators::isempty) {
            return true;
        } else {
            return PropertyType<T>::patternsEqual(pattern_, same->pattern_);
        }
    }

    std::size_t contentHash() const override {
        std::size_t seed = this->hash();
        boost::hash_combine(seed, provider_);
        boost::hash_combine(seed, propertyId_);
        if constexpr (Op != comparators::isset && Op != comparators::isempty) {
            // patternHash has to agree with patternsEqual: patterns that one calls equal must get
            // the same hash from the other.
            boost::hash_combine(seed, PropertyType<T>::patternHash(pattern_));
        }
        return seed;
    }

    bool isPropertyComparison() const override { return true; }
    std::optional<LiteralTest> literalTest() const override {
        // A dual string is text as well but gives no literal test, since LiteralTest covers only
        // the two plain string types. The pattern handed out is a view into pattern_, not a copy.
        if constexpr (T == PT_CaseInsensitiveString || T == PT_CaseSensitiveString) {
            return LiteralTest{
                provider_, propertyId_, static_cast<std::uint8_t>(T), static_cast<std::int32_t>(Op),
                pattern_,  cacheable_};
        } else {
            return std::nullopt;
        }
    }
    bool readsOwnProcessTextsOnly() const override {
        return provider_->readsOwnProcessTextsOnly(propertyId_);
    }

    ConditionSqlStatements convertToSqlStatements(
        const ConditionList&, EOperationType operation,
        const ISqlTranslationContext* context) const override {
        return comparisonSql<T>(*provider_, propertyId_, Op, pattern_, operation, context);
    }

    void explain(const ConditionList&, std::uint32_t depth, std::wstring& out) const override {
        explainComparison<T>(*provider_, propertyId_, Op, pattern_, depth, out);
    }

private:
    // Called only after the property was read successfully, which is why isset is simply true
    // here. Its branch comes first so that it applies to every type before the branches chosen by
    // type.
    bool holds(const View& value) const {
        constexpr bool integer = T == PT_Integer || T == PT_UnsignedInteger;
        if constexpr (Op == comparators::isset) {
            return true;
        } else if constexpr (T == PT_CaseInsensitiveString || T == PT_CaseSensitiveString) {
            return textHolds<Op>(value, pattern_);
        } else if constexpr (T == PT_DualString) {
            return dualTextHolds<Op>(value, pattern_);
        } else if constexpr (integer && Op == comparators::contains) {
            // For integers contains is a bit mask test, where all bits of the pattern must be set:
            // 6 contains 2, but not 3, since 6 & 3 is 2. A pattern of 0 is contained in every
            // value.
            return (value & pattern_) == pattern_;
        } else if constexpr (integer && Op == comparators::isempty) {
            // An integer counts as empty when it is zero; a property without a value has already
            // given Fail in evaluate.
            return value == 0;
        } else {
            return PropertyType<T>::compare(Op, value, pattern_);
        }
    }

    // Not owned: it must outlive the node.
    IPropertiesProvider* provider_;
    std::uint32_t propertyId_;
    Pattern pattern_;
    bool cacheable_;
    // A digest is copied: providers may compute it into a buffer they reuse. The copy keeps
    // its room from one comparison to the next.
    struct NoDigest {};
    // Only PT_Hash nodes carry a buffer; for the other types this is an empty struct that need
    // take no room in the node.
    [[no_unique_address]] std::conditional_t<T == PT_Hash, std::vector<std::uint8_t>, NoDigest>
        digest_;
};

template <EPropertyType T, ComparatorIds Op>
std::unique_ptr<ICondition> buildPropertyComparator(IPropertiesProvider* provider,
                                                    std::uint32_t propertyId,
                                                    const PropertyTypePattern<T>& pattern) {
    return std::make_unique<PropertyComparator<T, Op>>(provider, propertyId, pattern);
}

// Types without rows use none of the parameters, hence the maybe_unused marks.
template <EPropertyType T>
std::unique_ptr<ICondition> makePropertyComparator(
    [[maybe_unused]] ComparatorIds op, [[maybe_unused]] IPropertiesProvider* provider,
    [[maybe_unused]] std::uint32_t propertyId,
    [[maybe_unused]] const PropertyTypePattern<T>& pattern) {
// Each row becomes one test. The if constexpr drops the rows of other types, whose pattern type
// would not fit the call, so at run time op is compared only with the operators listed for T. The
// parameter is called rowOp because a macro parameter named op would also replace the function's
// own op in the comparison.
#define PROPERTY_COMPARATOR(type, rowOp)                                                   \
    if constexpr ((type) == T) {                                                           \
        if (op == comparators::rowOp) {                                                    \
            return buildPropertyComparator<type, comparators::rowOp>(provider, propertyId, \
                                                                     pattern);             \
        }                                                                                  \
    }
#include "rules/conditions/PropertyComparators.def"
    // Reached when no row of T matched op, so callers must check for null.
    return nullptr;
}

// The same list is read again with another meaning, instantiating the builder for each row. A new
// row thus gets both its class and its branch in the factory. The list file has to undefine the
// macro at its end, as it is defined twice here with different bodies.
#define PROPERTY_COMPARATOR(type, op)                                                    \
    template std::unique_ptr<ICondition> buildPropertyComparator<type, comparators::op>( \
        IPropertiesProvider*, std::uint32_t, const PropertyTypePattern<type>&);
#include "rules/conditions/PropertyComparators.def"

// Every type: a type whose rows are all pending gets a factory that builds nothing.
#define NORVS_INSTANTIATE_COMPARATOR_TYPE(type)                        \
    template std::unique_ptr<ICondition> makePropertyComparator<type>( \
        ComparatorIds, IPropertiesProvider*, std::uint32_t, const PropertyTypePattern<type>&);
// The factory's body is visible only in this unit, so a new property type needs a line here, or
// callers that use it will not link.
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_CaseInsensitiveString)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_CaseSensitiveString)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_DualString)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_Integer)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_UnsignedInteger)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_Bool)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_Path)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_Hash)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_IpAddressV4)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_IpAddressV6)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_DateTime)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_StringsSet)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_IpV4AddressesSet)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_IpV6AddressesSet)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_DnsResponseTypeSet)
NORVS_INSTANTIATE_COMPARATOR_TYPE(PT_Uuid)
#undef NORVS_INSTANTIATE_COMPARATOR_TYPE

}  // namespace rules
