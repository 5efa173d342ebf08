#pragma once
// Test helpers over the event classes: the list of all concrete classes as gtest types, a
// sample of any class, and a process record.

#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessTestSupport.h"
#include "ETWMonitorCommon/events/Events.h"

namespace event_samples {

template <typename First, typename... Rest>
struct WithoutFirst {
    using type = ::testing::Types<Rest...>;
};

// Every concrete event class, in the order of EventClasses.def.
using AllEventClasses = WithoutFirst<void
#define NORVS_EVENT_CLASS(Class) , Class
#include "ETWMonitorCommon/events/EventClasses.def"
                                     >::type;

inline std::shared_ptr<ProcessInfo> makeProcessRecord() {
    return test_support::makeProcess(812, L"/usr/bin/bash");
}

// A rule match on `process` with a fresh alarm UUID.
inline TriggeredRule makeTriggeredRule(const std::shared_ptr<ProcessInfo>& process) {
    TriggeredRule rule;
    rule.ruleId = 7;
    rule.description = makeRuleDescriptionFromName(L"sample rule", 2);
    rule.matchedProcess = process;
    rule.alarmUuid = utils::generateUuid();
    return rule;
}

// A sample event of class T built with the constructor the class offers, taking the first
// that fits: the alarm forms, the rule-action form, then the base forms.
template <typename T>
std::unique_ptr<T> makeSample(const std::shared_ptr<ProcessInfo>& process,
                              const BaseEvent::Timestamp& timestamp) {
    using Process = const std::shared_ptr<ProcessInfo>&;
    using Time = const BaseEvent::Timestamp&;
    if constexpr (std::is_constructible_v<T, Process, Time, TriggeredAlarmContext>) {
        return std::make_unique<T>(process, timestamp,
                                   TriggeredAlarmContext(utils::generateUuid()));
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredAlarmContext,
                                                 std::uint32_t>) {
        return std::make_unique<T>(process, timestamp, TriggeredAlarmContext(utils::generateUuid()),
                                   0u);
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredRule&&>) {
        return std::make_unique<T>(process, timestamp, makeTriggeredRule(process));
    } else if constexpr (std::is_constructible_v<T, Process, Time>) {
        return std::make_unique<T>(process, timestamp);
    } else if constexpr (std::is_constructible_v<T, Time>) {
        return std::make_unique<T>(timestamp);
    } else {
        static_assert(std::is_default_constructible_v<T>,
                      "teach makeSample how to construct this event class");
        return std::make_unique<T>();
    }
}

}  // namespace event_samples
