#pragma once
// The one source of process facts behind libproc.h and the process queries of sysctl.h:
// the real processes of this machine from /proc, or the fake table a test installed
// (libproc_control.h). Internal to the platform library.
//
// Every failure is an errno value as the kernel would give it: ESRCH for a process that
// does not exist, EACCES for one the caller may not inspect. Any thread may call.

#include <sys/time.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform_detail {

struct ProcessFacts {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t ruid = 0;
    gid_t rgid = 0;
    timeval start{};
};

// Either the value or the errno value of the failure.
template <class T>
using Fallible = std::variant<T, int>;

// The whole of a /proc file; empty when it cannot be opened or read to its end (a process
// that ends between the open and the read fails the read).
std::optional<std::string> readProcFile(const std::string& path);

// Every process, in table order.
std::vector<ProcessFacts> listProcesses();
// One process; empty when it does not exist.
std::optional<ProcessFacts> findProcess(pid_t pid);

Fallible<std::string> executablePath(pid_t pid);
Fallible<std::string> workingDirectory(pid_t pid);
// The KERN_PROCARGS2 bytes: the argument count (4 bytes, host order), the executable
// path and its NUL, NUL padding, the arguments each with its NUL, then the environment.
Fallible<std::string> processArguments(pid_t pid);

// The largest argument block, in bytes (KERN_ARGMAX).
int argumentMaximum();

}  // namespace platform_detail
