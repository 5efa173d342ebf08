#pragma once
// The BSD calls that describe mounted file systems, as far as the system uses them:
// getmntinfo, the folder each file system is mounted on, and statfs and fstatfs, the
// volume of one file: its block size, its block counts and its mount flags.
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
#include <cstdint>

namespace platform::mount {

inline constexpr int MNT_WAIT = 1;
inline constexpr int MNT_NOWAIT = 2;

inline constexpr std::size_t kMountPathSize = 1024;

inline constexpr std::uint32_t MNT_RDONLY = 0x00000001;
inline constexpr std::uint32_t MNT_NOEXEC = 0x00000004;
inline constexpr std::uint32_t MNT_LOCAL = 0x00001000;
inline constexpr std::uint32_t MNT_QUOTA = 0x00002000;
inline constexpr std::uint32_t MNT_ROOTFS = 0x00004000;

// As on the BSDs, the functions below share the structure's name: spell the type
// `struct statfs` where both are seen.
struct statfs {
    std::uint32_t f_bsize;             // block size of the counts
    std::uint64_t f_blocks;            // blocks in all
    std::uint64_t f_bavail;            // blocks free to unprivileged users
    std::uint32_t f_flags;             // MNT_* flags
    char f_mntonname[kMountPathSize];  // NUL-terminated
};

int getmntinfo(struct statfs** mntbufp, int flags);
int statfs(const char* path, struct statfs* buffer);
int fstatfs(int fd, struct statfs* buffer);

}  // namespace platform::mount
