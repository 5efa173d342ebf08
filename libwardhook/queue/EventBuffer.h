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
// the held events in arrival order. Without any fork its events are dropped and counted
// (dropped(); the end of a process the host never learns about is not counted). A process
// that vanished without an exit gets one, but only at a flush pass that finds it gone a
// second time, once every record the source had read at the first of those passes has been
// handled: records read before a process ended still reach it, ended by its own exit.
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
    // Finishes the process with a synthesized exit when the kernel no longer knows it: at
    // the second pass to find it gone, and only once `records_handled` has reached the
    // `records_read` of the first (counts of the event source's records, see
    // EventBuffer::flush).
    void check_livelyhood(std::uint64_t records_read, std::uint64_t records_handled,
                          ReadyQueue& ready);
    // Releases what is held once `now` (wall-clock seconds) is past its first second by
    // more than two seconds, unless the process was found gone.
    void timeout(std::int64_t now, ReadyQueue& ready);

    State state() const { return state_; }
    // Events dropped because the process could not be introduced.
    std::uint64_t dropped() const { return dropped_; }

private:
    State state_ = State::New;
    std::optional<EventVariant> fork_;
    std::optional<EventVariant> exec_;
    std::optional<std::uint64_t> first_seen_;
    std::int32_t pid_ = 0;
    std::vector<EventVariant> held_;
    // The source's records_read at the first pass that found the process gone.
    std::optional<std::uint64_t> gone_since_;
    std::uint64_t dropped_ = 0;
};

class EventBuffer {
public:
    void process_event(const EventVariant& event);
    std::optional<EventVariant> next();
    // The periodic pass: vanished processes get their exit, and processes held long
    // enough are released. `records_read` is how many records the event source has read
    // so far, `records_handled` how many of them have been given to process_event (both
    // counted since the source was made, in the order the source reads); a process found
    // gone gets its exit once the second has reached the first's value of an earlier pass.
    // A caller without such counts passes none: everything read is then handled.
    void flush(std::uint64_t records_read = 0, std::uint64_t records_handled = 0);
    // Releases every held process now, whatever its age; for stopping, so that nothing
    // held is lost.
    void release_all();
    // Drops everything, held and ready.
    void clear();
    // Events dropped since construction because their process could not be introduced
    // (what clear drops is not counted).
    std::uint64_t dropped() const { return dropped_; }

private:
    void drop_finished();

    std::map<std::int32_t, ProcEventBuffer> processes_;
    ReadyQueue ready_;
    std::uint64_t dropped_ = 0;
};

}  // namespace macOS_hips
