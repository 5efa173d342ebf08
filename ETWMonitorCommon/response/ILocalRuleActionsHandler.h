#pragma once
// The seam between the rules host's local remediation stage and the handler that carries out
// rule actions on this machine. The stage passes each event to `consume`; true means the
// handler dealt with it and it must not travel on. Right after each event the stage takes the
// one event the handler may have generated (a kill ordered by a high risk score) and runs it
// through the same path. Used on the rules host's consuming thread only.

#include <memory>

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class KillProcessEvent;

class ILocalRuleActionsHandler : public IEventsConsumer {
public:
    // Moves the generated event out; null when the last event generated none.
    virtual std::unique_ptr<KillProcessEvent> takeGeneratedEvent() = 0;
};
