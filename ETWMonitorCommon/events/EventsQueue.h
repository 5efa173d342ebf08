#pragma once
// Keeps a clone of every event it is lent, and every event it is given, in arrival order,
// until its owner takes them.
// Not locked: one thread at a time.

#include <memory>
#include <vector>

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class EventsQueue : public IEventsConsumer {
public:
    EventsQueue() = default;
    EventsQueue(const EventsQueue&) = delete;
    EventsQueue& operator=(const EventsQueue&) = delete;
    ~EventsQueue() override;

    // False when the event gave no clone.
    bool consume(BaseEvent* event) override;
    // Keeps the event itself; false for none.
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override;

    // All held events in arrival order; the queue is left empty.
    std::vector<std::unique_ptr<BaseEvent>> takeEvents();
    // Deletes the held events, last first.
    void clear();
    bool isEmpty() const { return events_.empty(); }

private:
    std::vector<std::unique_ptr<BaseEvent>> events_;
};
