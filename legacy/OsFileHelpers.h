#pragma once
// File helpers of the OS layer above the platform's file handles (legacy/platform/OsFile.h):
// copying between handles and between files, a truncate that first checks the file's
// identity, and the trailing separator of folder paths. Failures leave the reason in the
// calling thread's last error (legacy/platform/OsLastError.h). Reentrant; no state.

#include <cstddef>
#include <cstdint>

struct OsFile;

// Copies from the source's position in blocks of 1,024 bytes (or the limit, when smaller),
// writing each block completely, until the end of the source or until `limit` bytes (-1: no
// limit): the bytes copied, or -1 when a read or a write failed.
std::int64_t OsFileCopyData(OsFile* source, OsFile* destination, std::int64_t limit);

// Copies the file at `source` to `target`: flag bit 1 appends to an existing target (which
// must exist), else bit 0 creates or replaces the target and without it the target must not
// exist yet. Afterwards the source's Unix attributes (permissions, owner, times) go onto the
// target, where a failure does not count. 0, or -1 when a file could not be opened or the
// copy failed.
int OsCopyFileEx(const char* source, const void* sourceReserved, const char* target,
                 const void* targetReserved, std::uint32_t flags);

// Sets the handle's length, but only while its file is the one with that inode and device:
// at once when both are 0 or the handle's identity cannot be read; else 0, or -1 with layer
// code 96 without touching the file.
int OsFileTruncateChecked(OsFile* file, std::uint64_t length, std::uint64_t inode,
                          std::uint64_t device);

// Appends "/" to a non-empty text that does not end with one, when the buffer of `size`
// bytes has room for it and the terminator.
void AppendPathSeparator(char* buffer, std::size_t size);
