#include "libwardhook/files/ShasumCache.h"

#include <sys/stat.h>

#include <utility>

#include "libwardhook/util/Overloaded.h"

namespace macOS_hips {

namespace {

// The file was last changed at least `settle_time` before `opened_at`, so that any change
// after the open moves its change time on.
bool settled_at(const FileIdentity& identity, const timespec& opened_at,
                std::chrono::nanoseconds settle_time) {
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    if (identity.ctime_seconds > opened_at.tv_sec) {
        return false;
    }
    const std::int64_t seconds = opened_at.tv_sec - identity.ctime_seconds;
    // Far past any settle time, and too far to count in nanoseconds.
    if (seconds > 1'000'000'000) {
        return true;
    }
    const std::int64_t elapsed =
        seconds * kNanosecondsPerSecond + (opened_at.tv_nsec - identity.ctime_nanoseconds);
    return elapsed >= settle_time.count();
}

// The file the path names now (links followed), without opening it.
std::optional<FileIdentity> identity_at(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return file_identity_of(info);
}

}  // namespace

ShasumCache::ShasumCache(FileTypeCheckerInterface& checker, ShaHashFunctions& hasher,
                         std::chrono::nanoseconds settle_time)
    : checker_(&checker), hasher_(&hasher), settle_time_(settle_time) {}

FileDigests ShasumCache::digests(const std::string& path, StreamHandle stream, DigestKinds wanted,
                                 const std::optional<FileIdentity>& known, DigestBudget* budget) {
    if (!wanted.any()) {
        return {};
    }
    const auto kept = [&wanted](const Entry& entry) {
        FileDigests digests;
        if (wanted.sha1) {
            digests.sha1 = entry.sha1;
        }
        if (wanted.sha256) {
            digests.sha256 = entry.sha256;
        }
        return digests;
    };
    if (!stream) {
        stream = open_input_file(path);
    }
    // Without an open file, the identity the caller knows vouches for a remembered digest;
    // where it knows none, no file event has named the path since it was hashed.
    if (!stream->good()) {
        if (known) {
            const auto found = files_.find(key_of(*known));
            return found != files_.end() && found->second.identity == *known ? kept(found->second)
                                                                             : FileDigests{};
        }
        const auto name = names_.find(path);
        const Entry* entry = name != names_.end() && name->second.alone ? named(path) : nullptr;
        return entry ? kept(*entry) : FileDigests{};
    }
    const FileIdentity identity = stream->identity();
    const FileKey key = key_of(identity);
    auto found = files_.find(key);
    if (found != files_.end() && found->second.identity != identity) {
        // Another content of the file: the names that pointed to it now stand for nothing.
        files_.erase(found);
        found = files_.end();
    }
    FileDigests result = found != files_.end() ? kept(found->second) : FileDigests{};
    const DigestKinds missing{wanted.sha1 && !result.sha1, wanted.sha256 && !result.sha256};
    if (missing.any()) {
        const FileDigests fresh = hasher_->hash(path, stream, missing, budget);
        if (fresh.any()) {
            const bool settled = settled_at(identity, stream->opened_at(), settle_time_);
            if (found == files_.end()) {
                Entry entry;
                entry.identity = identity;
                entry.settled = settled;
                entry.generation = next_generation_++;
                found = files_.emplace(key, std::move(entry)).first;
            } else {
                // A digest kept from within the tick of the last change is no better for a
                // later one beside it.
                found->second.settled = found->second.settled && settled;
            }
            if (fresh.sha1) {
                found->second.sha1 = result.sha1 = fresh.sha1;
            }
            if (fresh.sha256) {
                found->second.sha256 = result.sha256 = fresh.sha256;
            }
        }
    }
    if (found != files_.end()) {
        name(path, key);
    }
    return result;
}

std::optional<Sha1Digest> ShasumCache::hash_sha1(const std::string& path, StreamHandle stream,
                                                 const std::optional<FileIdentity>& known) {
    return digests(path, std::move(stream), {true, false}, known).sha1;
}

std::optional<Sha256Digest> ShasumCache::hash_sha256(const std::string& path, StreamHandle stream,
                                                     const std::optional<FileIdentity>& known) {
    return digests(path, std::move(stream), {false, true}, known).sha256;
}

namespace {

// The file opened for an executable-only digest, or empty when it is no executable.
StreamHandle open_executable(FileTypeCheckerInterface& checker, const std::string& path) {
    StreamHandle stream = open_input_file(path);
    if (!stream->good() || checker.read_filetype_by_handle(path, stream) == FileType::Other) {
        return nullptr;
    }
    return stream;
}

}  // namespace

FileDigests ShasumCache::exe_digests(const std::string& path, DigestKinds wanted,
                                     DigestBudget* budget) {
    if (!wanted.any()) {
        return {};
    }
    StreamHandle stream = open_executable(*checker_, path);
    if (!stream) {
        return {};
    }
    return digests(path, std::move(stream), wanted, std::nullopt, budget);
}

std::optional<Sha1Digest> ShasumCache::hash_exe_sha1(const std::string& path) {
    return exe_digests(path, {true, false}).sha1;
}

std::optional<Sha256Digest> ShasumCache::hash_exe_sha256(const std::string& path) {
    return exe_digests(path, {false, true}).sha256;
}

void ShasumCache::check_event(EventVariant& event, bool sha1_wanted, bool sha256_wanted,
                              const StreamHandle& executable) {
    const DigestKinds wanted{sha1_wanted, sha256_wanted};
    const auto fill_from_path = [&](auto& e, const std::optional<FileIdentity>& known) {
        // One open serves both digests: a hit of the cache costs the open and its fstat.
        const StreamHandle stream = !wanted.any() ? nullptr
                                    : executable  ? executable
                                                  : open_input_file(e.path);
        const FileDigests found = digests(e.path, stream, wanted, known);
        e.sha1 = found.sha1;
        e.sha256 = found.sha256;
    };
    std::visit(Overloaded{
                   [&](ExecveEvent& e) { fill_from_path(e, e.file_identity); },
                   [&](PosixSpawnEvent& e) { fill_from_path(e, std::nullopt); },
                   [&](RenameEvent& e) {
                       // The source is tried first; once the rename is done the file is at
                       // the destination.
                       FileDigests found = exe_digests(e.source, wanted);
                       if (!found.any()) {
                           found = exe_digests(e.destination, wanted);
                       }
                       e.sha1 = found.sha1;
                       e.sha256 = found.sha256;
                   },
                   [](auto&) {},
               },
               event);
}

ShasumCache::Entry* ShasumCache::named(const std::string& path) {
    const auto name = names_.find(path);
    if (name == names_.end()) {
        return nullptr;
    }
    const auto found = files_.find(name->second.key);
    return found != files_.end() && found->second.generation == name->second.generation
               ? &found->second
               : nullptr;
}

void ShasumCache::name(const std::string& path, const FileKey& key) {
    Entry& entry = files_.at(key);
    const Name now{key, entry.generation};
    auto [at, fresh] = names_.try_emplace(path, now);
    if (!fresh) {
        if (at->second.key == key && at->second.generation == entry.generation) {
            // The file opened is the one hashed.
            at->second.alone = true;
            return;
        }
        // Lets go of what the name stood for before; that is never `entry`.
        if (Entry* before = named(path); before != nullptr && --before->names == 0) {
            files_.erase(at->second.key);
        }
        at->second = now;
    }
    ++entry.names;
}

void ShasumCache::unname(const std::string& path) {
    if (Entry* entry = named(path); entry != nullptr && --entry->names == 0) {
        files_.erase(names_.at(path).key);
    }
    names_.erase(path);
}

void ShasumCache::drop_unless_unchanged(const FileKey& key,
                                        const std::optional<FileIdentity>& now) {
    const auto found = files_.find(key);
    if (found == files_.end() || (found->second.settled && now && *now == found->second.identity)) {
        return;
    }
    files_.erase(found);
}

void ShasumCache::drop_named_unless(const std::string& path,
                                    const std::optional<FileIdentity>& now) {
    if (named(path) != nullptr) {
        const FileKey before = names_.at(path).key;
        if (!now || key_of(*now) != before) {
            files_.erase(before);
        }
    }
}

void ShasumCache::forget_path(const std::string& path, bool keep_unchanged) {
    // A look-up of the path at every such event, to find the file whatever name it was hashed
    // under: 0.5-0.8 us (FileDigestBench, ForgetChanged).
    const std::optional<FileIdentity> now = identity_at(path);
    if (now) {
        drop_unless_unchanged(key_of(*now), keep_unchanged ? now : std::nullopt);
    }
    // The file last hashed under the path, when it is not the one there now: it may have
    // been written before it was moved away or replaced.
    drop_named_unless(path, now);
    if (const auto name = names_.find(path); name != names_.end()) {
        name->second.alone = false;
    }
}

void ShasumCache::forget_changed(const EventVariant& event) {
    if (files_.empty()) {
        // Every name stands for nothing.
        names_.clear();
        return;
    }
    std::visit(Overloaded{
                   [&](const RenameEvent& e) {
                       // The moved file is at the destination now and takes that name with
                       // what is kept for it; the file the destination named before, and
                       // whatever the source stood for if it is not the moved file, go.
                       const std::optional<FileIdentity> moved = identity_at(e.destination);
                       if (moved) {
                           drop_unless_unchanged(key_of(*moved), moved);
                       }
                       drop_named_unless(e.source, moved);
                       drop_named_unless(e.destination, moved);
                       // Named at the destination before the source lets go, so that the
                       // entry of the moved file never runs out of names in between.
                       if (moved && files_.count(key_of(*moved)) != 0) {
                           name(e.destination, key_of(*moved));
                       } else {
                           unname(e.destination);
                       }
                       if (e.source != e.destination) {
                           unname(e.source);
                       }
                   },
                   [&](const UnlinkEvent& e) {
                       forget_path(e.path, true);
                       unname(e.path);
                   },
                   // The file events that may change a file's content.
                   [&](const FileModifyEvent& e) { forget_path(e.path, true); },
                   [&](const FileCreateEvent& e) { forget_path(e.path, true); },
                   [&](const FileTruncateEvent& e) { forget_path(e.path, true); },
                   [](const auto&) {},
               },
               event);
}

void ShasumCache::invalidate(const std::string& path) {
    forget_path(path, false);
    unname(path);
}

}  // namespace macOS_hips
