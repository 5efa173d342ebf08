#include "ETWMonitorCommon/events/Forwarder.h"

#include "ETWMonitorCommon/events/Visitor.h"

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
