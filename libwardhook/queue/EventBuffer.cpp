#include "libwardhook/queue/EventBuffer.h"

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

void ProcEventBuffer::check_livelyhood(ReadyQueue& ready) {
    if (state_ != State::Holding && state_ != State::Passing) {
        return;
    }
    if (!get_parent(pid_)) {
        process_event(ExitEvent(pid_, get_current_time_hires(), std::nullopt), ready);
    }
}

void ProcEventBuffer::timeout(std::int64_t now, ReadyQueue& ready) {
    if (state_ == State::Holding && first_seen_ && now >= 0 &&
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

void EventBuffer::flush() {
    const std::int64_t now = get_current_time().first;
    for (auto& [pid, process] : processes_) {
        process.check_livelyhood(ready_);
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
    std::erase_if(processes_, [](const auto& entry) {
        return entry.second.state() == ProcEventBuffer::State::Finished;
    });
}

void EventBuffer::clear() {
    processes_.clear();
    ready_.clear();
}

}  // namespace macOS_hips
