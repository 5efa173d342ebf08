#include "libwardhook/files/ShasumCache.h"

#include <utility>

#include "libwardhook/util/Overloaded.h"

namespace macOS_hips {

ShasumCache::ShasumCache(FileTypeCheckerInterface& checker, ShaHashFunctions& hasher)
    : checker_(&checker), hasher_(&hasher) {}

template <typename Digest, typename Hash>
std::optional<Digest> ShasumCache::cached(std::map<std::string, Entry<Digest>>& map,
                                          const std::string& path, StreamHandle stream,
                                          const std::optional<FileIdentity>& known, Hash hash) {
    if (!stream) {
        stream = open_input_file(path);
    }
    const auto found = map.find(path);
    // Without an open file, the identity the caller knows vouches for a remembered digest;
    // where it knows none, no file event has named the path since it was hashed.
    if (!stream->good()) {
        if (found != map.end() && (!known || found->second.identity == *known)) {
            return found->second.digest;
        }
        return std::nullopt;
    }
    const FileIdentity identity = stream->identity();
    if (found != map.end()) {
        if (found->second.identity == identity) {
            return found->second.digest;
        }
        map.erase(found);
    }
    std::optional<Digest> digest = hash(path, std::move(stream));
    if (digest) {
        map.insert_or_assign(path, Entry<Digest>{identity, *digest});
    }
    return digest;
}

std::optional<Sha1Digest> ShasumCache::hash_sha1(const std::string& path, StreamHandle stream,
                                                 const std::optional<FileIdentity>& known) {
    return cached(sha1_, path, std::move(stream), known,
                  [this](const std::string& p, StreamHandle s) {
                      return hasher_->hash_sha1(p, std::move(s));
                  });
}

std::optional<Sha256Digest> ShasumCache::hash_sha256(const std::string& path, StreamHandle stream,
                                                     const std::optional<FileIdentity>& known) {
    return cached(sha256_, path, std::move(stream), known,
                  [this](const std::string& p, StreamHandle s) {
                      return hasher_->hash_sha256(p, std::move(s));
                  });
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

std::optional<Sha1Digest> ShasumCache::hash_exe_sha1(const std::string& path) {
    StreamHandle stream = open_executable(*checker_, path);
    if (!stream) {
        return std::nullopt;
    }
    return hash_sha1(path, std::move(stream));
}

std::optional<Sha256Digest> ShasumCache::hash_exe_sha256(const std::string& path) {
    StreamHandle stream = open_executable(*checker_, path);
    if (!stream) {
        return std::nullopt;
    }
    return hash_sha256(path, std::move(stream));
}

void ShasumCache::check_event(EventVariant& event, bool sha1_wanted, bool sha256_wanted,
                              const StreamHandle& executable) {
    const auto fill_from_path = [&](auto& e, const std::optional<FileIdentity>& known) {
        // One open serves both digests: a hit of the cache costs the open and its fstat.
        const StreamHandle stream = !(sha1_wanted || sha256_wanted) ? nullptr
                                    : executable                    ? executable
                                                                    : open_input_file(e.path);
        e.sha1 = sha1_wanted ? hash_sha1(e.path, stream, known) : std::nullopt;
        e.sha256 = sha256_wanted ? hash_sha256(e.path, stream, known) : std::nullopt;
    };
    // The source is tried first; once the rename is done the file is at the destination.
    const auto moved = [this](const RenameEvent& e, auto hash_exe) {
        auto digest = (this->*hash_exe)(e.source);
        return digest ? digest : (this->*hash_exe)(e.destination);
    };
    std::visit(Overloaded{
                   [&](ExecveEvent& e) { fill_from_path(e, e.file_identity); },
                   [&](PosixSpawnEvent& e) { fill_from_path(e, std::nullopt); },
                   [&](RenameEvent& e) {
                       e.sha1 = sha1_wanted ? moved(e, &ShasumCache::hash_exe_sha1) : std::nullopt;
                       e.sha256 =
                           sha256_wanted ? moved(e, &ShasumCache::hash_exe_sha256) : std::nullopt;
                   },
                   [](auto&) {},
               },
               event);
}

void ShasumCache::forget_changed(const EventVariant& event) {
    std::visit(Overloaded{
                   [&](const RenameEvent& e) {
                       invalidate(e.destination);
                       invalidate(e.source);
                   },
                   [&](const UnlinkEvent& e) { invalidate(e.path); },
                   // The file events that change a file's content.
                   [&](const FileModifyEvent& e) { invalidate(e.path); },
                   [&](const FileCreateEvent& e) { invalidate(e.path); },
                   [&](const FileTruncateEvent& e) { invalidate(e.path); },
                   [](const auto&) {},
               },
               event);
}

void ShasumCache::invalidate(const std::string& path) {
    sha1_.erase(path);
    sha256_.erase(path);
}

}  // namespace macOS_hips
