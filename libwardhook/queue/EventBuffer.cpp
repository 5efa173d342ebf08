#include "libwardhook/queue/EventBuffer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "libwardhook/process/ProcessEvents.h"
#include "libwardhook/process/ProcessQueries.h"
#include "libwardhook/util/Time.h"

namespace macOS_hips {
namespace {

bool isMarker(const EventVariant& event) {
    return std::holds_alternative<InvalidEvent>(event) ||
           std::holds_alternative<StoppedEvent>(event) || std::holds_alternative<ErrorEvent>(event);
}

bool endsProcess(const EventVariant& event) {
    return std::holds_alternative<ExitEvent>(event) || std::holds_alternative<KilledEvent>(event);
}

// What dropping these events loses for the host: everything but the end of a process that it
// never learns about (a killed process's own exit comes that way too).
std::uint64_t lostEvents(const std::vector<EventVariant>& events) {
    return static_cast<std::uint64_t>(
        std::count_if(events.begin(), events.end(),
                      [](const EventVariant& event) { return !endsProcess(event); }));
}

}  // namespace

void ProcEventBuffer::process_event(const EventVariant& event, ReadyQueue& ready) {
    switch (state_) {
        case State::New:
            first_seen_ = get_timestamp(event);
            pid_ = get_pid(event);
            state_ = State::Holding;
            break;
        case State::Passing:
            if (endsProcess(event)) {
                state_ = State::Finished;
            }
            ready.push_back(event);
            return;
        case State::Finished:
            return;
        case State::Holding:
            break;
    }
    if (std::holds_alternative<ForkEvent>(event)) {
        handle_fork(event, ready);
    } else if (std::holds_alternative<ExecveEvent>(event)) {
        exec_ = event;
        flush(ready);
    } else if (endsProcess(event)) {
        held_.push_back(event);
        flush(ready);
        state_ = State::Finished;
    } else if (const auto* spawn = std::get_if<PosixSpawnEvent>(&event)) {
        // A spawn is a fork and an exec; the buffer introduces processes by those two.
        const EventVariant fork = ForkEvent(*spawn, spawn->child_pid);
        const EventVariant exec = spawn->as_execve();
        process_event(fork, ready);
        process_event(exec, ready);
    } else if (!isMarker(event)) {
        held_.push_back(event);
    }
}

void ProcEventBuffer::handle_fork(const EventVariant& fork, ReadyQueue& ready) {
    if (!held_.empty()) {
        fork_ = fork;
        return;
    }
    state_ = State::Passing;
    ready.push_back(fork);
}

void ProcEventBuffer::flush(ReadyQueue& ready) {
    if (state_ != State::Holding) {
        return;
    }
    if (!fork_) {
        fork_ = resolve_fork(pid_);
    }
    if (!fork_ && exec_) {
        fork_ = fake_fork(*exec_);
    }
    if (!fork_) {
        dropped_ += lostEvents(held_);
        held_.clear();
        state_ = State::Finished;
        return;
    }
    ready.push_back(std::move(*fork_));
    if (!exec_) {
        exec_ = fake_execve(pid_);
    }
    if (exec_) {
        ready.push_back(std::move(*exec_));
    }
    for (auto& event : held_) {
        ready.push_back(std::move(event));
    }
    fork_.reset();
    exec_.reset();
    held_.clear();
    state_ = State::Passing;
}

void ProcEventBuffer::check_livelyhood(std::uint64_t records_read, std::uint64_t records_handled,
                                       ReadyQueue& ready) {
    if (state_ != State::Holding && state_ != State::Passing) {
        return;
    }
    if (get_parent(pid_)) {
        gone_since_.reset();
        return;
    }
    // A process that has ended may still have records on their way: read by the source and
    // waiting in its queue, or still in the device. An exit made now would finish the
    // process, and those records would start it afresh without a fork and be dropped. So
    // the exit waits for a pass that finds the process still gone and everything read
    // before the first such pass handled; its own exit, when it comes, is the end.
    if (!gone_since_) {
        gone_since_ = records_read;
        return;
    }
    if (records_handled >= *gone_since_) {
        // A held process is introduced with its exit as with a real one, or dropped.
        process_event(ExitEvent(pid_, get_current_time_hires(), std::nullopt), ready);
    }
}

void ProcEventBuffer::timeout(std::int64_t now, ReadyQueue& ready) {
    // A process found gone waits for its records instead, which may bring its exec.
    if (state_ == State::Holding && !gone_since_ && first_seen_ && now >= 0 &&
        *first_seen_ + 2 < static_cast<std::uint64_t>(now)) {
        flush(ready);
    }
}

void EventBuffer::process_event(const EventVariant& event) {
    if (isMarker(event)) {
        ready_.push_back(event);
        return;
    }
    const auto pid = get_pid(event);
    auto& process = processes_[pid];
    process.process_event(event, ready_);
    if (process.state() == ProcEventBuffer::State::Finished) {
        dropped_ += process.dropped();
        processes_.erase(pid);
    }
}

std::optional<EventVariant> EventBuffer::next() {
    if (ready_.empty()) {
        return std::nullopt;
    }
    EventVariant event = std::move(ready_.front());
    ready_.pop_front();
    return event;
}

void EventBuffer::flush(std::uint64_t records_read, std::uint64_t records_handled) {
    const std::int64_t now = get_current_time().first;
    for (auto& [pid, process] : processes_) {
        process.check_livelyhood(records_read, records_handled, ready_);
        process.timeout(now, ready_);
    }
    drop_finished();
}

void EventBuffer::release_all() {
    for (auto& [pid, process] : processes_) {
        process.flush(ready_);
    }
    drop_finished();
}

void EventBuffer::drop_finished() {
    std::erase_if(processes_, [this](const auto& entry) {
        if (entry.second.state() != ProcEventBuffer::State::Finished) {
            return false;
        }
        dropped_ += entry.second.dropped();
        return true;
    });
}

void EventBuffer::clear() {
    processes_.clear();
    ready_.clear();
}

}  // namespace macOS_hips
