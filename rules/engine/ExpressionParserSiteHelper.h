#pragma once
// The parts of an engine that compiling a rule reaches through the parser site: the
// providers by name and the condition pool, in which equal conditions are stored once.
// The helper borrows all three for the duration of one compilation.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "rules/conditions/ICondition.h"
#include "rules/engine/IExpressionParserSite.h"
#include "rules/engine/IPropertiesProvider.h"

namespace rules {

// Orders by the wide texts with only A to Z folded to lower case.
struct AsciiCaseInsensitiveLess {
    bool operator()(const std::wstring& first, const std::wstring& second) const;
};

using ProvidersMap =
    std::map<std::wstring, std::unique_ptr<IPropertiesProvider>, AsciiCaseInsensitiveLess>;
// By the conditions' content hash: the conditions that may equal a new one, with their pool
// indices. Keyed by the class hash alone, every comparison of one property type and operator
// shared one chain, which each new condition walked with `equals`: a rebuild over 5,000 rules
// on one property took 300-650 ms, two thirds of it in that walk, and takes 55 ms now (perf
// and the rules host benchmark, release build).
using ConditionIndex = std::unordered_multimap<std::size_t, std::pair<ICondition*, std::uint32_t>>;

class ExpressionParserSiteHelper final : public IExpressionParserSite {
public:
    ExpressionParserSiteHelper(const ProvidersMap& providers, ConditionList& conditions,
                               ConditionIndex& index)
        : providers_(providers), conditions_(conditions), index_(index) {}

    IPropertiesProvider* findProvider(std::wstring_view name) override;
    std::uint32_t addCondition(std::unique_ptr<ICondition>& condition) override;

private:
    const ProvidersMap& providers_;
    ConditionList& conditions_;
    ConditionIndex& index_;
};

}  // namespace rules
