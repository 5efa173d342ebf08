#include "legacy/platform/OsFinalPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/fspath/fspath.h"

namespace {

constexpr std::uint32_t kFinalPathInvalidAnswer = 10;
constexpr std::uint32_t kFinalPathTooLong = 8;
constexpr std::uint32_t kFinalPathOutOfMemory = 2;
constexpr std::size_t kFileIdPathFirstSize = 1024;
// The length word, the file-system id and the file id.
constexpr std::uint32_t kFileIdentityAnswerSize = 20;

std::atomic<std::optional<std::string> (*)(const std::string&)> firmlinkHook{nullptr};
std::atomic<std::string (*)(const std::string&)> bookmarkHook{nullptr};

std::nullopt_t failFinalPathWithSystemError() {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    return std::nullopt;
}

std::nullopt_t failFinalPathWithCode(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return std::nullopt;
}

// The path of the descriptor's file by its identity, for paths too long for the descriptor
// query.
std::optional<std::string> pathByFileIdentity(int descriptor) {
    platform::fspath::attrlist request{};
    request.bitmapcount = platform::fspath::ATTR_BIT_MAP_COUNT;
    request.commonattr = platform::fspath::ATTR_CMN_FSID | platform::fspath::ATTR_CMN_FILEID;
    unsigned char answer[64] = {};
    if (platform::fspath::fgetattrlist(descriptor, &request, answer, sizeof answer, 0) != 0) {
        return failFinalPathWithSystemError();
    }
    std::uint32_t length = 0;
    std::memcpy(&length, answer, sizeof length);
    if (length != kFileIdentityAnswerSize) {
        return failFinalPathWithCode(kFinalPathInvalidAnswer);
    }
    platform::fspath::fsid_t fsid{};
    std::uint64_t fileId = 0;
    std::memcpy(&fsid, answer + sizeof length, sizeof fsid);
    std::memcpy(&fileId, answer + sizeof length + sizeof fsid, sizeof fileId);
    for (std::size_t size = kFileIdPathFirstSize;; size *= 2) {
        std::vector<char> path;
        try {
            path.resize(size);
        } catch (const std::bad_alloc&) {
            return failFinalPathWithCode(kFinalPathOutOfMemory);
        }
        const ssize_t stored = platform::fspath::fsgetpath(path.data(), size, &fsid, fileId);
        if (stored > 0) {
            return std::string(path.data(), static_cast<std::size_t>(stored) - 1);
        }
        if (stored == 0 || errno != ENOSPC) {
            return failFinalPathWithSystemError();
        }
        if (size > std::numeric_limits<std::size_t>::max() / 2) {
            return failFinalPathWithCode(kFinalPathTooLong);
        }
    }
}

}  // namespace

void OsSetFinalPathHooks(const OsFinalPathHooks& hooks) {
    firmlinkHook.store(hooks.translateFirmlinks);
    bookmarkHook.store(hooks.resolveBookmarkPath);
}

std::optional<std::string> OsDescriptorPath(int descriptor, int noFirmlink) {
    char buffer[platform::fspath::kGetPathBufferSize];
    const int command =
        noFirmlink != 0 ? platform::fspath::F_GETPATH_NOFIRMLINK : platform::fspath::F_GETPATH;
    if (platform::fspath::fcntl_getpath(descriptor, command, buffer) == 0) {
        return std::string(buffer);
    }
    if (errno != ENOSPC) {
        return failFinalPathWithSystemError();
    }
    std::optional<std::string> path = pathByFileIdentity(descriptor);
    if (path && noFirmlink != 0) {
        if (const auto translate = firmlinkHook.load()) {
            if (auto translated = translate(*path); translated && !translated->empty()) {
                path = std::move(translated);
            }
        }
    }
    return path;
}

std::optional<std::string> OsFinalPathQuery(const char* path, int noFirmlink) {
    if (path == nullptr) {
        return failFinalPathWithCode(kFinalPathInvalidAnswer);
    }
    std::string target = path;
    if (const auto resolve = bookmarkHook.load()) {
        if (std::string resolved = resolve(target); !resolved.empty()) {
            target = std::move(resolved);
        }
    }
    // Opened only to be asked where it lies: a FIFO must not hold the caller.
    const int fd = OsOpenPath(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return failFinalPathWithSystemError();
    }
    std::optional<std::string> result = OsDescriptorPath(fd, noFirmlink);
    ::close(fd);
    return result;
}

std::optional<std::string> OsFinalPathOfPath(const char* path, int noFirmlink) {
    return OsFinalPathQuery(path, noFirmlink);
}

std::optional<std::string> OsFinalPathOfDescriptor(int descriptor, int noFirmlink) {
    return OsDescriptorPath(descriptor, noFirmlink);
}

int OsGetFinalPath(const char* path, const void*, char* buffer, std::size_t size) {
    const std::optional<std::string> found = OsFinalPathOfPath(path, 0);
    if (!found) {
        return -1;
    }
    if (buffer == nullptr || found->size() + 1 > size) {
        OsSetLastErrorCode(kFinalPathTooLong);
        return -1;
    }
    std::memcpy(buffer, found->c_str(), found->size() + 1);
    return 0;
}

int OsCopyPathText(const char* path, const void*, char* buffer, std::size_t size) {
    if (size == 0 || buffer == nullptr) {
        return -1;
    }
    const std::size_t length = path == nullptr ? 0 : ::strnlen(path, size - 1);
    if (length != 0) {
        std::memcpy(buffer, path, length);
    }
    buffer[length] = '\0';
    return static_cast<int>(length);
}
