/*
 * Turns the host's C calls into calls on a C++ engine object. A create call builds the engine and
 * hands it out as an untyped pointer, which the host owns until it passes it to destroy. The other
 * calls first put that pointer through engine() and go on with the typed result. Digests arrive as
 * raw bytes and are copied into fixed-size arrays, whose type selects the SHA-1 or SHA-256 kill. A
 * kill by pid alone bypasses the engine's kill methods and signals the process directly.
 */
#include "libwardhook/interface/macOS_hips.h"

#include <signal.h>

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>

#include "libwardhook/engine/HipsImplementation.h"

using macOS_hips::HipsImplementation;

namespace {

// The library writes no log: the logging library's global level is turned off once.
void silence_logging() {
    static std::mutex mutex;
    static bool done = false;
    // Hosts may create engines on several threads, so the flag is read and set under the lock.
    // Because of the flag, a level set after the first create is not overwritten by a later one.
    std::lock_guard lock(mutex);
    if (!done) {
        spdlog::set_level(spdlog::level::off);
        done = true;
    }
}

HipsImplementation* engine(void* handle) {
    // The mark is the object's first member, so it is read before anything else of a
    // handle that may not be ours.
    auto* candidate = static_cast<HipsImplementation*>(handle);
    // The null test must come first, since is_valid reads the object's memory.
    return candidate != nullptr && candidate->is_valid() ? candidate : nullptr;
}

// Reads exactly as many bytes as the digest type holds, 20 for SHA-1 and 32 for SHA-256; the
// caller must have ruled out null and a shorter buffer.
template <class Digest>
Digest copy_digest(const std::uint8_t* bytes) {
    Digest digest{};
    std::copy_n(bytes, digest.size(), digest.begin());
    return digest;
}

void* create(macOS_hips_callback callback, void* context) {
    silence_logging();
    return new HipsImplementation(nullptr, callback, context);
}

}  // namespace

extern "C" {

void* macOS_hips_create(const char*, macOS_hips_callback callback, void* context) {
    return create(callback, context);
}

void* macOS_hips_create2(macOS_hips_callback callback, void* context) {
    return create(callback, context);
}

void macOS_hips_destroy(void* handle) {
    // Deleting the null that engine() gives for a rejected handle does nothing.
    delete engine(handle);
}

bool macOS_hips_is_valid(void* handle) {
    return engine(handle) != nullptr;
}

bool macOS_hips_start(void* handle) {
    auto* hips = engine(handle);
    return hips != nullptr && hips->start();
}

bool macOS_hips_stop(void* handle) {
    auto* hips = engine(handle);
    if (hips == nullptr) {
        return false;
    }
    hips->stop();
    // True says that the handle was accepted; it carries no result of the stop itself.
    return true;
}

bool macOS_hips_kill_by_hash(void* handle, const std::uint8_t* sha1) {
    auto* hips = engine(handle);
    return hips != nullptr && sha1 != nullptr &&
           hips->kill_by_sha1(copy_digest<macOS_hips::Sha1Digest>(sha1));
}

bool macOS_hips_kill_by_hash_v2(void* handle, const std::uint8_t* digest, std::uint64_t length) {
    auto* hips = engine(handle);
    if (hips == nullptr || digest == nullptr) {
        return false;
    }
    // The length picks the algorithm: 32 goes to SHA-256, 20 to SHA-1, and another value such as
    // 16 gives false before a byte is read.
    if (length == std::tuple_size_v<macOS_hips::Sha256Digest>) {
        return hips->kill_by_sha256(copy_digest<macOS_hips::Sha256Digest>(digest));
    }
    if (length == std::tuple_size_v<macOS_hips::Sha1Digest>) {
        return hips->kill_by_sha1(copy_digest<macOS_hips::Sha1Digest>(digest));
    }
    return false;
}

bool macOS_hips_kill_by_pid(void* handle, std::int32_t pid) {
    // The pid must be positive because kill(2) takes 0 and negative values as process groups or as
    // all processes. True means the signal was accepted, not that the process has already ended.
    return engine(handle) != nullptr && pid > 0 && ::kill(pid, SIGKILL) == 0;
}

bool macOS_hips_kill_by_pid_and_hash(void* handle, std::int32_t pid, const std::uint8_t* sha1) {
    auto* hips = engine(handle);
    return hips != nullptr && sha1 != nullptr &&
           hips->kill_by_pid_and_sha1(pid, copy_digest<macOS_hips::Sha1Digest>(sha1));
}

bool macOS_hips_kill_by_pid_and_hash_v2(void* handle, std::int32_t pid, const std::uint8_t* digest,
                                        std::uint64_t length) {
    auto* hips = engine(handle);
    if (hips == nullptr || digest == nullptr) {
        return false;
    }
    if (length == std::tuple_size_v<macOS_hips::Sha256Digest>) {
        return hips->kill_by_pid_and_sha256(pid, copy_digest<macOS_hips::Sha256Digest>(digest));
    }
    if (length == std::tuple_size_v<macOS_hips::Sha1Digest>) {
        return hips->kill_by_pid_and_sha1(pid, copy_digest<macOS_hips::Sha1Digest>(digest));
    }
    return false;
}

bool macOS_hips_set_bool_option(void* handle, std::uint32_t option, bool value) {
    auto* hips = engine(handle);
    return hips != nullptr && hips->set_bool_option(option, value);
}

bool macOS_hips_serialize_start(void* handle) {
    auto* hips = engine(handle);
    return hips != nullptr && hips->serialize_start();
}

bool macOS_hips_serialize_stop(void* handle) {
    auto* hips = engine(handle);
    return hips != nullptr && hips->serialize_stop();
}

}  // extern "C"
