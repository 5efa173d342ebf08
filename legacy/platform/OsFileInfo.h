#pragma once
// What the OS layer tells about a file by its path, without opening it.

#include <cstdint>

// Kind flags of a file.
enum OsFileKind : std::uint32_t {
    kOsFileKindDirectory = 8,
    kOsFileKindSymbolicLink = 16,  // the path itself; the other flags describe its target
    kOsFileKindRegular = 64,
    kOsFileKindExecutable = 0x400,  // any execute permission bit
};

// Follows symbolic links; a "/dev/fd/<n>" path is answered from that descriptor. Each out
// pointer may be null: the modification time as a file time, the size in bytes, the kind
// flags. 0, or -1 with errno in the last error.
int OsStatPath(const char* path, const void* reserved, std::uint64_t* modificationTime,
               std::uint64_t* size, std::uint32_t* kind);
