#pragma once
// One compiled rule or exclusion as an engine keeps it and every evaluator applies it: the
// compiled definition, the actions with their parameters, the target operating system, how
// much of its evaluation is explained, an optional diagnostic task and the extended incident
// definition, with the texts reports show in a shared RuleDescription.
//
// Built by the engine while it loads and read-only afterwards (only setDiagnostic changes
// it, during loading), so evaluators on other threads share it through std::shared_ptr.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "rules/engine/CompiledDefinition.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "rules/engine/RuleDescription.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/engine/RuleParameters.h"

namespace rules {

using ActionParameters = std::unordered_map<RuleActionTypes, RuleParameters>;

class Rule {
public:
    // A silent rule only detects and stores, and is enabled whatever `enabled` says.
    Rule(std::int32_t id, std::int32_t familyId, const boost::uuids::uuid& guid,
         std::int32_t severity, CompiledDefinition&& definition, const std::wstring& name,
         RuleActionTypes actions, ActionParameters&& actionParameters,
         machine_data::OsFamily targetOs, bool explain, bool enabled, bool isSilent,
         const std::wstring& category, const std::wstring& explanation,
         hvr::ExtendedIncidentDefinition&& extendedIncidentDefinition);

    std::int32_t id() const { return id_; }
    std::int32_t familyId() const { return familyId_; }
    bool enabled() const { return enabled_; }
    // Bit 0 when the rule has a process or ancestor condition; the operations' bits above.
    std::uint64_t stageMask() const { return stageMask_; }
    const CompiledDefinition& definition() const { return definition_; }
    std::int32_t processCondition() const { return definition_.processCondition; }
    const std::vector<AncestorCondition>& ancestorConditions() const {
        return definition_.ancestorConditions;
    }
    const std::vector<OperationCondition>& operationConditions(EOperationType type) const {
        return definition_.operationConditions.at(type);
    }
    bool allOperationsRequired() const { return definition_.allOperationsRequired; }
    RuleActionTypes actions() const { return actions_; }
    std::uint32_t explainLevel() const { return explainLevel_; }
    machine_data::OsFamily targetOs() const { return targetOs_; }
    const std::optional<DiagnosticTask>& diagnostic() const { return diagnostic_; }
    const hvr::ExtendedIncidentDefinition& extendedIncidentDefinition() const {
        return extendedIncidentDefinition_;
    }
    // The engine numbers the detections of a sequence while it loads them.
    hvr::ExtendedIncidentDefinition& extendedIncidentDefinition() {
        return extendedIncidentDefinition_;
    }
    std::shared_ptr<RuleDescription> description() const { return description_; }
    const std::wstring& name() const { return description_->name; }
    std::int32_t severity() const { return description_->severity; }
    const std::wstring& category() const { return description_->category; }
    const boost::uuids::uuid& guid() const { return description_->guid; }

    bool hasProcessCondition() const { return definition_.processCondition != -1; }
    bool hasAncestorConditions() const { return !definition_.ancestorConditions.empty(); }
    // The actions that still apply when the event has no process.
    RuleActionTypes actionsWithoutProcess() const {
        return actions_ & (action::ReportIncident | action::MarkAsResolved);
    }
    // The actions applied again when the rule, already matched on a process, matches another
    // event of it.
    RuleActionTypes repeatableActions(EOperationType operation) const;
    bool isAggregated() const { return hvr::isExtendedIncidentRule(extendedIncidentDefinition_); }
    bool isExplained() const { return explainLevel_ != 0; }
    // Level 1 explains matches only, 2 and more every evaluation.
    bool shouldExplain(bool matched) const;
    bool appliesToOs(machine_data::OsFamily os) const;
    std::optional<RuleParameters> actionParameter(RuleActionTypes action) const;
    void setDiagnostic(const std::optional<DiagnosticTask>& diagnostic) {
        diagnostic_ = diagnostic;
    }

private:
    std::int32_t id_;
    std::int32_t familyId_;
    bool enabled_;
    std::uint64_t stageMask_;
    CompiledDefinition definition_;
    RuleActionTypes actions_;
    ActionParameters actionParameters_;
    std::uint32_t explainLevel_;
    machine_data::OsFamily targetOs_;
    std::optional<DiagnosticTask> diagnostic_;
    hvr::ExtendedIncidentDefinition extendedIncidentDefinition_;
    std::shared_ptr<RuleDescription> description_;
};

}  // namespace rules

namespace rules {

// One rule of an engine's list with the exclusions attached to it, in attach order.
struct RuleEntry {
    std::shared_ptr<Rule> rule;
    std::vector<std::shared_ptr<Rule>> exclusions;
};

}  // namespace rules
