#pragma once
// Test-only steering of the stand-in in chflags.h. Not for production code.

namespace platform_control {

// While on, file flags are kept in memory per file (device and inode), every BSD flag as it
// was set, so that tests need neither CAP_LINUX_IMMUTABLE nor a file system with inode
// flags. Switching it off forgets them.
void useMemoryFileFlags(bool on);

}  // namespace platform_control
