#pragma once
// The working directory of every process an event source has seen, so that paths the
// processes give relative to it can be made absolute.
//
// Entries come from the kernel (add_process, get_cwd, discover_cwds), from a fork (the
// child starts where its parent is) and from directory changes (chdir); process_exit
// forgets one. A process whose directory the kernel does not give has no entry, and the
// next get_cwd asks again. Each event source owns one and uses it on its own thread
// only; there is no lock.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace macOS_hips {

class CWDTracker {
public:
    void chdir(pid_t pid, const std::string& path);
    bool add_process(pid_t pid);
    bool add_process(pid_t pid, pid_t parent);
    void process_exit(pid_t pid);
    std::optional<std::string> get_cwd(pid_t pid);
    // Starts afresh from the running processes.
    void discover_cwds();

private:
    std::map<pid_t, std::string> directories_;
};

}  // namespace macOS_hips
