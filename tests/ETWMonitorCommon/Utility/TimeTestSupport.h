/*
 * Declares the row types for the tables in the file included at the end, so they have to stand
 * above that include.
 */
#pragma once
// Shared by the time tests: the python3-generated reference tables and a scoped TZ switch.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/ScopedTimeZone.h"

struct UtcCase {
    // Microseconds since 1970 in UTC, negative before it; -1 is 23:59:59.999999 on 1969-12-31.
    std::int64_t us;
    int year, month, day, hour, minute, second, weekday, yearday;
    std::uint64_t fileTimeTicks;
    const char* wholeSecondsText;
    const char* fractionText;
};

struct LocalCase {
    const char* zone;
    std::int64_t us;
    int year, month, day, hour, minute, second, isdst, utcOffset;
    std::int64_t startOfNextDay;
};

struct MailCase {
    const char* text;
    std::int64_t seconds;
};

struct DateTimeCase {
    const char* text;
    std::int64_t us;
};

struct RelativeCase {
    const char* spec;
    bool startOfDay;
    std::int64_t us;
};

#include "data/time/time_cases.inc"
