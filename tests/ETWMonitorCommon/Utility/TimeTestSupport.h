#pragma once
// Shared by the time tests: the python3-generated reference tables and a scoped TZ switch.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

struct UtcCase {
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

// Switches the process's time zone for the lifetime of the object. localtime_r does not
// re-read TZ by itself, hence the explicit tzset on both ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};
