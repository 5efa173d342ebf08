#pragma once
// The diagnostic dump of a rule's detection: a plain text with the time, the detection and
// computer, the explanation of the rule's evaluation, the triggering event as the sequence
// writer writes it, the processes involved with their executables' metadata and cloud data,
// the ancestors, and the rule's definition. Built for rules that carry an active
// diagnostic task; missing data is written as such, never an error.
//
// Borrows the reporting sink, the module information cache (may be null: nothing is known)
// and the condition pool. One thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/EventParts.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "rules/conditions/ICondition.h"

class BaseEvent;
class IModuleInfoCache;
class INode;
class IReporting;

namespace rules {

class Rule;

// Which module of an event a consumer takes: loads and drops for every use, also module
// references for marking, also drivers for marking and submitting.
enum class EventModuleUse { Block, MarkSuspicious, Submit };
std::optional<UniqueModuleIdentifier> eventModule(const BaseEvent& event, EventModuleUse use);

class AlarmDiagnosticsWriter {
public:
    using Clock = std::function<utils::TimePoint()>;

    // An empty clock reads the system clock.
    AlarmDiagnosticsWriter(IReporting* reporting, IModuleInfoCache* moduleInfoCache,
                           Clock clock = {});

    std::string write(const Rule& rule, const ConditionList& conditions,
                      const TriggeredRuleContext& match, const std::string& explanation,
                      const BaseEvent& event, const std::shared_ptr<INode>& computer);

private:
    void writeProcess(const ProcessInfo* process, const std::string& title);
    void writeModuleFacts(const UniqueModuleIdentifier& umid, const std::string& metadataTitle,
                          const std::string& cloudTitle);

    IReporting* reporting_;
    IModuleInfoCache* moduleInfoCache_;
    Clock clock_;
    std::string text_;
};

// The rule's definition as the dump shows it: the process condition, each ancestor
// condition and each operation's conditions, each explained between braces.
std::string ruleDefinitionText(const Rule& rule, const ConditionList& conditions);

}  // namespace rules
