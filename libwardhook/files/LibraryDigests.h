#pragma once
// The digests of the libraries one exec loads, within what one exec may spend on them.
//
// The engine hashes every library of an exec's closure (DylibResolver.h) under its lock, at
// every exec and spawn, and a local user chooses those files: the walk may list thousands,
// and each may be a valid header on a sparse file of up to kMaxHashedFileSize, which costs no
// disk space and a second or two to hash. So the digests that one exec reads are bounded in
// all, as the walk is: at most kMaxExecLibraryDigestFiles files read, kMaxExecLibraryDigestBytes
// bytes read from them (both digests come from one read), and no read starting once
// kMaxExecLibraryDigestTime has passed since the first. Digests the cache answers cost no
// reads and are given until that deadline; past it no library is opened at all. The first
// library that would go past a bound, and every one after it that the cache does not know
// (past the deadline, every one after it), is reported without digests; one warning says so.
//
// What one exec may cost at most, besides its walk and the digest of the executed file
// itself (which stays bounded by kMaxHashedFileSize alone): an open, a status and a type check
// of each listed library (at most kMaxWalkImages) begun before kMaxExecLibraryDigestTime, and
// the digests of at most kMaxExecLibraryDigestFiles of them, kMaxExecLibraryDigestBytes in
// all, none begun after it. Measured in the bench build on one core of a shared 15-core
// machine (bench/ExecDigestsBench.cpp, three runs alternated with the code before the bounds):
// 16 libraries of 192 MiB, two of which fit, took 203-214 ms with SHA-1 and 397-421 ms with
// SHA-256 beside it (1.66-1.70 s and 3.33-3.54 s before); 16 of 1 GiB 0.5 ms (none fits;
// 12.1-15.1 s before); 4,095 libraries of 16 KiB 62-65 ms (99-102 ms with every one hashed,
// of which the walk took about 35). The 50-library chain keeps every digest: 1.17-1.24 ms with
// SHA-1 (1.17-1.23 before), 1.43-1.46 ms with both (1.70-1.82 before, when each digest read the
// file).

#include <chrono>
#include <cstdint>
#include <string>

#include "libwardhook/files/ShaHasher.h"
#include "libwardhook/files/ShasumCache.h"
#include "libwardhook/macho/DylibResolver.h"

namespace macOS_hips {

// A large application's on-disk closure holds a few hundred libraries; each digest of a small
// one costs an open and about 12 us.
inline constexpr std::uint64_t kMaxExecLibraryDigestFiles = 1024;
// Above the few hundred megabytes of a large application's frameworks. A single library above
// it gets no digest as a library (it still gets one when it is executed).
inline constexpr std::uint64_t kMaxExecLibraryDigestBytes = 512ull * 1024 * 1024;
// Wall time, which the other bounds do not count: a file system that a user serves may answer
// each read slowly. The walk's own deadline, so that neither half of an exec holds the engine
// longer than the other: 512 MiB read cold from the disk of the machine above took 1.4 s with
// their SHA-1 (0.35 s from the page cache), so a real closure keeps its digests on a disk that
// reads 110 MB/s and more.
inline constexpr std::chrono::milliseconds kMaxExecLibraryDigestTime = kMaxWalkWallTime;

struct LibraryDigestLimits {
    std::uint64_t files = kMaxExecLibraryDigestFiles;
    std::uint64_t bytes = kMaxExecLibraryDigestBytes;
    std::chrono::nanoseconds time = kMaxExecLibraryDigestTime;
};

// One exec's libraries, asked for one after the other in the order they are reported. Lives
// for that exec only; same thread rules as the cache.
class LibraryDigests {
public:
    LibraryDigests(ShasumCache& cache, std::string executable, DigestKinds wanted,
                   const LibraryDigestLimits& limits = {});

    // The wanted digests of the next library: from the cache, or read while the bounds allow.
    FileDigests next(const std::string& library);

    // A bound was reached: what it was, or none.
    DigestBudget::Stop stopped() const { return budget_.stopped; }

private:
    ShasumCache* cache_;
    std::string executable_;
    DigestKinds wanted_;
    LibraryDigestLimits limits_;
    DigestBudget budget_;
    bool started_ = false;
};

}  // namespace macOS_hips
