#include "legacy/HostFileServices.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "legacy/HostResultCodes.h"
#include "legacy/platform/OsCodeRegion.h"
#include "legacy/platform/OsDirectory.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsHostPath.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"
#include "libwardhook/tutils/Charsets.h"

struct HostFindSearch {
    OsFindSearch* search = nullptr;
    char16_t* name = nullptr;  // the last name handed out, malloc'ed
};

std::uint32_t host_result::ofLastError() {
    const std::uint32_t code = OsErrorToHostCode(OsGetLastError());
    return code != kOk ? code : kFailure;
}

namespace {

template <typename T>
void storeHostValue(T* out, T value) {
    if (out != nullptr) {
        *out = value;
    }
}

// A read or write of `length` bytes at `offset` (or at the current position), through `move`
// (OsFileRead or OsFileWrite), whose failure is `failure`.
template <typename Buffer>
std::uint32_t moveHostFileBytes(OsFile* file, Buffer* buffer, std::uint64_t length,
                                std::uint64_t offset, std::uint64_t* count,
                                std::int64_t (*move)(OsFile*, Buffer*, std::uint64_t),
                                std::uint32_t failure) {
    storeHostValue<std::uint64_t>(count, 0);
    if (offset != kHostCurrentPosition &&
        OsFileSeek(file, static_cast<std::int64_t>(offset), 0) < 0) {
        return host_result::kSeekFailed;
    }
    const std::int64_t moved = move(file, buffer, length);
    if (moved < 0) {
        return failure;
    }
    storeHostValue(count, static_cast<std::uint64_t>(moved));
    return host_result::kOk;
}

}  // namespace

std::uint32_t HostAllocPages(std::uint64_t size, std::uint32_t flags, void** block) {
    if (block == nullptr) {
        return host_result::kInvalidArgument;
    }
    *block = nullptr;
    if ((flags & 1U) != 0) {
        return host_result::kAccessDenied;
    }
    *block = OsAllocPages(size, 0);
    return *block != nullptr ? host_result::kOk : host_result::kOutOfMemory;
}

std::uint32_t HostFreePages(void* block) {
    return host_result::onHandle(block, OsFreePages);
}

std::uint32_t HostFileOpen(const char16_t* path, const void* reserved, std::uint32_t access,
                           std::uint32_t creation, std::uint32_t lockWaitMs, OsFile** file) {
    if (path == nullptr || file == nullptr) {
        return host_result::kInvalidArgument;
    }
    *file = nullptr;
    char narrow[kOsHostPathSize];
    if (!OsNarrowHostPath(path, narrow)) {
        return host_result::ofLastError();
    }
    *file = OsFileOpenEx(narrow, reserved, access, creation, static_cast<std::int32_t>(lockWaitMs));
    return *file != nullptr ? host_result::kOk : host_result::ofLastError();
}

std::uint32_t HostFileRead(OsFile* file, void* buffer, std::uint64_t length, std::uint64_t offset,
                           std::uint64_t* count) {
    return moveHostFileBytes(file, buffer, length, offset, count, OsFileRead,
                             host_result::kReadFailed);
}

std::uint32_t HostFileWrite(OsFile* file, const void* buffer, std::uint64_t length,
                            std::uint64_t offset, std::uint64_t* count) {
    return moveHostFileBytes(file, buffer, length, offset, count, OsFileWrite,
                             host_result::kWriteFailed);
}

std::uint32_t HostFileSeek(OsFile* file, std::int64_t offset, std::uint32_t origin,
                           std::uint64_t* position) {
    const std::int64_t at = origin <= 2 ? OsFileSeek(file, offset, static_cast<int>(origin)) : -1;
    if (at < 0) {
        return host_result::kSeekFailed;
    }
    storeHostValue(position, static_cast<std::uint64_t>(at));
    return host_result::kOk;
}

std::uint32_t HostFileClose(OsFile* file) {
    return OsFileClose(file) == 0 ? host_result::kOk : host_result::kFailure;
}

std::uint32_t HostFileGetSize(OsFile* file, std::uint64_t* size) {
    if (size == nullptr) {
        return host_result::kInvalidArgument;
    }
    const std::int64_t bytes = OsFileGetSize(file);
    if (bytes < 0) {
        return host_result::kReadFailed;
    }
    *size = static_cast<std::uint64_t>(bytes);
    return host_result::kOk;
}

std::uint32_t HostDeleteFile(const char16_t* path, const void* reserved) {
    if (path == nullptr) {
        return host_result::kInvalidArgument;
    }
    char narrow[kOsHostPathSize];
    if (!OsNarrowHostPath(path, narrow) || OsDeleteFile(narrow, reserved) != 0) {
        return host_result::ofLastError();
    }
    return host_result::kOk;
}

std::uint32_t HostFindFirst(const char16_t* pattern, const void* reserved,
                            HostFindSearch** search) {
    if (pattern == nullptr || search == nullptr) {
        return host_result::kInvalidArgument;
    }
    *search = nullptr;
    char narrow[kOsHostPathSize];
    if (!OsNarrowHostPath(pattern, narrow)) {
        return host_result::ofLastError();
    }
    auto* record = new (std::nothrow) HostFindSearch;
    if (record == nullptr) {
        return host_result::kOutOfMemory;
    }
    record->search = OsFindFirst(narrow, reserved);
    if (record->search == nullptr) {
        delete record;
        return host_result::kFailure;
    }
    *search = record;
    return host_result::kOk;
}

std::uint32_t HostFindNext(HostFindSearch* search, const char16_t** name, OsFileInfo* info) {
    if (search == nullptr) {
        return host_result::kInvalidArgument;
    }
    const char* match = nullptr;
    if (OsFindNext(search->search, &match, info) != 0) {
        return host_result::kFailure;
    }
    const std::size_t units = std::strlen(match) + 1;
    auto* converted = static_cast<char16_t*>(std::malloc(units * sizeof(char16_t)));
    if (converted == nullptr) {
        return host_result::kOutOfMemory;
    }
    tutils::MakeUnicodeStringFromAnsi(match, converted, units);
    std::free(search->name);
    search->name = converted;
    storeHostValue<const char16_t*>(name, converted);
    return host_result::kOk;
}

std::uint32_t HostFindClose(HostFindSearch* search) {
    if (search == nullptr) {
        return host_result::kInvalidArgument;
    }
    OsFindClose(search->search);
    std::free(search->name);
    delete search;
    return host_result::kOk;
}

std::uint32_t HostCodeRegionCreate(std::uint64_t, std::uint64_t, std::uint64_t,
                                   OsCodeRegion** region) {
    if (region == nullptr) {
        return host_result::kInvalidArgument;
    }
    *region = nullptr;
    return host_result::kAccessDenied;
}

std::uint32_t HostCodeRegionAddress(OsCodeRegion* region, void** address) {
    if (region == nullptr || address == nullptr) {
        return host_result::kInvalidArgument;
    }
    *address = OsCodeRegionAddress(region);
    return host_result::kOk;
}

std::uint32_t HostCodeRegionProtect(OsCodeRegion* region) {
    return region == nullptr ? host_result::kInvalidArgument : host_result::kAccessDenied;
}

std::uint32_t HostCodeRegionFree(OsCodeRegion* region) {
    return host_result::onHandle(region, OsCodeRegionFree);
}

std::uint32_t HostMoveFile(const char16_t* source, const void* sourceReserved,
                           const char16_t* target, const void* targetReserved,
                           std::uint32_t flags) {
    if (source == nullptr || target == nullptr) {
        return host_result::kInvalidArgument;
    }
    char narrowSource[kOsHostPathSize];
    char narrowTarget[kOsHostPathSize];
    if (!OsNarrowHostPath(source, narrowSource) || !OsNarrowHostPath(target, narrowTarget) ||
        OsMoveFile(narrowSource, sourceReserved, narrowTarget, targetReserved, flags) != 0) {
        return host_result::ofLastError();
    }
    return host_result::kOk;
}

std::uint32_t HostFileStat(OsFile* file, std::uint64_t* modificationTime, std::uint64_t* size,
                           std::uint32_t* kind) {
    return OsFileStat(file, modificationTime, size, kind) == 0 ? host_result::kOk
                                                               : host_result::ofLastError();
}

std::uint32_t HostFileFlush(OsFile* file) {
    return OsFileFlush(file) == 0 ? host_result::kOk : host_result::ofLastError();
}

std::uint32_t HostFileTruncate(OsFile* file, std::uint64_t length) {
    return OsFileTruncate(file, length) == 0 ? host_result::kOk : host_result::ofLastError();
}

std::uint32_t HostCreateTempFile(const char16_t* prefix, char16_t* path, std::uint64_t size,
                                 const char16_t* folder, OsFile** file) {
    if (path == nullptr || size == 0 || file == nullptr) {
        return host_result::kInvalidArgument;
    }
    *file = nullptr;
    path[0] = u'\0';
    char narrowPrefix[kOsHostPathSize];
    char narrowFolder[kOsHostPathSize];
    if (!OsNarrowHostPath(prefix, narrowPrefix) || !OsNarrowHostPath(folder, narrowFolder)) {
        return host_result::ofLastError();
    }
    // A narrow path that fits in `size` bytes fits in `size` UTF-16 units too.
    char narrowPath[kOsHostPathSize];
    const std::size_t narrowSize = size < sizeof narrowPath ? size : sizeof narrowPath;
    // No folder is the temporary folder, not the working folder that an empty one would be.
    *file = OsCreateTempFileHandle(narrowPrefix, narrowPath, narrowSize,
                                   narrowFolder[0] != '\0' ? narrowFolder : nullptr);
    if (*file == nullptr) {
        return host_result::ofLastError();
    }
    tutils::MakeUnicodeStringFromAnsi(narrowPath, path, size);
    return host_result::kOk;
}

std::uint32_t HostMemAlloc(std::uint64_t size, void** block) {
    if (block == nullptr) {
        return host_result::kInvalidArgument;
    }
    *block = std::malloc(size);
    return *block != nullptr || size == 0 ? host_result::kOk : host_result::kOutOfMemory;
}

std::uint32_t HostMemFree(void* block) {
    std::free(block);
    return host_result::kOk;
}

std::uint32_t HostMemRealloc(void* block, std::uint64_t size, void** resized) {
    if (resized == nullptr) {
        return host_result::kInvalidArgument;
    }
    void* moved = std::realloc(block, size);
    if (moved == nullptr && size != 0) {
        return host_result::kOutOfMemory;
    }
    *resized = moved;
    return host_result::kOk;
}
