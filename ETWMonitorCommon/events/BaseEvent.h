#pragma once
// The common part of every event: where it came from, when it happened, which process it
// belongs to and its own identity, plus the three operations through which the pipeline
// copies events and tells their classes apart (clone and the two accepts, see Visitor.h).
//
// Events are plain data: members are public, producers fill them after construction and
// consumers read them. Strings, vectors and paths are owned by value; process records and
// other shared records are held by shared pointers, so a copy shares them. A copy keeps the
// uuid: a clone is the same event, a newly built one never is. No event is assigned to.
//
// An event carries no lock and is used by one thread at a time, the owner of its
// unique_ptr; a consumer that keeps an event beyond a call keeps a clone.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

// The process table's record of a process; events only share it.
class ProcessInfo;

class Visitor;
class ConstVisitor;

class BaseEvent {
public:
    // System-clock microseconds since 1970-01-01 00:00:00 UTC.
    using Timestamp = utils::TimePoint;

    virtual ~BaseEvent();

    // A heap copy made with the class's copy constructor.
    virtual std::unique_ptr<BaseEvent> clone() const = 0;
    // Call the visitor's operation for the object's own class and return its result.
    virtual bool accept(Visitor& visitor) = 0;
    virtual bool accept(ConstVisitor& visitor) const = 0;

    // Set when the event was read back from the server database's event table.
    std::int64_t databaseEventId = -1;
    std::int32_t databaseClientId = 0;
    Timestamp timestamp;
    // Empty for events that belong to no process.
    std::shared_ptr<ProcessInfo> process;
    bool stateFlag = true;
    // When the raw packet that produced the event was acquired; set as the event leaves the
    // raw-packet parser.
    std::optional<Timestamp> internalTimestamp;
    // A new random (version 4) UUID for every constructed event; kept by copies.
    boost::uuids::uuid uuid;

    // The constructors are public so that subclasses can inherit them; the class itself is
    // abstract.
    BaseEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp);
    explicit BaseEvent(const Timestamp& timestamp);
    // Timestamp 0 (1970-01-01 00:00:00 UTC), no process.
    BaseEvent();

protected:
    BaseEvent(const BaseEvent&) = default;
    BaseEvent& operator=(const BaseEvent&) = delete;
};

// Declares the three dispatch operations of one concrete event class; EventDispatch.cpp
// defines them for every class of EventClasses.def. Put it in the class's public part.
#define NORVS_EVENT_DISPATCH()                         \
    std::unique_ptr<BaseEvent> clone() const override; \
    bool accept(Visitor& visitor) override;            \
    bool accept(ConstVisitor& visitor) const override
