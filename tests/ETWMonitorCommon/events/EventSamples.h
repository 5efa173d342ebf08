#pragma once
// Test helpers over the event classes: the list of all concrete classes as gtest types, a
// sample of any class, and a stand-in process record.

#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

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

// The event model only shares process records, so any object can stand behind the pointer:
// an aliasing pointer onto an owned int gives a record whose use count tests can watch.
inline std::shared_ptr<ProcessInfo> makeProcessRecord() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<ProcessInfo>(owner, reinterpret_cast<ProcessInfo*>(owner.get()));
}

// A sample event of class T built with the richest base constructor the class offers.
template <typename T>
std::unique_ptr<T> makeSample(const std::shared_ptr<ProcessInfo>& process,
                              const BaseEvent::Timestamp& timestamp) {
    if constexpr (std::is_constructible_v<T, const std::shared_ptr<ProcessInfo>&,
                                          const BaseEvent::Timestamp&>) {
        return std::make_unique<T>(process, timestamp);
    } else if constexpr (std::is_constructible_v<T, const BaseEvent::Timestamp&>) {
        return std::make_unique<T>(timestamp);
    } else {
        static_assert(std::is_default_constructible_v<T>,
                      "teach makeSample how to construct this event class");
        return std::make_unique<T>();
    }
}

}  // namespace event_samples
