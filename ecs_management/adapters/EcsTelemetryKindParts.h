#pragma once
// The start of a record kind's parts when the kind's `event` values and vendor event name are
// known up front: the action, the categories of the event's class, the types and the name.
//
// Included by source files only, as the frame is.

#include <string>
#include <string_view>
#include <utility>

#include "ecs_management/adapters/EcsTelemetryFrame.h"

namespace ecs_management::adapters {

template <typename Event>
TelemetryKindParts telemetryKindParts(const Event& event, std::string_view action,
                                      EcsTextList types, std::string telemetryEvent) {
    TelemetryKindParts parts;
    parts.action = action;
    parts.categories = ecsEventCategories(event);
    parts.types = std::move(types);
    parts.telemetry.set_event(std::move(telemetryEvent));
    return parts;
}

}  // namespace ecs_management::adapters
