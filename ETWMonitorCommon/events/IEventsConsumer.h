#pragma once
// The two ways a pipeline stage receives events.
//
// IEventsConsumer is lent each event: the caller keeps ownership, and a consumer that needs
// the event after the call keeps a clone. A caller done with an event may give it up instead
// (consumeOwned): a consumer that keeps events then keeps that one, and any other is lent it.
// IOwnedBatchEventsConsumer is handed events as
// owning pointers, one at a time or in batches, and may keep them. Consumers report failure
// through their bool results, not through exceptions.

#include <memory>
#include <vector>

#include "ETWMonitorCommon/events/BaseEvent.h"

class IEventsConsumer {
public:
    virtual ~IEventsConsumer() = default;

    virtual bool consume(BaseEvent* event) = 0;
    // The event is the consumer's from the call on: the caller must not touch it afterwards.
    // By default lent to consume and deleted after it.
    virtual bool consumeOwned(std::unique_ptr<BaseEvent> event) { return consume(event.get()); }
    virtual void flush() {}
    virtual bool finish() { return true; }
};

class IOwnedBatchEventsConsumer {
public:
    using Batch = std::vector<std::unique_ptr<BaseEvent>>;

    virtual ~IOwnedBatchEventsConsumer() = default;

    // Hands the event over as a batch of one.
    virtual bool consume(std::unique_ptr<BaseEvent> event);
    // The consumer may move elements out of the batch to keep them; the caller deletes
    // whatever is left after the call.
    virtual bool consumeBatch(Batch& batch) = 0;
    virtual void flush() {}
    virtual bool finish() { return true; }
};

// Accepts every event and keeps none.
class DummyIEventsConsumer final : public IEventsConsumer {
public:
    bool consume(BaseEvent*) override { return true; }
};

class DummyIOwnedEventsConsumer final : public IOwnedBatchEventsConsumer {
public:
    bool consumeBatch(Batch&) override { return true; }
};
