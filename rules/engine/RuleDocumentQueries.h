#pragma once
// Small queries that pick single pieces out of a rule document without compiling it: the
// descriptive texts, the MITRE ids, the printed definition, the malicious target, whether the
// operations are joined by "and", the operation types a rule uses with the event opcodes
// behind them, and a summary of a definition's process conditions as plain value lists.
//
// Element names are matched with only A to Z folded, attribute names exactly. Problems are
// utils::ErrorInfo messages at position 0 unless said otherwise. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"

namespace rules {

// The process conditions of one definition section.
struct ConditionSet {
    using Key = std::pair<std::wstring, std::wstring>;  // component, property

    bool hasSignatureType = false;
    std::int32_t signatureType = 0;
    // The operator name of the SignatureType condition.
    std::string signatureCondition;
    // The values of every other condition, in document order.
    std::unordered_map<Key, std::vector<std::string>, boost::hash<Key>> values;
};

struct DefinitionSummary {
    std::wstring name;
    std::wstring explanation;
    ConditionSet process;
    ConditionSet parentProcess;
    // Of the first <ancestor>.
    ConditionSet ancestor;
};

// The texts of `element`/description's children explanation, maliciouscauses, benigncauses
// and, when asked for, recommendedactions, as UTF-8 trimmed at both ends (empty for a missing
// child); all outputs stay unchanged when there is no description.
void readDescriptionTexts(const pugi::xml_node& element, std::string& explanation,
                          std::string& maliciousCauses, std::string& benignCauses,
                          std::string* recommendedActions);
// The ids of `element`/description/mitreattackid; `out` stays unchanged when either is missing.
void readMitreIds(const pugi::xml_node& element, std::vector<std::string>& out);
// `element`/rule/definition as XML text (four blanks per level, nothing escaped, UTF-8); empty
// when missing.
std::string printDefinition(const pugi::xml_node& element);
// The lower-cased name of maliciousTarget, else the lower-cased process of maliciousProcess,
// else "current".
std::wstring maliciousTargetText(const pugi::xml_node& rule);
// The name attribute of maliciousTarget as written; empty when missing.
std::wstring maliciousTargetNameAttribute(const pugi::xml_node& rule);
// The target the name of maliciousTarget stands for; nothing when it is missing or empty.
std::optional<std::int32_t> readMaliciousTarget(const pugi::xml_node& rule);
// True when the text parses and definition/operations has operator="and" (any case).
bool operationsUseAnd(std::wstring_view ruleXml);
// The operation type ids of the rule's operations, each once, in order, followed by
// CreateProcess, ProcessStarted and ProcessEnded when there is any.
std::vector<std::uint8_t> usedOperationTypes(const pugi::xml_node& document);
// The first operation type whose opcodes hold `opcode`; NoOperation (50) when none does.
std::uint8_t operationTypeOfOpcode(std::uint8_t opcode);
// Every opcode of the types, ascending, each once.
std::vector<std::uint8_t> opcodesOfOperationTypes(const std::vector<std::uint8_t>& types);
// The name, explanation and process, parent and first ancestor conditions of the rule; false
// when the definition is missing or a section cannot be read.
bool readDefinitionSummary(const pugi::xml_node& document, DefinitionSummary& summary,
                           std::vector<utils::ErrorInfo>& errors);

}  // namespace rules
