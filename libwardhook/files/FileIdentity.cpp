/*
 * Copies what distinguishes one content of a file out of a stat result that the caller has already
 * obtained, widening each member to a fixed-size integer so that two identities compare member by
 * member.
 */
#include "libwardhook/files/FileIdentity.h"

namespace macOS_hips {

FileIdentity file_identity_of(const struct stat& info) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    identity.mtime_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    identity.mtime_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.ctime_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    identity.ctime_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    return identity;
}

}  // namespace macOS_hips
