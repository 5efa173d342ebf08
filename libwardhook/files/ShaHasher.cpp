#include "libwardhook/files/ShaHasher.h"

#include <vector>

#include "platform/CommonCrypto/CommonDigest.h"
#include "platform/base/HexText.h"

namespace macOS_hips {

namespace {

// Reads of 64 KiB: with 1 KiB reads the system calls, not the digest, bound the
// throughput (FileDigestBench, SHA-256 of a 64 MiB file in the page cache: 0.62 GiB/s in
// 1 KiB reads, 1.31 GiB/s in 64 KiB reads, against 1.46 GiB/s for the digest alone).
constexpr std::size_t kReadSize = 64 * 1024;

// The digests a request wants, fed together. Every context that was set up is finished,
// whatever happens: the finish also releases it.
class Digesters {
public:
    explicit Digesters(DigestKinds wanted) {
        sha1_ = wanted.sha1 && CC_SHA1_Init(&sha1_context_) == 1;
        sha256_ = wanted.sha256 && CC_SHA256_Init(&sha256_context_) == 1;
        ok_ = sha1_ == wanted.sha1 && sha256_ == wanted.sha256;
    }
    ~Digesters() { finish(false); }
    Digesters(const Digesters&) = delete;
    Digesters& operator=(const Digesters&) = delete;

    bool ok() const { return ok_; }

    void update(const unsigned char* data, std::size_t length) {
        const auto n = static_cast<CC_LONG>(length);
        if (sha1_ && CC_SHA1_Update(&sha1_context_, data, n) != 1) {
            ok_ = false;
        }
        if (sha256_ && CC_SHA256_Update(&sha256_context_, data, n) != 1) {
            ok_ = false;
        }
    }

    // The digests when `complete` and every step succeeded; nothing otherwise.
    FileDigests finish(bool complete) {
        FileDigests digests;
        Sha1Digest sha1{};
        Sha256Digest sha256{};
        const bool sha1_done = sha1_ && CC_SHA1_Final(sha1.data(), &sha1_context_) == 1;
        const bool sha256_done = sha256_ && CC_SHA256_Final(sha256.data(), &sha256_context_) == 1;
        if (complete && ok_ && sha1_done == sha1_ && sha256_done == sha256_) {
            if (sha1_) {
                digests.sha1 = sha1;
            }
            if (sha256_) {
                digests.sha256 = sha256;
            }
        }
        sha1_ = false;
        sha256_ = false;
        return digests;
    }

private:
    CC_SHA1_CTX sha1_context_{};
    CC_SHA256_CTX sha256_context_{};
    bool sha1_ = false;
    bool sha256_ = false;
    bool ok_ = false;
};

// Whether the budget lets a file of `size` be read; takes the file from it when it does.
bool take_file(DigestBudget& budget, std::uint64_t size) {
    if (budget.stopped != DigestBudget::Stop::none) {
        return false;
    }
    if (budget.files == 0) {
        budget.stopped = DigestBudget::Stop::files;
    } else if (size > budget.bytes) {
        budget.stopped = DigestBudget::Stop::bytes;
    } else if (std::chrono::steady_clock::now() >= budget.deadline) {
        budget.stopped = DigestBudget::Stop::time;
    } else {
        --budget.files;
        return true;
    }
    return false;
}

}  // namespace

FileDigests ShaHasher::hash(const std::string& path, StreamHandle stream, DigestKinds wanted,
                            DigestBudget* budget) {
    if (!wanted.any()) {
        return {};
    }
    if (!stream) {
        stream = open_input_file(path);
    }
    if (!stream->good()) {
        return {};
    }
    const auto size = static_cast<std::uint64_t>(stream->identity().size);
    if (size > max_size_) {
        return {};
    }
    if (budget && !take_file(*budget, size)) {
        return {};
    }
    Digesters digesters(wanted);
    if (!digesters.ok()) {
        return digesters.finish(false);
    }
    std::vector<unsigned char> buffer(kReadSize);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t asked = buffer.size();
        if (budget) {
            if (std::chrono::steady_clock::now() >= budget->deadline) {
                budget->stopped = DigestBudget::Stop::time;
                break;
            }
            // One byte past what is left, to tell a file that grew beyond it.
            if (budget->bytes < asked) {
                asked = static_cast<std::size_t>(budget->bytes) + 1;
            }
        }
        const std::int64_t n = stream->read_at(offset, buffer.data(), asked);
        if (n < 0) {
            break;
        }
        if (n == 0) {
            return digesters.finish(true);
        }
        const auto got = static_cast<std::uint64_t>(n);
        if (budget) {
            if (got > budget->bytes) {
                budget->bytes = 0;
                budget->stopped = DigestBudget::Stop::bytes;
                break;
            }
            budget->bytes -= got;
        }
        offset += got;
        // The file may grow while we read it; what the size check let in is all we read.
        if (offset > max_size_) {
            break;
        }
        digesters.update(buffer.data(), static_cast<std::size_t>(n));
        if (!digesters.ok()) {
            break;
        }
    }
    return digesters.finish(false);
}

std::string to_string(const Sha1Digest& digest) {
    return platform_base::hexText(digest.data(), digest.size(), true);
}

std::string to_string(const Sha256Digest& digest) {
    return platform_base::hexText(digest.data(), digest.size(), true);
}

}  // namespace macOS_hips
