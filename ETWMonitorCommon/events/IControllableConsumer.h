#pragma once
// A pipeline stage that can be switched on while the agent runs, typically by a request of
// the endpoint product, and that stays on across restarts once switched on. While off it
// passes every event by (consume answers false) without looking at it.

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class IControllableConsumer : public IEventsConsumer {
public:
    // Switches the consumer on and records that in the policy settings. May be called from
    // any thread, concurrently with consume.
    virtual void enable() = 0;
    virtual bool isEnabled() const = 0;
};
