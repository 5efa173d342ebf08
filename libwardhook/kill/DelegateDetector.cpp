/*
 * Follows exec events to link a launchctl load with the xpcproxy exec it later causes. A load has
 * its property lists read and its pid queued under each service label found; a later xpcproxy exec
 * with that label takes the pid at the front of the queue and carries it on in the event. The
 * label map is the state the two steps share, and ends of processes remove their pids from it.
 * Events must therefore arrive in order, the load before the service's exec.
 */
#include "libwardhook/kill/DelegateDetector.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "libwardhook/process/RealPath.h"
#include "libwardhook/util/FileUtils.h"
#include "libwardhook/util/Overloaded.h"
#include "platform/base/RegularFile.h"

namespace macOS_hips {

namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kXpcproxy = "/usr/libexec/xpcproxy";

}  // namespace

void DelegateDetector::process_event(EventVariant& event) {
    const auto handle_exec = [this](auto& exec, std::int32_t pid) {
        // Without a working directory, relative list names cannot be resolved, so the load is not
        // recorded; the loader look-up below does not need one.
        if (exec.cwd) {
            check_for_delegation(exec.path, exec.argv, *exec.cwd, pid);
        }
        if (const auto loader = check_parenthood(exec.path, exec.argv)) {
            exec.suspected_pid = *loader;
        }
    };
    // An exec keeps its pid, while a spawn is accounted to the child, as that is the process
    // running the new image.
    std::visit(Overloaded{
                   [&](ExecveEvent& e) { handle_exec(e, e.pid); },
                   [&](PosixSpawnEvent& e) { handle_exec(e, e.child_pid); },
                   [&](ExitEvent& e) { deny_parenthood(e.pid); },
                   [&](KilledEvent& e) { deny_parenthood(e.pid); },
                   [](auto&) {},
               },
               event);
}

void DelegateDetector::check_for_delegation(const std::string& path,
                                            const std::vector<std::string>& arguments,
                                            const std::string& cwd, std::int32_t pid) {
    // Names start at the third argument: for "launchctl load -w a.plist", index 2 is skipped as an
    // option and index 3 is looked up.
    if (path != kLaunchctl || arguments.size() < 3 || arguments[1] != "load") {
        return;
    }
    // The views point into `arguments`, which outlives this set.
    std::unordered_set<std::string_view> named;
    std::set<std::pair<std::uint64_t, std::uint64_t>> read;
    std::size_t looked_up = 0;
    std::uint64_t bytes = 0;
    std::string stopped;  // why the rest is not read; empty while reading
    std::size_t unread = 0;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.front() == '-') {
            continue;  // options such as -w
        }
        if (!named.insert(argument).second) {
            continue;
        }
        // Tested only when a new name turns up, so with a bound of 64 a load of exactly 64 names
        // ends without a warning and the 65th sets the reason.
        if (stopped.empty() && looked_up == bounds_.lists) {
            stopped = fmt::format("{} lists looked up", looked_up);
        }
        if (!stopped.empty()) {
            // The loop runs on after the stop just to count; repeated names were passed over above
            // and do not add to the number.
            ++unread;
            continue;
        }
        ++looked_up;
        const auto plist = get_realpath(argument, cwd);
        if (!plist) {
            continue;
        }
        struct stat info {};
        // The identity is stored last, so only regular files enter the set.
        if (stat(plist->c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            !read.emplace(info.st_dev, info.st_ino).second) {
            continue;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > kMaxLoadedFileSize) {
            continue;
        }
        // Cannot wrap below zero, as each list adds at most the room it was given. With a bound of
        // 2,097,152 and 1,500,000 bytes read, 597,152 are left, and a list of 600,000 ends the
        // reading.
        const std::uint64_t room = bounds_.bytes - bytes;
        if (size > room) {
            stopped = fmt::format("{} bytes read, the next list has {}", bytes, size);
            ++unread;
            continue;
        }
        // A file that grew since the stat is read no further than the room left.
        const std::uint64_t limit = std::min(room, kMaxLoadedFileSize);
        auto file = platform_base::readWholeRegularFile(*plist, limit);
        if (file.status != platform_base::ReadStatus::complete) {
            // An opened file that was not read completely is charged the full limit, the most it
            // may have cost.
            bytes += file.status == platform_base::ReadStatus::notOpened ? 0 : limit;
            continue;
        }
        // The size is added before the content is moved away below.
        bytes += file.content.size();
        if (const auto label = service_label(std::move(file.content))) {
            loaders_[*label].push_back(pid);
        }
    }
    if (!stopped.empty()) {
        spdlog::warn(
            "DelegateDetector: launchctl load of pid {} left {} of the lists it names "
            "unread ({})",
            pid, unread, stopped);
    }
}

std::optional<std::int32_t> DelegateDetector::check_parenthood(
    const std::string& path, const std::vector<std::string>& arguments) {
    if (path != kXpcproxy || arguments.size() < 2) {
        return std::nullopt;
    }
    const auto found = loaders_.find(arguments[1]);
    if (found == loaders_.end()) {
        return std::nullopt;
    }
    // front() needs a non-empty queue, which holds because a label is erased with its last loader.
    // With loaders 410 and 522, the first exec gets 410 and the second 522.
    const std::int32_t loader = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) {
        loaders_.erase(found);
    }
    return loader;
}

void DelegateDetector::deny_parenthood(std::int32_t pid) {
    // Labels are the keys, so finding a pid takes a walk over the whole map. erase returns the
    // next position, which is why the loop header does not advance.
    for (auto it = loaders_.begin(); it != loaders_.end();) {
        std::erase(it->second, pid);
        it = it->second.empty() ? loaders_.erase(it) : std::next(it);
    }
}

}  // namespace macOS_hips
