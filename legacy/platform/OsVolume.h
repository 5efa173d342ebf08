#pragma once
// Volume facts and file flags of the platform layer: free space, the kind of volume a path
// lies on, and the immutable and append-only flags that stand in the way of changing a
// file. Failures leave the reason in the calling thread's last error. Reentrant; no state.

#include <cstddef>
#include <cstdint>

// Flags of OsGetVolumeFlags.
inline constexpr std::uint32_t kOsVolumeLocal = 1;
inline constexpr std::uint32_t kOsVolumeRemote = 4;
inline constexpr std::uint32_t kOsVolumeReadOnly = 8;
inline constexpr std::uint32_t kOsVolumeNoExecute = 0x10;
inline constexpr std::uint32_t kOsVolumeQuotas = 0x20;
inline constexpr std::uint32_t kOsVolumeRootFileSystem = 0x40;

// Bytes free to unprivileged users on the path's volume (any path length), or -1.
std::int64_t OsGetFreeSpace(const char* path);

// The flags of the path's volume (kind 1, the only one) into the first 32 bits of the
// output, which is cleared to `length` bytes first: local or remote, and read-only,
// no-execute, quotas and root file system as they apply. -1 without a last error for
// another kind or a length under 4; -1 with the system error when the volume cannot be
// examined. The path goes to the system as it is.
int OsGetVolumeFlags(const char* path, const void* reserved, int kind, void* flags,
                     std::size_t length);

// Clears the user and system immutable and append-only flags of the open file, keeping its
// other flags: 0, or -1 (EBADF for a negative descriptor).
int OsClearImmutableFlags(int descriptor);
