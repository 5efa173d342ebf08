/*
 * Keeps one map from pid to directory, filled from the kernel, from a parent's entry or from a
 * reported change, and asks the kernel only when the map has no answer.
 */
#include "libwardhook/process/CWDTracker.h"

#include "libwardhook/process/ProcessQueries.h"

namespace macOS_hips {

void CWDTracker::chdir(pid_t pid, const std::string& path) {
    directories_[pid] = path;
}

bool CWDTracker::add_process(pid_t pid) {
    auto directory = proc_cwd(pid);
    if (!directory) {
        return false;
    }
    directories_[pid] = std::move(*directory);
    return true;
}

bool CWDTracker::add_process(pid_t pid, pid_t parent) {
    if (auto it = directories_.find(parent); it != directories_.end()) {
        // Inserting the child's entry leaves `it` valid, because std::map does not move its nodes.
        directories_[pid] = it->second;
        return true;
    }
    return add_process(pid);
}

void CWDTracker::process_exit(pid_t pid) {
    directories_.erase(pid);
}

std::optional<std::string> CWDTracker::get_cwd(pid_t pid) {
    auto it = directories_.find(pid);
    if (it == directories_.end()) {
        if (!add_process(pid)) {
            return std::nullopt;
        }
        // add_process has just stored an entry, so this second lookup succeeds.
        it = directories_.find(pid);
    }
    return it->second;
}

void CWDTracker::discover_cwds() {
    directories_.clear();
    for (const auto& record : get_proclist()) {
        add_process(record.kp_proc.p_pid);
    }
}

}  // namespace macOS_hips
