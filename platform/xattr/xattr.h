#pragma once
// Extended attributes as the BSD calls take them: a name, a value, a position (meaningful
// for the resource fork only, which this system never touches: any other position is
// EINVAL) and an options word.
//
// Linux keeps attribute names in namespaces, so the stand-in stores every name in the
// "user." namespace: "com.apple.FinderInfo" lies on disk as "user.com.apple.FinderInfo",
// where Debian's getfattr and setfattr see it. Listing answers the names of that namespace
// only, without the prefix, each NUL-terminated. A missing attribute fails with ENODATA,
// Linux's spelling of ENOATTR; a file system without user attributes with ENOTSUP.
//
// The descriptor forms also take a descriptor that names a symbolic link itself
// (O_SYMLINK of platform/fcntl), which Linux's own descriptor calls refuse. Linux allows no
// user attributes on a symbolic link: such calls fail with EPERM, where the link's target
// is never touched. Results as the BSD calls give them: a length or 0, or -1 with errno
// set. Any thread may call.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::xattr {

// Options: act on a final symbolic link itself. The setters also take 0x0002 (fail when the
// attribute exists) and 0x0004 (fail when it does not); any other bit is EINVAL. (Those two
// keep no names here: Linux's headers spell them as macros of other values.)
inline constexpr int XATTR_NOFOLLOW = 0x0001;

// The Finder's 32-byte record of a file: type and creator codes, flags, position.
inline constexpr const char* XATTR_FINDERINFO_NAME = "com.apple.FinderInfo";

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size,
                 std::uint32_t position, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size, std::uint32_t position,
                  int options);
int setxattr(const char* path, const char* name, const void* value, std::size_t size,
             std::uint32_t position, int options);
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, std::uint32_t position,
              int options);
// With a null buffer or a size of 0: the size the list needs.
ssize_t listxattr(const char* path, char* names, std::size_t size, int options);
ssize_t flistxattr(int fd, char* names, std::size_t size, int options);
int removexattr(const char* path, const char* name, int options);
int fremovexattr(int fd, const char* name, int options);

}  // namespace platform::xattr
