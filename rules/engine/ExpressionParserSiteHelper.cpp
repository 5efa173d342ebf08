/*
 * Looks up providers by name, ignoring ASCII case, and pools conditions so that equal ones share
 * one index.
 */
#include "rules/engine/ExpressionParserSiteHelper.h"

#include "libwardhook/tutils/TextCase.h"

namespace rules {

bool AsciiCaseInsensitiveLess::operator()(const std::wstring& first,
                                          const std::wstring& second) const {
    return tutils::ascii_wcscasecmp(first.c_str(), second.c_str()) < 0;
}

IPropertiesProvider* ExpressionParserSiteHelper::findProvider(std::wstring_view name) {
    const auto found = providers_.find(std::wstring(name));
    return found == providers_.end() ? nullptr : found->second.get();
}

// Takes ownership only when the condition is new; for a duplicate the caller's pointer stays
// filled and the existing index is returned.
std::uint32_t ExpressionParserSiteHelper::addCondition(std::unique_ptr<ICondition>& condition) {
    const std::size_t key = condition->contentHash();
    const auto [first, last] = index_.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
        // Different conditions can share a hash, so equality decides.
        if (entry->second.first->equals(*condition)) {
            return entry->second.second;
        }
    }
    // Taken before the append: with three conditions pooled, the new one gets index 3.
    const auto id = static_cast<std::uint32_t>(conditions_.size());
    conditions_.push_back(std::move(condition));
    index_.emplace(key, std::make_pair(conditions_.back().get(), id));
    return id;
}

}  // namespace rules
