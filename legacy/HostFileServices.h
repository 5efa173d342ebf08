#pragma once
// Host services of loaded modules for files, wildcard searches, page and heap memory and
// code regions, over the platform layer (platform/OsFile.h, OsDirectory.h, OsCodeRegion.h).
//
// Each answers a host result code (HostResultCodes.h): a failure of the layer is the calling
// thread's last error mapped by OsErrorToHostCode (7016 for a missing file, 7018 for access
// denied, 5000 where no more specific code exists), 7010 for a null pointer the service needs.
// Results go through out pointers; those the comments call optional may be null. File handles
// are the layer's OsFile handles; the module owns what a service creates until the matching
// close or free.
//
// UTF-16 paths, patterns, prefixes and folders are converted to the locale's character set in
// 1,024-byte buffers. A path that does not fit is refused (7009, the layer's code for a name
// too long) rather than cut: a cut path names another file.
//
// Executable memory is not handed out here. Module code is mapped executable only by the
// module-container loader, after the container's signature and checksums passed; a request
// for executable pages or for a code region answers 7018 (access denied).
//
// Reentrant; every service runs on the calling module's thread.

#include <cstdint>

struct OsFile;
struct OsFileInfo;
struct OsCodeRegion;
struct HostFindSearch;

// An offset of all ones reads or writes at the current position.
inline constexpr std::uint64_t kHostCurrentPosition = ~std::uint64_t{0};

// Pages (1, 2): `flags` bit 0 asks for executable pages, which are refused (7018). 7002 when
// the pages cannot be mapped.
std::uint32_t HostAllocPages(std::uint64_t size, std::uint32_t flags, void** block);
std::uint32_t HostFreePages(void* block);

// Opens the file (3) with the layer's access flags, creation mode (1-5) and lock wait
// (OsFileOpenEx).
std::uint32_t HostFileOpen(const char16_t* path, const void* reserved, std::uint32_t access,
                           std::uint32_t creation, std::uint32_t lockWaitMs, OsFile** file);
// `length` bytes at `offset` from the start, or at the current position (4, 5): 7008 when the
// seek fails, 7004 or 7005 when the read or write does; `count` (optional) receives the bytes
// moved, which a read may make short at the end of the file.
std::uint32_t HostFileRead(OsFile* file, void* buffer, std::uint64_t length, std::uint64_t offset,
                           std::uint64_t* count);
std::uint32_t HostFileWrite(OsFile* file, const void* buffer, std::uint64_t length,
                            std::uint64_t offset, std::uint64_t* count);
// Origin 0 from the start, 1 from the current position, 2 from the end (6); `position`
// (optional) receives the new position. 7008 on failure, also for another origin.
std::uint32_t HostFileSeek(OsFile* file, std::int64_t offset, std::uint32_t origin,
                           std::uint64_t* position);
// Closes and frees the handle (7): 5000 when the close reported a failure.
std::uint32_t HostFileClose(OsFile* file);
// 7004 when the size cannot be read (8).
std::uint32_t HostFileGetSize(OsFile* file, std::uint64_t* size);
std::uint32_t HostDeleteFile(const char16_t* path, const void* reserved);  // 9

// A wildcard search (10): 5000 when nothing matches; 7002 without memory. Each next (11)
// hands out the match's name part ("." for a match that ends with "/") as UTF-16, valid until
// the next call on the search or its close, and (optional) its record: modification time in
// file-time ticks, size and kind flags. 5000 after the last match. Close (12) frees the search.
std::uint32_t HostFindFirst(const char16_t* pattern, const void* reserved, HostFindSearch** search);
std::uint32_t HostFindNext(HostFindSearch* search, const char16_t** name, OsFileInfo* info);
std::uint32_t HostFindClose(HostFindSearch* search);

// Code regions (13-16). Creating and protecting one is the module-container loader's alone
// (7018); a region's address and its release stay available for regions the loader made.
std::uint32_t HostCodeRegionCreate(std::uint64_t codeSize, std::uint64_t readOnlySize,
                                   std::uint64_t writableSize, OsCodeRegion** region);
std::uint32_t HostCodeRegionAddress(OsCodeRegion* region, void** address);
std::uint32_t HostCodeRegionProtect(OsCodeRegion* region);
std::uint32_t HostCodeRegionFree(OsCodeRegion* region);

// Renames (17); without `flags` bit 0 an existing target fails (EEXIST), and a descriptor path
// ("/dev/fd/<n>") on either side fails (EXDEV).
std::uint32_t HostMoveFile(const char16_t* source, const void* sourceReserved,
                           const char16_t* target, const void* targetReserved, std::uint32_t flags);
// After a flush: modification time in file-time ticks, size and kind flags of the handle's
// file (18), each optional.
std::uint32_t HostFileStat(OsFile* file, std::uint64_t* modificationTime, std::uint64_t* size,
                           std::uint32_t* kind);
std::uint32_t HostFileFlush(OsFile* file);                           // 19
std::uint32_t HostFileTruncate(OsFile* file, std::uint64_t length);  // 22

// Creates "<folder>/<prefix>.XXXXXX" with a unique suffix, opened for reading and writing
// (23), and writes its path into `path` of `size` units. A null or empty folder is the
// temporary folder (TMPDIR, else /tmp). A path that does not fit the buffer fails (7009) and
// leaves no file behind.
std::uint32_t HostCreateTempFile(const char16_t* prefix, char16_t* path, std::uint64_t size,
                                 const char16_t* folder, OsFile** file);

// Heap blocks (100-102). The reallocation keeps the old block when it fails (7002); freeing
// null is allowed.
std::uint32_t HostMemAlloc(std::uint64_t size, void** block);
std::uint32_t HostMemFree(void* block);
std::uint32_t HostMemRealloc(void* block, std::uint64_t size, void** resized);
