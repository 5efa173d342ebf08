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
// Not synchronised: the engine uses it on its event thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libwardhook/events/Events.h"

namespace macOS_hips {

class DelegateDetector {
public:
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
    // Label to loaders, oldest first; a label is present only while it has a loader.
    std::map<std::string, std::deque<std::int32_t>> loaders_;
};

}  // namespace macOS_hips
