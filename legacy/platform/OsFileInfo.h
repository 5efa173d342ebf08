#pragma once
// What the platform layer tells about files, in a few fixed records instead of the system's
// status structure: a basic record (modification time, size, kind flags), an extended one
// that adds the file's identity, the access and modification times, and a tagged 40-byte
// attribute record (permissions, owner, times) that callers store and put back later.
//
// Paths may be of any length (OsLongPath.h), but for OsGetPathTimes. The path calls whose
// comments say so also take a descriptor path "/dev/fd/<n>" (OsFile.h) and then examine
// that descriptor. Failures return -1 (1 where stated) and leave the reason in the calling
// thread's last error; the Finder-information read behind the kind flags may leave one of
// its own after a success, so read the last error only after a failure. Reentrant; no
// state.

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

struct OsFile;

// Kind flags of a file. Other file types (devices, pipes, sockets, links examined without
// following them) set neither the directory nor the regular-file flag.
enum OsFileKind : std::uint32_t {
    kOsFileKindDirectory = 8,
    kOsFileKindSymbolicLink = 16,  // the path itself; the other flags describe its target
    kOsFileKindRegular = 64,
    kOsFileKindExecutable = 0x400,      // any execute permission bit
    kOsFileKindFinderCreator = 0x1000,  // a Finder creator code other than four blanks
};

// Times are file times: 100-nanosecond ticks since 1601, from whole seconds.
struct OsFileInfo {
    std::uint64_t modificationTime;
    std::uint64_t size;
    std::uint32_t kind;
};

struct OsFileInfoEx {
    std::uint64_t size;
    std::uint64_t fileNumber;  // inode
    std::uint64_t device;      // as OsFileGetIdentity gives it
    std::uint64_t reserved1;
    std::uint64_t modificationTime;
    std::uint32_t kind;  // all bits set when the file could not be examined
    std::uint32_t reserved2;
    std::uint64_t reserved3;
};

#pragma pack(push, 4)
struct OsFileTimes {
    std::int64_t accessSeconds;  // since 1970
    std::int32_t accessNanoseconds;
    std::int64_t modificationSeconds;
    std::int32_t modificationNanoseconds;
};
static_assert(sizeof(OsFileTimes) == 24);

// The stored form of a file's Unix attributes, native byte order.
struct UnixAttributes {
    char tag[4];         // "UNIX"
    std::uint32_t mode;  // permission and file-type bits
    std::uint32_t user;
    std::uint32_t group;
    std::int64_t accessSeconds;
    std::int32_t accessNanoseconds;
    std::int64_t modificationSeconds;
    std::int32_t modificationNanoseconds;
};
#pragma pack(pop)
inline constexpr std::uint32_t kUnixAttributesSize = 40;
static_assert(sizeof(UnixAttributes) == kUnixAttributesSize);

// The basic record of the path (links followed, trailing "/" removed) or, for a null path,
// of the descriptor. A null record answers 0 at once. 0 or -1.
int OsGetFileInfo(const char* path, int descriptor, OsFileInfo* info);
// The extended record, following a final link only when `follow` is set; the record is
// cleared first.
int OsGetFileInfoEx(const char* path, int descriptor, OsFileInfoEx* info, int follow);
// The same for folder + "/" + name.
int OsGetFileInfoJoined(const char* folder, const char* name, OsFileInfo* info);
int OsGetFileInfoExJoined(const char* folder, const char* name, OsFileInfoEx* info, int follow);

// The basic record's fields of a path, or of a descriptor path's descriptor; each out
// pointer may be null. 0 or -1.
int OsStatPath(const char* path, const void* reserved, std::uint64_t* modificationTime,
               std::uint64_t* size, std::uint32_t* kind);
int OsGetPathModTime(const char* path, const void* reserved, std::uint64_t* modificationTime);
int OsGetPathKind(const char* path, const void* reserved, std::uint32_t* kind);
int OsStatPathEx(const char* path, const void* reserved, OsFileInfoEx* info, int follow);

// The same of an open handle, after a flush.
int OsFileStat(OsFile* file, std::uint64_t* modificationTime, std::uint64_t* size,
               std::uint32_t* kind);
int OsFileStatEx(OsFile* file, OsFileInfoEx* info);
int OsFileGetModTime(OsFile* file, std::uint64_t* modificationTime);

// The path's status without its trailing "/" characters (at least one character stays),
// as OsLstatPath gives it (OsLongPath.h).
int OsStatTrimmed(const char* path, struct stat* status, int* isLink, int follow);

// Whether the Finder information of the path (or, for a null path, of the descriptor)
// carries a creator code other than four blanks: 0x101 when it does, 0x100 when it does not,
// 0 when it cannot be read (the reason in the last error).
std::uint32_t OsHasFinderCreator(const char* path, int descriptor);

// Access and modification times: 0, or 1 with the system error.
int OsGetPathTimes(const char* path, OsFileTimes* times);
int OsGetDescriptorTimes(int descriptor, OsFileTimes* times);
// Sets both times of the path, or of the descriptor for a null path, to the microsecond.
int OsSetFileTimes(int descriptor, const char* path, const OsFileTimes* times);

// Records the file's times for a later restore, unless `ok` is already clear; clears it
// when the times cannot be read (a handle without a descriptor sets no last error).
void OsFileSaveTimes(OsFile* file, int* ok, OsFileTimes* times);
void OsDescriptorSaveTimes(int descriptor, int* ok, OsFileTimes* times);
// With `ok` set: puts the recorded access time back when the file's differs, keeping its
// modification time exactly. A failure is only stored as the last error.
void OsFileRestoreAccessTime(OsFile* file, int ok, const OsFileTimes* times);
void OsDescriptorRestoreAccessTime(int descriptor, int ok, const OsFileTimes* times);
// Non-zero when the two times differ.
int OsTimesDiffer(const struct timespec* first, const struct timespec* second);

// Fills the UnixAttributes record of the path's file (links followed; a descriptor path's
// descriptor), of the handle's file. `size` is set to 40 in every case; a smaller given size
// fails with layer code 8. 0 or -1.
int OsGetUnixAttributes(const char* path, const void* reserved, void* record, std::uint32_t* size);
int OsFileGetUnixAttributes(OsFile* file, void* record, std::uint32_t* size);

// Puts a UnixAttributes record back: permissions, then the times (to the microsecond), and
// only when neither was refused the owner (whose refusal does not count). A size other than
// 40 fails with layer code 10; a record without the tag "UNIX" is ignored (0). 0, or -1 with
// the refusal's system error.
int OsSetUnixAttributes(const char* path, const void* reserved, const void* record,
                        std::uint32_t size);
int OsDescriptorApplyUnixAttributes(int descriptor, const void* record, std::uint32_t size);
int OsFileApplyUnixAttributes(OsFile* file, const void* record, std::uint32_t size);
