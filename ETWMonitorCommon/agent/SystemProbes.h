#pragma once
// Probes of the operating system that the agent's status depends on. They never fail.

#include <string>
#include <vector>

class IReporting;

// Whether the running macOS is at least major.minor.patch.
bool isOperatingSystemAtLeast(int major, int minor, int patch);

// Whether the process holds Full Disk Access: every probe file that exists (paths of the
// macOS file system, looked up under the platform's root) is readable, and at least one
// exists. When none exists, that is logged as an error and the answer is false.
bool hasFullDiskAccess(const std::vector<std::string>& paths, IReporting* reporting);
