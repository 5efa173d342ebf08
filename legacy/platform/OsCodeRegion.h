#pragma once
// Memory for module code: code regions, page blocks, and the folder where mapped code may be
// kept.
//
// A code region is one anonymous mapping in three parts, each a whole number of pages: the
// code first, then read-only data, then writable data. It is created readable and writable so
// that the loader can fill it; OsCodeRegionProtect then makes the code part readable and
// executable and the read-only part read-only, so that no part is writable and executable at
// once. The record owns the mapping until OsCodeRegionFree.
//
// A page block is a mapping whose first 32 bytes hold its length; the caller gets the address
// behind them.
//
// Failures answer null or -1 with the reason in the calling thread's last error. A refused
// unmapping of a region ends the process: what is mapped there is then unknown. Reentrant.

#include <cstddef>
#include <cstdint>

struct OsCodeRegion;

// The three sizes must be multiples of the page size (EINVAL otherwise); sizes of 0 are
// allowed. Null when the record or the mapping cannot be made.
OsCodeRegion* OsCodeRegionCreate(std::size_t codeSize, std::size_t readOnlySize,
                                 std::size_t writableSize);
void* OsCodeRegionAddress(const OsCodeRegion* region);
// 0, or -1 with the system error; a part of size 0 is left as it is.
int OsCodeRegionProtect(OsCodeRegion* region);
// Unmaps and frees the record; null is ignored.
void OsCodeRegionFree(OsCodeRegion* region);

// `size` bytes behind the 32-byte header, read-write, or read-write-execute when `flags` bit 0
// is set; null with the system error when the mapping fails.
void* OsAllocPages(std::size_t size, std::uint32_t flags);
// A refused unmapping is only recorded as the last error; null is ignored.
void OsFreePages(void* block);

// The folder for mapped code, chosen on the first call and kept for the process: MODMAPDIR,
// the first candidate, the second, "/tmp", HOME; the first that is set, not empty and
// writable. Null with layer code 18 when none is.
const char* OsGetCodeMapFolder(const char* first, const char* second);
