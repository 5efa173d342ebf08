#pragma once
// The BSD file flags of an open file (st_flags of its status, set with fchflags), as far
// as Linux keeps them: its inode flags (FS_IOC_GETFLAGS and FS_IOC_SETFLAGS). Linux has one
// immutable and one append-only flag where the BSDs have a user and a system one of each:
// setting either sets Linux's, which reads back as the system flag; no-dump maps to no-dump.
// Other BSD flags have no place on Linux and read as clear; Linux's own flags are kept as
// they are. Setting the immutable or append-only flag needs CAP_LINUX_IMMUTABLE, and file
// systems without inode flags fail with ENOTTY. 0, or -1 with errno set. Any thread may call.

#include <cstdint>

namespace platform::chflags {

inline constexpr std::uint32_t UF_NODUMP = 0x00000001;
inline constexpr std::uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr std::uint32_t UF_APPEND = 0x00000004;
inline constexpr std::uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr std::uint32_t SF_APPEND = 0x00040000;

// The flags of the file open on the descriptor (what fstat's st_flags holds on the BSDs).
int fgetflags(int fd, std::uint32_t* flags);
int fchflags(int fd, std::uint32_t flags);

}  // namespace platform::chflags
