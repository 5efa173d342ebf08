#pragma once
// Rule actions: one event per action a matched rule asks for. Every action derives from
// RuleActionEvent, which carries the rule's identity, its match context and the action's own
// actionUuid; its process is the matched process (or that process's parent where a class
// says so) and its timestamp the triggering event's.

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/DiagnosticTask.h"
#include "ETWMonitorCommon/events/EventParts.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "rules/engine/RuleParameters.h"

class ISerializer;
class JsonValue;

// Abstract: never instantiated, visited only as one of its subclasses. The rule and the
// circumstances of its match come from the TriggeredRule base, moved in by the constructor.
class RuleActionEvent : public BaseEvent, public TriggeredRule {
public:
    // `process` is in practice the rule context's matchedProcess (or its parent), and
    // `timestamp` the triggering event's. Draws a new actionUuid.
    RuleActionEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                    TriggeredRule&& rule);

    // This action's own identity; a copy keeps it.
    boost::uuids::uuid actionUuid;
};

// ---- Actions without members of their own -----------------------------------------------

class ScriptExecutedEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class HideCommandLineEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class DropEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

// The event log stores it with the rule context's isOperationEvaluated.
class StoreEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class IsolationByRuleEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class ShutdownEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class LogOutEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class RebootEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class ExclusionFalseNegativeEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

// Building one marks its process as compromised (mark 1) at once, before any consumer sees
// the event and whether or not the event is used afterwards.
class MarkAsCompromisedEvent : public RuleActionEvent {
public:
    MarkAsCompromisedEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                           TriggeredRule&& rule);
    NORVS_EVENT_DISPATCH();
};

// ---- Actions with members ---------------------------------------------------------------

class BlockProcessExecutableEvent : public RuleActionEvent {
public:
    BlockProcessExecutableEvent(const std::shared_ptr<ProcessInfo>& process,
                                const Timestamp& timestamp, TriggeredRule&& rule, bool shouldClean,
                                bool blockParentProcess);
    NORVS_EVENT_DISPATCH();

    bool shouldClean;
    bool blockParentProcess;
};

class BlockModuleEvent : public RuleActionEvent {
public:
    BlockModuleEvent(const UniqueModuleIdentifier& umid,
                     const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                     TriggeredRule&& rule, bool shouldClean);
    NORVS_EVENT_DISPATCH();

    bool shouldClean;
    UniqueModuleIdentifier umid;
};

class KillProcessEvent : public RuleActionEvent {
public:
    KillProcessEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                     TriggeredRule&& rule, bool isParentProcess, bool isKilledDueToHighRiskScore);
    NORVS_EVENT_DISPATCH();

    bool isParentProcess;
    // The process's risk score reached its threshold.
    bool isKilledDueToHighRiskScore;
};

// No process; timestamp 0.
class MarkAsResolvedEvent : public RuleActionEvent {
public:
    MarkAsResolvedEvent(TriggeredRule&& rule, const boost::uuids::uuid& alarmToResolveUuid);
    NORVS_EVENT_DISPATCH();

    boost::uuids::uuid alarmToResolveUuid;
};

class SubmitToSandvexEvent : public RuleActionEvent {
public:
    // The target of a submission that goes without the process's command line.
    static constexpr std::int32_t kTargetWithoutCommandLine = 2;

    SubmitToSandvexEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                         TriggeredRule&& rule, std::int32_t target,
                         const UniqueModuleIdentifier& umid);
    NORVS_EVENT_DISPATCH();

    // Empty for kTargetWithoutCommandLine or without a process; otherwise the command line
    // of the event's process.
    std::wstring submissionCommandLine() const;
    // Recognises a repeated submission: SHA-256 over a presence byte and the bytes of each
    // hash, a byte telling whether the command line is empty, and then as many bytes of the
    // command line's in-memory text as it has characters. The last part is short of the
    // whole text, but stored keys depend on exactly these bytes.
    std::array<std::uint8_t, 32> submissionHashKey() const;

    std::int32_t target;
    UniqueModuleIdentifier umid;
};

class ReportIncidentEvent : public RuleActionEvent {
public:
    // Room for data no producer fills and no consumer reads; it travels with copies only.
    using ExtraBlock = std::array<std::uint8_t, 48>;

    ReportIncidentEvent(const std::optional<RuleParameters>& actionParameter,
                        const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                        TriggeredRule&& rule, const std::wstring& ruleName,
                        std::vector<TriggeredAlarmContext>&& alarms,
                        const std::optional<ExtraBlock>& extra);
    NORVS_EVENT_DISPATCH();

    std::optional<RuleParameters> actionParameter;
    std::wstring ruleName;
    // The alarms to attach to the incident.
    std::vector<TriggeredAlarmContext> alarms;
    std::optional<ExtraBlock> extra;
};

class RuleMarkedSuspiciousModuleEvent : public RuleActionEvent {
public:
    RuleMarkedSuspiciousModuleEvent(const std::shared_ptr<ProcessInfo>& process,
                                    const Timestamp& timestamp, TriggeredRule&& rule,
                                    const UniqueModuleIdentifier& umid);
    NORVS_EVENT_DISPATCH();

    UniqueModuleIdentifier umid;
};

class BlockProcessSuspiciousModulesEvent : public RuleActionEvent {
public:
    BlockProcessSuspiciousModulesEvent(const std::shared_ptr<ProcessInfo>& process,
                                       const Timestamp& timestamp, TriggeredRule&& rule,
                                       std::vector<UniqueModuleIdentifier>&& suspiciousModules,
                                       bool shouldClean);
    NORVS_EVENT_DISPATCH();

    std::vector<UniqueModuleIdentifier> suspiciousModules;
    bool shouldClean;
};

// The task's JSON form {"taskId": number, "isActive": true or false}, as the server's rule
// records and the rules data carry it (DiagnosticTaskJson.cpp).
ISerializer& operator<<(ISerializer& serializer, const DiagnosticTask& task);
// The object as indented text with CR LF line breaks and no indentation unit.
std::string toJsonText(const DiagnosticTask& task);
// Writes toJsonText of the task.
std::ostream& operator<<(std::ostream& out, const DiagnosticTask& task);
// Reads the object back: "taskId" (any JSON number, narrowed to 32 bits) and "isActive" (a
// boolean) are both required. Throws JsonParserError for a value that is no object, a missing
// member or a member of another kind.
DiagnosticTask readDiagnosticTaskData(const JsonValue& value);

class DiagnosticEvent : public RuleActionEvent {
public:
    DiagnosticEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                    TriggeredRule&& rule, std::string&& diagnosticData, const DiagnosticTask& task);
    NORVS_EVENT_DISPATCH();

    std::string diagnosticData;  // UTF-8 report text
    DiagnosticTask task;
};

class RiskScoreIncreasedEvent : public RuleActionEvent {
public:
    RiskScoreIncreasedEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                            TriggeredRule&& rule, bool isParentProcess, std::int32_t increase,
                            std::int32_t riskScore);
    NORVS_EVENT_DISPATCH();

    // The event's process is the matched process's parent.
    bool isParentProcess;
    std::int32_t increase;
    // The score after the increase, once the rule-action handler applied it.
    std::int32_t riskScore;
    // The process the rule matched on.
    std::optional<std::shared_ptr<ProcessInfo>> relatedProcess;
};
