#include "legacy/CFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "legacy/OsAttrList.h"
#include "legacy/ScrambledFile.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"

namespace {

constexpr std::uint32_t kStreamScrambledTemp = 0x2;
constexpr std::uint32_t kStreamRead = 0x10;
constexpr std::uint32_t kStreamWrite = 0x20;
constexpr std::uint32_t kStreamCreateNew = 0x40;
constexpr std::uint32_t kStreamCreateOrTruncate = 0x80;
constexpr std::uint32_t kStreamKeepFile = 0x200;
constexpr std::size_t kScrambleBufferSize = 65536;
constexpr std::size_t kTempNameSize = 1024;

// The stream result that the calling thread's last error stands for.
int streamResultOfLastError() {
    switch (OsGetLastError()) {
        case 0:
            return 0;
        case 2:
            return stream_result::kOutOfMemory;
        case 3:
            return stream_result::kIoError;
        case 4:
            return 9002;
        case 8:
            return stream_result::kBufferTooSmall;
        case 10:
            return stream_result::kInvalidArgument;
        case 11:
            return stream_result::kNotFound;
        case 12:
            return 9011;
        case 13:
            return stream_result::kNoName;
        case 14:
            return 9009;
        case 20:
        case 38:
            return stream_result::kAlreadyExists;
        case 21:
            return 9008;
        case 94:
            return 7027;
        case 96:
            return stream_result::kFileReplaced;
        case 98:
            return stream_result::kNotDeleted;
        default:
            return stream_result::kFailure;
    }
}

}  // namespace

CFileStream::~CFileStream() {
    CFileStream::Close();
}

int CFileStream::Open(const char* name, const void* attributes, std::uint32_t flags,
                      std::uint32_t) {
    // Renaming an open stream would leave its handle on one file and its name, which
    // Finalize deletes, on another.
    if (handle_ != nullptr) {
        return stream_result::kAlreadyOpen;
    }
    ClearName();
    scrambled_ = false;
    if (name != nullptr) {
        if (!SetName(name, attributes)) {
            ClearName();
            return stream_result::kOutOfMemory;
        }
        scrambled_ = OsAttrListContains(attributes_, kOsAttrEncodedContent);
    } else {
        if (!CreateTempName()) {
            return stream_result::kNoTemporaryFile;
        }
        if ((flags & kStreamScrambledTemp) != 0) {
            if (!SetName(name_, kEncodedContentDescriptor)) {
                ClearName();
                return stream_result::kOutOfMemory;
            }
            scrambled_ = true;
        }
    }
    return OpenHandle(flags);
}

int CFileStream::OpenHandle(std::uint32_t flags) {
    if (handle_ != nullptr) {
        return stream_result::kAlreadyOpen;
    }
    const std::uint32_t access =
        ((flags & kStreamRead) != 0 ? 1u : 0u) | ((flags & kStreamWrite) != 0 ? 2u : 0u);
    const std::uint32_t disposition = (flags & kStreamCreateNew) != 0          ? 1
                                      : (flags & kStreamCreateOrTruncate) != 0 ? 2
                                      : access != 0                            ? 3
                                                                               : 0;
    if (disposition == 0) {
        // Nothing to open: the stream only names its file.
        position_ = 0;
        return 0;
    }
    if (name_ == nullptr) {
        return stream_result::kNoName;
    }
    OsFile* handle = OsFileOpen(name_, attributes_, access, disposition);
    if (handle == nullptr) {
        return streamResultOfLastError();
    }
    handle_ = handle;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    if (OsFileGetIdentity(handle_, &inode, &device) == 0) {
        if (inode_ == 0 && device_ == 0) {
            inode_ = inode;
            device_ = device;
        } else if (inode != inode_ || device != device_) {
            Close();
            OsSetLastErrorCode(96);
            return stream_result::kFileReplaced;
        }
    }
    position_ = 0;
    return 0;
}

int CFileStream::Close() {
    if (handle_ != nullptr) {
        OsFileClose(handle_);
        handle_ = nullptr;
    }
    std::free(scrambleBuffer_);
    scrambleBuffer_ = nullptr;
    return 0;
}

void CFileStream::Flush() {
    if (handle_ != nullptr) {
        OsFileFlush(handle_);
    }
}

std::int64_t CFileStream::Read(std::int64_t offset, void* buffer, std::uint64_t length) {
    if (offset != -1 && Seek(offset, 0) < 0) {
        return -1;
    }
    const std::int64_t count = OsFileRead(handle_, buffer, length);
    if (count < 0) {
        return -1;
    }
    position_ += static_cast<std::uint64_t>(count);
    if (scrambled_) {
        UnscrambleBuffer(buffer, static_cast<std::size_t>(count));
    }
    return count;
}

std::int64_t CFileStream::Write(std::int64_t offset, const void* buffer, std::uint64_t length) {
    if (offset != -1 && Seek(offset, 0) < 0) {
        return -1;
    }
    if (length == 0) {
        return handle_ != nullptr && OsFileTruncate(handle_, position_) == 0 ? 0 : -1;
    }
    std::int64_t total = 0;
    if (!scrambled_) {
        total = OsFileWrite(handle_, buffer, length);
    } else {
        if (scrambleBuffer_ == nullptr) {
            scrambleBuffer_ = static_cast<unsigned char*>(std::malloc(kScrambleBufferSize));
            if (scrambleBuffer_ == nullptr) {
                return -1;
            }
        }
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        while (static_cast<std::uint64_t>(total) < length) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
                length - static_cast<std::uint64_t>(total), kScrambleBufferSize));
            std::memcpy(scrambleBuffer_, bytes + total, piece);
            ScrambleBuffer(scrambleBuffer_, piece);
            const std::int64_t written = OsFileWrite(handle_, scrambleBuffer_, piece);
            if (written < 0) {
                total = -1;
                break;
            }
            total += written;
            if (static_cast<std::size_t>(written) < piece) {
                break;
            }
        }
    }
    if (total < 0) {
        return -1;
    }
    position_ += static_cast<std::uint64_t>(total);
    return total;
}

std::int64_t CFileStream::Seek(std::int64_t offset, int whence) {
    if (handle_ == nullptr) {
        OsSetLastErrorCode(10);
        return -1;
    }
    if ((whence == 0 && offset >= 0 && static_cast<std::uint64_t>(offset) == position_) ||
        (whence == 1 && offset == 0)) {
        return static_cast<std::int64_t>(position_);
    }
    const std::int64_t position = OsFileSeek(handle_, offset, whence);
    if (position < 0) {
        return -1;
    }
    position_ = static_cast<std::uint64_t>(position);
    return position;
}

std::int64_t CFileStream::GetSize() {
    if (handle_ != nullptr) {
        return OsFileGetSize(handle_);
    }
    std::uint64_t size = 0;
    if (name_ == nullptr || OsStatPath(name_, attributes_, nullptr, &size, nullptr) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

int CFileStream::Finalize(std::uint32_t flags) {
    Close();
    const bool wiped = Wipe();
    const bool deleted = (flags & kStreamKeepFile) == 0 && Delete() == 0;
    if (deleted) {
        inode_ = 0;
        device_ = 0;
        return 0;
    }
    const int mapped = streamResultOfLastError();
    if (mapped == stream_result::kNotFound || mapped == 9011) {
        return 0;
    }
    return wiped ? stream_result::kNotDeleted : mapped;
}

int CFileStream::Delete() {
    if (name_ == nullptr) {
        OsSetLastErrorCode(13);
        return -1;
    }
    return OsDeleteFileIfSame(name_, attributes_, inode_, device_);
}

bool CFileStream::Wipe() {
    return name_ != nullptr && OsTruncateFileIfSame(name_, attributes_, 0, inode_, device_) == 0;
}

bool CFileStream::CreateTempName() {
    auto* buffer = static_cast<char*>(std::malloc(kTempNameSize));
    if (buffer == nullptr) {
        return false;
    }
    if (OsCreateTempFile("QZN", buffer, kTempNameSize, nullptr) != 0) {
        std::free(buffer);
        return false;
    }
    ClearName();
    name_ = buffer;
    return true;
}
