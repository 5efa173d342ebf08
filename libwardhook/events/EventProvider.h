#pragma once
// An event source: opens the system's notification channel, turns what arrives into
// library events and hands them to the engine's event-loop thread in batches.
//
// fetch_events blocks until the source has events or has stopped; once stopped, a pending
// or later fetch returns a batch holding a StoppedEvent. stop may be called from another
// thread than the one fetching. The destructor closes the source.

#include <cstdint>
#include <memory>
#include <vector>

#include "libwardhook/events/Events.h"

namespace macOS_hips {

class EventProvider {
public:
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Makes the source deliver fresh events; by default a stop and a start.
    virtual bool reset();
    virtual std::vector<EventVariant> fetch_events() = 0;
    virtual ~EventProvider() = default;
    // Recording of the raw source messages; sources that record nothing return false.
    virtual bool serialize_start() = 0;
    virtual bool serialize_stop() = 0;
    // Events (or raw records) the source's queue dropped because it was full, since the
    // source was made; the engine reports them to the host. Any thread may ask.
    virtual std::uint64_t dropped_events() const { return 0; }
    // Records (or events) the source has read and queued since it was made; any thread.
    virtual std::uint64_t records_read() const { return 0; }
    // Of those, the ones whose events fetch_events has returned, in the order they were read;
    // the fetching thread only. With records_read, this tells the engine when everything the
    // source had read at some moment has reached it.
    virtual std::uint64_t records_fetched() const { return 0; }

    // The source for this system and these options (the engine's options 3 and 4); empty
    // when there is none. Defined with the engine, which alone chooses.
    static std::unique_ptr<EventProvider> create(bool use_endpoint_security, bool use_audit_pipe);
};

}  // namespace macOS_hips
