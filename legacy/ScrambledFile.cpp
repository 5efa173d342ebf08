#include "legacy/ScrambledFile.h"

#include <atomic>
#include <new>

#include "legacy/OsAttrList.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"

struct ScrambledFile {
    OsFile* file;
    bool scrambled;
};

namespace {

// Mask in the low byte, addend in the next, so that one load sees a consistent pair.
std::atomic<std::uint16_t> scrambleConstants{0x5A | 0xA7 << 8};

}  // namespace

ScrambleConstants GetScrambleConstants() {
    const std::uint16_t both = scrambleConstants.load(std::memory_order_relaxed);
    return {static_cast<std::uint8_t>(both & 0xFF), static_cast<std::uint8_t>(both >> 8)};
}

void SetScrambleConstants(ScrambleConstants constants) {
    scrambleConstants.store(static_cast<std::uint16_t>(constants.mask | constants.addend << 8),
                            std::memory_order_relaxed);
}

std::size_t ScrambleBuffer(void* buffer, std::size_t length) {
    const ScrambleConstants constants = GetScrambleConstants();
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((bytes[i] ^ constants.mask) + constants.addend);
    }
    return length;
}

std::size_t UnscrambleBuffer(void* buffer, std::size_t length) {
    const ScrambleConstants constants = GetScrambleConstants();
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((bytes[i] - constants.addend) ^ constants.mask);
    }
    return length;
}

ScrambledFile* ScrambledFileOpen(const char* path, const void* attributes, std::uint32_t access,
                                 std::uint32_t disposition) {
    auto* handle = new (std::nothrow) ScrambledFile{nullptr, false};
    if (handle == nullptr) {
        OsSetLastErrorCode(2);
        return nullptr;
    }
    handle->scrambled = OsAttrListContains(attributes, kOsAttrEncodedContent);
    handle->file = OsFileOpen(path, attributes, access, disposition);
    if (handle->file == nullptr) {
        delete handle;
        return nullptr;
    }
    return handle;
}

std::int64_t ScrambledFileRead(ScrambledFile* file, void* buffer, std::uint64_t length) {
    if (file == nullptr) {
        OsSetLastErrorCode(10);
        return -1;
    }
    const std::int64_t count = OsFileRead(file->file, buffer, length);
    if (count > 0 && file->scrambled) {
        UnscrambleBuffer(buffer, static_cast<std::size_t>(count));
    }
    return count;
}

std::int64_t ScrambledFileSeek(ScrambledFile* file, std::int64_t offset, int origin) {
    return OsFileSeek(file == nullptr ? nullptr : file->file, offset, origin);
}

std::int64_t ScrambledFileGetSize(ScrambledFile* file) {
    return OsFileGetSize(file == nullptr ? nullptr : file->file);
}

int ScrambledFileClose(ScrambledFile* file) {
    if (file == nullptr) {
        return 0;
    }
    const int result = OsFileClose(file->file);
    delete file;
    return result;
}
