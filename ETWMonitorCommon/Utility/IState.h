#pragma once
// A state that its owner trims from time to time (for example a cache that drops entries
// nobody used for a while). The owner calls `expireIfOlderThan` as often as it likes; the
// trimming itself runs at most once per given age.
//
// Not locked: the owner serialises calls.

#include "ETWMonitorCommon/Utility/TimeUtils.h"

class IState {
public:
    IState() : lastExpired_(utils::systemNow()) {}
    virtual ~IState() = default;

    virtual void expire() {}

    // Runs `expire` and restarts the age when more than `maxAge` has passed since the last
    // run (or since construction).
    void expireIfOlderThan(utils::Duration maxAge);

private:
    utils::TimePoint lastExpired_;
};
