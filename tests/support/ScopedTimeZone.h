#pragma once
// A scoped switch of the process's time zone, for tests that must not depend on the zone
// the machine runs in.

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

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
