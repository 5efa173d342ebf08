// The dispatch operations of every event class and the default visit operations, all
// generated from the one class list so that no class can be left out or sent to the
// operation of another.

#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/Visitor.h"

bool Visitor::visitEvent(BaseEvent*) {
    return false;
}

bool ConstVisitor::visitEvent(const BaseEvent*) {
    return false;
}

#define NORVS_EVENT_CLASS(Class)                          \
    bool Visitor::visit##Class(Class* event) {            \
        return visitEvent(event);                         \
    }                                                     \
    bool ConstVisitor::visit##Class(const Class* event) { \
        return visitEvent(event);                         \
    }                                                     \
    std::unique_ptr<BaseEvent> Class::clone() const {     \
        return std::make_unique<Class>(*this);            \
    }                                                     \
    bool Class::accept(Visitor& visitor) {                \
        return visitor.visit##Class(this);                \
    }                                                     \
    bool Class::accept(ConstVisitor& visitor) const {     \
        return visitor.visit##Class(this);                \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
