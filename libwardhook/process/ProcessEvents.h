#pragma once
// Fork, spawn and exec events rebuilt from what the kernel knows of a running process,
// for processes whose creation no event source reported.
//
// Rebuilt events carry the process's start time as their time, "user:group" of its
// real ids, and no digests; execs and spawns have the undetermined program type. Each
// builder is empty when the process (or its path or arguments) cannot be read. No state;
// any thread may call.

#include <sys/types.h>

#include <optional>

#include "libwardhook/events/Events.h"
#include "libwardhook/process/ProcessQueries.h"

namespace macOS_hips {

// The fork that created the process of `record`, from its parent.
EventVariant build_fork(const kinfo_proc& record);
// The spawn of the process of `record` by its parent, with its current path, arguments
// and working directory.
std::optional<EventVariant> build_posix_spawn(const kinfo_proc& record);
// A fork by pid 1 invented for an exec, at the exec's time; an ErrorEvent for any other
// event.
EventVariant fake_fork(const EventVariant& event);
// The exec of the running process `pid`, as it runs now.
std::optional<EventVariant> fake_execve(pid_t pid);

// The builders above for the kernel's current record of `pid`.
std::optional<EventVariant> build_fork(pid_t pid);
std::optional<EventVariant> build_posix_spawn(pid_t pid);
std::optional<EventVariant> resolve_fork(pid_t pid);

}  // namespace macOS_hips
