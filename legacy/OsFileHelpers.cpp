#include "legacy/OsFileHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "legacy/OsUniqueName.h"
#include "legacy/platform/OsDirectory.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint32_t kHelperBadArgument = 10;
constexpr std::uint32_t kHelperOutOfMemory = 2;
constexpr std::uint64_t kRangeMoveBlock = 2048;
constexpr std::uint64_t kLargestFileOffset = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kDelimitedFirstSize = 1024;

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

// The file's size, or none with the last error set.
std::optional<std::uint64_t> rangeFileSize(OsFile* file) {
    const std::int64_t size = OsFileGetSize(file);
    if (size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

// Seeks to `offset` from the start: true, or false with the last error set.
bool seekTo(OsFile* file, std::uint64_t offset) {
    return OsFileSeek(file, static_cast<std::int64_t>(offset), 0) ==
           static_cast<std::int64_t>(offset);
}

// Reads exactly `length` bytes from `from` and writes them at `to`: a short read means the
// file changed under the move, which fails it.
bool moveBlock(OsFile* file, char* block, std::uint64_t from, std::uint64_t to,
               std::uint64_t length) {
    return seekTo(file, from) &&
           OsFileRead(file, block, length) == static_cast<std::int64_t>(length) &&
           seekTo(file, to) && OsFileWriteAll(file, block, length) >= 0;
}

template <typename Char>
void appendPathSeparatorTo(Char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::size_t length = 0;
    while (length < size && buffer[length] != Char{}) {
        ++length;
    }
    if (length == 0 || length >= size - 1 || buffer[length - 1] == Char{'/'}) {
        return;
    }
    buffer[length] = Char{'/'};
    buffer[length + 1] = Char{};
}

}  // namespace

std::int64_t OsFileWriteAll(OsFile* file, const void* buffer, std::uint64_t length) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::uint64_t written = 0;
    // A short write without an error (a full stream) is repeated for the rest.
    while (written < length) {
        const std::int64_t step = OsFileWrite(file, bytes + written, length - written);
        if (step <= 0) {
            return -1;
        }
        written += static_cast<std::uint64_t>(step);
    }
    return static_cast<std::int64_t>(length);
}

std::int64_t OsFileReadAll(OsFile* file, void* buffer, std::uint64_t length) {
    auto* bytes = static_cast<char*>(buffer);
    std::uint64_t got = 0;
    while (got < length) {
        const std::int64_t step = OsFileRead(file, bytes + got, length - got);
        if (step < 0) {
            return -1;
        }
        if (step == 0) {
            break;
        }
        got += static_cast<std::uint64_t>(step);
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t OsFileInsertRange(OsFile* file, std::uint64_t offset, const void* data,
                               std::uint64_t length) {
    if (length == 0) {
        return 0;
    }
    const std::optional<std::uint64_t> fileSize = rangeFileSize(file);
    if (!fileSize) {
        return -1;
    }
    const std::uint64_t size = *fileSize;
    if (data == nullptr || offset > size || length > kLargestFileOffset - size) {
        OsSetLastErrorCode(kHelperBadArgument);
        return -1;
    }
    if (OsFileTruncate(file, size + length) != 0) {
        return -1;
    }
    // From the end, so that no block is overwritten before it has moved.
    char block[kRangeMoveBlock];
    for (std::uint64_t end = size; end > offset;) {
        const std::uint64_t step = std::min(kRangeMoveBlock, end - offset);
        end -= step;
        if (!moveBlock(file, block, end, end + length, step)) {
            return -1;
        }
    }
    if (!seekTo(file, offset) || OsFileWriteAll(file, data, length) < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(length);
}

std::int64_t OsFileDeleteRange(OsFile* file, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) {
        return 0;
    }
    const std::optional<std::uint64_t> fileSize = rangeFileSize(file);
    if (!fileSize) {
        return -1;
    }
    const std::uint64_t size = *fileSize;
    if (offset > size || length > size - offset) {
        OsSetLastErrorCode(kHelperBadArgument);
        return -1;
    }
    // From the start, so that no block is overwritten before it has moved.
    char block[kRangeMoveBlock];
    for (std::uint64_t from = offset + length; from < size;) {
        const std::uint64_t step = std::min(kRangeMoveBlock, size - from);
        if (!moveBlock(file, block, from, from - length, step)) {
            return -1;
        }
        from += step;
    }
    if (OsFileTruncate(file, size - length) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(length);
}

std::int64_t OsReadDelimited(OsFile* file, char** buffer, std::size_t* size, char delimiter) {
    if (buffer == nullptr || size == nullptr) {
        OsSetLastErrorCode(kHelperBadArgument);
        return -1;
    }
    if (*buffer == nullptr) {
        *buffer = static_cast<char*>(std::malloc(kDelimitedFirstSize));
        if (*buffer == nullptr) {
            OsSetLastErrorCode(kHelperOutOfMemory);
            return -1;
        }
        *size = kDelimitedFirstSize;
    }
    // Room for the byte at `index` and a terminator after it.
    const auto makeRoom = [&](std::size_t index) {
        if (index + 1 < *size) {
            return true;
        }
        const std::size_t grown = *size == 0 ? kDelimitedFirstSize : *size * 2;
        char* larger = static_cast<char*>(std::realloc(*buffer, grown));
        if (larger == nullptr) {
            OsSetLastErrorCode(kHelperOutOfMemory);
            return false;
        }
        *buffer = larger;
        *size = grown;
        return true;
    };
    std::size_t stored = 0;
    for (;;) {
        char byte = 0;
        const std::int64_t got = OsFileRead(file, &byte, 1);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        if (!makeRoom(stored)) {
            return -1;
        }
        (*buffer)[stored++] = byte;
        if (byte == delimiter) {
            break;
        }
    }
    if (*size == 0 && !makeRoom(0)) {
        return -1;
    }
    (*buffer)[stored] = '\0';
    return static_cast<std::int64_t>(stored);
}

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
        if (OsFileWriteAll(destination, block, static_cast<std::uint64_t>(got)) < 0) {
            return -1;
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
    OsSetLastErrorPair(copyError);
    return copied ? 0 : -1;
}

int OsReplaceFileContents(const char* path, const void* data, std::uint64_t length) {
    if (path == nullptr || *path == '\0' || (data == nullptr && length != 0)) {
        OsSetLastErrorCode(kHelperBadArgument);
        return -1;
    }
    // The name pattern is a format: the path's own "%" must stand for itself.
    // A bare name would make its new file in the temporary folder, maybe on another volume.
    std::string pattern = std::strchr(path, '/') == nullptr ? "./" : "";
    for (const char* at = path; *at != '\0'; ++at) {
        pattern += *at;
        if (*at == '%') {
            pattern += '%';
        }
    }
    pattern += ".%08x.new";
    std::string temporary(pattern.size() + 16, '\0');
    if (OsCreateUniqueFile(pattern.c_str(), temporary.data(), temporary.size()) != 0) {
        return -1;
    }
    struct stat old {};
    const mode_t mode = ::stat(path, &old) == 0 ? (old.st_mode & 07777) : 0600;
    OsFile* file = OsFileOpen(temporary.c_str(), nullptr, 2, kOsTruncateExisting);
    bool written = file != nullptr && (length == 0 || OsFileWriteAll(file, data, length) >= 0) &&
                   OsFileFlush(file) == 0;
    if (written) {
        const int descriptor = OsFileGetDescriptor(file);
        written = ::fchmod(descriptor, mode) == 0 && ::fsync(descriptor) == 0;
        if (!written) {
            OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        }
    }
    if (file != nullptr && OsFileClose(file) != 0) {
        written = false;
    }
    if (written && OsMoveFile(temporary.c_str(), nullptr, path, nullptr, 1) == 0) {
        return 0;
    }
    const std::uint64_t failure = OsGetLastErrorPair();
    OsDeleteFile(temporary.c_str(), nullptr);
    OsSetLastErrorPair(failure);
    return -1;
}

int OsEnsurePrivateDirectory(const char* path) {
    if (path == nullptr || *path == '\0') {
        OsSetLastErrorCode(kHelperBadArgument);
        return -1;
    }
    if (OsCreateDirectoryEx(path, 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) != 0) {
        return -1;
    }
    // A trailing "/" would make lstat follow a link in the folder's place.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return -1;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        OsSetLastErrorCode(kHelperBadArgument);
        return -1;
    }
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return -1;
    }
    return 0;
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
    appendPathSeparatorTo(buffer, size);
}

void AppendPathSeparatorW(wchar_t* buffer, std::size_t size) {
    appendPathSeparatorTo(buffer, size);
}

void AppendPathSeparatorU16(char16_t* buffer, std::size_t size) {
    appendPathSeparatorTo(buffer, size);
}
