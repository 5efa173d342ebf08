#pragma once
// The BSD call that lists the mounted file systems, getmntinfo, as far as the agent uses it:
// the folder each file system is mounted on.
//
// The list is the kernel's mount table as the other disk stand-ins read it
// (/proc/self/mountinfo, or the replay file that DiskArbitration_control.h names), read
// afresh at every call and in the table's order, with its escapes ("\040" for a space)
// decoded; a folder longer than the field is cut to fit. Kept in a namespace of its own
// because the C library has an unrelated struct statfs.
//
// As on macOS the returned table belongs to the system and is not freed by the caller; it
// stays valid until the same thread's next call. The flags are accepted and ignored: the
// table never waits for a file system. The result is the number of entries, 0 when the mount
// table cannot be read. Any thread may call.

#include <cstddef>

namespace platform::mount {

inline constexpr int MNT_WAIT = 1;
inline constexpr int MNT_NOWAIT = 2;

inline constexpr std::size_t kMountPathSize = 1024;

struct statfs {
    char f_mntonname[kMountPathSize];  // NUL-terminated
};

int getmntinfo(statfs** mntbufp, int flags);

}  // namespace platform::mount
