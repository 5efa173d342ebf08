#include "ETWMonitorCommon/events/Forwarder.h"

#include "ETWMonitorCommon/events/Visitor.h"

Forwarder::~Forwarder() {
    consumers_.releaseInReverse();
}

bool Forwarder::addConsumer(std::unique_ptr<IEventsConsumer>&& consumer) {
    return consumers_.add(consumer);
}

bool Forwarder::consume(BaseEvent* event) {
    return consumers_.consume(event);
}

void Forwarder::flush() {
    consumers_.flush();
}

bool Forwarder::finish() {
    return consumers_.finish();
}

bool SimpleForwarder::addConsumer(IEventsConsumer* consumer) {
    return consumers_.add(consumer);
}

bool SimpleForwarder::consume(BaseEvent* event) {
    return consumers_.consume(event);
}

void SimpleForwarder::flush() {
    consumers_.flush();
}

bool SimpleForwarder::finish() {
    return consumers_.finish();
}

bool BlockingForwarder::consume(BaseEvent* event) {
    std::lock_guard lock(mutex_);
    return Forwarder::consume(event);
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

void FilteringForwarder::flush() {
    downstream_->flush();
}

bool FilteringForwarder::finish() {
    return downstream_->finish();
}
