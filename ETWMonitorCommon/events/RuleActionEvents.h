#pragma once
// Rule actions: what a matched rule asked the agent to do. Every action derives from
// RuleActionEvent.

#include <memory>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/EventParts.h"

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

class StoreEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class BlockProcessExecutableEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class BlockModuleEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class IsolationByRuleEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class MarkAsCompromisedEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class MarkAsResolvedEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class KillProcessEvent : public RuleActionEvent {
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

class SubmitToSandvexEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class ReportIncidentEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class RuleMarkedSuspiciousModuleEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class BlockProcessSuspiciousModulesEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class ExclusionFalseNegativeEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class DiagnosticEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};

class RiskScoreIncreasedEvent : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    NORVS_EVENT_DISPATCH();
};
