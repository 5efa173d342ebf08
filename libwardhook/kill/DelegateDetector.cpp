#include "libwardhook/kill/DelegateDetector.h"

#include <algorithm>

#include "libwardhook/process/RealPath.h"
#include "libwardhook/util/FileUtils.h"
#include "libwardhook/util/Overloaded.h"

namespace macOS_hips {

namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kXpcproxy = "/usr/libexec/xpcproxy";

}  // namespace

void DelegateDetector::process_event(EventVariant& event) {
    const auto handle_exec = [this](auto& exec, std::int32_t pid) {
        if (exec.cwd) {
            check_for_delegation(exec.path, exec.argv, *exec.cwd, pid);
        }
        if (const auto loader = check_parenthood(exec.path, exec.argv)) {
            exec.suspected_pid = *loader;
        }
    };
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
    if (path != kLaunchctl || arguments.size() < 3 || arguments[1] != "load") {
        return;
    }
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.front() == '-') {
            continue;  // options such as -w
        }
        const auto plist = get_realpath(argument, cwd);
        if (!plist) {
            continue;
        }
        if (const auto label = extract_service(*plist)) {
            loaders_[*label].push_back(pid);
        }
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
    const std::int32_t loader = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) {
        loaders_.erase(found);
    }
    return loader;
}

void DelegateDetector::deny_parenthood(std::int32_t pid) {
    for (auto it = loaders_.begin(); it != loaders_.end();) {
        std::erase(it->second, pid);
        it = it->second.empty() ? loaders_.erase(it) : std::next(it);
    }
}

}  // namespace macOS_hips
