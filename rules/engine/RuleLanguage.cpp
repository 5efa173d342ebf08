/*
 * Converts the words of a rule to numbers and back through constant tables. The element and action
 * tables are generated from the same vocabulary list as the enums in the header, so a row's
 * position is also its bit number: finding a name yields 1 shifted by its row, and naming a bit
 * takes the index of the lowest one set. A word that is not found comes back as a sentinel
 * (unknown, 0, kMaliciousTargetInvalid, nullopt or null), which leaves reporting the error to the
 * caller.
 */
#include "rules/engine/RuleLanguage.h"

#include <algorithm>
#include <bit>
#include <cwctype>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "libwardhook/tutils/TextCase.h"

namespace rules {

namespace {

constexpr std::array<std::string_view, kRuleElementCount> kRuleElementNames{{
#define RULE_ELEMENT(id, name) name,
#include "rules/engine/RuleVocabulary.def"
}};

constexpr std::array<std::wstring_view, kRuleActionCount> kRuleActionNames{{
#define RULE_ACTION(name) L## #name,
#include "rules/engine/RuleVocabulary.def"
}};

// The position of a name is its EMaliciousTarget value, so the order must follow that enum:
// "module" sits at 2, which is kMaliciousTargetModule.
constexpr std::array<std::wstring_view, 4> kMaliciousTargetNames{L"current", L"parent", L"module",
                                                                 L"none"};

// A category name and its alarm severity level.
struct SeverityCategory {
    std::wstring_view name;
    std::int32_t level;
};
constexpr std::array<SeverityCategory, 3> kSeverityCategories{{
    {L"Information", 1},
    {L"Warning", 2},
    {L"Threat", 3},
}};

// Narrows the view from both ends without copying, so the result points into the caller's text and
// must not outlive it.
std::wstring_view trimVocabularyText(std::wstring_view text) {
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string_view elementName(std::uint64_t element) {
    const int index = elementIndex(element);
    // ERuleElement::unknown is the bit just past the table, index 35 with 35 rows, so the upper
    // bound turns it into an empty name.
    return index >= 0 && index < kRuleElementCount
               ? kRuleElementNames[static_cast<std::size_t>(index)]
               : std::string_view();
}

ERuleElement elementFromName(std::string_view name) {
    for (int i = 0; i < kRuleElementCount; ++i) {
        if (tutils::ascii_equal_nocase(name, kRuleElementNames[static_cast<std::size_t>(i)])) {
            return static_cast<ERuleElement>(std::uint64_t{1} << i);
        }
    }
    return ERuleElement::unknown;
}

int elementIndex(std::uint64_t element) {
    // std::countr_zero gives 64 for a zero value, so 0 is handled apart; 0b1000 gives 3.
    return element == 0 ? -1 : std::countr_zero(element);
}

std::string_view attributeName(int index) {
    return index >= 0 && index < static_cast<int>(kRuleAttributeNames.size())
               ? kRuleAttributeNames[static_cast<std::size_t>(index)]
               : std::string_view();
}

RuleActionTypes actionFromName(std::wstring_view name) {
    const std::wstring_view trimmed = trimVocabularyText(name);
    for (int i = 0; i < kRuleActionCount; ++i) {
        if (tutils::ascii_equal_nocase(trimmed, kRuleActionNames[static_cast<std::size_t>(i)])) {
            return RuleActionTypes{1} << i;
        }
    }
    return 0;
}

std::wstring actionName(RuleActionTypes actions) {
    if (actions == 0) {
        return {};
    }
    // Only one action is named: for 0x6 (bits 1 and 2) the index is 1 and bit 2 is left out.
    const int index = std::countr_zero(actions);
    return index < kRuleActionCount
               ? std::wstring(kRuleActionNames[static_cast<std::size_t>(index)])
               : std::wstring();
}

std::string actionNameUtf8(RuleActionTypes actions) {
    return utils::wideToUtf8(actionName(actions));
}

std::int32_t maliciousTargetFromName(std::wstring_view name) {
    const std::wstring_view trimmed = trimVocabularyText(name);
    for (std::size_t i = 0; i < kMaliciousTargetNames.size(); ++i) {
        if (tutils::ascii_equal_nocase(trimmed, kMaliciousTargetNames[i])) {
            return static_cast<std::int32_t>(i);
        }
    }
    return kMaliciousTargetInvalid;
}

std::wstring maliciousTargetName(std::int32_t target) {
    return target >= 0 && target < static_cast<std::int32_t>(kMaliciousTargetNames.size())
               ? std::wstring(kMaliciousTargetNames[static_cast<std::size_t>(target)])
               : std::wstring();
}

std::optional<std::int32_t> severityScoreFromName(std::wstring_view name) {
    // Unlike action and target names, the text is not trimmed here; readSeverity strips trailing
    // blanks before it calls.
    for (const SeverityCategory& category : kSeverityCategories) {
        if (tutils::ascii_equal_nocase(name, category.name)) {
            return scoreFromSeverity(category.level);
        }
    }
    return std::nullopt;
}

const ConditionOperator* findConditionOperator(std::string_view lowerCaseName, bool* negated) {
    for (const ConditionOperator& candidate : kConditionOperators) {
        // The comparison is exact, so upper-case letters never match. Without a match `*negated`
        // keeps its old value; with one, the returned pointer refers to the constant table and is
        // not owned by the caller.
        if (lowerCaseName == candidate.name || lowerCaseName == candidate.negated) {
            if (negated != nullptr) {
                *negated = lowerCaseName == candidate.negated;
            }
            return &candidate;
        }
    }
    return nullptr;
}

}  // namespace rules
