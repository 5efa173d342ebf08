#pragma once
// Test-only steering of the process stand-ins: libproc.h and the process queries of
// sysctl.h (KERN_PROC_ALL, KERN_PROC_PID, KERN_PROCARGS2). Not for production code.
//
// By default both read the real processes of this machine from /proc. A fake table
// replaces that source for every query until it is removed again.

#include <sys/time.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform_control {

struct FakeProcess {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t ruid = 0;
    gid_t rgid = 0;
    timeval start{};                    // process start, wall clock
    std::optional<std::string> path{};  // executable; absent: proc_pidpath fails
    // Argument vector for KERN_PROCARGS2 (the count, the executable path, padding, the
    // arguments); absent: the query fails as for a process one may not inspect.
    std::optional<std::vector<std::string>> argv{};
    // Raw KERN_PROCARGS2 bytes, given whole in place of the ones built from `argv`.
    std::optional<std::string> procargs{};
    std::optional<std::string> cwd{};  // working directory; absent: the query fails
};

// Called on every query, so a test can make the table change between calls (a process
// that exits, a table that keeps growing). Records come out in the order given.
using FakeProcessTable = std::function<std::vector<FakeProcess>()>;

// Installs a fake table; an empty function returns to the real processes.
void setFakeProcessTable(FakeProcessTable table);
// Installs a fixed fake table.
void setFakeProcesses(std::vector<FakeProcess> processes);
// Returns to the real processes.
void clearFakeProcesses();

}  // namespace platform_control
