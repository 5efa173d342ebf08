#pragma once
// Digests of files remembered per path, so that a library loaded by many processes is
// hashed once, and the digests that the engine attaches to events.
//
// While the file at a remembered path opens, its digest is answered only as long as the file
// is still the one that was hashed: same device, inode, size and modification time. A file
// rewritten without a file event reaching us is thus hashed again.
//
// A path that no longer opens (a program that deleted itself as it started is gone by the
// time its exec is handled) gets the remembered digest without the file. A caller that
// knows the identity of the file it asks about (the EndpointSecurity source reports what an
// exec ran) gets it only when that identity is the one hashed; a caller that knows only the
// path (the audit pipe's execs, spawns, the process table) gets what the path was hashed
// as, which stands until a file event names the path: modify, create, truncate, unlink and
// rename events drop the entries of the paths they name (forget_changed), and the engine
// passes every source event through forget_changed as it arrives, before the event buffer
// may hold it back. There is no size bound: at most one entry per path and kind.
//
// Not synchronised: the engine uses the cache under its own mutex only. The checker and the
// hasher are borrowed and must outlive the cache.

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
    // the identity of the file asked about, when the caller has it; without it the path
    // alone stands for the file (see above).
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
    // unwanted ones are cleared). The digests of an exec or spawn are taken from
    // `executable`, the executed file opened already (empty: opened here). It forgets
    // nothing: the event went through forget_changed as it arrived, and what was hashed
    // since is of the file as it was after the change (a rename's digests then serve the
    // next exec of its destination).
    void check_event(EventVariant& event, bool sha1_wanted, bool sha256_wanted,
                     const StreamHandle& executable = nullptr);

    // Drops the entries of the paths that a modify, create, truncate or unlink event names,
    // and of a rename's destination and source; other events change nothing. For every
    // event as it arrives, before check_event.
    void forget_changed(const EventVariant& event);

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
