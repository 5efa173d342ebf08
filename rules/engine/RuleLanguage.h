#pragma once
// The vocabulary of the rule language and its conversions: element names as bit values,
// attribute names by index, the action flag set with its fixed groups, severities, target
// operating systems, malicious targets and condition operators. Every lookup reads a
// constant table; all functions may be called from any thread.
//
// Element names, action names and malicious targets are compared with only the ASCII
// letters folded; attribute names are compared exactly where they are read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rules {

namespace rule_vocabulary_detail {
enum ElementIndex : int {
#define RULE_ELEMENT(id, name) kElementIndex_##id,
#include "rules/engine/RuleVocabulary.def"
    kElementIndexCount
};
enum ActionIndex : int {
#define RULE_ACTION(name) kActionIndex_##name,
#include "rules/engine/RuleVocabulary.def"
    kActionIndexCount
};
}  // namespace rule_vocabulary_detail

inline constexpr int kRuleElementCount = rule_vocabulary_detail::kElementIndexCount;
inline constexpr int kRuleActionCount = rule_vocabulary_detail::kActionIndexCount;

// One bit per element name, 2^row; readers name the element they look for by it.
enum class ERuleElement : std::uint64_t {
#define RULE_ELEMENT(id, name) id = std::uint64_t{1} << rule_vocabulary_detail::kElementIndex_##id,
#include "rules/engine/RuleVocabulary.def"
    unknown = std::uint64_t{1} << kRuleElementCount,
};
static_assert(kRuleElementCount == 35);

enum class ERuleAttribute : int {
    logicalOperator = 0,
    type,
    component,
    property,
    condition,
    value,
    distance,
    unique,
    name,
    process,
};
inline constexpr std::array<std::string_view, 10> kRuleAttributeNames{
    "operator", "type",     "component", "property", "condition",
    "value",    "distance", "unique",    "name",     "process"};

// The actions of a rule as a flag set, one bit per action.
using RuleActionTypes = std::uint32_t;

namespace action {
#define RULE_ACTION(name)                                      \
    inline constexpr RuleActionTypes name = RuleActionTypes{1} \
                                            << rule_vocabulary_detail::kActionIndex_##name;
#include "rules/engine/RuleVocabulary.def"
}  // namespace action
static_assert(kRuleActionCount == 30);

// Fixed groups of actions.
inline constexpr RuleActionTypes kExpirableActions = 0x1DBED78;
inline constexpr RuleActionTypes kUserSelectableActions = 0xDA6D78;
inline constexpr RuleActionTypes kRiskScoreKillActions = 0x30000000;
inline constexpr RuleActionTypes kEventMarkingActions = 0x86;
inline constexpr RuleActionTypes kSilentRuleActions = 0x1001;

// Names of the malicious targets; any other name is kMaliciousTargetInvalid.
enum EMaliciousTarget : std::int32_t {
    kMaliciousTargetCurrent = 0,
    kMaliciousTargetParent = 1,
    kMaliciousTargetModule = 2,
    kMaliciousTargetNone = 3,
    kMaliciousTargetInvalid = 4,
};

inline constexpr std::int32_t kDefaultSeverity = 55;
inline constexpr std::int32_t kTargetOsAny = 3;
inline constexpr std::int32_t kTargetOsUnknown = -1;

// A condition operator and whether the condition needs a `value` attribute.
struct ConditionOperator {
    std::string_view name;
    std::string_view negated;
    bool needsValue;
};
inline constexpr std::array<ConditionOperator, 8> kConditionOperators{{
    {"is", "isnot", true},
    {"starts", "notstarts", true},
    {"contains", "notcontains", true},
    {"less", "greaterorequal", true},
    {"greater", "lessorequal", true},
    {"ends", "notends", true},
    {"isempty", "isnotempty", false},
    {"isset", "isnotset", false},
}};

// The canonical name of the lowest set bit; empty for 0 and for bits of no element.
std::string_view elementName(std::uint64_t element);
inline std::string_view elementName(ERuleElement element) {
    return elementName(static_cast<std::uint64_t>(element));
}
// The element's bit, ERuleElement::unknown when the name is none of the table.
ERuleElement elementFromName(std::string_view name);
// The index of the lowest set bit; -1 for 0.
int elementIndex(std::uint64_t element);
inline int elementIndex(ERuleElement element) {
    return elementIndex(static_cast<std::uint64_t>(element));
}

// The attribute name of `index` (0-9); empty outside the table.
std::string_view attributeName(int index);
inline std::string_view attributeName(ERuleAttribute attribute) {
    return attributeName(static_cast<int>(attribute));
}

// The action's bit; surrounding white space is ignored. 0 for an unknown name.
RuleActionTypes actionFromName(std::wstring_view name);
// The name of the lowest set bit; empty for 0.
std::wstring actionName(RuleActionTypes actions);
std::string actionNameUtf8(RuleActionTypes actions);

// 0 to 3; surrounding white space is ignored; kMaliciousTargetInvalid for any other name.
std::int32_t maliciousTargetFromName(std::wstring_view name);
// Empty for kMaliciousTargetInvalid and anything outside the table.
std::wstring maliciousTargetName(std::int32_t target);

// The score of a severity category name ("Information" 20, "Warning" 55, "Threat" 85).
std::optional<std::int32_t> severityScoreFromName(std::wstring_view name);

// The condition operator whose positive or negated name is `lowerCaseName`, with
// `negated` telling which one matched.
const ConditionOperator* findConditionOperator(std::string_view lowerCaseName, bool* negated);

inline bool isExpirableAction(RuleActionTypes actions) {
    return (actions & kExpirableActions) != 0;
}
inline bool hasRiskScoreKill(RuleActionTypes actions) {
    return (actions & kRiskScoreKillActions) != 0;
}
// Any action but the two risk-score kills and, unless `withReportIncident`, ReportIncident.
inline bool hasEffectiveActions(RuleActionTypes actions, bool withReportIncident) {
    return (actions & (0xCFFBFFFFu | (withReportIncident ? action::ReportIncident : 0u))) != 0;
}
inline bool reportsIncidentOnly(RuleActionTypes actions, bool flag) {
    return (actions & action::ReportIncident) != 0 && !flag;
}
inline bool marksEvent(RuleActionTypes actions) {
    return (actions & kEventMarkingActions) != 0;
}

}  // namespace rules
