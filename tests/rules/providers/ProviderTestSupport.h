#pragma once
// Reading a whole property group at once: every property of a provider as "Name: value",
// the value printed by the property's type, or "absent" when the provider has none, so a
// provider's expectations are one table.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "rules/RulesTestSupport.h"
#include "rules/engine/IPropertiesProvider.h"

namespace rules_test {

template <rules::EPropertyType T>
std::string printedProperty(rules::IPropertiesProvider& provider, std::uint32_t id) {
    rules::PropertyTypeView<T> value{};
    if (!provider.typed<T>().getProperty(id, value)) {
        return "absent";
    }
    if constexpr (T == rules::PT_CaseInsensitiveString || T == rules::PT_CaseSensitiveString) {
        return "\"" + utils::wideToUtf8(value) + "\"";
    } else if constexpr (T == rules::PT_Integer || T == rules::PT_UnsignedInteger) {
        return std::to_string(value);
    } else if constexpr (T == rules::PT_Bool) {
        return value ? "true" : "false";
    } else if constexpr (T == rules::PT_Path) {
        return fmt::format("{}:{}", value.id(), utils::wideToUtf8(value.remainder()));
    } else if constexpr (T == rules::PT_Hash) {
        return utils::toHex(value.data(), value.size(), true, '\0');
    } else {
        return "present";
    }
}

// The provider as it stands; binds nothing.
inline std::vector<std::string> printedProperties(rules::IPropertiesProvider& provider) {
    std::vector<std::string> lines;
    for (std::uint32_t id = 0; id < provider.getPropertiesCount(); ++id) {
        std::string value;
        switch (provider.getPropertyType(id, 3)) {
#define NORVS_PRINT_TYPE(Type)                              \
    case rules::Type:                                       \
        value = printedProperty<rules::Type>(provider, id); \
        break;
            NORVS_PRINT_TYPE(PT_CaseInsensitiveString)
            NORVS_PRINT_TYPE(PT_CaseSensitiveString)
            NORVS_PRINT_TYPE(PT_Integer)
            NORVS_PRINT_TYPE(PT_UnsignedInteger)
            NORVS_PRINT_TYPE(PT_Bool)
            NORVS_PRINT_TYPE(PT_Path)
            NORVS_PRINT_TYPE(PT_Hash)
#undef NORVS_PRINT_TYPE
            default:
                value = "unprinted type";
        }
        lines.push_back(utils::wideToUtf8(provider.getPropertyName(id)) + ": " + value);
    }
    return lines;
}

// Binds the provider to `event` at event scope; empty when it does not apply.
inline std::vector<std::string> boundProperties(rules::IPropertiesProvider& provider,
                                                const BaseEvent& event) {
    FakeEvaluationContext context;
    context.event = &event;
    if (!provider.setContext(context)) {
        return {};
    }
    return printedProperties(provider);
}

}  // namespace rules_test
