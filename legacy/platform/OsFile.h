#pragma once
// File handles of the platform layer and the operations on files by path.
//
// A handle (OsFile) pairs a buffered stdio stream with its descriptor, owned by the caller
// from an open to OsFileClose. Failures return null or -1 and leave the reason in the
// calling thread's last error (OsLastError.h): kind 0 with errno for a system failure, layer
// code 10 for arguments this layer does not accept, 15 for a lock wait that ran out, 96 for
// a file that was replaced since it was examined. Every open leaves no descriptor open when
// it fails, and marks its descriptor close-on-exec.
//
// One handle may be used from several threads: every read, write, flush, seek, truncate and
// descriptor query locks the stream for its length. Reads and writes may be mixed freely;
// the handle repositions its stream between them, as stdio requires.
//
// Paths may be of any length (OsLongPath.h). A descriptor path, "/dev/fd/" and a decimal
// number, names that open descriptor of the process: an open duplicates it, a delete
// empties it. The `reserved` arguments carry nothing on this platform.

#include <cstddef>
#include <cstdint>

struct OsFile;

// Access flags. The flags without kOsFileLock, masked with 0xC000FFCF, are the access index:
// 0 or 1 read ("r", shared lock), 2 write ("w", exclusive lock), 3 read and write ("r+",
// exclusive lock); any other value is refused. Bits 4, 5 and 16 to 27 but 24 are ignored.
inline constexpr std::uint32_t kOsFileLock = 0x100;            // whole-file lock, waited for
inline constexpr std::uint32_t kOsFileUnbuffered = 0x1000000;  // also allows range locks
inline constexpr std::uint32_t kOsFileNoFollow = 0x10000000;   // a final link is not followed
inline constexpr std::uint32_t kOsFileNonBlocking = 0x20000000;

// Creation modes: 1 create a new file (fails when it exists), 2 create or truncate, 3 open
// an existing file, 4 open or create, 5 open an existing file and truncate it. New files get
// the permission bits 0600.
inline constexpr std::uint32_t kOsCreateNew = 1;
inline constexpr std::uint32_t kOsCreateAlways = 2;
inline constexpr std::uint32_t kOsOpenExisting = 3;
inline constexpr std::uint32_t kOsOpenAlways = 4;
inline constexpr std::uint32_t kOsTruncateExisting = 5;

// OsFileOpenEx without a lock wait.
OsFile* OsFileOpen(const char* path, const void* reserved, std::uint32_t access,
                   std::uint32_t creation);

// Opens the file. With kOsFileLock it then takes a whole-file advisory lock (flock), trying
// again while another holder has it, every fifth of the wait (at least every 200 ms) until
// the wait is used up: then layer code 15. A descriptor path is checked against the access
// asked for (EACCES when the descriptor does not allow it, or appends where writing is
// asked), emptied when the creation mode truncates, rewound to 0 and duplicated; it takes no
// lock. The lock wait sleeps on the calling thread.
OsFile* OsFileOpenEx(const char* path, const void* reserved, std::uint32_t access,
                     std::uint32_t creation, std::int32_t lockWaitMs);

// OsFileOpen for a path that a text names, such as a version file's: a descriptor path there
// is no file but a descriptor that some other part of the process holds, whose offset an open
// would share, so it fails as a missing file does (ENOENT) and nothing is opened. Paths the
// program makes from descriptors of its own go through OsFileOpen or OsFileOpenDescriptor.
OsFile* OsFileOpenPathOnly(const char* path, std::uint32_t access, std::uint32_t creation);

// The descriptor path "/dev/fd/<descriptor>" opened with creation mode 3.
OsFile* OsFileOpenDescriptor(int descriptor, std::uint32_t access);

// A handle that owns the descriptor, with the stdio stream mode; null with the descriptor
// closed on failure.
OsFile* OsFileFromDescriptor(int descriptor, const char* streamMode);

// Opens `name` relative to the folder (a descriptor) with the access and creation mode (the
// lock flag is refused): a close-on-exec descriptor, or -1. With `openLink` set and without
// kOsFileNoFollow, a final symbolic link is opened itself instead of its target, for status
// and attribute calls.
int OsOpenAtDescriptor(int folder, const char* name, std::uint32_t access, std::uint32_t creation,
                       int openLink);
OsFile* OsFileOpenAt(int folder, const char* name, std::uint32_t access, std::uint32_t creation);

// The access flags translated without opening anything: 0, or -1 with layer code 10. The
// flags come back without kOsFileLock and the ignored bits (4, 5, 16 to 23, 25 to 27); the
// open(2) flags include the creation mode, O_NOFOLLOW and O_NONBLOCK as asked; the lock bit
// is 1 when kOsFileLock was given; the share kind 1 for reading, 2 for writing. Any out
// pointer but `access` may be null.
int OsFileAccessInfo(std::uint32_t* access, std::uint32_t creation, int* openFlags, int* lockBit,
                     int* shareKind, const char** streamMode);

// Closes the stream, its descriptor and an attached descriptor, and frees the handle: 0, or
// -1 when a close failed (the handle is freed all the same). A null handle is ignored.
int OsFileClose(OsFile* file);

// Bytes moved at the current position: a read is short only at the end of the file; a write
// is short or failed only on an error. -1 on failure.
std::int64_t OsFileRead(OsFile* file, void* buffer, std::uint64_t length);
std::int64_t OsFileWrite(OsFile* file, const void* buffer, std::uint64_t length);

// Writes out what the stream holds and drops what it read ahead, keeping the position: 0 or
// -1.
int OsFileFlush(OsFile* file);

// Sets the file's length and moves to it: 0 or -1.
int OsFileTruncate(OsFile* file, std::uint64_t length);

// Origin 0 from the start, 1 from the current position, 2 from the end: the new position,
// or -1 (an unknown origin is an invalid argument, layer code 10).
std::int64_t OsFileSeek(OsFile* file, std::int64_t offset, int origin);

// The file's size in bytes, what is still buffered included, or -1.
std::int64_t OsFileGetSize(OsFile* file);

// After a flush: the attached descriptor when there is one, else the stream's; -1 for a null
// handle.
int OsFileGetDescriptor(OsFile* file);
// Attaches a descriptor that is closed with the handle: 0, or -1 for a null handle.
int OsFileAttachDescriptor(OsFile* file, int descriptor);

// The stream's buffering: kind 0 full, 1 line, 2 none, with the size and the caller's buffer
// (null: the stream's own). 0 or -1.
int OsFileChangeBuffering(OsFile* file, int kind, std::size_t size, char* buffer);

// Byte-range advisory locks (fcntl) of `length` bytes from `offset`, for handles opened
// with kOsFileUnbuffered only (else ENOTSUP). Kinds: 1 shared, 2 shared and wait, 3
// exclusive, 4 exclusive and wait, 5 test for a shared one, 6 test for an exclusive one
// (EAGAIN when a lock of another process is in the way); any other kind is EINVAL. 0 or -1.
int OsFileLockRange(OsFile* file, int kind, std::uint64_t offset, std::uint64_t length);
int OsFileUnlockRange(OsFile* file, std::uint64_t offset, std::uint64_t length);

// The file's inode and device: 0, or -1 when they cannot be read.
int OsFileGetIdentity(OsFile* file, std::uint64_t* inode, std::uint64_t* device);

// Marks the descriptor close-on-exec unless it already is: 0, or -1 with the system error.
int OsSetCloseOnExec(int descriptor);

// The descriptor that a path "/dev/fd/<n>" names: the decimal number up to the first
// non-digit; -1 for any other path.
int OsFdFromDevPath(const char* path);

// Removes the file; a descriptor path is emptied instead, an empty path fails with EPERM.
// OsDeleteFileAt with a folder (not -1) removes the path's name part relative to it. 0 or -1.
int OsDeleteFile(const char* path, const void* reserved);
int OsDeleteFileAt(int folder, const char* path);

// Removes the file, but only while its folder holds the file with that inode and device
// (both 0: any file): 0, or -1 with layer code 96 when it was replaced.
int OsDeleteFileIfSame(const char* path, const void* reserved, std::uint64_t inode,
                       std::uint64_t device);

// Sets the length of the file at `path`, but only while it is the file with that inode and
// device (both 0: any file): 0, or -1 with layer code 96 when it was replaced.
int OsTruncateFileIfSame(const char* path, const void* reserved, std::uint64_t length,
                         std::uint64_t inode, std::uint64_t device);

// Renames; flag bit 0 allows replacing an existing target (else EEXIST). A descriptor path
// on either side fails with EXDEV. 0 or -1.
int OsMoveFile(const char* source, const void* sourceReserved, const char* target,
               const void* targetReserved, std::uint32_t flags);

// Copies the file's content and Unix attributes (OsCopyFileEx, OsFileHelpers.h): flag bit 0
// replaces an existing target, bit 1 appends to an existing one. 0 or -1.
int OsCopyFile(const char* source, const void* sourceReserved, const char* target,
               const void* targetReserved, std::uint32_t flags);

// The length of the path's folder part with its last "/" (0 without one). `name` (may be
// null) receives the text after the last "/", "." when the path ends with "/", or the whole
// path.
std::size_t OsSplitPath(const char* path, const char** name);

// open(2) of a path of any length with permission bits 0600 for a new file: the descriptor,
// or -1 with errno set and recorded as the last error.
int OsOpen(const char* path, int flags);
