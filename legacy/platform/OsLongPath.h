#pragma once
// Paths of any length. The system's path calls refuse paths of 1,024 bytes or more (the
// macOS limit, kept here so that the agent behaves alike on both), yet detection modules and
// the update engine work on arbitrary trees. Every path call of the platform layer therefore
// goes through a front end here: a path shorter than kOsLongPathLength goes straight to the
// system; a longer one is first split into an open folder and a remaining relative path
// short enough for the system, and the call is made relative to that folder.
//
// Front ends take the arguments of the system call they stand for and give its result: -1
// (null for OsOpendirPath) with errno set on failure, which is left as the system set it.
// They do not touch the layer's last error (OsRenamePath of a null path excepted). The
// long forms (OsLong*) do the split for a long path; given a short one they fail with
// EINVAL. No shared state: each split opens and closes its own descriptors; only
// OsChdirPath changes the process (its working folder), so it is not safe against threads
// that use relative paths meanwhile.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/mount/mount.h"

// A path is long from this many bytes on.
inline constexpr std::size_t kOsLongPathLength = 1024;

// The split of a long path: the folder opened for it (-1 when none was opened) and the rest
// of the path, inside the caller's text. The folder belongs to whoever asked for the split.
struct OsLongPathParts {
    int folder;
    const char* remaining;
};

// Splits while the rest is long: opens the longest run of leading components that ends
// before byte 1,023 (relative to the previous folder, or to the working folder for a
// relative path), and continues after it. A short path gives (-1, path); a null path, a
// first component of 1,023 bytes or more (ENAMETOOLONG) or a failed open gives (-1, null).
OsLongPathParts OsLongPathSplit(const char* path);

// A copy (malloc'd; free() it) of the longest run of whole leading components of the path
// whose end lies before byte offset `limit` (a leading "/" belongs to the first), and its
// length; null with ENAMETOOLONG when the first component alone reaches the limit, or with
// ENOMEM.
char* OsLongPathPrefix(const char* path, std::size_t* length, std::size_t limit);

// open(2); a new file gets the permission bits 0600. A volume path ("/.vol/<device>/<id>",
// platform/volfs) is opened by its file id.
int OsOpenPath(const char* path, int flags);
int OsLongOpen(const char* path, int flags, mode_t mode);

// unlink(2). With a folder (not -1), the name part of the path (after its last "/") is
// removed relative to that folder instead.
int OsUnlinkPath(int folder, const char* path);
int OsLongUnlink(const char* path);

// access(2).
int OsAccessPath(const char* path, int mode);
int OsLongAccess(const char* path, int mode);

// rename(2). A null path on either side fails with EFAULT, also as the last error. When one
// side is long, the other (short) side stays relative to the working folder.
int OsRenamePath(const char* from, const char* to);
int OsLongRename(const char* from, const char* to);

// lstat(2) into `status`; `isLink` (may be null) tells whether the path itself is a
// symbolic link, and with `follow` set the status is then that of the link's target.
int OsLstatPath(const char* path, struct stat* status, int* isLink, int follow);
int OsLongLstat(const char* path, struct stat* status, int* isLink, int follow);
// OsLstatPath for callers that only ever see short paths: long ones go to the system.
int OsLstatShort(const char* path, struct stat* status, int* isLink, int follow);
// stat(2), following links; a null status fails with EFAULT.
int OsStatPathFollow(const char* path, struct stat* status);

// statfs of the volume (platform/mount).
int OsStatfsPath(const char* path, struct platform::mount::statfs* status);
int OsLongStatfs(const char* path, struct platform::mount::statfs* status);

// utimes(2): access and modification times, or now for null.
int OsUtimesPath(const char* path, const struct timeval times[2]);
int OsLongUtimes(const char* path, const struct timeval times[2]);

// chmod(2).
int OsChmodPath(const char* path, mode_t mode);
int OsLongChmod(const char* path, mode_t mode);

// chown(2), following links; -1 leaves that owner as it is. Callers set owners only where
// keeping the old one is acceptable, so the result is not reported.
void OsChownPath(const char* path, uid_t user, gid_t group);
void OsLongChown(const char* path, uid_t user, gid_t group);

// opendir(3).
DIR* OsOpendirPath(const char* path);
DIR* OsLongOpendir(const char* path);

// chdir(2); a null path fails with EINVAL. A path over 1,024 bytes is walked: each longest
// run of whole components that ends before byte 1,024 is entered in turn. A failing step
// leaves the working folder where the last successful one put it.
int OsChdirPath(const char* path);

// Extended attributes (platform/xattr): the options of those calls; with XATTR_NOFOLLOW a
// final symbolic link is acted on itself.
ssize_t OsListXattrPath(const char* path, char* names, std::size_t size, int options);
ssize_t OsLongListXattr(const char* path, char* names, std::size_t size, int options);
ssize_t OsGetXattrPath(const char* path, const char* name, void* value, std::size_t size,
                       std::uint32_t position, int options);
ssize_t OsLongGetXattr(const char* path, const char* name, void* value, std::size_t size,
                       std::uint32_t position, int options);
int OsSetXattrPath(const char* path, const char* name, const void* value, std::size_t size,
                   std::uint32_t position, int options);
int OsLongSetXattr(const char* path, const char* name, const void* value, std::size_t size,
                   std::uint32_t position, int options);
int OsRemoveXattrPath(const char* path, const char* name, int options);
int OsLongRemoveXattr(const char* path, const char* name, int options);

// Opens `name` relative to `folder` for attribute and status calls: a final symbolic link
// itself (platform/fspath O_SYMLINK), anything else read-only. A descriptor, or -1.
int OsLongOpenNoFollow(int folder, const char* name);
