#include "legacy/CStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "legacy/OsAttrList.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint32_t kStreamCopyReplace = 0x100;
constexpr std::uint32_t kStreamCopyOpenSource = 0x10;
constexpr std::uint32_t kStreamCopyCreateOrTruncate = 0xA0;
constexpr std::uint32_t kStreamCopyCreateNew = 0x60;
constexpr std::size_t kStreamCopyBufferSize = 131072;

// Copies `size` bytes from the current position of one stream to the other's: true when
// all came over.
bool copyStreamContent(CStream& source, CStream& destination, std::uint64_t size,
                       unsigned char* buffer) {
    for (std::uint64_t copied = 0; copied < size;) {
        const std::uint64_t want = std::min<std::uint64_t>(size - copied, kStreamCopyBufferSize);
        const std::int64_t got = source.Read(-1, buffer, want);
        // Nothing read before the size is reached: the source shrank meanwhile.
        if (got <= 0) {
            return false;
        }
        if (destination.Write(-1, buffer, static_cast<std::uint64_t>(got)) != got) {
            return false;
        }
        copied += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

int stream_result::ofLastError() {
    switch (OsGetLastError()) {
        case 2:
            return kOutOfMemory;
        case 3:
            return kIoError;
        case 4:
            return 9002;
        case 8:
            return kBufferTooSmall;
        case 10:
            return kInvalidArgument;
        case 11:
            return kNotFound;
        case 12:
            return kPathNotFound;
        case 13:
            return kNoName;
        case 14:
            return 9009;
        case 20:
        case 38:
            return kAlreadyExists;
        case 21:
            return 9008;
        case 94:
            return 7027;
        case 96:
            return kFileReplaced;
        case 98:
            return kNotDeleted;
        default:
            return kFailure;
    }
}

CStream::~CStream() {
    ClearName();
}

int CStream::Open(const char*, const void*, std::uint32_t, std::uint32_t) {
    return stream_result::kFailure;
}

int CStream::OpenHandle(std::uint32_t) {
    return stream_result::kFailure;
}

int CStream::Close() {
    return 0;
}

void CStream::Flush() {}

std::int64_t CStream::Read(std::int64_t, void*, std::uint64_t) {
    return -1;
}

std::int64_t CStream::Write(std::int64_t, const void*, std::uint64_t) {
    return -1;
}

std::int64_t CStream::Seek(std::int64_t, int) {
    return -1;
}

std::int64_t CStream::GetSize() {
    return -1;
}

bool CStream::GetName(const char** name, const void** attributes) {
    if (name != nullptr) {
        *name = name_;
    }
    if (attributes != nullptr) {
        *attributes = attributes_;
    }
    return true;
}

bool CStream::QueryExtendedAttributes(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      bool*) {
    return false;
}

int CStream::GetMetadata(void*, std::uint32_t*) {
    return stream_result::kNotSupported;
}

int CStream::SetMetadata(const void*, std::uint32_t) {
    return stream_result::kNotSupported;
}

bool CStream::GetAttributes(std::uint32_t*) {
    return false;
}

bool CStream::SetAttributes(std::uint32_t) {
    return false;
}

bool CStream::Exists() {
    return false;
}

int CStream::CopyFrom(CStream* destination, std::uint32_t flags) {
    // Onto itself, every piece would be written over the next one still to be read.
    if (destination == nullptr || destination == this) {
        return stream_result::kInvalidArgument;
    }
    const int sourceOpen = OpenHandle(kStreamCopyOpenSource);
    if (sourceOpen != 0 && sourceOpen != stream_result::kAlreadyOpen) {
        return stream_result::kFailure;
    }
    const bool openedSource = sourceOpen == 0;
    const int destinationOpen = destination->OpenHandle(
        (flags & kStreamCopyReplace) != 0 ? kStreamCopyCreateOrTruncate : kStreamCopyCreateNew);
    if (destinationOpen != 0 && destinationOpen != stream_result::kAlreadyOpen) {
        if (openedSource) {
            Close();
        }
        return stream_result::kFailure;
    }
    const bool openedDestination = destinationOpen == 0;

    int result = stream_result::kFailure;
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[kStreamCopyBufferSize]);
    std::int64_t sourcePosition = 0;
    std::int64_t destinationPosition = 0;
    if (buffer == nullptr) {
        result = stream_result::kOutOfMemory;
    } else {
        sourcePosition = openedSource ? 0 : Seek(0, 1);
        destinationPosition = openedDestination ? 0 : destination->Seek(0, 1);
        const std::int64_t size = GetSize();
        if (sourcePosition >= 0 && destinationPosition >= 0 && size >= 0 && Seek(0, 0) == 0 &&
            destination->Seek(0, 0) == 0 &&
            copyStreamContent(*this, *destination, static_cast<std::uint64_t>(size),
                              buffer.get())) {
            result = 0;
        }
    }

    if (openedSource) {
        Close();
    } else if (sourcePosition >= 0) {
        Seek(sourcePosition, 0);
    }
    if (openedDestination) {
        destination->Close();
    } else if (destinationPosition >= 0) {
        destination->Seek(destinationPosition, 0);
    }
    return result;
}

int CStream::Finalize(std::uint32_t) {
    return stream_result::kFailure;
}

int CStream::Rename(const char*, const void*, std::uint32_t) {
    return stream_result::kFailure;
}

bool CStream::SetName(const char* name, const void* attributes) {
    if (name != name_) {
        char* copy = nullptr;
        if (name != nullptr) {
            copy = ::strdup(name);
            if (copy == nullptr) {
                return false;
            }
        }
        std::free(name_);
        name_ = copy;
    }
    const std::size_t size = OsAttrListSize(attributes);
    if (size != 0 && attributes != attributes_) {
        auto* copy = static_cast<unsigned char*>(std::malloc(size));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, attributes, size);
        std::free(attributes_);
        attributes_ = copy;
    }
    return true;
}

void CStream::ClearName() {
    std::free(name_);
    name_ = nullptr;
    std::free(attributes_);
    attributes_ = nullptr;
}
