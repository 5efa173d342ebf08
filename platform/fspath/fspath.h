#pragma once
// Where an open file lies, as the BSD calls tell it: the path of a descriptor (fcntl with
// F_GETPATH), a file's file-system id and file id (getattrlist), the path of such an id pair
// (fsgetpath), and the open flag that opens a final symbolic link itself (O_SYMLINK).
//
// The descriptor's path is Linux's own record of it, /proc/self/fd/<n>, which has no
// firmlinks, so both F_GETPATH forms answer the same. The file-system id is the device
// number (its low and high 32 bits), the file id the inode number. Linux cannot find a path
// by file id: fsgetpath fails with ENOTSUP unless a test installs a resolver
// (fspath_control.h). Results as the BSD calls give them; -1 with errno set on failure.
// Any thread may call.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::fspath {

// Opens a final symbolic link itself, not its target; the descriptor allows status, path
// and attribute queries, no reads or writes (Linux's O_PATH).
inline constexpr int O_SYMLINK = O_PATH | O_NOFOLLOW;

inline constexpr int F_GETPATH = 50;
inline constexpr int F_GETPATH_NOFIRMLINK = 102;
// The buffer F_GETPATH fills: the system's longest path with its terminator.
inline constexpr std::size_t kGetPathBufferSize = 1024;

// fcntl(fd, F_GETPATH or F_GETPATH_NOFIRMLINK, buffer): 0 with the terminated path in the
// buffer of kGetPathBufferSize bytes; ENOSPC when it does not fit, EBADF for a descriptor
// that is not open or names no file-system object (a pipe, a socket), EINVAL for another
// command.
int fcntl_getpath(int fd, int command, char* buffer);

struct fsid_t {
    std::int32_t val[2];
};

using attrgroup_t = std::uint32_t;
inline constexpr std::uint16_t ATTR_BIT_MAP_COUNT = 5;
inline constexpr attrgroup_t ATTR_CMN_FSID = 0x00000004;
inline constexpr attrgroup_t ATTR_CMN_FILEID = 0x02000000;

struct attrlist {
    std::uint16_t bitmapcount;  // ATTR_BIT_MAP_COUNT
    std::uint16_t reserved;
    attrgroup_t commonattr;
    attrgroup_t volattr;
    attrgroup_t dirattr;
    attrgroup_t fileattr;
    attrgroup_t forkattr;
};

// getattrlist of a descriptor for the common attributes ATTR_CMN_FSID and ATTR_CMN_FILEID
// only (any other attribute, or options, is EINVAL): the buffer receives the 32-bit length
// of the answer, then the fsid_t and the 64-bit file id of those asked for, packed; a buffer
// too small for the answer receives what fits. 0, or -1 with errno.
int fgetattrlist(int fd, const attrlist* list, void* buffer, std::size_t size,
                 std::uint32_t options);

// The path of the file with that id on that file system into the buffer: the length stored,
// its terminator included; ENOSPC when the buffer is too small.
ssize_t fsgetpath(char* buffer, std::size_t size, const fsid_t* fsid, std::uint64_t fileId);

}  // namespace platform::fspath
