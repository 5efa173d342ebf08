/*
 * Makes a path absolute by asking the file system first and falling back to text rules, so that a
 * file already deleted still gets a path.
 */
#include "libwardhook/process/RealPath.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace macOS_hips {

std::optional<std::string> get_realpath(const std::string& path, const std::string& cwd) {
    if (path.empty()) {
        return std::nullopt;
    }
    if (path.front() == '/') {
        return path;
    }
    if (cwd.empty() || cwd.front() != '/') {
        return std::nullopt;
    }
    const std::string joined = cwd + "/" + path;
    // With a null buffer realpath allocates the result itself, and free has to release it.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(joined.c_str(), nullptr),
                                                               &std::free);
    if (resolved) {
        return std::string(resolved.get());
    }
    return heuristic_realpath(joined);
}

std::string heuristic_realpath(const std::string& path) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        // A ".." with nothing left to take away is ignored, as at the root: "/../a/./b//../c"
        // becomes "/a/c".
        if (part == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        // After the last part `end` is the path's size, so this steps past it and ends the loop.
        start = end + 1;
    }
    std::string result = "/";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += kept[i];
    }
    return result;
}

}  // namespace macOS_hips
