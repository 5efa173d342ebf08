#pragma once
// The two halves of double dispatch over the event classes: an event's accept calls the one
// visit operation that names its most derived class. Visitor receives events it may change,
// ConstVisitor events it may only read.
//
// Every operation has a body, so a visitor overrides only the classes it handles. A class's
// operation forwards to visitEvent by default, and visitEvent returns false; there is no
// fallback to the operation of a base event class (a FileRenameEvent never reaches
// visitFileIoInfoEvent). What the result means belongs to each visitor.
//
// Neither interface has state; dispatch allocates nothing.

class BaseEvent;
#define NORVS_EVENT_CLASS(Class) class Class;
#include "ETWMonitorCommon/events/EventClasses.def"

class Visitor {
public:
    virtual ~Visitor() = default;

    virtual bool visitEvent(BaseEvent* event);
#define NORVS_EVENT_CLASS(Class) virtual bool visit##Class(Class* event);
#include "ETWMonitorCommon/events/EventClasses.def"
};

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;

    virtual bool visitEvent(const BaseEvent* event);
#define NORVS_EVENT_CLASS(Class) virtual bool visit##Class(const Class* event);
#include "ETWMonitorCommon/events/EventClasses.def"
};
