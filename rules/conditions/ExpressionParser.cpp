#include "rules/conditions/ExpressionParser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/conditions/LogicalConditions.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/engine/IExpressionParserSite.h"
#include "rules/engine/IPropertiesProvider.h"
#include "rules/engine/RuleLoader.h"

namespace rules {

namespace {

using ConditionIds = std::vector<std::uint32_t>;

template <class... Values>
std::nullopt_t recordBuildError(ExpressionParser& parser, const pugi::xml_node& at,
                                std::int32_t messageId, Values&&... values) {
    LocalizedString message;
    addLocalizedMessage(message, messageId, std::forward<Values>(values)...);
    fillErrorInfo(parser.errorInfo, at, std::move(message));
    return std::nullopt;
}

// Element names and keywords compare after the C library's per-character lower-casing.
std::wstring loweredName(const pugi::xml_node& node) {
    return utils::toLower(utils::utf8ToWide(node.name()));
}

std::uint32_t registerCondition(ExpressionParser& parser, std::unique_ptr<ICondition> condition) {
    return parser.site.addCondition(condition);
}

std::uint32_t registerComparator(ExpressionParser& parser, std::unique_ptr<ICondition> comparator,
                                 bool negated) {
    const std::uint32_t id = registerCondition(parser, std::move(comparator));
    return negated ? registerCondition(parser, std::make_unique<LogicalNot>(id)) : id;
}

bool readConditionAttribute(ExpressionParser& parser, const pugi::xml_node& node,
                            ERuleAttribute attribute, std::wstring& out) {
    return getConditionAttribute(out, node, static_cast<int>(attribute), parser.errorInfo);
}

// The per-type builder: "isset" (or "isnotset") first, which every type has, then the
// type's other operators.
template <EPropertyType T>
std::optional<std::uint32_t> parseComparatorCondition(
    ExpressionParser& parser, IPropertiesProvider* provider, std::uint32_t propertyId,
    const std::wstring& propertyName, const std::string& operatorWord, const std::wstring& value) {
    const auto match = comparators::findOperator(operatorWord);
    if (match && match->id == comparators::isset) {
        if (auto comparator =
                makePropertyComparator<T>(comparators::isset, provider, propertyId, {})) {
            return registerComparator(parser, std::move(comparator), match->negated);
        }
    }
    parser.errorInfo = utils::ErrorInfo{};
    const auto unsupported = [&] {
        return recordBuildError(parser, pugi::xml_node(), 220, operatorWord,
                                std::string(propertyTypeName(T)));
    };
    if (!match || match->id == comparators::isset ||
        !comparators::isOperatorAllowed(T, match->id)) {
        return unsupported();
    }
    PropertyTypePattern<T> pattern{};
    if (match->id != comparators::isempty) {
        auto& typed = provider->typed<T>();
        if (!typed.parsePattern(propertyId, value, pattern, parser.parseOption) &&
            !typed.parseEnumValue(propertyId, value, pattern)) {
            return recordBuildError(parser, pugi::xml_node(), 243, utils::wideToUtf8(value),
                                    utils::wideToUtf8(propertyName));
        }
    }
    auto comparator = makePropertyComparator<T>(match->id, provider, propertyId, pattern);
    if (!comparator) {
        return unsupported();
    }
    return registerComparator(parser, std::move(comparator), match->negated);
}

std::optional<std::uint32_t> parseComparatorOfType(ExpressionParser& parser, EPropertyType type,
                                                   IPropertiesProvider* provider,
                                                   std::uint32_t propertyId,
                                                   const std::wstring& propertyName,
                                                   const std::string& operatorWord,
                                                   const std::wstring& value) {
    switch (type) {
#define NORVS_PARSE_COMPARATOR_OF_TYPE(type)                                              \
    case type:                                                                            \
        return parseComparatorCondition<type>(parser, provider, propertyId, propertyName, \
                                              operatorWord, value);
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_CaseInsensitiveString)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_CaseSensitiveString)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_DualString)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_Integer)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_UnsignedInteger)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_Bool)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_Path)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_Hash)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_IpAddressV4)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_IpAddressV6)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_DateTime)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_StringsSet)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_IpV4AddressesSet)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_IpV6AddressesSet)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_DnsResponseTypeSet)
        NORVS_PARSE_COMPARATOR_OF_TYPE(PT_Uuid)
#undef NORVS_PARSE_COMPARATOR_OF_TYPE
    }
    return std::nullopt;
}

// Providers that list operations stand only inside an "operation" element of one of them,
// with nothing but "operator" elements between.
bool checkOperationScope(ExpressionParser& parser, const pugi::xml_node& condition,
                         const IPropertiesProvider& provider) {
    pugi::xml_node scope = condition.parent();
    while (scope && loweredName(scope) == L"operator") {
        scope = scope.parent();
    }
    const std::string component = utils::wideToUtf8(provider.getName());
    if (!scope || loweredName(scope) != L"operation") {
        recordBuildError(parser, condition, 218, component);
        return false;
    }
    std::wstring operationType;
    if (!readConditionAttribute(parser, scope, ERuleAttribute::type, operationType)) {
        return false;
    }
    if (!provider.supportsOperation(operationTypeFromName(operationType))) {
        std::vector<std::string> quoted;
        for (const std::string& name : provider.supportedOperationNames()) {
            quoted.push_back(fmt::format("'{}'", name));
        }
        recordBuildError(parser, condition, 235, utils::wideToUtf8(operationType), component,
                         fmt::format("{}", fmt::join(quoted, ", ")));
        return false;
    }
    return true;
}

std::optional<std::uint32_t> parseCondition(ExpressionParser& parser, const pugi::xml_node& node) {
    std::wstring component;
    std::wstring property;
    if (!readConditionAttribute(parser, node, ERuleAttribute::component, component) ||
        !readConditionAttribute(parser, node, ERuleAttribute::property, property)) {
        return std::nullopt;
    }
    IPropertiesProvider* provider = parser.site.findProvider(component);
    if (provider == nullptr) {
        return recordBuildError(parser, node, 278, utils::wideToUtf8(component));
    }
    std::uint32_t propertyId = 0;
    if (!provider->findProperty(property, propertyId)) {
        return recordBuildError(parser, node, 217, utils::wideToUtf8(component),
                                utils::wideToUtf8(property));
    }
    if (const RuleActionTypes refused =
            provider->getPropertyRestrictions(propertyId) & parser.actionMask) {
        return recordBuildError(parser, node, 258, utils::wideToUtf8(property),
                                actionNameUtf8(refused));
    }
    if (provider->providerSupportsOperations() && !checkOperationScope(parser, node, *provider)) {
        return std::nullopt;
    }
    std::wstring condition;
    if (!readConditionAttribute(parser, node, ERuleAttribute::condition, condition)) {
        return std::nullopt;
    }
    const std::string operatorWord = utils::wideToUtf8(utils::toLower(condition));
    std::wstring value;
    // A word that names no operator needs no value: the type's builder refuses the word.
    if (const auto match = comparators::findOperator(operatorWord)) {
        if (kConditionOperators[static_cast<std::size_t>(match->id)].needsValue) {
            if (!readConditionAttribute(parser, node, ERuleAttribute::value, value)) {
                return std::nullopt;
            }
        } else if (node.attribute("value")) {
            return recordBuildError(parser, node, 219, operatorWord);
        }
    }
    return parseComparatorOfType(parser, provider->getPropertyType(propertyId, parser.parseOption),
                                 provider, propertyId, property, operatorWord, value);
}

std::optional<std::uint32_t> parseOperator(ExpressionParser& parser, const pugi::xml_node& node);

bool parseChildren(ExpressionParser& parser, const pugi::xml_node& parent, ConditionIds& ids) {
    for (const pugi::xml_node& child : parent.children()) {
        if (utils::xml::isComment(child)) {
            continue;
        }
        const std::wstring name = loweredName(child);
        std::optional<std::uint32_t> id;
        if (name == L"condition") {
            id = parseCondition(parser, child);
        } else if (name == L"operator") {
            id = parseOperator(parser, child);
        } else {
            recordBuildError(parser, parent, 277, std::string(child.name()));
            return false;
        }
        if (!id) {
            return false;
        }
        ids.push_back(*id);
    }
    if (ids.empty()) {
        ids.push_back(registerCondition(parser, std::make_unique<True>()));
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

std::optional<std::uint32_t> parseOperator(ExpressionParser& parser, const pugi::xml_node& node) {
    if (parser.depth >= kMaxOperatorNesting) {
        return recordBuildError(parser, node, 347, std::to_string(kMaxOperatorNesting));
    }
    ConditionIds ids;
    ++parser.depth;
    const bool childrenRead = parseChildren(parser, node, ids);
    --parser.depth;
    if (!childrenRead) {
        return std::nullopt;
    }
    std::wstring type;
    if (!readConditionAttribute(parser, node, ERuleAttribute::type, type)) {
        return std::nullopt;
    }
    type = utils::toLower(std::move(type));
    if (type == L"or") {
        return registerCondition(parser, std::make_unique<LogicalOr>(std::move(ids)));
    }
    if (type == L"and") {
        return registerCondition(parser, std::make_unique<LogicalAnd>(std::move(ids)));
    }
    if (type == L"not") {
        if (ids.size() > 1) {
            return recordBuildError(parser, node, 252, utils::wideToUtf8(type));
        }
        return registerCondition(parser, std::make_unique<LogicalNot>(ids.front()));
    }
    return recordBuildError(parser, node, 231, utils::wideToUtf8(type));
}

}  // namespace

bool parseExpression(IExpressionParserSite& site, std::uint32_t& conditionId,
                     const pugi::xml_node& element, utils::ErrorInfo& errorInfo,
                     std::uint32_t parseOption, RuleActionTypes actionMask) {
    ExpressionParser parser{site, errorInfo, parseOption, actionMask, 0};
    ConditionIds ids;
    if (!parseChildren(parser, element, ids)) {
        return false;
    }
    if (ids.size() > 1) {
        recordBuildError(parser, element, 270);
        return false;
    }
    conditionId = ids.front();
    return true;
}

}  // namespace rules
