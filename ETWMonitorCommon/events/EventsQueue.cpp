/*
 * Stores lent events as clones and given events directly, both through consumeOwned, whose null
 * check also covers a failed clone.
 */
#include "ETWMonitorCommon/events/EventsQueue.h"

#include <utility>

EventsQueue::~EventsQueue() {
    clear();
}

bool EventsQueue::consume(BaseEvent* event) {
    return consumeOwned(event->clone());
}

bool EventsQueue::consumeOwned(std::unique_ptr<BaseEvent> event) {
    if (!event) {
        return false;
    }
    events_.push_back(std::move(event));
    return true;
}

std::vector<std::unique_ptr<BaseEvent>> EventsQueue::takeEvents() {
    return std::exchange(events_, {});
}

void EventsQueue::clear() {
    // Popping singly fixes the destruction order, which vector::clear does not promise.
    while (!events_.empty()) {
        events_.pop_back();
    }
}
