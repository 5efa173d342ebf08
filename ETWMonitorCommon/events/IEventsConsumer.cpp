/*
 * Routes single events through consumeBatch, so subclasses need only implement that.
 */
#include "ETWMonitorCommon/events/IEventsConsumer.h"

bool IOwnedBatchEventsConsumer::consume(std::unique_ptr<BaseEvent> event) {
    Batch batch;
    batch.push_back(std::move(event));
    return consumeBatch(batch);
}
