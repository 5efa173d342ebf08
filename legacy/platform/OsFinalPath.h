#pragma once
// The final path of a file: where the file the path or descriptor names really lies, as the
// system tells it for the open file. Paths may be of any length (OsLongPath.h); a path the
// system's descriptor query cannot hold is found again by the file's identity (platform
// fspath). Failures leave the reason in the calling thread's last error. Reentrant; the
// hooks are set once, before use.

#include <cstddef>
#include <optional>
#include <string>

// What layers above this one know of paths: the firmlinked form of a path (none when no
// firmlink applies) and the target of an alias file (empty when the path is no alias, or
// its target cannot be found). Without hooks, neither ever applies.
struct OsFinalPathHooks {
    std::optional<std::string> (*translateFirmlinks)(const std::string& path) = nullptr;
    std::string (*resolveBookmarkPath)(const std::string& path) = nullptr;
};

// Installs the hooks for the whole process; a member left null is not asked.
void OsSetFinalPathHooks(const OsFinalPathHooks& hooks);

// The path of the open descriptor. With `noFirmlink`, a path found by the file's identity is
// turned into its firmlinked form. None with the reason in the last error (layer code 10
// for an identity the system answers wrongly, 8 for a path too long for any buffer, 2 out of
// memory, else the system error).
std::optional<std::string> OsDescriptorPath(int descriptor, int noFirmlink);

// The final path of the file at `path`, after an alias file's target: the path opened
// (without blocking) and asked of its descriptor.
std::optional<std::string> OsFinalPathQuery(const char* path, int noFirmlink);
std::optional<std::string> OsFinalPathOfPath(const char* path, int noFirmlink);
std::optional<std::string> OsFinalPathOfDescriptor(int descriptor, int noFirmlink);

// The final path into the buffer with its terminator: 0, or -1 when it cannot be found, or
// with layer code 8 when it does not fit.
int OsGetFinalPath(const char* path, const void* reserved, char* buffer, std::size_t size);

// Copies the path unchanged, cut to size - 1 bytes: the length copied, -1 for a size of 0.
int OsCopyPathText(const char* path, const void* reserved, char* buffer, std::size_t size);
