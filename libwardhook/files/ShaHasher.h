#pragma once
// SHA-1 and SHA-256 digests of whole files, computed with CommonCrypto.
//
// A digest covers the file from its first byte to its end; when both are asked for, one read
// of the file feeds both. Nothing throws or logs: a file that cannot be opened as a regular
// file, that fails to read before its end, or that is larger than the hasher's size limit
// gives absent digests. A request may carry a budget that several files share (DigestBudget):
// the hasher then takes from it every file it reads and every byte a read gave, and gives
// absent digests for a file that would go past it. The hasher has no state besides its
// limit; any thread may use it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libwardhook/events/Events.h"
#include "libwardhook/files/InputFile.h"

namespace macOS_hips {

// Which digests a request wants.
struct DigestKinds {
    bool sha1 = false;
    bool sha256 = false;

    bool any() const { return sha1 || sha256; }
};

struct FileDigests {
    std::optional<Sha1Digest> sha1;
    std::optional<Sha256Digest> sha256;

    bool any() const { return sha1 || sha256; }
};

// What the digests of several files may still cost together. Once `stopped` is set, no more
// file is read against it; what a cache answers costs nothing.
struct DigestBudget {
    enum class Stop { none, files, bytes, time };

    std::uint64_t files = 0;  // files whose content may still be read
    std::uint64_t bytes = 0;  // bytes that reads may still give
    // No read starts once it has passed; checked before each read, so one slow read may end
    // past it, but a read that never returns is out of reach.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    Stop stopped = Stop::none;
};

class ShaHashFunctions {
public:
    virtual ~ShaHashFunctions() = default;
    // The wanted digests of the file. With an empty handle the path is opened; otherwise the
    // handle's file is hashed and the path is not looked at. `budget` may be null.
    virtual FileDigests hash(const std::string& path, StreamHandle stream, DigestKinds wanted,
                             DigestBudget* budget) = 0;

    std::optional<Sha1Digest> hash_sha1(const std::string& path, StreamHandle stream) {
        return hash(path, std::move(stream), {true, false}, nullptr).sha1;
    }
    std::optional<Sha256Digest> hash_sha256(const std::string& path, StreamHandle stream) {
        return hash(path, std::move(stream), {false, true}, nullptr).sha256;
    }
};

// The largest file hashed. Executables and libraries stay well below it; a larger file at
// an exec or rename path would hold the event thread for seconds (a sparse file can claim
// any size), so it gets no digest.
inline constexpr std::uint64_t kMaxHashedFileSize = 1024ull * 1024 * 1024;

class ShaHasher : public ShaHashFunctions {
public:
    explicit ShaHasher(std::uint64_t max_size = kMaxHashedFileSize) : max_size_(max_size) {}

    FileDigests hash(const std::string& path, StreamHandle stream, DigestKinds wanted,
                     DigestBudget* budget) override;

private:
    std::uint64_t max_size_;
};

// Two lower-case hexadecimal digits per byte, in byte order.
std::string to_string(const Sha1Digest& digest);
std::string to_string(const Sha256Digest& digest);

}  // namespace macOS_hips
