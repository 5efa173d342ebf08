#pragma once
// File helpers of the OS layer above the platform's file handles (legacy/platform/OsFile.h):
// whole reads and writes, inserting and deleting byte ranges inside a file, reading up to a
// delimiter, copying between handles and between files, a truncate that first checks the
// file's identity, and the trailing separator of folder paths. Failures leave the reason in
// the calling thread's last error (legacy/platform/OsLastError.h): the system's errno, or
// layer code 10 for a range outside the file, 2 when memory runs out. Reentrant; no state.

#include <cstddef>
#include <cstdint>

struct OsFile;

// Copies from the source's position in blocks of 1,024 bytes (or the limit, when smaller),
// writing each block completely, until the end of the source or until `limit` bytes (-1: no
// limit): the bytes copied, or -1 when a read or a write failed.
std::int64_t OsFileCopyData(OsFile* source, OsFile* destination, std::int64_t limit);

// Writes all `length` bytes at the handle's position, repeating short writes: the length, or
// -1.
std::int64_t OsFileWriteAll(OsFile* file, const void* buffer, std::uint64_t length);

// Reads until `length` bytes have come or the file ends: the bytes read, or -1.
std::int64_t OsFileReadAll(OsFile* file, void* buffer, std::uint64_t length);

// Inserts `length` bytes of `data` at `offset` (at most the file's size; the size itself
// appends), moving what follows up: the length, or -1. The handle must be open for reading
// and writing; afterwards it stands after the inserted bytes. A failure half-way leaves the
// file extended with its tail partly moved.
std::int64_t OsFileInsertRange(OsFile* file, std::uint64_t offset, const void* data,
                               std::uint64_t length);

// Removes `length` bytes from `offset` (the range must lie inside the file), moving what
// follows down and shortening the file: the length, or -1.
std::int64_t OsFileDeleteRange(OsFile* file, std::uint64_t offset, std::uint64_t length);

// Reads one byte at a time up to and including `delimiter`, or to the end of the file, into a
// heap buffer (malloc'd, the caller frees it) that it allocates (1,024 bytes) when `*buffer`
// is null and doubles as needed, keeping `*size` its size. The text is terminated: the bytes
// stored, the delimiter included (0 at the end of the file), or -1 when a read or an
// allocation failed (the buffer stays the caller's to free).
std::int64_t OsReadDelimited(OsFile* file, char** buffer, std::size_t* size, char delimiter);

// Copies the file at `source` to `target`: flag bit 1 appends to an existing target (which
// must exist), else bit 0 creates or replaces the target and without it the target must not
// exist yet. Afterwards the source's Unix attributes (permissions, owner, times) go onto the
// target, where a failure does not count. 0, or -1 when a file could not be opened or the
// copy failed.
int OsCopyFileEx(const char* source, const void* sourceReserved, const char* target,
                 const void* targetReserved, std::uint32_t flags);

// Replaces the file at `path` with `length` bytes of `data` without ever leaving it cut short:
// the bytes go to a new file beside it (its folder must exist), which is written in full,
// flushed to the disk and then renamed over the old one, so that a failed write (a full disk)
// leaves the old file as it was and removes the new one. The file keeps the old one's
// permission bits (0600 for a new file). A symbolic link at `path` is replaced, not followed.
// 0, or -1 with the failure's reason as the last error.
int OsReplaceFileContents(const char* path, const void* data, std::uint64_t length);

// Makes the folder (and missing parents) with mode 0700, or sets an existing one to 0700 when it
// is open to others: for caches of what was downloaded, which another user must neither read
// nor fill, whatever mode an older version gave them. A link or another owner's folder in its
// place is refused (layer code 10). 0, or -1 with the reason as the last error.
int OsEnsurePrivateDirectory(const char* path);

// Sets the handle's length, but only while its file is the one with that inode and device:
// at once when both are 0 or the handle's identity cannot be read; else 0, or -1 with layer
// code 96 without touching the file.
int OsFileTruncateChecked(OsFile* file, std::uint64_t length, std::uint64_t inode,
                          std::uint64_t device);

// Appends "/" to a non-empty text that does not end with one, when the buffer of `size`
// characters has room for it and the terminator: narrow, 32-bit wide and UTF-16 texts.
void AppendPathSeparator(char* buffer, std::size_t size);
void AppendPathSeparatorW(wchar_t* buffer, std::size_t size);
void AppendPathSeparatorU16(char16_t* buffer, std::size_t size);
