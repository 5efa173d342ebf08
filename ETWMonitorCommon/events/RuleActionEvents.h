#pragma once
// Rule actions: what a matched rule asked the agent to do. Every action derives from
// RuleActionEvent.

#include "ETWMonitorCommon/events/BaseEvent.h"

// Abstract: never instantiated, visited only as one of its subclasses.
class RuleActionEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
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
