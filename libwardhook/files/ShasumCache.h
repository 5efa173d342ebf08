#pragma once
// Digests of files remembered per file, so that a library loaded by many processes, and an
// executable run under any of its names, is hashed once; and the digests that the engine
// attaches to events.
//
// What is kept belongs to a file (device and inode), whatever name it was hashed under, and
// is answered while the file that a name opens is still the one hashed: same device, inode,
// size, modification time and change time (FileIdentity). Every name of an unchanged file
// shares it. A change that the identity cannot see is a second write within the tick of the
// kernel's clock for file times in which the file last changed (up to a second on some file
// systems): a digest taken within kSettleTime of the file's change time is therefore not
// "settled", and only a settled one outlives a file event.
//
// File events. Modify, create, truncate, unlink and rename events (forget_changed) drop what
// is kept for the file their path names now, and for the file last hashed under that path,
// unless that is a settled digest of a file whose identity is still the one hashed: an open
// for writing that wrote nothing changes nothing, and a rename moves the name with the file.
// The engine passes every source event through forget_changed as it arrives, before the
// event buffer may hold it back.
//
// A path that no longer opens (a program that deleted itself as it started is gone by the
// time its exec is handled) gets the remembered digest without the file. A caller that
// knows the identity of the file it asks about (the EndpointSecurity source reports what an
// exec ran) gets what is kept for that file, only when that identity is the one hashed; a
// caller that knows only the path (the audit pipe's execs, spawns, the process table) gets
// what is kept for the file last hashed under the path, which stands until a file event
// names the path, even one that leaves it kept for callers that open the file.
//
// Size: one entry per file, each held by at least one of the names it was hashed under (a
// name hashed again as another file lets go of the first), so at most one per name.
//
// Not synchronised: the engine uses the cache under its own mutex only. The checker and the
// hasher are borrowed and must outlive the cache.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "libwardhook/events/Events.h"
#include "libwardhook/files/FileTypeChecker.h"
#include "libwardhook/files/InputFile.h"
#include "libwardhook/files/ShaHasher.h"

namespace macOS_hips {

// How long after a file's change time a digest of it counts as settled: the coarsest clock of
// the file systems a Mac mounts keeps file times in steps of two seconds (FAT), HFS+ in whole
// seconds, APFS and the Linux file systems of the tests in steps of at most a few
// milliseconds.
inline constexpr std::chrono::seconds kSettleTime{2};

class ShasumCache {
public:
    ShasumCache(FileTypeCheckerInterface& checker, ShaHashFunctions& hasher,
                std::chrono::nanoseconds settle_time = kSettleTime);
    virtual ~ShasumCache() = default;

    // The wanted digests of the file at `path`, from the cache or the hasher; one read of the
    // file serves every digest it lacks. With an empty handle the path is opened here, and the
    // handle given to the hasher is that file. `known` is the identity of the file asked
    // about, when the caller has it; without it the path alone stands for the file (see
    // above). `budget`, when given, is what the hasher may still read (ShaHasher.h); what the
    // cache answers costs nothing.
    FileDigests digests(const std::string& path, StreamHandle stream, DigestKinds wanted,
                        const std::optional<FileIdentity>& known = std::nullopt,
                        DigestBudget* budget = nullptr);
    std::optional<Sha1Digest> hash_sha1(const std::string& path, StreamHandle stream,
                                        const std::optional<FileIdentity>& known = std::nullopt);
    std::optional<Sha256Digest> hash_sha256(
        const std::string& path, StreamHandle stream,
        const std::optional<FileIdentity>& known = std::nullopt);

    // As above, but only for Mach-O images, universal files and "#!" scripts; the file is
    // opened once for the type check and the digests.
    FileDigests exe_digests(const std::string& path, DigestKinds wanted,
                            DigestBudget* budget = nullptr);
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

    // What modify, create, truncate, unlink and rename events drop (see above); other events
    // change nothing. For every event as it arrives, before check_event.
    void forget_changed(const EventVariant& event);

    // Forgets what is kept for the file the path names and for the file last hashed under
    // it, settled or not; a path not remembered is no error.
    void invalidate(const std::string& path);

private:
    struct FileKey {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;

        friend auto operator<=>(const FileKey&, const FileKey&) = default;
    };
    struct Entry {
        FileIdentity identity;
        bool settled = false;
        std::optional<Sha1Digest> sha1;
        std::optional<Sha256Digest> sha256;
        // The names that hold it; it goes when the last lets go.
        std::size_t names = 0;
        // Tells this entry from an earlier one of the same file that a name may still point to.
        std::uint64_t generation = 0;
    };
    struct Name {
        FileKey key;
        std::uint64_t generation = 0;
        // Whether the path alone still stands for the entry: not once a file event has named
        // the path and left the entry kept, as an open for writing does before its writes,
        // which only the identity of the file opened again can show.
        bool alone = true;
    };

    static FileKey key_of(const FileIdentity& identity) {
        return {identity.device, identity.inode};
    }
    // What is kept for the file last hashed under `path`, if anything.
    Entry* named(const std::string& path);
    // `path` now stands for the file `key`, whose entry exists.
    void name(const std::string& path, const FileKey& key);
    // `path` stands for no file.
    void unname(const std::string& path);
    // Drops what is kept for the file `key`, unless it is settled and `now` is the identity
    // it was hashed with.
    void drop_unless_unchanged(const FileKey& key, const std::optional<FileIdentity>& now);
    // Drops what is kept for the file last hashed under `path`, unless that is the file `now`.
    void drop_named_unless(const std::string& path, const std::optional<FileIdentity>& now);
    // For a file event naming `path`: the file it names now and the one last hashed under it.
    void forget_path(const std::string& path, bool keep_unchanged);

    FileTypeCheckerInterface* checker_;
    ShaHashFunctions* hasher_;
    std::chrono::nanoseconds settle_time_;
    std::map<FileKey, Entry> files_;
    // A name may outlive the entry it pointed to (a file event dropped it); it then stands for
    // nothing until it is hashed again.
    std::map<std::string, Name> names_;
    std::uint64_t next_generation_ = 0;
};

}  // namespace macOS_hips
