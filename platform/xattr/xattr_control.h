#pragma once
// Test-only steering of the stand-in in xattr.h. Not for production code.

namespace platform_control {

// While on, every call of xattr.h keeps its attributes in memory, per file (device and inode
// of the file the path or descriptor names, after links when they are followed) instead of
// on disk, so that tests run on file systems without user attributes. Switching it off
// forgets them.
void useMemoryExtendedAttributes(bool on);

}  // namespace platform_control
