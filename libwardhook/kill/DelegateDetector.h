#pragma once
// Ties a service that launchd starts back to the process that asked for it.
//
// `launchctl load <plist>...` only asks launchd to start a service; the service then runs
// as a child of launchd through xpcproxy, whose second argument is the service label. The
// detector remembers, per label, the launchctl processes that loaded it (oldest first) and
// marks the matching xpcproxy exec with the oldest loader's pid as `suspected_pid`. A
// loader that ends before its service starts is forgotten.
//
// Only the exact paths "/bin/launchctl" and "/usr/libexec/xpcproxy" count, as the event
// sources report them. Loads made before the detector existed are not known.
//
// What one load may cost. Its arguments are any local user's to choose, as many as the
// argument list holds (about 100,000 names), and each list is looked up, read and parsed
// under the engine's lock, so one load reads each file once, however many names reach it
// (by text, then by device and inode), and stops at the first of two bounds, with one
// warning that says how many of the names it left unread:
// - LoadBounds::lists distinct names looked up (resolved, their file's identity taken and,
//   when that file is new to the load, read), a name that leads nowhere included;
// - LoadBounds::bytes read from the lists together: the load stops at a list that would
//   take it past the bound. A list above kMaxLoadedFileSize is not read, as extract_service
//   does not read it.
// A load thus adds at most LoadBounds::lists loaders to the map.
//
// Not synchronised: the engine uses it on its event thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libwardhook/events/Events.h"

namespace macOS_hips {

// Far above a real load, which names one list, or a folder's few tens through a shell's
// pattern, and low enough that the loaders one load adds stay few for deny_parenthood's walk
// at every exit.
inline constexpr std::size_t kMaxLoadLists = 64;
// Two lists of the largest size read, or hundreds of real ones (a few KiB each). A list of a
// megabyte took about 14 ms to read and parse, a load of 16 such lists 28 ms against 221 ms
// unbounded (optimised build, one core, bench/RepeatedEventsBench.cpp).
inline constexpr std::uint64_t kMaxLoadBytes = 2 * 1024 * 1024;

struct LoadBounds {
    std::size_t lists = kMaxLoadLists;
    std::uint64_t bytes = kMaxLoadBytes;
};

class DelegateDetector {
public:
    DelegateDetector() = default;
    explicit DelegateDetector(LoadBounds bounds) : bounds_(bounds) {}

    // Execs and spawns record loads and get their loader; exits and kills forget loaders.
    void process_event(EventVariant& event);

    // Records the labels of the property lists that a `launchctl load` exec names; its
    // relative paths are taken from the working directory.
    void check_for_delegation(const std::string& path, const std::vector<std::string>& arguments,
                              const std::string& cwd, std::int32_t pid);
    // The oldest loader of the service that an xpcproxy exec starts, which is then no
    // longer waiting; absent for any other exec.
    std::optional<std::int32_t> check_parenthood(const std::string& path,
                                                 const std::vector<std::string>& arguments);
    // Forgets every load of the pid.
    void deny_parenthood(std::int32_t pid);

private:
    LoadBounds bounds_;
    // Label to loaders, oldest first; a label is present only while it has a loader.
    std::map<std::string, std::deque<std::int32_t>> loaders_;
};

}  // namespace macOS_hips
