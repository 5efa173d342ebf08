#pragma once
// SHA-1 and SHA-256 digests of whole files, computed with CommonCrypto.
//
// A digest covers the file from its first byte to its end. Nothing throws or logs: a file
// that cannot be opened as a regular file, that fails to read before its end, or that is
// larger than the hasher's size limit gives an absent digest. The hasher has no state
// besides its limit; any thread may use it.

#include <cstdint>
#include <optional>
#include <string>

#include "libwardhook/events/Events.h"
#include "libwardhook/files/InputFile.h"

namespace macOS_hips {

class ShaHashFunctions {
public:
    virtual ~ShaHashFunctions() = default;
    // With an empty handle the path is opened; otherwise the handle's file is hashed and
    // the path is not looked at.
    virtual std::optional<Sha1Digest> hash_sha1(const std::string& path, StreamHandle stream) = 0;
    virtual std::optional<Sha256Digest> hash_sha256(const std::string& path,
                                                    StreamHandle stream) = 0;
};

// The largest file hashed. Executables and libraries stay well below it; a larger file at
// an exec or rename path would hold the event thread for seconds (a sparse file can claim
// any size), so it gets no digest.
inline constexpr std::uint64_t kMaxHashedFileSize = 1024ull * 1024 * 1024;

class ShaHasher : public ShaHashFunctions {
public:
    explicit ShaHasher(std::uint64_t max_size = kMaxHashedFileSize) : max_size_(max_size) {}

    std::optional<Sha1Digest> hash_sha1(const std::string& path, StreamHandle stream) override;
    std::optional<Sha256Digest> hash_sha256(const std::string& path, StreamHandle stream) override;

private:
    std::uint64_t max_size_;
};

// Two lower-case hexadecimal digits per byte, in byte order.
std::string to_string(const Sha1Digest& digest);
std::string to_string(const Sha256Digest& digest);

}  // namespace macOS_hips
