#pragma once
// The leaves of a condition tree: one comparator class for each allowed (property type,
// operator) pair of PropertyComparators.def. A comparator reads one property of one
// provider, keeps the value of its last read (a view into the provider's storage, valid
// while the provider stays bound to that event) and compares it with its pattern.
//
// The class template lives in PropertyComparators.cpp, which instantiates every built pair;
// callers reach the comparators through these factories only.

#include <cstdint>
#include <memory>

#include "rules/conditions/ICondition.h"
#include "rules/conditions/PropertyTypes.h"

namespace rules {

class IPropertiesProvider;

// A new comparator over `provider`, asking it whether the property's results may be cached.
// Validates nothing: the caller has matched the pair and parsed the pattern.
template <EPropertyType T, comparators::ComparatorIds Op>
std::unique_ptr<ICondition> buildPropertyComparator(IPropertiesProvider* provider,
                                                    std::uint32_t propertyId,
                                                    const PropertyTypePattern<T>& pattern);

// The comparator of `op` for type T; null when the pair has no comparator class (yet).
template <EPropertyType T>
std::unique_ptr<ICondition> makePropertyComparator(comparators::ComparatorIds op,
                                                   IPropertiesProvider* provider,
                                                   std::uint32_t propertyId,
                                                   const PropertyTypePattern<T>& pattern);

}  // namespace rules
