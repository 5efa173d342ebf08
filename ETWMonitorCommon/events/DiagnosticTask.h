#pragma once
// The diagnostic task that collected data belongs to, alone so that the server's data-access
// interface can pass it without the rule-action events (RuleActionEvents.h holds its JSON form).

#include <cstdint>

struct DiagnosticTask {
    std::int32_t taskId = 0;
    bool isActive = false;
    friend bool operator==(const DiagnosticTask&, const DiagnosticTask&) = default;
};
