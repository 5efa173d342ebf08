#include "legacy/OsFileHelpers.h"

#include <algorithm>
#include <cstring>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint32_t kCopyReplace = 1;
constexpr std::uint32_t kCopyAppend = 2;
constexpr std::uint32_t kCopyRead = 1;
constexpr std::uint32_t kCopyWrite = 2;

// Extends the target by the source's size and moves to its old end: true, or false.
bool prepareAppend(OsFile* source, OsFile* target) {
    const std::int64_t sourceSize = OsFileGetSize(source);
    const std::int64_t targetSize = OsFileGetSize(target);
    return sourceSize >= 0 && targetSize >= 0 &&
           OsFileTruncate(target, static_cast<std::uint64_t>(targetSize + sourceSize)) == 0 &&
           OsFileSeek(target, targetSize, 0) == targetSize;
}

}  // namespace

std::int64_t OsFileCopyData(OsFile* source, OsFile* destination, std::int64_t limit) {
    constexpr std::int64_t kCopyBlock = 1024;
    char block[kCopyBlock];
    std::int64_t total = 0;
    while (limit < 0 || total < limit) {
        const std::int64_t want = limit < 0 ? kCopyBlock : std::min(kCopyBlock, limit - total);
        const std::int64_t got = OsFileRead(source, block, static_cast<std::uint64_t>(want));
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        // A short write without an error (a full stream) is repeated for the rest.
        std::int64_t written = 0;
        while (written < got) {
            const std::int64_t step = OsFileWrite(destination, block + written,
                                                  static_cast<std::uint64_t>(got - written));
            if (step <= 0) {
                return -1;
            }
            written += step;
        }
        total += got;
    }
    return total;
}

int OsCopyFileEx(const char* source, const void*, const char* target, const void*,
                 std::uint32_t flags) {
    OsFile* from = OsFileOpen(source, nullptr, kCopyRead, kOsOpenExisting);
    if (from == nullptr) {
        return -1;
    }
    const bool append = (flags & kCopyAppend) != 0;
    const std::uint32_t creation = append                        ? kOsOpenExisting
                                   : (flags & kCopyReplace) != 0 ? kOsCreateAlways
                                                                 : kOsCreateNew;
    OsFile* to = OsFileOpen(target, nullptr, kCopyWrite, creation);
    if (to == nullptr) {
        OsFileClose(from);
        return -1;
    }
    bool copied = (!append || prepareAppend(from, to)) && OsFileCopyData(from, to, -1) >= 0;
    OsFileClose(from);
    copied = OsFileClose(to) == 0 && copied;
    // After the handles are closed, so that their last writes leave the times alone. The
    // result is the copy's: a target that keeps its own permissions or times still holds
    // the data. The copy's last error is kept for the caller.
    const std::uint64_t copyError = OsGetLastErrorPair();
    unsigned char attributes[kUnixAttributesSize];
    std::uint32_t size = sizeof attributes;
    if (OsGetUnixAttributes(source, nullptr, attributes, &size) == 0) {
        OsSetUnixAttributes(target, nullptr, attributes, size);
    }
    OsSetLastError(static_cast<std::uint32_t>(copyError),
                   static_cast<std::uint32_t>(copyError >> 32));
    return copied ? 0 : -1;
}

int OsFileTruncateChecked(OsFile* file, std::uint64_t length, std::uint64_t inode,
                          std::uint64_t device) {
    constexpr std::uint32_t kFileReplaced = 96;
    OsFileInfoEx information{};
    if ((inode != 0 || device != 0) && OsFileStatEx(file, &information) == 0 &&
        (information.fileNumber != inode || information.device != device)) {
        OsSetLastErrorCode(kFileReplaced);
        return -1;
    }
    return OsFileTruncate(file, length);
}

void AppendPathSeparator(char* buffer, std::size_t size) {
    if (buffer == nullptr) {
        return;
    }
    const std::size_t length = ::strnlen(buffer, size);
    if (length == 0 || size == 0 || length >= size - 1 || buffer[length - 1] == '/') {
        return;
    }
    buffer[length] = '/';
    buffer[length + 1] = '\0';
}
