#pragma once
// Reading a whole property group at once: every property of a provider as "Name: value",
// the value printed by the property's type, or "absent" when the provider has none, so a
// provider's expectations are one table. Also a translation context that expands the
// statement macros, for the translators' tests.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string/replace.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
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
    } else if constexpr (T == rules::PT_Uuid) {
        return boost::uuids::to_string(value);
    } else if constexpr (T == rules::PT_StringsSet) {
        std::vector<std::string> texts;
        for (const std::wstring& text : value) {
            texts.push_back("\"" + utils::wideToUtf8(text) + "\"");
        }
        return fmt::format("{{{}}}", fmt::join(texts, ", "));
    } else if constexpr (T == rules::PT_IpV4AddressesSet || T == rules::PT_IpV6AddressesSet) {
        std::vector<std::string> texts;
        for (const auto& address : value) {
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(T == rules::PT_IpV4AddressesSet ? AF_INET : AF_INET6, &address, text,
                        sizeof(text));
            texts.emplace_back(text);
        }
        return fmt::format("{{{}}}", fmt::join(texts, ", "));
    } else if constexpr (T == rules::PT_DnsResponseTypeSet) {
        return fmt::format("{{{}}}", fmt::join(value, ", "));
    } else if constexpr (T == rules::PT_DateTime) {
        // Microseconds since 1970 UTC.
        return std::to_string(value.time_since_epoch().count()) + "us";
    } else {
        return "present";
    }
}

// One property of the provider as it stands, as "Name: value"; binds nothing.
inline std::string printedPropertyLine(rules::IPropertiesProvider& provider, std::uint32_t id) {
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
        NORVS_PRINT_TYPE(PT_Uuid)
        NORVS_PRINT_TYPE(PT_StringsSet)
        NORVS_PRINT_TYPE(PT_IpV4AddressesSet)
        NORVS_PRINT_TYPE(PT_IpV6AddressesSet)
        NORVS_PRINT_TYPE(PT_DnsResponseTypeSet)
        NORVS_PRINT_TYPE(PT_DateTime)
#undef NORVS_PRINT_TYPE
        default:
            value = "unprinted type";
    }
    return utils::wideToUtf8(provider.getPropertyName(id)) + ": " + value;
}

// The provider as it stands; binds nothing.
inline std::vector<std::string> printedProperties(rules::IPropertiesProvider& provider) {
    std::vector<std::string> lines;
    for (std::uint32_t id = 0; id < provider.getPropertiesCount(); ++id) {
        lines.push_back(printedPropertyLine(provider, id));
    }
    return lines;
}

// Binds the provider to `event`, at event scope unless `processScope`; empty when it does
// not apply.
inline std::vector<std::string> boundProperties(rules::IPropertiesProvider& provider,
                                                const BaseEvent& event, bool processScope = false) {
    FakeEvaluationContext context;
    context.event = &event;
    context.processScope = processScope;
    if (!provider.setContext(context)) {
        return {};
    }
    return printedProperties(provider);
}

// One binding in a run of events, as an evaluator makes them: the provider is reset, then
// bound to `event` (at process scope when asked); whether it applies, and every property as
// it then stands, read whether it applies or not, so that values kept from an earlier event
// show.
struct BindingStep {
    const BaseEvent* event;
    bool processScope;
    bool applies;
    std::vector<std::string> properties;
};

// Runs the steps in order on one provider.
inline void expectBindingSteps(rules::IPropertiesProvider& provider,
                               const std::vector<BindingStep>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const BindingStep& step = steps[i];
        provider.resetContext();
        FakeEvaluationContext context;
        context.event = step.event;
        context.processScope = step.processScope;
        EXPECT_EQ(provider.setContext(context), step.applies) << "step " << i;
        EXPECT_EQ(printedProperties(provider), step.properties) << "step " << i;
    }
}

// Whether a rule "`id` is `ruleText`" holds for the bound provider: the text parsed by the
// provider as a case-insensitive string pattern, then compared with its value.
inline bool caseInsensitiveIsMatches(rules::IPropertiesProvider& provider, std::uint32_t id,
                                     std::wstring_view ruleText) {
    auto& typed = provider.typed<rules::PT_CaseInsensitiveString>();
    std::wstring pattern;
    std::wstring_view value;
    if (!typed.parsePattern(id, ruleText, pattern, 1) || !typed.getProperty(id, value)) {
        return false;
    }
    return rules::PropertyType<rules::PT_CaseInsensitiveString>::compare(rules::comparators::is,
                                                                         value, pattern);
}

// Texts read as symbolic values of the integer property `id`, each with the number it
// stands for, or none when it is no name of the property (the value is then left alone).
using EnumValueCases = std::vector<std::pair<std::wstring, std::optional<std::int64_t>>>;

inline void expectEnumValues(rules::IPropertiesProvider& provider, std::uint32_t id,
                             const EnumValueCases& cases) {
    for (const auto& [text, expected] : cases) {
        std::int64_t value = -5;
        EXPECT_EQ(provider.typed<rules::PT_Integer>().parseEnumValue(id, text, value),
                  expected.has_value())
            << id << " " << utils::wideToUtf8(text);
        EXPECT_EQ(value, expected.value_or(-5)) << id << " " << utils::wideToUtf8(text);
    }
}

// A rule's comparison of property `id` with the pattern `text`, as the rule parser builds it
// (pattern parsed by the provider for an OSX rule), evaluated for the event of `context`.
template <rules::EPropertyType T, rules::comparators::ComparatorIds Op>
rules::EvaluationResult comparedWithPattern(rules::IPropertiesProvider& provider, std::uint32_t id,
                                            std::wstring_view text,
                                            rules::IConditionEvaluationCtx& context) {
    rules::PropertyTypePattern<T> pattern{};
    EXPECT_TRUE(provider.typed<T>().parsePattern(id, text, pattern, 1)) << utils::wideToUtf8(text);
    const auto condition = rules::buildPropertyComparator<T, Op>(&provider, id, pattern);
    return rules::outcomeResult(condition->evaluate(context, 0));
}

// Expands the statement macros the way a server would, so a test sees that expansion
// happened and that it happened before the prefix was put in.
class MacroSqlTranslationContext : public FakeSqlTranslationContext {
public:
    std::string prepareStatement(std::string_view text) const override {
        std::string out(text);
        boost::algorithm::replace_all(out, "#FUNCTION.CALL{", "norvs.");
        boost::algorithm::replace_all(out, "}(", "(");
        boost::algorithm::replace_all(out, "#STRLEN(", "CHAR_LENGTH(");
        return out;
    }
};

}  // namespace rules_test
