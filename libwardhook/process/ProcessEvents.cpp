/*
 * Turns a process's kernel record into the events its creation would have produced. A fork needs
 * only the record; a spawn or an exec also needs the path and arguments, which imageOf asks for
 * separately, so a process that ends between those calls yields nothing. The pid overloads fetch
 * the record first and hand it to the record overloads.
 */
#include "libwardhook/process/ProcessEvents.h"

#include <string>
#include <utility>
#include <vector>

#include "libwardhook/process/SSIDCache.h"
#include "libwardhook/util/Time.h"

namespace macOS_hips {
namespace {

HighResolutionTimestamp startOf(const kinfo_proc& record) {
    return to_timestamp_hires(record.kp_proc.p_starttime);
}

std::optional<std::string> ssidOf(const kinfo_proc& record) {
    return create_ssid(record.kp_eproc.e_pcred.p_ruid, record.kp_eproc.e_pcred.p_rgid);
}

// What an exec of `pid` would carry: its path and arguments, or nothing.
struct Image {
    std::string path;
    std::vector<std::string> argv;
};

std::optional<Image> imageOf(pid_t pid) {
    auto path = path_for_pid(pid);
    if (!path) {
        return std::nullopt;
    }
    Image image{std::move(*path), {}};
    // An empty argv alone is no failure: get_params also returns true when the kernel answered but
    // nothing in the block was readable.
    if (!get_params(pid, image.argv)) {
        return std::nullopt;
    }
    return image;
}

}  // namespace

EventVariant build_fork(const kinfo_proc& record) {
    return ForkEvent(record.kp_eproc.e_ppid, startOf(record), ssidOf(record), record.kp_proc.p_pid);
}

std::optional<EventVariant> build_posix_spawn(const kinfo_proc& record) {
    const pid_t pid = record.kp_proc.p_pid;
    auto image = imageOf(pid);
    if (!image) {
        return std::nullopt;
    }
    // An absent directory or ssid goes into the event as it is; only a missing path or argument
    // block stops the build.
    return PosixSpawnEvent(record.kp_eproc.e_ppid, startOf(record), ssidOf(record), pid,
                           std::move(image->path), std::move(image->argv), proc_cwd(pid));
}

EventVariant fake_fork(const EventVariant& event) {
    if (const auto* exec = std::get_if<ExecveEvent>(&event)) {
        // The exec's own pid becomes the child, so an exec of pid 70 gives a fork from 1 to 70.
        return ForkEvent(1, exec->timestamp, exec->ssid, exec->pid);
    }
    return ErrorEvent{};
}

std::optional<EventVariant> fake_execve(pid_t pid) {
    const auto record = get_procinfo(pid);
    if (!record) {
        return std::nullopt;
    }
    auto image = imageOf(pid);
    if (!image) {
        return std::nullopt;
    }
    return ExecveEvent(pid, startOf(*record), ssidOf(*record), std::move(image->path),
                       std::move(image->argv), proc_cwd(pid));
}

std::optional<EventVariant> build_fork(pid_t pid) {
    if (auto record = get_procinfo(pid)) {
        return build_fork(*record);
    }
    return std::nullopt;
}

std::optional<EventVariant> build_posix_spawn(pid_t pid) {
    if (auto record = get_procinfo(pid)) {
        return build_posix_spawn(*record);
    }
    return std::nullopt;
}

std::optional<EventVariant> resolve_fork(pid_t pid) {
    return build_fork(pid);
}

}  // namespace macOS_hips
