#pragma once
// One sample maker per concrete event class, generated from EventClasses.def, for the ECS
// tests that run a stage over every class.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/events/EventSamples.h"

namespace ecs_test_support {

struct EcsEventClassRow {
    std::string_view name;
    std::unique_ptr<BaseEvent> (*make)(const std::shared_ptr<ProcessInfo>& process);
};

inline const std::vector<EcsEventClassRow>& everyEcsEventClass() {
    static const std::vector<EcsEventClassRow> rows{
#define NORVS_EVENT_CLASS(Class)                                                             \
    {#Class, [](const std::shared_ptr<ProcessInfo>& process) -> std::unique_ptr<BaseEvent> { \
         return event_samples::makeSample<Class>(process, event_samples::kTime);             \
     }},
#include "ETWMonitorCommon/events/EventClasses.def"
    };
    return rows;
}

inline void PrintTo(const EcsEventClassRow& row, std::ostream* out) {
    *out << row.name;
}

// GoogleTest's parameter name of a row.
inline std::string ecsEventClassRowName(const ::testing::TestParamInfo<EcsEventClassRow>& info) {
    return std::string(info.param.name);
}

}  // namespace ecs_test_support
