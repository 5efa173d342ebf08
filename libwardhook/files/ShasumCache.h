#pragma once
// Digests of files remembered per path, so that a library loaded by many processes is
// hashed once, and the digests that the engine attaches to events.
//
// A remembered digest is answered only while the file at its path is still the one that
// was hashed: same device, inode, size and modification time. A file rewritten without a
// file event reaching us is thus hashed again. A path that can no longer be opened gets the
// remembered digest only when the caller knows the identity of the file it asks about (an
// exec whose source reports what it ran: a program that deleted itself right after it
// started) and that identity is the one hashed; otherwise no digest. Modify, create,
// truncate, unlink and rename events drop the entries of the paths they name. There is no
// size bound: at most one entry per path and kind.
//
// Not synchronised: the engine uses the cache on its event thread only. The checker and
// the hasher are borrowed and must outlive the cache.

#include <map>
#include <optional>
#include <string>

#include "libwardhook/events/Events.h"
#include "libwardhook/files/FileTypeChecker.h"
#include "libwardhook/files/InputFile.h"
#include "libwardhook/files/ShaHasher.h"

namespace macOS_hips {

class ShasumCache {
public:
    ShasumCache(FileTypeCheckerInterface& checker, ShaHashFunctions& hasher);
    virtual ~ShasumCache() = default;

    // The digest of the file at `path`, from the cache or the hasher. With an empty handle
    // the path is opened here, and the handle given to the hasher is that file. `known` is
    // the identity of the file asked about, when the caller has it (see above).
    std::optional<Sha1Digest> hash_sha1(const std::string& path, StreamHandle stream,
                                        const std::optional<FileIdentity>& known = std::nullopt);
    std::optional<Sha256Digest> hash_sha256(
        const std::string& path, StreamHandle stream,
        const std::optional<FileIdentity>& known = std::nullopt);

    // As above, but only for Mach-O images, universal files and "#!" scripts; the file is
    // opened once for the type check and the digest.
    std::optional<Sha1Digest> hash_exe_sha1(const std::string& path);
    std::optional<Sha256Digest> hash_exe_sha256(const std::string& path);

    // Sets or clears the digests of execs, spawns and renames (each kind only when wanted;
    // unwanted ones are cleared) and drops entries of the paths that file events name. The
    // digests of an exec or spawn are taken from `executable`, the executed file opened
    // already (empty: opened here).
    void check_event(EventVariant& event, bool sha1_wanted, bool sha256_wanted,
                     const StreamHandle& executable = nullptr);

    // Forgets both digests of the path; a path not remembered is no error.
    void invalidate(const std::string& path);

private:
    template <typename Digest>
    struct Entry {
        FileIdentity identity;
        Digest digest;
    };

    template <typename Digest, typename Hash>
    std::optional<Digest> cached(std::map<std::string, Entry<Digest>>& map, const std::string& path,
                                 StreamHandle stream, const std::optional<FileIdentity>& known,
                                 Hash hash);

    FileTypeCheckerInterface* checker_;
    ShaHashFunctions* hasher_;
    std::map<std::string, Entry<Sha1Digest>> sha1_;
    std::map<std::string, Entry<Sha256Digest>> sha256_;
};

}  // namespace macOS_hips
