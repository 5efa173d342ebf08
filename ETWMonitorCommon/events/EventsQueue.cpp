#include "ETWMonitorCommon/events/EventsQueue.h"

#include <utility>

EventsQueue::~EventsQueue() {
    clear();
}

bool EventsQueue::consume(BaseEvent* event) {
    std::unique_ptr<BaseEvent> copy = event->clone();
    if (!copy) {
        return false;
    }
    events_.push_back(std::move(copy));
    return true;
}

std::vector<std::unique_ptr<BaseEvent>> EventsQueue::takeEvents() {
    return std::exchange(events_, {});
}

void EventsQueue::clear() {
    while (!events_.empty()) {
        events_.pop_back();
    }
}
