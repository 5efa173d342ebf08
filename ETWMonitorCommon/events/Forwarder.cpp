/*
 * Adds locking to the fan-out and puts a filter in front of a single consumer. The filter judges
 * events only; flush and finish go straight downstream.
 */
#include "ETWMonitorCommon/events/Forwarder.h"

#include "ETWMonitorCommon/events/Visitor.h"

bool BlockingForwarder::consume(BaseEvent* event) {
    std::lock_guard lock(mutex_);
    // The qualified call bypasses virtual dispatch; an unqualified one would re-enter this method
    // and lock the non-recursive mutex again.
    return Forwarder::consume(event);
}

bool BlockingForwarder::consumeOwned(std::unique_ptr<BaseEvent> event) {
    std::lock_guard lock(mutex_);
    return Forwarder::consumeOwned(std::move(event));
}

void BlockingForwarder::flush() {
    std::lock_guard lock(mutex_);
    Forwarder::flush();
}

bool BlockingForwarder::finish() {
    std::lock_guard lock(mutex_);
    return Forwarder::finish();
}

bool FilteringForwarder::consume(BaseEvent* event) {
    if (!static_cast<const BaseEvent*>(event)->accept(*filter_)) {
        return false;
    }
    return downstream_->consume(event);
}

bool FilteringForwarder::consumeOwned(std::unique_ptr<BaseEvent> event) {
    // The event must not be null. A rejected one is deleted with the parameter.
    if (!static_cast<const BaseEvent*>(event.get())->accept(*filter_)) {
        return false;
    }
    return downstream_->consumeOwned(std::move(event));
}

void FilteringForwarder::flush() {
    downstream_->flush();
}

bool FilteringForwarder::finish() {
    return downstream_->finish();
}
