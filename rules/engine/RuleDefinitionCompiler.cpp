#include "rules/engine/RuleDefinitionCompiler.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "localisation/LocalizedString.h"
#include "rules/conditions/ExpressionParser.h"
#include "rules/engine/RuleLoader.h"

namespace rules {

namespace {

// `operation` passes here so that its own, clearer message is given below.
constexpr std::array<std::string_view, 8> kDefinitionChildNames{
    "process",   "parentprocess", "ancestor",  "sequence",
    "threshold", "operations",    "operation", "message"};

template <class... Values>
bool failDefinition(utils::ErrorInfo& error, const pugi::xml_node& at, std::int32_t messageId,
                    Values&&... values) {
    LocalizedString message;
    addLocalizedMessage(message, messageId, std::forward<Values>(values)...);
    fillErrorInfo(error, at, std::move(message));
    return false;
}

// An element with nothing but comments below it holds no condition.
bool holdsCondition(const pugi::xml_node& element) {
    for (const pugi::xml_node& child : element.children()) {
        if (!utils::xml::isComment(child)) {
            return true;
        }
    }
    return false;
}

// The root's pool index in `root`, -1 for an element without a condition.
bool compileSite(IExpressionParserSite& site, const RuleMetadata& metadata,
                 const pugi::xml_node& element, utils::ErrorInfo& error, std::int32_t& root) {
    root = -1;
    if (!holdsCondition(element)) {
        return true;
    }
    std::uint32_t id = 0;
    if (!parseExpression(site, id, element, error, static_cast<std::uint32_t>(metadata.targetOs),
                         metadata.actions)) {
        return false;
    }
    root = static_cast<std::int32_t>(id);
    return true;
}

bool checkDefinitionChildren(const pugi::xml_node& definition, utils::ErrorInfo& error) {
    for (const pugi::xml_node& child : definition.children()) {
        if (utils::xml::isComment(child) || *child.name() == '\0') {
            continue;
        }
        const std::string lowered = utils::toLower(std::string(child.name()));
        if (std::find(kDefinitionChildNames.begin(), kDefinitionChildNames.end(), lowered) ==
            kDefinitionChildNames.end()) {
            return failDefinition(error, child, 134, std::string(child.name()));
        }
    }
    return true;
}

bool compileOperations(IExpressionParserSite& site, const RuleMetadata& metadata,
                       const pugi::xml_node& operations, utils::ErrorInfo& error,
                       CompiledDefinition& out) {
    int logicalOperator = 1;
    if (!readLogicalOperator(logicalOperator, operations, error)) {
        return false;
    }
    const bool joinedByAnd = logicalOperator == 0;
    std::uint64_t stageBit = 2;
    for (const pugi::xml_node& operation : operations.children()) {
        if (utils::xml::isComment(operation)) {
            continue;
        }
        if (stageBit == 0) {
            return failDefinition(error, operations, 271);
        }
        std::wstring typeText;
        if (!readRequiredAttribute(typeText, operation, "type", error)) {
            return false;
        }
        const EOperationType type = operationTypeFromName(typeText);
        if (type >= kNamedOperationCount) {
            return failDefinition(error, operations, 274, utils::wideToUtf8(typeText));
        }
        std::int32_t root = -1;
        if (!compileSite(site, metadata, operation, error, root)) {
            return false;
        }
        if (root == -1) {
            return failDefinition(error, operations, 249);
        }
        out.operationConditions[type].push_back({root, stageBit});
        out.operationStages |= stageBit;
        stageBit <<= 1;
        if (type == WriteFile) {
            // A write covers truncation too, under a bit of its own; without a bit left
            // the truncation could never be counted, so the rule has too many operations.
            if (stageBit == 0) {
                return failDefinition(error, operations, 271);
            }
            out.operationConditions[TruncateFile].push_back({root, stageBit});
            out.operationStages |= stageBit;
            if (joinedByAnd) {
                out.operationConditions[WriteFile].back().stageBits |= stageBit;
            }
            stageBit <<= 1;
        }
    }
    if (!joinedByAnd && out.operationStages >= 4) {
        out.allOperationsRequired = false;
    }
    return true;
}

}  // namespace

bool compileDefinition(IExpressionParserSite& site, const RuleMetadata& metadata,
                       const pugi::xml_node& definition, utils::ErrorInfo& error,
                       CompiledDefinition& out) {
    if (!checkDefinitionChildren(definition, error)) {
        return false;
    }
    pugi::xml_node element;
    if (findChild(definition, ERuleElement::process, element) &&
        !compileSite(site, metadata, element, error, out.processCondition)) {
        return false;
    }
    if (findChild(definition, ERuleElement::parentprocess, element)) {
        std::int32_t root = -1;
        if (!compileSite(site, metadata, element, error, root)) {
            return false;
        }
        out.ancestorConditions.push_back({root, false, 1});
    }
    pugi::xml_node ancestor;
    while (nextChild(definition, ERuleElement::ancestor, ancestor)) {
        std::int32_t root = -1;
        if (!compileSite(site, metadata, ancestor, error, root)) {
            return false;
        }
        out.ancestorConditions.push_back({root, ancestor.attribute("unique").as_bool(false),
                                          ancestor.attribute("distance").as_int(-1)});
    }
    if (findChild(definition, ERuleElement::operation, element)) {
        return failDefinition(error, element, 256);
    }
    pugi::xml_node operations;
    if (findChild(definition, ERuleElement::operations, operations) &&
        !compileOperations(site, metadata, operations, error, out)) {
        return false;
    }
    const bool anyAncestor =
        std::any_of(out.ancestorConditions.begin(), out.ancestorConditions.end(),
                    [](const AncestorCondition& a) { return a.condition != -1; });
    if (out.processCondition == -1 && !anyAncestor && out.operationStages <= 1) {
        return failDefinition(error, operations, 223);
    }
    return validateRuleMarkup(definition, &error);
}

}  // namespace rules
