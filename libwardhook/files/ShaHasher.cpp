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

struct Sha1Functions {
    using Context = CC_SHA1_CTX;
    using Digest = Sha1Digest;
    static int init(Context* c) { return CC_SHA1_Init(c); }
    static int update(Context* c, const void* data, CC_LONG len) {
        return CC_SHA1_Update(c, data, len);
    }
    static int final(unsigned char* md, Context* c) { return CC_SHA1_Final(md, c); }
};

struct Sha256Functions {
    using Context = CC_SHA256_CTX;
    using Digest = Sha256Digest;
    static int init(Context* c) { return CC_SHA256_Init(c); }
    static int update(Context* c, const void* data, CC_LONG len) {
        return CC_SHA256_Update(c, data, len);
    }
    static int final(unsigned char* md, Context* c) { return CC_SHA256_Final(md, c); }
};

template <typename F>
std::optional<typename F::Digest> hash_file(const std::string& path, StreamHandle stream,
                                            std::uint64_t max_size) {
    if (!stream) {
        stream = open_input_file(path);
    }
    if (!stream->good() || static_cast<std::uint64_t>(stream->identity().size) > max_size) {
        return std::nullopt;
    }
    typename F::Context context{};
    if (F::init(&context) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(kReadSize);
    std::uint64_t offset = 0;
    bool complete = false;
    bool ok = true;
    while (ok) {
        const std::int64_t n = stream->read_at(offset, buffer.data(), buffer.size());
        if (n < 0) {
            break;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        offset += static_cast<std::uint64_t>(n);
        // The file may grow while we read it; what the size check let in is all we read.
        if (offset > max_size) {
            break;
        }
        ok = F::update(&context, buffer.data(), static_cast<CC_LONG>(n)) == 1;
    }
    // Final in every case: it also releases the context.
    typename F::Digest digest{};
    const bool finished = F::final(digest.data(), &context) == 1;
    if (!complete || !ok || !finished) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace

std::optional<Sha1Digest> ShaHasher::hash_sha1(const std::string& path, StreamHandle stream) {
    return hash_file<Sha1Functions>(path, std::move(stream), max_size_);
}

std::optional<Sha256Digest> ShaHasher::hash_sha256(const std::string& path, StreamHandle stream) {
    return hash_file<Sha256Functions>(path, std::move(stream), max_size_);
}

std::string to_string(const Sha1Digest& digest) {
    return platform_base::hexText(digest.data(), digest.size(), true);
}

std::string to_string(const Sha256Digest& digest) {
    return platform_base::hexText(digest.data(), digest.size(), true);
}

}  // namespace macOS_hips
