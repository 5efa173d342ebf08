#pragma once
// Repairs the process tree between the event sources and the packet pipeline: the host
// needs every process introduced by a fork and an exec before any other event of it.
//
// A process whose first event is its fork passes straight through. A process first seen
// by any other event has its events held until it can be introduced: at its exec, its
// exit or kill, or the first flush pass after the wall clock has passed the second of its
// first event by more than two whole seconds (or release_all, at stop). It is then
// released as a fork (the real one, one rebuilt from the kernel's record, or one invented
// from its exec), an exec (the real one or one rebuilt from the running process), and
// the held events in arrival order. Without any fork its events are dropped. A process
// that vanished without an exit gets one at the next flush pass.
//
// Released events wait in the ready queue until taken with next(). The caller takes
// them out right after every call that may release some (process_event, flush,
// release_all), so that nothing released waits for a later source event. Not
// thread-safe: the engine calls everything under its own mutex.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "libwardhook/events/Events.h"

namespace macOS_hips {

using ReadyQueue = std::deque<EventVariant>;

// The holding and release of one process's events.
class ProcEventBuffer {
public:
    enum class State : std::uint32_t { New = 0, Holding = 1, Passing = 2, Finished = 3 };

    void process_event(const EventVariant& event, ReadyQueue& ready);
    void handle_fork(const EventVariant& fork, ReadyQueue& ready);
    // Releases what is held (state Holding only).
    void flush(ReadyQueue& ready);
    // Finishes the process with a synthesized exit when the kernel no longer knows it.
    void check_livelyhood(ReadyQueue& ready);
    // Releases what is held once `now` (wall-clock seconds) is past its first second by
    // more than two seconds.
    void timeout(std::int64_t now, ReadyQueue& ready);

    State state() const { return state_; }

private:
    State state_ = State::New;
    std::optional<EventVariant> fork_;
    std::optional<EventVariant> exec_;
    std::optional<std::uint64_t> first_seen_;
    std::int32_t pid_ = 0;
    std::vector<EventVariant> held_;
};

class EventBuffer {
public:
    void process_event(const EventVariant& event);
    std::optional<EventVariant> next();
    // The periodic pass: vanished processes get their exit, and processes held long
    // enough are released.
    void flush();
    // Releases every held process now, whatever its age; for stopping, so that nothing
    // held is lost.
    void release_all();
    // Drops everything, held and ready.
    void clear();

private:
    void drop_finished();

    std::map<std::int32_t, ProcEventBuffer> processes_;
    ReadyQueue ready_;
};

}  // namespace macOS_hips
