#pragma once
// The table-driven half of every property provider. A provider class P declares, as static
// constexpr members, its property rows (`kProperties`, ids 0 to n-1 in row order), its group
// name (`kGroupName`) and the operations it may stand in (`kOperations`, empty for any
// operation), and derives from PropertiesProviderCRT<P>, which answers the name, type and
// operation queries from them. Binding, reading, resetting and cloning stay with P.
//
// The tables are immutable and may be read from any thread; a provider instance is used by
// one evaluator at a time and takes no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "libwardhook/tutils/TextCase.h"
#include "rules/engine/IConditionEvaluationCtx.h"
#include "rules/engine/IPropertiesProvider.h"

class ConstVisitor;

namespace rules {

struct PropertyRow {
    std::uint32_t id;
    const wchar_t* name;
    EPropertyType type;
};

// Rows numbered 0 to n-1 in order, so that the row of id i is row i.
template <std::size_t N>
constexpr bool propertyRowsNumbered(const std::array<PropertyRow, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].id != i) {
            return false;
        }
    }
    return true;
}

// The type a dual string property has for rules aimed at `targetOs` (0 Windows, 1 OSX,
// 2 Linux, 3 Any): Linux names are case sensitive, Windows and OSX names are not.
constexpr EPropertyType dualStringTypeFor(std::uint32_t targetOs) {
    switch (targetOs) {
        case 0:
        case 1:
            return PT_CaseInsensitiveString;
        case 2:
            return PT_CaseSensitiveString;
        default:
            return PT_DualString;
    }
}

template <class P>
class PropertiesProviderCRT : public IPropertiesProvider {
public:
    // Letter case counts only for A to Z; the first row of a name wins.
    bool findProperty(std::wstring_view name, std::uint32_t& id) const final {
        for (const PropertyRow& row : P::kProperties) {
            if (tutils::ascii_equal_nocase(std::wstring_view(row.name), name)) {
                id = row.id;
                return true;
            }
        }
        return false;
    }
    EPropertyType getPropertyType(std::uint32_t id, std::uint32_t targetOs) const final {
        if (id >= P::kProperties.size()) {
            return PT_CaseInsensitiveString;
        }
        const EPropertyType type = P::kProperties[id].type;
        return type == PT_DualString ? dualStringTypeFor(targetOs) : type;
    }
    const wchar_t* getPropertyName(std::uint32_t id) const final {
        return id < P::kProperties.size() ? P::kProperties[id].name : nullptr;
    }
    std::uint32_t getPropertiesCount() const final {
        return static_cast<std::uint32_t>(P::kProperties.size());
    }
    // Not final: a class serving two groups names itself by its state.
    std::wstring_view getName() const override { return P::kGroupName; }
    std::span<const std::uint8_t> getSupportedOperations() const final { return P::kOperations; }

protected:
    PropertiesProviderCRT() {
        static_assert(propertyRowsNumbered(P::kProperties), "property ids must be row numbers");
    }
};

// The common binding of a provider whose values come from the event itself: none at
// process scope; once bound, the same event is not visited again until the provider is
// reset; otherwise the event's class decides, through the provider's visitor. A refusal is
// not remembered, so the next call visits again.
bool bindToEvent(const IConditionEvaluationCtx& context, bool& bound, ConstVisitor& visitor);

// The value of the first row whose name equals the whole text when both are upper-cased
// character by character through the global C++ locale (the text's wide characters, the
// names' bytes): the comparison most symbolic values of rules use. Unlike enumValueFromName,
// which compares the text's UTF-8 bytes, it folds wide letters such as U+0131 once the locale
// is a UTF-8 one.
std::optional<std::int32_t> enumValueIgnoringLocaleCase(EnumNameTable table,
                                                        std::wstring_view text);

// Texts a provider computes on first read and keeps until it is reset. Entry i is the
// provider's choice of property.
template <std::size_t N>
class ProviderPropertyCache {
public:
    // The entry's text, computed by `value` (bool(std::wstring*)) when empty and lower-cased
    // unless `keepCase`. A value that fails is not kept, so the next read tries again.
    template <class ValueFunction>
    bool get(std::size_t index, ValueFunction&& value, std::wstring_view& out, bool keepCase) {
        std::optional<std::wstring>& entry = entries_.at(index);
        if (!entry) {
            std::wstring text;
            if (!std::forward<ValueFunction>(value)(&text)) {
                return false;
            }
            entry = keepCase ? std::move(text) : utils::toLower(std::move(text));
        }
        out = *entry;
        return true;
    }
    void clear() { entries_.fill(std::nullopt); }

private:
    std::array<std::optional<std::wstring>, N> entries_;
};

}  // namespace rules
