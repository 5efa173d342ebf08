#include "legacy/CFileStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "legacy/OsAttrList.h"
#include "legacy/OsXattr.h"
#include "legacy/ScrambledFile.h"
#include "legacy/platform/OsDirectory.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"
#include "libwardhook/tutils/CBuffer.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace {

constexpr std::uint32_t kStreamScrambledTemp = 0x2;
constexpr std::uint32_t kStreamRead = 0x10;
constexpr std::uint32_t kStreamWrite = 0x20;
constexpr std::uint32_t kStreamCreateNew = 0x40;
constexpr std::uint32_t kStreamCreateOrTruncate = 0x80;
constexpr std::uint32_t kStreamKeepFile = 0x200;
constexpr std::uint32_t kStreamNoteExtendedAttributes = 0x400;
constexpr std::uint32_t kStreamKeepAccessTime = 0x800;
constexpr std::uint32_t kStreamDeleteOnClose = 0x200000;
// The flags that the OS layer receives as bits of their own: access, sharing and caching
// hints, delete on close. Any of them asks for an open.
constexpr std::uint32_t kStreamOsFlags = kStreamRead | kStreamWrite | 0x1000 | 0x2000 | 0x4000 |
                                         0x8000 | 0x100000 | kStreamDeleteOnClose | 0x400000;
constexpr std::uint32_t kRenameReplace = 0x1;
constexpr std::uint32_t kSecurityAttribute = 0x236B0;
constexpr std::uint32_t kSecurityFirstRoom = 256;
constexpr std::uint32_t kStreamLayerBufferTooSmall = 8;
constexpr std::uint32_t kStreamLayerNotFound = 11;
constexpr std::uint32_t kStreamLayerAccessDenied = 13;
constexpr std::uint32_t kStreamLayerFailure = 1;
constexpr std::size_t kScrambleBufferSize = 65536;
constexpr std::size_t kTempNameSize = 1024;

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
    checkExtendedAttributes_ = (flags & kStreamNoteExtendedAttributes) != 0;
    keepAccessTime_ = (flags & kStreamKeepAccessTime) != 0 ? 1 : 0;
    return OpenHandle(flags);
}

int CFileStream::OpenHandle(std::uint32_t flags) {
    if (handle_ != nullptr) {
        return stream_result::kAlreadyOpen;
    }
    if ((flags & (kStreamCreateNew | kStreamCreateOrTruncate | kStreamOsFlags)) == 0) {
        // Nothing to open: the stream only names its file.
        position_ = 0;
        return 0;
    }
    const std::uint32_t access =
        ((flags & kStreamRead) != 0 ? 1u : 0u) | ((flags & kStreamWrite) != 0 ? 2u : 0u);
    // 0 when only hints were given: the OS layer refuses it as an invalid argument.
    const std::uint32_t disposition = (flags & kStreamCreateNew) != 0          ? kOsCreateNew
                                      : (flags & kStreamCreateOrTruncate) != 0 ? kOsCreateAlways
                                      : access != 0                            ? kOsOpenExisting
                                                                               : 0;
    if (name_ == nullptr) {
        return stream_result::kNoName;
    }
    OsFile* handle = OsFileOpen(name_, attributes_, access, disposition);
    if (handle == nullptr) {
        return stream_result::ofLastError();
    }
    handle_ = handle;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    if (OsFileGetIdentity(handle_, &inode, &device) == 0) {
        if (inode_ == 0 && device_ == 0) {
            inode_ = inode;
            device_ = device;
        } else if (inode != inode_ || device != device_) {
            // Closed without the restore or delete that belong to the file first opened.
            OsFileClose(handle_);
            handle_ = nullptr;
            OsSetLastErrorCode(96);
            return stream_result::kFileReplaced;
        }
    }
    OsFileSaveTimes(handle_, &keepAccessTime_, &savedTimes_);
    deleteOnClose_ = (flags & kStreamDeleteOnClose) != 0;
    hasExtendedAttributes_ = checkExtendedAttributes_ && OsFileHasXattrs(handle_) != 0;
    position_ = 0;
    return 0;
}

int CFileStream::Close() {
    if (handle_ != nullptr) {
        OsFileRestoreAccessTime(handle_, keepAccessTime_, &savedTimes_);
        if (deleteOnClose_) {
            Delete();
        }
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
                OsSetLastErrorCode(2);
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

bool CFileStream::QueryExtendedAttributes(std::uint32_t selector1, std::uint32_t selector2,
                                          std::uint32_t selector3, std::uint32_t selector4,
                                          bool* hasAttributes) {
    if ((selector1 | selector2 | selector3 | selector4) != 0) {
        return false;
    }
    if (hasAttributes != nullptr) {
        *hasAttributes = hasExtendedAttributes_;
    }
    return true;
}

int CFileStream::GetMetadata(void* buffer, std::uint32_t* length) {
    if (length == nullptr) {
        return stream_result::kInvalidArgument;
    }
    std::vector<unsigned char> record(kSecurityFirstRoom);
    std::uint32_t size = kSecurityFirstRoom;
    bool haveRecord = GetSecurity(record.data(), &size) == 0;
    if (!haveRecord && OsGetLastError() == kStreamLayerBufferTooSmall) {
        record.resize((size & ~0xFFu) + kSecurityFirstRoom);
        size = static_cast<std::uint32_t>(record.size());
        haveRecord = GetSecurity(record.data(), &size) == 0;
    }
    // A stream without a readable record has no metadata: an empty result.
    CBuffer packed;
    if (haveRecord && !packed.AddRawAttribute(kSecurityAttribute, record.data(), size)) {
        return stream_result::kOutOfMemory;
    }
    const auto needed = static_cast<std::uint32_t>(packed.GetLength());
    const std::uint32_t room = *length;
    *length = needed;
    if (room < needed) {
        return stream_result::kBufferTooSmall;
    }
    if (buffer != nullptr && needed != 0) {
        std::memcpy(buffer, packed.GetData(), needed);
    }
    return 0;
}

int CFileStream::SetMetadata(const void* buffer, std::uint32_t length) {
    if (buffer == nullptr) {
        return stream_result::kInvalidArgument;
    }
    hv::RawAttributeWalker walker(buffer, length);
    while (const auto attribute = walker.next()) {
        if (attribute->id == kSecurityAttribute &&
            SetSecurity(attribute->value, attribute->length) != 0) {
            return stream_result::ofLastError();
        }
    }
    return 0;
}

bool CFileStream::GetAttributes(std::uint32_t* attributes) {
    if (attributes == nullptr) {
        return true;
    }
    if (handle_ != nullptr) {
        return OsFileStat(handle_, nullptr, nullptr, attributes) == 0;
    }
    return name_ != nullptr && OsStatPath(name_, attributes_, nullptr, nullptr, attributes) == 0;
}

bool CFileStream::SetAttributes(std::uint32_t) {
    return handle_ == nullptr && name_ != nullptr;
}

bool CFileStream::Exists() {
    if (name_ == nullptr) {
        return false;
    }
    OsFindSearch* search = OsFindFirst(name_, attributes_);
    if (search == nullptr) {
        return false;
    }
    OsFindClose(search);
    return true;
}

int CFileStream::Finalize(std::uint32_t flags) {
    Close();
    const bool wiped = Wipe();
    int result = 0;
    if ((flags & kStreamKeepFile) == 0) {
        result = Delete() == 0 ? 0 : stream_result::ofLastError();
    } else {
        // Nothing more was tried: only the wipe's own failure may speak, not an error an
        // earlier call left behind.
        result = wiped ? stream_result::kNotDeleted : stream_result::ofLastError();
    }
    if (result == stream_result::kNotFound || result == stream_result::kPathNotFound) {
        result = 0;  // the file is gone, which is what was asked
    } else if (result != 0 && wiped) {
        result = stream_result::kNotDeleted;
    }
    if (result == 0) {
        inode_ = 0;
        device_ = 0;
    }
    return result;
}

int CFileStream::Rename(const char* name, const void*, std::uint32_t flags) {
    if (name == nullptr) {
        return stream_result::kInvalidArgument;
    }
    if (name_ == nullptr) {
        return stream_result::kNoName;
    }
    Close();
    if ((flags & kStreamKeepFile) != 0) {
        // Nothing moves, so the stream keeps naming its file; a success would tell the
        // caller that the file is now under the new name.
        OsSetLastErrorCode(kStreamLayerFailure);
        return stream_result::kFailure;
    }
    if (OsMoveFile(name_, attributes_, name, nullptr, flags & kRenameReplace) != 0) {
        return stream_result::ofLastError();
    }
    return SetName(name, nullptr) ? 0 : stream_result::kOutOfMemory;
}

int CFileStream::Delete() {
    if (name_ == nullptr) {
        OsSetLastErrorCode(kStreamLayerAccessDenied);
        return -1;
    }
    return OsDeleteFileIfSame(name_, attributes_, inode_, device_);
}

int CFileStream::GetSecurity(void* record, std::uint32_t* size) {
    if (handle_ != nullptr) {
        return OsFileGetUnixAttributes(handle_, record, size);
    }
    if (name_ == nullptr) {
        OsSetLastErrorCode(kStreamLayerNotFound);
        return -1;
    }
    return OsGetUnixAttributes(name_, attributes_, record, size);
}

int CFileStream::SetSecurity(const void* record, std::uint32_t size) {
    if (handle_ != nullptr) {
        return OsFileApplyUnixAttributes(handle_, record, size);
    }
    if (name_ == nullptr) {
        OsSetLastErrorCode(kStreamLayerNotFound);
        return -1;
    }
    return OsSetUnixAttributes(name_, attributes_, record, size);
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
