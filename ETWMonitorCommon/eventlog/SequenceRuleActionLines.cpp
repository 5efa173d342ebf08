// The lines of the rule-action kinds of the sequence text writer.

#include <string>
#include <variant>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/eventlog/SequenceTextFormat.h"
#include "ETWMonitorCommon/events/Events.h"

namespace sequence_text {

namespace {

constexpr EnumNameEntry kSequenceSandboxTargetNames[] = {
    {0, "TargetProcess"}, {1, "TargetParent"}, {2, "TargetModule"}};

void writeRuleLineEnd(Writer& writer, const RuleActionEvent& event) {
    writeRuleAndAlarm(writer.out, static_cast<std::uint32_t>(event.ruleId), event.alarmUuid);
}

void writeProcessAndRuleId(Writer& writer, const RuleActionEvent& event) {
    writeLineHead(writer, event);
    writeProcess(writer, event.process.get());
    writeFormatted(writer.out, ", {}\n", event.ruleId);
}

}  // namespace

bool Writer::visitScriptExecutedEvent(ScriptExecutedEvent* event) {
    writeProcessAndRuleId(*this, *event);
    return true;
}

bool Writer::visitHideCommandLineEvent(HideCommandLineEvent* event) {
    writeProcessAndRuleId(*this, *event);
    return true;
}

bool Writer::visitDropEvent(DropEvent* event) {
    writeLineHead(*this, *event);
    writeFormatted(out, "{}\n", event->ruleId);
    return true;
}

bool Writer::visitStoreEvent(StoreEvent* event) {
    writeLineHead(*this, *event);
    writeFormatted(out, "{}, {}\n", operationEvaluatedText(event->isOperationEvaluated),
                   event->ruleId);
    return true;
}

bool Writer::visitRuleHitCount(RuleHitCount* event) {
    writeLineHead(*this, *event);
    writeFormatted(out, "{}, {}, {}, {}\n", event->key.ruleId,
                   event->key.isExclusion ? "is exclusion" : "is rule",
                   event->key.isEnabled ? "is enabled" : "is disabled",
                   static_cast<std::uint32_t>(event->count));
    return true;
}

bool Writer::visitBlockProcessExecutableEvent(BlockProcessExecutableEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, {}\n", event->ruleId, event->shouldClean ? "should clean" : "");
    return true;
}

bool Writer::visitBlockModuleEvent(BlockModuleEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ",{}, ", event->ruleId);
    writeModuleHashes(out, event->umid, false);
    writeFormatted(out, ",{}\n", event->shouldClean ? "should clean" : "");
    return true;
}

bool Writer::visitIsolationByRuleEvent(IsolationByRuleEvent* event) {
    writeLineHead(*this, *event);
    writeFormatted(out, "{}\n", event->ruleId);
    return true;
}

bool Writer::visitMarkAsCompromisedEvent(MarkAsCompromisedEvent* event) {
    writeProcessAndRuleId(*this, *event);
    return true;
}

bool Writer::visitMarkAsResolvedEvent(MarkAsResolvedEvent* event) {
    writeLineHead(*this, *event);
    writeFormatted(out, "{}, {}, {}\n", event->ruleId,
                   event->alarmUuid ? uuidText(*event->alarmUuid) : std::string(),
                   uuidText(event->alarmToResolveUuid));
    return true;
}

bool Writer::visitKillProcessEvent(KillProcessEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeFormatted(out, ", {}, {}\n", event->isParentProcess ? "parent" : "current",
                   event->isKilledDueToHighRiskScore ? "high risk score" : "");
    return true;
}

bool Writer::visitLogOutEvent(LogOutEvent* event) {
    // The separator after the kind name comes from the rule columns.
    writeTimestampColumn(*this, *event);
    writeText(out, "LogOutEvent");
    writeRuleLineEnd(*this, *event);
    writeText(out, "\n");
    return true;
}

bool Writer::visitSubmitToSandvexEvent(SubmitToSandvexEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeText(out, ", ");
    writeTableName(*this, event->target, kSequenceSandboxTargetNames);
    writeEnumValue(out, "({}), ", event->target);
    writeModuleHashes(out, event->umid, false);
    writeText(out, "\n");
    return true;
}

bool Writer::visitReportIncidentEvent(ReportIncidentEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeQuotedText(out, event->ruleName);
    if (event->actionParameter) {
        const auto seconds = [](std::chrono::microseconds duration) {
            return static_cast<std::int64_t>(duration.count() / 1000000);
        };
        std::visit(
            [&](const auto& parameter) {
                using Parameter = std::decay_t<decltype(parameter)>;
                if constexpr (std::is_same_v<Parameter, RuleParameters::GroupBy::Computers>) {
                    writeText(out, ", GroupByComputers");
                } else if constexpr (std::is_same_v<Parameter, RuleParameters::GroupBy::Time>) {
                    writeFormatted(out, ", GroupByTime, {}", seconds(parameter.duration));
                } else if constexpr (std::is_same_v<Parameter,
                                                    RuleParameters::GroupBy::TimeAndComputers>) {
                    writeFormatted(out, ", GroupByTimeAndComputers, {}",
                                   seconds(parameter.duration));
                } else {
                    writeFormatted(out, ", {}", static_cast<std::uint32_t>(parameter));
                }
            },
            event->actionParameter->alternatives());
    }
    writeText(out, "\n");
    return true;
}

bool Writer::visitRuleMarkedSuspiciousModuleEvent(RuleMarkedSuspiciousModuleEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeText(out, ", ");
    writeModuleHashes(out, event->umid, false);
    writeRuleLineEnd(*this, *event);
    writeText(out, "\n");
    return true;
}

bool Writer::visitBlockProcessSuspiciousModulesEvent(BlockProcessSuspiciousModulesEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeFormatted(out, ", {}", static_cast<std::uint64_t>(event->suspiciousModules.size()));
    for (const UniqueModuleIdentifier& module : event->suspiciousModules) {
        writeText(out, ", ");
        writeModuleHashes(out, module, false);
    }
    writeFormatted(out, ", {:d}\n", event->shouldClean);
    return true;
}

bool Writer::visitExclusionFalseNegativeEvent(ExclusionFalseNegativeEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeText(out, "\n");
    return true;
}

bool Writer::visitDiagnosticEvent(DiagnosticEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeFormatted(out, ", \"{}\", {}, {:d}\n", event->diagnosticData, event->task.taskId,
                   event->task.isActive);
    return true;
}

bool Writer::visitRuleMatchedSequenceStepEvent(RuleMatchedSequenceStepEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, {}, {}, {}, {}, ", event->ruleId, event->sequenceStepCount,
                   event->currentStep, uuidText(event->alarmUuid),
                   utils::time::NoSubsecondPrecision{event->triggerTime});
    writeSha1(out, Sha1Hash(StaticBufferHash<20>(event->aggregateHash)), false);
    writeText(out, "\n");
    return true;
}

bool Writer::visitRuleMatchedThresholdHitEvent(RuleMatchedThresholdHitEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeFormatted(out, ", {}, {}, {}, ", event->ruleId, uuidText(event->alarmUuid),
                   utils::time::NoSubsecondPrecision{event->triggerTime});
    writeSha1(out, Sha1Hash(StaticBufferHash<20>(event->aggregateHash)), false);
    writeText(out, "\n");
    return true;
}

bool Writer::visitActionTakenEvent(ActionTakenEvent* event) {
    const auto* submission = std::get_if<SandboxSubmissionAction>(&event->actionType);
    if (submission == nullptr) {
        return true;
    }
    writeLineHead(*this, *event);
    if (submission->submissionHashKey) {
        const auto& key = *submission->submissionHashKey;
        writeFormatted(out, "{}, {}, {}, {}, {}\n", event->subjectId, event->subjectType,
                       "SubmitToSandvexEx", utils::toHex(key.data(), key.size(), false, 0),
                       event->actionStatus);
    } else {
        writeFormatted(out, "{}, {}, {}, {}\n", event->subjectId, event->subjectType,
                       "SubmitToSandvex", event->actionStatus);
    }
    return true;
}

bool Writer::visitRiskScoreIncreasedEvent(RiskScoreIncreasedEvent* event) {
    writeLineHead(*this, *event);
    writeProcess(*this, event->process.get());
    writeRuleLineEnd(*this, *event);
    writeFormatted(out, ", {}, {}, {}\n", event->isParentProcess ? "parent" : "current",
                   static_cast<std::uint32_t>(event->increase),
                   static_cast<std::uint32_t>(event->riskScore));
    return true;
}

}  // namespace sequence_text
