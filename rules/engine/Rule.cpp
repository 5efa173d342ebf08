/*
 * Works out at construction the facts evaluators ask of a rule, and answers the queries that
 * depend on an operation, a match or an operating system. The constructor derives the stage mask,
 * the explain level and the effective actions from its arguments, and the methods after it only
 * read those members.
 */
#include "rules/engine/Rule.h"

#include <algorithm>
#include <string_view>

namespace rules {

namespace {

constexpr machine_data::OsFamily kOsFamilyAny = 3;

// The search is case-sensitive: "Drop (explain)(explain)" gives 2, enough to explain evaluations
// that did not match.
std::uint32_t countExplainMarks(const std::wstring& name) {
    constexpr std::wstring_view mark = L"(explain)";
    std::uint32_t count = 0;
    for (std::size_t at = name.find(mark); at != std::wstring::npos; at = name.find(mark, at + 1)) {
        ++count;
    }
    return count;
}

// An ancestor entry whose condition is -1 does not count, so a rule with only such entries gets no
// bit 0.
std::uint64_t stageMaskOf(const CompiledDefinition& definition) {
    const bool processStage =
        definition.processCondition != -1 ||
        std::any_of(definition.ancestorConditions.begin(), definition.ancestorConditions.end(),
                    [](const AncestorCondition& a) { return a.condition != -1; });
    return (processStage ? 1U : 0U) | definition.operationStages;
}

}  // namespace

// Members initialise in declaration order and stageMask_ is declared before definition_, so the
// mask is computed before the definition is moved from; keep that order. The explain flag gives
// level 1 without looking at marks in the name.
Rule::Rule(std::int32_t id, std::int32_t familyId, const boost::uuids::uuid& guid,
           std::int32_t severity, CompiledDefinition&& definition, const std::wstring& name,
           RuleActionTypes actions, ActionParameters&& actionParameters,
           machine_data::OsFamily targetOs, bool explain, bool enabled, bool isSilent,
           const std::wstring& category, const std::wstring& explanation,
           hvr::ExtendedIncidentDefinition&& extendedIncidentDefinition)
    : id_(id),
      familyId_(familyId),
      enabled_(enabled || isSilent),
      stageMask_(stageMaskOf(definition)),
      definition_(std::move(definition)),
      actions_(isSilent ? kSilentRuleActions : actions),
      actionParameters_(std::move(actionParameters)),
      explainLevel_(explain ? 1 : countExplainMarks(name)),
      targetOs_(targetOs),
      extendedIncidentDefinition_(std::move(extendedIncidentDefinition)),
      description_(std::make_shared<RuleDescription>(
          RuleDescription{name, severity, category, explanation, guid, isSilent})) {}

RuleActionTypes Rule::repeatableActions(EOperationType operation) const {
    // Every term is masked with actions_, so the result never holds an action the rule lacks.
    RuleActionTypes repeatable =
        actions_ & (action::BlockProcessSuspiciousModules |
                    action::CleanAndBlockProcessSuspiciousModules | action::MarkAsResolved);
    const bool moduleOperation = operation == ModuleDrop || operation == LoadDLL ||
                                 operation == LoadDriver || operation == UnloadDriver;
    if (moduleOperation) {
        repeatable |= actions_ & action::MarkModuleSuspicious;
    } else if (operation == Detection && isAggregated()) {
        repeatable |= actions_ & action::ReportIncident;
    }
    return repeatable;
}

bool Rule::shouldExplain(bool matched) const {
    return explainLevel_ >= 2 || (explainLevel_ == 1 && matched);
}

// The value 3 is a wildcard on both sides: asking for 3 accepts every rule, and a rule targeting 3
// accepts every system.
bool Rule::appliesToOs(machine_data::OsFamily os) const {
    return os == kOsFamilyAny || targetOs_ == os || targetOs_ == kOsFamilyAny;
}

// Looks up the exact key, so a mask combining several actions is not split into its parts.
std::optional<RuleParameters> Rule::actionParameter(RuleActionTypes action) const {
    const auto found = actionParameters_.find(action);
    if (found == actionParameters_.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace rules
