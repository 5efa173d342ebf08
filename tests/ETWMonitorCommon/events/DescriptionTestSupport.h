#pragma once
// Helpers for the tests of event descriptions: an item of literal text and the description
// a describe function gives for one event.

#include <string>
#include <utility>

#include "ETWMonitorCommon/events/EventDescription.h"

namespace description_test {

inline DescriptionItem text(std::string utf8) {
    return DescriptionItem(std::move(utf8));
}

template <typename Event, typename Describe>
EventDescription describe(const Event& event, Describe function) {
    EventDescription description;
    function(description, event);
    return description;
}

}  // namespace description_test
