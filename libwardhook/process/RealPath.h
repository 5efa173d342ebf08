#pragma once
// Absolute paths from the paths that processes give, which may be relative to their
// working directory. No state; any thread may call.

#include <optional>
#include <string>

namespace macOS_hips {

// An absolute path is returned as it is. A relative one is joined to an absolute
// working directory and resolved on disk (links followed), or, when it cannot be
// resolved there, by its text alone; present in both cases. Absent for an empty path
// or without an absolute working directory.
std::optional<std::string> get_realpath(const std::string& path, const std::string& cwd);

// "/" followed by the parts of the path with empty parts and "." left out and each ".."
// taking away the part before it. Nothing is looked up on disk.
std::string heuristic_realpath(const std::string& path);

}  // namespace macOS_hips
