#pragma once
// What a run loop polls once per iteration besides its descriptors: the base of loop
// timers. A timer joins and leaves a loop through the loop's change queue (changes 201 and
// 200); while it is in the loop's timer set, the loop holds a reference to it.

#include <cstdint>

#include "endpoint/framework/RefObj.h"

class LoopEventBase : public RefObj {
public:
    // Called on the loop thread with the current steady-clock time in nanoseconds: fires
    // when due, and sets `next` to the time it wants to be polled again (it starts out as
    // the largest int64_t, no deadline).
    virtual void poll(std::int64_t now, std::int64_t& next) = 0;
    // The loop is being destroyed and is about to drop its references: after this returns,
    // nothing may reach the loop through this object any more. Nothing here.
    virtual void detachFromLoop() {}
};
