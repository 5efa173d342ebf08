#include "rules/engine/RuleDocumentQueries.h"

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <sstream>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "libwardhook/tutils/TextCase.h"
#include "localisation/LocalizedString.h"
#include "rules/engine/OperationType.h"
#include "rules/engine/RuleDocumentStatics.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/engine/RuleLoader.h"

namespace rules {

namespace {

template <class... Values>
void addQueryError(std::vector<utils::ErrorInfo>& errors, std::int64_t position, std::int32_t id,
                   Values&&... values) {
    utils::ErrorInfo error;
    error.position = position;
    addLocalizedMessage(error.message, id, std::forward<Values>(values)...);
    errors.push_back(std::move(error));
}

pugi::xml_node childOf(const pugi::xml_node& node, ERuleElement element) {
    pugi::xml_node found;
    findChild(node, element, found);
    return found;
}

std::string trimmedBothEnds(const pugi::xml_node& node) {
    std::wstring text = utils::xml::nodeText(node);
    const auto notSpace = [](wchar_t c) { return !std::iswspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return utils::wideToUtf8(text);
}

std::wstring asciiLower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), tutils::ascii_wcstolower);
    return text;
}

// A description text: trimmed at the end; 224 when empty, 242 when longer than `limit` (kept
// whole), 251 when a required one is missing.
void readSummaryText(const pugi::xml_node& description, ERuleElement element, std::size_t limit,
                     bool required, std::wstring& out, std::vector<utils::ErrorInfo>& errors) {
    const std::string name(elementName(element));
    const pugi::xml_node node = childOf(description, element);
    if (!node) {
        if (required) {
            addQueryError(errors, 0, 251, name);
        }
        return;
    }
    out = utils::xml::nodeText(node);
    trimTrailingBlanks(out);
    if (out.empty()) {
        addQueryError(errors, 0, 224, name);
    } else if (out.size() > limit) {
        addQueryError(errors, 0, 242, name, limit);
    }
}

bool readSummaryConditions(const pugi::xml_node& element, ConditionSet& set,
                           std::vector<utils::ErrorInfo>& errors) {
    pugi::xml_node condition;
    while (nextChild(element, ERuleElement::condition, condition)) {
        const std::wstring component = readAttribute(condition, "component");
        const std::wstring property = readAttribute(condition, "property");
        const std::wstring value = readAttribute(condition, "value");
        if (property != L"SignatureType") {
            set.values[{component, property}].push_back(utils::wideToUtf8(value));
            continue;
        }
        std::int32_t score = 0;
        if (const auto named = parseSignatureType(std::wstring_view(value))) {
            score = static_cast<std::int32_t>(*named);
        } else {
            const std::string digits = utils::wideToUtf8(value);
            const auto [end, status] =
                std::from_chars(digits.data(), digits.data() + digits.size(), score);
            if (digits.empty() || status != std::errc() || end != digits.data() + digits.size()) {
                addQueryError(errors, utils::xml::nodeOffset(condition), 238, digits);
                return false;
            }
        }
        set.hasSignatureType = true;
        set.signatureType = score;
        set.signatureCondition = utils::wideToUtf8(readAttribute(condition, "condition"));
    }
    return true;
}

// A failure inside nested operators adds 264 once, where the section's own operator ends.
bool readSummarySection(const pugi::xml_node& section, ConditionSet& set,
                        std::vector<utils::ErrorInfo>& errors, bool nested) {
    pugi::xml_node element = childOf(section, ERuleElement::logicalOperator);
    if (!element) {
        element = section;
    }
    if (!readSummaryConditions(element, set, errors)) {
        return false;
    }
    pugi::xml_node inner;
    while (nextChild(element, ERuleElement::logicalOperator, inner)) {
        if (!readSummarySection(inner, set, errors, true)) {
            if (!nested) {
                addQueryError(errors, 0, 264, std::string("operator"));
            }
            return false;
        }
    }
    return true;
}

}  // namespace

void readDescriptionTexts(const pugi::xml_node& element, std::string& explanation,
                          std::string& maliciousCauses, std::string& benignCauses,
                          std::string* recommendedActions) {
    const pugi::xml_node description = childOf(element, ERuleElement::description);
    if (!description) {
        return;
    }
    explanation = trimmedBothEnds(childOf(description, ERuleElement::explanation));
    maliciousCauses = trimmedBothEnds(childOf(description, ERuleElement::maliciouscauses));
    benignCauses = trimmedBothEnds(childOf(description, ERuleElement::benigncauses));
    if (recommendedActions != nullptr) {
        *recommendedActions =
            trimmedBothEnds(childOf(description, ERuleElement::recommendedactions));
    }
}

void readMitreIds(const pugi::xml_node& element, std::vector<std::string>& out) {
    const pugi::xml_node ids =
        childOf(childOf(element, ERuleElement::description), ERuleElement::mitreattackid);
    if (ids) {
        out = getMitreIdsFromNode(ids);
    }
}

std::string printDefinition(const pugi::xml_node& element) {
    const pugi::xml_node definition =
        childOf(childOf(element, ERuleElement::rule), ERuleElement::definition);
    if (!definition) {
        return {};
    }
    std::ostringstream out;
    definition.print(out, "    ", pugi::format_default | pugi::format_no_escapes,
                     pugi::encoding_utf8);
    return out.str();
}

std::wstring maliciousTargetNameAttribute(const pugi::xml_node& rule) {
    return readAttribute(childOf(rule, ERuleElement::maliciousTarget), "name");
}

std::wstring maliciousTargetText(const pugi::xml_node& rule) {
    const std::wstring target = maliciousTargetNameAttribute(rule);
    if (!target.empty()) {
        return asciiLower(target);
    }
    const std::wstring process =
        readAttribute(childOf(rule, ERuleElement::maliciousProcess), "process");
    if (!process.empty()) {
        return asciiLower(process);
    }
    return L"current";
}

std::optional<std::int32_t> readMaliciousTarget(const pugi::xml_node& rule) {
    const std::wstring name = maliciousTargetNameAttribute(rule);
    if (name.empty()) {
        return std::nullopt;
    }
    return maliciousTargetFromName(name);
}

bool operationsUseAnd(std::wstring_view ruleXml) {
    const std::string text = utils::wideToUtf8(ruleXml);
    pugi::xml_document document;
    if (document.load_buffer(text.data(), text.size()).status != pugi::status_ok) {
        return false;
    }
    const pugi::xml_node operations = childOf(
        childOf(document.document_element(), ERuleElement::definition), ERuleElement::operations);
    return operations &&
           tutils::ascii_wcscasecmp(readAttribute(operations, "operator").c_str(), L"and") == 0;
}

std::vector<std::uint8_t> usedOperationTypes(const pugi::xml_node& document) {
    std::vector<std::uint8_t> types;
    const pugi::xml_node operations = childOf(
        childOf(document.first_child(), ERuleElement::definition), ERuleElement::operations);
    if (!operations) {
        return types;
    }
    for (const pugi::xml_node operation : operations.children()) {
        const EOperationType type = operationTypeFromName(readAttribute(operation, "type"));
        if (type == NoOperation) {
            continue;
        }
        if (std::find(types.begin(), types.end(), type) == types.end()) {
            types.push_back(type);
        }
    }
    if (!types.empty()) {
        types.insert(types.end(), {CreateProcess, ProcessStarted, ProcessEnded});
    }
    return types;
}

std::uint8_t operationTypeOfOpcode(std::uint8_t opcode) {
    for (std::size_t type = 0; type < operationTypeOpcodeTable.size(); ++type) {
        const auto codes = operationTypeOpcodeTable[type].opcodes();
        if (std::find(codes.begin(), codes.end(), opcode) != codes.end()) {
            return static_cast<std::uint8_t>(type);
        }
    }
    return NoOperation;
}

std::vector<std::uint8_t> opcodesOfOperationTypes(const std::vector<std::uint8_t>& types) {
    std::vector<std::uint8_t> opcodes;
    for (const std::uint8_t type : types) {
        if (type < operationTypeOpcodeTable.size()) {
            const auto codes = operationTypeOpcodeTable[type].opcodes();
            opcodes.insert(opcodes.end(), codes.begin(), codes.end());
        }
    }
    std::sort(opcodes.begin(), opcodes.end());
    opcodes.erase(std::unique(opcodes.begin(), opcodes.end()), opcodes.end());
    return opcodes;
}

bool readDefinitionSummary(const pugi::xml_node& document, DefinitionSummary& summary,
                           std::vector<utils::ErrorInfo>& errors) {
    const pugi::xml_node rule = utils::xml::skipComments(document.first_child());
    const pugi::xml_node description = childOf(rule, ERuleElement::description);
    if (description) {
        readSummaryText(description, ERuleElement::explanation, 2048, false, summary.explanation,
                        errors);
        readSummaryText(description, ERuleElement::name, 256, true, summary.name, errors);
    } else {
        addQueryError(errors, 0, 251, std::string("description"));
    }
    const pugi::xml_node definition = childOf(rule, ERuleElement::definition);
    if (!definition) {
        addQueryError(errors, 0, 251, std::string("definition"));
        return false;
    }
    bool read = true;
    const std::pair<ERuleElement, ConditionSet*> sections[] = {
        {ERuleElement::process, &summary.process},
        {ERuleElement::parentprocess, &summary.parentProcess},
        {ERuleElement::ancestor, &summary.ancestor},
    };
    for (const auto& [element, set] : sections) {
        const pugi::xml_node section = childOf(definition, element);
        if (section && !readSummarySection(section, *set, errors, false)) {
            read = false;
        }
    }
    if (!read) {
        addQueryError(errors, 0, 223);
        return false;
    }
    return true;
}

}  // namespace rules
