/*
 * Answers path and identity queries about files from fstat, the links under /proc/self/fd and, for
 * id pairs, a replaceable resolver. fgetattrlist splits the device number into the two halves of
 * an fsid_t and fsgetpath joins them again, so the ids of one can be passed to the other. The
 * resolver is the only shared state and has its own mutex.
 */
#include "platform/fspath/fspath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/PosixError.h"
#include "platform/fspath/fspath_control.h"

namespace {

using platform_detail::failWith;

std::mutex fileIdResolverMutex;
platform_control::FileIdPathResolver fileIdResolverOverride;

// Advances the caller's cursor, so successive attributes lie packed. Copying bytes matters because
// a value may land unaligned: after the length and the fsid, the file id starts at offset 12.
void appendAttributeBytes(unsigned char*& at, const void* value, std::size_t length) {
    std::memcpy(at, value, length);
    at += length;
}

}  // namespace

namespace platform::fspath {

int fcntl_getpath(int fd, int command, char* buffer) {
    if (command != F_GETPATH && command != F_GETPATH_NOFIRMLINK) {
        return failWith(EINVAL);
    }
    if (buffer == nullptr) {
        return failWith(EFAULT);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return failWith(EBADF);
    }
    char link[PATH_MAX + 1];
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator and cuts a long link silently. The local buffer is larger than
    // the caller's, so a cut link still exceeds the limit below and fails instead of passing as a
    // whole path.
    const ssize_t length = ::readlink(entry.c_str(), link, sizeof link);
    // Pipes and sockets read as "pipe:[n]"; they have no path.
    if (length <= 0 || link[0] != '/') {
        return failWith(EBADF);
    }
    // A path of 1023 bytes just fits with its terminator; one of 1024 does not.
    if (static_cast<std::size_t>(length) >= kGetPathBufferSize) {
        return failWith(ENOSPC);
    }
    std::memcpy(buffer, link, static_cast<std::size_t>(length));
    buffer[length] = '\0';
    return 0;
}

int fgetattrlist(int fd, const attrlist* list, void* buffer, std::size_t size,
                 std::uint32_t options) {
    constexpr attrgroup_t kKnown = ATTR_CMN_FSID | ATTR_CMN_FILEID;
    if (list == nullptr || buffer == nullptr) {
        return failWith(EFAULT);
    }
    if (list->bitmapcount != ATTR_BIT_MAP_COUNT || options != 0 ||
        (list->commonattr & ~kKnown) != 0 || list->volattr != 0 || list->dirattr != 0 ||
        list->fileattr != 0 || list->forkattr != 0) {
        return failWith(EINVAL);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return -1;
    }
    unsigned char answer[sizeof(std::uint32_t) + sizeof(fsid_t) + sizeof(std::uint64_t)];
    // The length goes in front but is known only at the end, so its four bytes are skipped here
    // and filled in afterwards.
    unsigned char* at = answer + sizeof(std::uint32_t);
    if ((list->commonattr & ATTR_CMN_FSID) != 0) {
        // The low half comes first: device 0x100000802 becomes {0x802, 1}.
        const auto device = static_cast<std::uint64_t>(status.st_dev);
        const fsid_t fsid{{static_cast<std::int32_t>(device & 0xFFFFFFFF),
                           static_cast<std::int32_t>(device >> 32)}};
        appendAttributeBytes(at, &fsid, sizeof fsid);
    }
    if ((list->commonattr & ATTR_CMN_FILEID) != 0) {
        const auto fileId = static_cast<std::uint64_t>(status.st_ino);
        appendAttributeBytes(at, &fileId, sizeof fileId);
    }
    // Counts its own four bytes: 20 with both attributes, 12 with one, 4 with none.
    const auto length = static_cast<std::uint32_t>(at - answer);
    std::memcpy(answer, &length, sizeof length);
    // The length reported is that of the full answer even when less is copied, so a caller can
    // tell it was cut.
    std::memcpy(buffer, answer, std::min<std::size_t>(length, size));
    return 0;
}

ssize_t fsgetpath(char* buffer, std::size_t size, const fsid_t* fsid, std::uint64_t fileId) {
    if (buffer == nullptr || fsid == nullptr) {
        return failWith(EFAULT);
    }
    // The resolver is copied under the lock and called outside it, so it can run long or replace
    // itself without a deadlock.
    platform_control::FileIdPathResolver resolver;
    {
        std::lock_guard lock(fileIdResolverMutex);
        resolver = fileIdResolverOverride;
    }
    if (!resolver) {
        return failWith(ENOTSUP);
    }
    // Each half passes through an unsigned 32-bit type first; a negative low half would otherwise
    // sign-extend and overwrite the high half.
    const std::uint64_t device =
        static_cast<std::uint32_t>(fsid->val[0]) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(fsid->val[1])) << 32;
    const auto path = resolver(device, fileId);
    if (!path) {
        return failWith(ENOENT);
    }
    if (path->size() + 1 > size) {
        return failWith(ENOSPC);
    }
    std::memcpy(buffer, path->c_str(), path->size() + 1);
    return static_cast<ssize_t>(path->size() + 1);
}

}  // namespace platform::fspath

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setFileIdPathResolver(FileIdPathResolver resolver) {
    std::lock_guard lock(fileIdResolverMutex);
    fileIdResolverOverride = std::move(resolver);
}

}  // namespace platform_control
#endif
