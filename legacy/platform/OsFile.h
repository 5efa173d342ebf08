#pragma once
// File handles of the OS layer: a buffered stdio stream over its own descriptor, owned
// by the caller from OsFileOpen to OsFileClose. Failures return null or -1 and leave the
// reason in the calling thread's last error (OsLastError.h): kind 0 with errno for a
// system failure, layer code 10 for arguments this layer does not accept.
//
// One handle may be used from several threads: every call locks the stream for its length.
// Reads and writes may be mixed freely; the handle repositions its stream between them, as
// stdio requires.

#include <cstdint>

struct OsFile;

// Access flags: with bits 4, 5 and 16 to 29 ignored, 0 or 1 read ("r"), 2 write ("w"),
// 3 read and write ("r+"). Whole-file locks (bit 8) are not available here and are
// refused. Dispositions: 1 create a new file (fails when it exists), 2 create or
// truncate, 3 open an existing file, 4 open or create, 5 open an existing file and
// truncate it; new files get the permission bits 0600. A path "/dev/fd/<n>" duplicates
// that open descriptor (which must allow the access asked for; dispositions 2 and 5 empty
// it) instead of opening a file. The descriptor is close-on-exec. `reserved` is ignored.
OsFile* OsFileOpen(const char* path, const void* reserved, std::uint32_t access,
                   std::uint32_t disposition);

// A handle on an inherited descriptor, opened as its path "/dev/fd/<n>" with disposition 3
// (so with the access checks and the duplicate of OsFileOpen) and rewound to offset 0: the
// sender's position is shared with the duplicate, and a reader or writer must start at the
// beginning whatever the sender did last. Nothing is truncated. Null with the last error set.
OsFile* OsFileOpenDescriptor(int descriptor, std::uint32_t access);

// The descriptor that a path "/dev/fd/<n>" names: the decimal number up to the first
// non-digit; -1 for any other path.
int OsFdFromDevPath(const char* path);

// Closes the stream and its descriptor and frees the handle: 0, or -1 when the close
// failed (the handle is freed all the same). A null handle is ignored.
int OsFileClose(OsFile* file);

// The handle's descriptor after its stream has been flushed, or -1 for a null handle.
int OsFileGetDescriptor(OsFile* file);

// Bytes moved at the current position: a short read only at the end of the file; -1 on
// failure.
std::int64_t OsFileRead(OsFile* file, void* buffer, std::uint64_t length);
std::int64_t OsFileWrite(OsFile* file, const void* buffer, std::uint64_t length);

// Copies from the source's position in blocks of 1,024 bytes (or the limit, when smaller),
// writing each block completely, until the end of the source or until `limit` bytes (-1: no
// limit): the bytes copied, or -1 when a read or a write failed.
std::int64_t OsFileCopyData(OsFile* source, OsFile* destination, std::int64_t limit);

// Origin 0 from the start, 1 from the current position, 2 from the end: the new position,
// or -1 (an unknown origin is an invalid argument).
std::int64_t OsFileSeek(OsFile* file, std::int64_t offset, int origin);

// Writes out what the stream holds: 0 or -1.
int OsFileFlush(OsFile* file);

// Sets the file's length and moves to it: 0 or -1.
int OsFileTruncate(OsFile* file, std::uint64_t length);

// The file's size in bytes, what is still buffered included, or -1.
std::int64_t OsFileGetSize(OsFile* file);

// The file's inode and device: 0, or -1 when they cannot be read.
int OsFileGetIdentity(OsFile* file, std::uint64_t* inode, std::uint64_t* device);

// Empties the file at `path`, but only while it is the file with that inode and device
// (both 0: any file): 0, or -1 with layer code 96 when it was replaced.
int OsTruncateFileIfSame(const char* path, const void* reserved, std::uint64_t length,
                         std::uint64_t inode, std::uint64_t device);

// Removes the file at `path`, but only while it is the file with that inode and device
// (both 0: any file): 0, or -1 with layer code 96 when it was replaced.
int OsDeleteFileIfSame(const char* path, const void* reserved, std::uint64_t inode,
                       std::uint64_t device);

// open(2) with the given flags and permission bits 0600 for a new file: the descriptor, or
// -1 with errno set (and recorded as the last error).
int OsOpen(const char* path, int flags);
