#pragma once
// Alarm severity levels (1 low, 2 medium, 3 high) and the 0-100 severity scores that alarm
// contexts, rule actions, the event log and the ECS records carry. The two conversions are
// shared by every component so that a score made from a level always maps back to it.

#include <cstdint>

// 20, 55 or 85 for the levels 1, 2 and 3; 0 for any other value.
constexpr std::int32_t scoreFromSeverity(std::int32_t severity) {
    switch (severity) {
        case 1:
            return 20;
        case 2:
            return 55;
        case 3:
            return 85;
        default:
            return 0;
    }
}

// Level 1 for scores 1 to 39, 2 for 40 to 69, 3 for 70 to 100; 0 for 0, negative scores and
// scores above 100.
constexpr std::int32_t severityFromScore(std::int32_t score) {
    if (score < 1 || score > 100) {
        return 0;
    }
    if (score < 40) {
        return 1;
    }
    return score < 70 ? 2 : 3;
}
