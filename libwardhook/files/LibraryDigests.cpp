#include "libwardhook/files/LibraryDigests.h"

#include <utility>

#include <spdlog/spdlog.h>

namespace macOS_hips {

LibraryDigests::LibraryDigests(ShasumCache& cache, std::string executable, DigestKinds wanted,
                               const LibraryDigestLimits& limits)
    : cache_(&cache), executable_(std::move(executable)), wanted_(wanted), limits_(limits) {
    budget_.files = limits.files;
    budget_.bytes = limits.bytes;
}

FileDigests LibraryDigests::next(const std::string& library) {
    if (!wanted_.any()) {
        return {};
    }
    if (!started_) {
        // The clock starts with the first library, after the walk that listed them.
        started_ = true;
        budget_.deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.time);
    }
    const bool was_stopped = budget_.stopped != DigestBudget::Stop::none;
    // Past the deadline no library is opened, not even for what the cache holds: a cache
    // answer costs an open, a status and a type check, and a file system that answers each
    // slowly would hold the engine for thousands of libraries after it.
    const bool late = std::chrono::steady_clock::now() >= budget_.deadline;
    if (late && !was_stopped) {
        budget_.stopped = DigestBudget::Stop::time;
    }
    FileDigests digests = late ? FileDigests{} : cache_->exe_digests(library, wanted_, &budget_);
    if (!was_stopped && budget_.stopped != DigestBudget::Stop::none) {
        const char* bound = "";
        switch (budget_.stopped) {
            case DigestBudget::Stop::files:
                bound = "after reading the most files";
                break;
            case DigestBudget::Stop::bytes:
                bound = "at the most bytes read";
                break;
            case DigestBudget::Stop::time:
            case DigestBudget::Stop::none:
                bound = "at its deadline";
                break;
        }
        spdlog::warn(
            "Library digests of {} stopped {} ({} files, {} bytes, {} ms) at {}; the libraries "
            "not hashed yet are reported without digests",
            executable_, bound, limits_.files, limits_.bytes,
            std::chrono::duration_cast<std::chrono::milliseconds>(limits_.time).count(), library);
    }
    return digests;
}

}  // namespace macOS_hips
