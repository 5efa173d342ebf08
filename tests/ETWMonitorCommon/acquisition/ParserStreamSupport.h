#pragma once
// Shared by the parser's packet-stream tests.

#include <chrono>

#include "ETWMonitorCommon/Utility/OsEnv.h"

// A wall clock that stands still, so that event times in a transcript do not depend on
// when the test runs.
class StandingClockOsEnv : public OsEnv {
public:
    TimePoint now() override { return TimePoint(std::chrono::seconds(1800000000)); }
};
