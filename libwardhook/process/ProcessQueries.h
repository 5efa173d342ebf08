#pragma once
// Questions to the kernel about processes: the whole process table, one process's
// record and parent, its executable path, argument vector, start time and working
// directory, and an order of the table in which every parent comes before its children.
//
// Nothing here keeps state, logs or throws (other than on exhausted memory); every
// failure is an absent value, an empty list or false. Any thread may call.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysctl/sysctl.h"

namespace macOS_hips {

// The kernel's record of one process, kept whole; callers read the pid
// (kp_proc.p_pid), the parent (kp_eproc.e_ppid), the start (kp_proc.p_starttime) and
// the real user and group (kp_eproc.e_pcred).
using platform::kinfo_proc;

// The executable path, or absent when the kernel gives none.
std::optional<std::string> path_for_pid(pid_t pid);

// The whole process table, sized by the kernel's estimate: records past the ones the
// kernel filled are all zero (pid 0, parent 0). Empty on failure. A table that outgrows
// the estimate between the two questions is sized again, with room to spare.
std::vector<kinfo_proc> get_proclist();

// The pids of get_proclist in table order, without pid 0.
std::vector<pid_t> get_running();

// The records reordered breadth first from the roots (records whose parent is not in
// the table, and pid 1 always), so that every record follows its parent. A record
// reachable only through itself (pid 0, the all-zero records) does not appear, and
// each pid appears at most once, also when parent relations loop or a pid repeats (the
// last record of a repeated pid is the one kept). The input is not changed.
std::vector<kinfo_proc> topological_sort(const std::vector<kinfo_proc>& records);

// Appends the process's arguments to `argv`; empty arguments are counted but not
// appended. True whenever the kernel gave the argument block, also when nothing in it
// could be read.
bool get_params(pid_t pid, std::vector<std::string>& argv);

// One process's record; absent when the process does not exist.
std::optional<kinfo_proc> get_procinfo(pid_t pid);

// The parent of a process; absent when the process does not exist.
std::optional<pid_t> get_parent(pid_t pid);

// Writes the start in seconds since the epoch (0 on failure) and says whether the
// kernel answered.
bool get_starttime(pid_t pid, std::uint64_t& seconds);

// The current working directory; "/" for pid 0 without asking the kernel.
std::optional<std::string> proc_cwd(pid_t pid);

}  // namespace macOS_hips
