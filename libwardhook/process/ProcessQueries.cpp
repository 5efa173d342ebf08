/*
 * Wraps sysctl and libproc calls and copies their answers into owned strings, vectors and records.
 * Reading the process table takes two calls, one for its size and one for its content, and the
 * table can grow in between, so the fill is retried. The other queries are not retried, and two
 * answers about the same pid may come from different moments, with the process gone by the second.
 */
#include "libwardhook/process/ProcessQueries.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/libproc/libproc.h"

namespace macOS_hips {
namespace {

constexpr int kFillAttempts = 12;
constexpr std::uint32_t kPathBufferSize = 4096;

// The kernel's estimate of the table size in bytes, or absent.
std::optional<std::size_t> tableSize() {
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_ALL};
    std::size_t size = 0;
    if (platform::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) {
        return std::nullopt;
    }
    return size;
}

}  // namespace

std::optional<std::string> path_for_pid(pid_t pid) {
    char buffer[kPathBufferSize] = {};
    if (proc_pidpath(pid, buffer, sizeof(buffer)) < 1) {
        return std::nullopt;
    }
    return std::string(buffer, ::strnlen(buffer, sizeof(buffer)));
}

std::vector<kinfo_proc> get_proclist() {
    auto size = tableSize();
    if (!size) {
        return {};
    }
    std::vector<kinfo_proc> list(*size / sizeof(kinfo_proc));
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_ALL};
    for (int attempt = 1; attempt <= kFillAttempts; ++attempt) {
        std::size_t length = list.size() * sizeof(kinfo_proc);
        if (platform::sysctl(mib, 3, list.data(), &length, nullptr, 0) == 0) {
            return list;
        }
        // No attempt follows this one, so neither a new size nor a wait would help; twelve
        // failures cost at most eleven one-second sleeps.
        if (attempt == kFillAttempts) {
            break;
        }
        if (errno == ENOMEM) {
            // The table grew past the estimate; the same buffer would never fit it, so
            // ask again and leave a quarter more room than the kernel suggests.
            size = tableSize();
            if (!size) {
                return {};
            }
            // With a new estimate of 400 records the list gets 400 + 400 / 4 = 500. The retry
            // follows at once, without the wait that other errors get.
            list.assign(*size / sizeof(kinfo_proc) + *size / sizeof(kinfo_proc) / 4, {});
            continue;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {};
}

std::vector<pid_t> get_running() {
    std::vector<pid_t> pids;
    for (const auto& record : get_proclist()) {
        if (record.kp_proc.p_pid != 0) {
            pids.push_back(record.kp_proc.p_pid);
        }
    }
    return pids;
}

std::vector<kinfo_proc> topological_sort(const std::vector<kinfo_proc>& records) {
    std::unordered_map<pid_t, const kinfo_proc*> byPid;
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const auto& record : records) {
        // These pointers refer into the caller's `records`, which must stay unchanged until the
        // sort is done. A repeated pid overwrites the earlier pointer.
        byPid[record.kp_proc.p_pid] = &record;
        children[record.kp_eproc.e_ppid].push_back(record.kp_proc.p_pid);
    }
    std::deque<pid_t> pending;
    for (const auto& record : records) {
        // Pid 1 is named because its parent, pid 0, can be in the table; pid 1 would then be no
        // root, and pid 0, being its own parent, would not lead to it. Records 5 (parent 1), 1
        // (parent 0), 7 (parent 5) and 0 (parent 0) sort to 1, 5, 7.
        if (record.kp_proc.p_pid == 1 || !byPid.count(record.kp_eproc.e_ppid)) {
            pending.push_back(record.kp_proc.p_pid);
        }
    }
    std::vector<kinfo_proc> sorted;
    // A parent relation that loops back through pid 1, or a repeated pid, would
    // otherwise emit records again and again.
    std::unordered_set<pid_t> emitted;
    while (!pending.empty()) {
        const pid_t pid = pending.front();
        pending.pop_front();
        if (!emitted.insert(pid).second) {
            continue;
        }
        // at() finds an entry for each queued pid, since roots and children both come from
        // `records`.
        sorted.push_back(*byPid.at(pid));
        if (auto it = children.find(pid); it != children.end()) {
            pending.insert(pending.end(), it->second.begin(), it->second.end());
        }
    }
    return sorted;
}

bool get_params(pid_t pid, std::vector<std::string>& argv) {
    int argmax = 0;
    std::size_t length = sizeof(argmax);
    int argmaxMib[] = {platform::CTL_KERN, platform::KERN_ARGMAX};
    if (platform::sysctl(argmaxMib, 2, &argmax, &length, nullptr, 0) != 0 ||
        length != sizeof(argmax) || argmax <= 0) {
        return false;
    }
    std::vector<char> block(static_cast<std::size_t>(argmax));
    std::size_t size = block.size();
    int argsMib[] = {platform::CTL_KERN, platform::KERN_PROCARGS2, pid};
    if (platform::sysctl(argsMib, 3, block.data(), &size, nullptr, 0) != 0) {
        return false;
    }
    size = std::min(size, block.size());
    std::int32_t count = 0;
    if (size < sizeof(count)) {
        return true;
    }
    std::memcpy(&count, block.data(), sizeof(count));
    // The executable path, then the NUL padding behind it, then the arguments.
    std::size_t at = sizeof(count);
    while (at < size && block[at] != '\0') {
        ++at;
    }
    while (at < size && block[at] == '\0') {
        ++at;
    }
    std::string current;
    // The environment follows the arguments in the block, so the count decides where to stop. With
    // count 2 and the strings ls, -l and HOME=/, only ls and -l are taken.
    for (std::int32_t counted = 0; at < size && counted < count; ++at) {
        if (block[at] != '\0') {
            current.push_back(block[at]);
            continue;
        }
        if (!current.empty()) {
            argv.push_back(std::move(current));
            current.clear();
        }
        // Empty arguments count too; otherwise the loop would take an environment string in their
        // place.
        ++counted;
    }
    // An argument cut off by the end of the block has no NUL and is still kept.
    if (!current.empty()) {
        argv.push_back(std::move(current));
    }
    return true;
}

std::optional<kinfo_proc> get_procinfo(pid_t pid) {
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_PID, pid};
    kinfo_proc record{};
    std::size_t length = sizeof(record);
    // For a pid that does not exist sysctl can succeed and write nothing, so the length has to be
    // checked as well.
    if (platform::sysctl(mib, 4, &record, &length, nullptr, 0) != 0 || length == 0) {
        return std::nullopt;
    }
    return record;
}

std::optional<pid_t> get_parent(pid_t pid) {
    if (auto record = get_procinfo(pid)) {
        return record->kp_eproc.e_ppid;
    }
    return std::nullopt;
}

bool get_starttime(pid_t pid, std::uint64_t& seconds) {
    proc_bsdinfo info{};
    const int result = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info));
    seconds = result > 0 ? info.pbi_start_tvsec : 0;
    return result > 0;
}

std::optional<std::string> proc_cwd(pid_t pid) {
    if (pid == 0) {
        return "/";
    }
    proc_vnodepathinfo info{};
    if (proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &info, sizeof(info)) <= 0) {
        return std::nullopt;
    }
    const char* path = info.pvi_cdir.vip_path;
    return std::string(path, ::strnlen(path, sizeof(info.pvi_cdir.vip_path)));
}

}  // namespace macOS_hips
