#include "legacy/ScrambledFile.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "legacy/OsAttrList.h"
#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"

struct ScrambledFile {
    OsFile* file;
    bool scrambled;
};

namespace {

constexpr std::uint32_t kScrambledBadArgument = 10;
constexpr std::uint32_t kScrambledOutOfMemory = 2;
constexpr std::size_t kScrambledCopyBlock = 32768;
constexpr std::size_t kScrambledPrintfSize = 2048;

// Mask in the low byte, addend in the next, so that one load sees a consistent pair.
std::atomic<std::uint16_t> scrambleConstants{0x5A | 0xA7 << 8};

bool scrambledHandleMissing(const ScrambledFile* file) {
    if (file == nullptr) {
        OsSetLastErrorCode(kScrambledBadArgument);
        return true;
    }
    return false;
}

// Rewrites every block of the file, read as `from` says and written as `to` says; the
// position is kept. 0, or -1.
int rewriteScrambledFile(ScrambledFile* file, bool from, bool to) {
    const std::int64_t position = OsFileSeek(file->file, 0, 1);
    if (position < 0 || OsFileFlush(file->file) != 0) {
        return -1;
    }
    const std::int64_t size = OsFileGetSize(file->file);
    if (size < 0) {
        return -1;
    }
    std::vector<unsigned char> block(kScrambledCopyBlock);
    for (std::int64_t offset = 0; offset < size;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(block.size())));
        if (OsFileSeek(file->file, offset, 0) != offset) {
            return -1;
        }
        const std::int64_t got = OsFileReadAll(file->file, block.data(), want);
        if (got != static_cast<std::int64_t>(want)) {
            if (got >= 0) {
                OsSetLastErrorCode(kScrambledBadArgument);  // the file shrank under us
            }
            return -1;
        }
        if (from) {
            UnscrambleBuffer(block.data(), want);
        }
        if (to) {
            ScrambleBuffer(block.data(), want);
        }
        if (OsFileSeek(file->file, offset, 0) != offset ||
            OsFileWriteAll(file->file, block.data(), want) < 0) {
            return -1;
        }
        offset += got;
    }
    if (OsFileFlush(file->file) != 0 || OsFileSeek(file->file, position, 0) != position) {
        return -1;
    }
    return 0;
}

}  // namespace

ScrambleConstants GetScrambleConstants() {
    const std::uint16_t both = scrambleConstants.load(std::memory_order_relaxed);
    return {static_cast<std::uint8_t>(both & 0xFF), static_cast<std::uint8_t>(both >> 8)};
}

void SetScrambleConstants(ScrambleConstants constants) {
    scrambleConstants.store(static_cast<std::uint16_t>(constants.mask | constants.addend << 8),
                            std::memory_order_relaxed);
}

namespace {

// Both go in runs of a fixed count, which the compiler turns into vector code at -O2 (GCC
// 12 vectorises there only loops that need no remainder loop); the remainder goes byte by
// byte. Measured with bench/ScrambleBench.cpp: 2.5 GB/s byte by byte, 35 GB/s in runs (memcpy: 61
// GB/s at 64 KiB).
template <typename Transform>
std::size_t transformScrambleBytes(void* buffer, std::size_t length, Transform transform) {
    constexpr std::size_t kRun = 32;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    for (; length - done >= kRun; done += kRun) {
        for (std::size_t j = 0; j < kRun; ++j) {
            bytes[done + j] = transform(bytes[done + j]);
        }
    }
    for (; done < length; ++done) {
        bytes[done] = transform(bytes[done]);
    }
    return length;
}

}  // namespace

std::size_t ScrambleBuffer(void* buffer, std::size_t length) {
    const ScrambleConstants constants = GetScrambleConstants();
    return transformScrambleBytes(buffer, length, [constants](std::uint8_t b) {
        return static_cast<std::uint8_t>((b ^ constants.mask) + constants.addend);
    });
}

std::size_t UnscrambleBuffer(void* buffer, std::size_t length) {
    const ScrambleConstants constants = GetScrambleConstants();
    return transformScrambleBytes(buffer, length, [constants](std::uint8_t b) {
        return static_cast<std::uint8_t>((b - constants.addend) ^ constants.mask);
    });
}

ScrambledFile* ScrambledFileOpen(const char* path, const void* attributes, std::uint32_t access,
                                 std::uint32_t disposition) {
    return ScrambledFileOpenEx(path, attributes, access, disposition, nullptr);
}

ScrambledFile* ScrambledFileOpenEx(const char* path, const void* attributes, std::uint32_t access,
                                   std::uint32_t disposition, bool* scrambled) {
    auto* handle = new (std::nothrow) ScrambledFile{nullptr, false};
    if (handle == nullptr) {
        OsSetLastErrorCode(kScrambledOutOfMemory);
        return nullptr;
    }
    handle->scrambled = OsAttrListContains(attributes, kOsAttrEncodedContent);
    handle->file = OsFileOpen(path, attributes, access, disposition);
    if (handle->file == nullptr) {
        delete handle;
        return nullptr;
    }
    if (scrambled != nullptr) {
        *scrambled = handle->scrambled;
    }
    return handle;
}

std::int64_t ScrambledFileRead(ScrambledFile* file, void* buffer, std::uint64_t length) {
    if (scrambledHandleMissing(file)) {
        return -1;
    }
    const std::int64_t count = OsFileRead(file->file, buffer, length);
    if (count > 0 && file->scrambled) {
        UnscrambleBuffer(buffer, static_cast<std::size_t>(count));
    }
    return count;
}

std::int64_t ScrambledFileWrite(ScrambledFile* file, void* buffer, std::uint64_t length,
                                bool keepScrambled) {
    if (scrambledHandleMissing(file)) {
        return -1;
    }
    if (!file->scrambled) {
        return OsFileWrite(file->file, buffer, length);
    }
    ScrambleBuffer(buffer, static_cast<std::size_t>(length));
    const std::int64_t written = OsFileWrite(file->file, buffer, length);
    if (!keepScrambled) {
        UnscrambleBuffer(buffer, static_cast<std::size_t>(length));
    }
    return written;
}

std::int64_t ScrambledFileWriteCopy(ScrambledFile* file, const void* data, std::uint64_t length) {
    if (length == 0) {
        return 0;
    }
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[length]);
    if (copy == nullptr) {
        OsSetLastErrorCode(kScrambledOutOfMemory);
        return -1;
    }
    std::copy_n(static_cast<const unsigned char*>(data), length, copy.get());
    return ScrambledFileWrite(file, copy.get(), length, true);
}

std::int64_t ScrambledFilePrintf(ScrambledFile* file, const char* format, ...) {
    char text[kScrambledPrintfSize];
    std::va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (formatted < 0) {
        OsSetLastErrorCode(kScrambledBadArgument);
        return -1;
    }
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(formatted), sizeof(text) - 1);
    return ScrambledFileWrite(file, text, length, true);
}

std::int64_t ScrambledFileSeek(ScrambledFile* file, std::int64_t offset, int origin) {
    return scrambledHandleMissing(file) ? -1 : OsFileSeek(file->file, offset, origin);
}

std::int64_t ScrambledFileGetSize(ScrambledFile* file) {
    return scrambledHandleMissing(file) ? -1 : OsFileGetSize(file->file);
}

int ScrambledFileTruncate(ScrambledFile* file, std::uint64_t length) {
    return scrambledHandleMissing(file) ? -1 : OsFileTruncate(file->file, length);
}

int ScrambledFileFlush(ScrambledFile* file) {
    return scrambledHandleMissing(file) ? -1 : OsFileFlush(file->file);
}

int ScrambledFileClose(ScrambledFile* file) {
    if (file == nullptr) {
        return 0;
    }
    const int result = OsFileClose(file->file);
    delete file;
    return result;
}

int ScrambledFileDelete(const char* path) {
    return OsDeleteFile(path, nullptr);
}

int ScrambledFileCopyPath(const char* sourcePath, const void* sourceAttributes,
                          const char* targetPath, const void* targetAttributes) {
    ScrambledFile* source = ScrambledFileOpen(sourcePath, sourceAttributes, 1, kOsOpenExisting);
    if (source == nullptr) {
        return -1;
    }
    // Opened without truncating, so that a target that is the source itself is found out
    // before its content is gone.
    ScrambledFile* target = ScrambledFileOpen(targetPath, targetAttributes, 2, kOsOpenAlways);
    int result = -1;
    if (target != nullptr) {
        std::uint64_t sourceInode = 0;
        std::uint64_t sourceDevice = 0;
        std::uint64_t targetInode = 0;
        std::uint64_t targetDevice = 0;
        if (OsFileGetIdentity(source->file, &sourceInode, &sourceDevice) != 0 ||
            OsFileGetIdentity(target->file, &targetInode, &targetDevice) != 0) {
            result = -1;
        } else if (sourceInode == targetInode && sourceDevice == targetDevice) {
            OsSetLastErrorCode(kScrambledBadArgument);
        } else if (OsFileTruncate(target->file, 0) == 0) {
            result = ScrambledFileCopy(source, target);
        }
    }
    if (ScrambledFileClose(target) != 0) {
        result = -1;
    }
    ScrambledFileClose(source);
    return result;
}

int ScrambledFileCopy(ScrambledFile* source, ScrambledFile* target) {
    if (scrambledHandleMissing(source) || scrambledHandleMissing(target)) {
        return -1;
    }
    const std::int64_t size = OsFileGetSize(source->file);
    if (size < 0) {
        return -1;
    }
    std::vector<unsigned char> block(kScrambledCopyBlock);
    for (std::int64_t copied = 0; copied < size;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(size - copied, static_cast<std::int64_t>(block.size())));
        const std::int64_t got = ScrambledFileRead(source, block.data(), want);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;  // the end of the source, when copying from inside it
        }
        if (ScrambledFileWrite(target, block.data(), static_cast<std::uint64_t>(got), true) !=
            got) {
            return -1;
        }
        copied += got;
    }
    return 0;
}

int ScrambledFileMakePlain(ScrambledFile* file) {
    if (scrambledHandleMissing(file)) {
        return -1;
    }
    if (rewriteScrambledFile(file, file->scrambled, false) != 0) {
        return -1;
    }
    file->scrambled = false;
    return 0;
}

int ScrambledFileMakeScrambled(ScrambledFile* file) {
    if (scrambledHandleMissing(file)) {
        return -1;
    }
    const bool was = file->scrambled;
    file->scrambled = true;
    return rewriteScrambledFile(file, was, true);
}

int ScrambledFileRemoveHead(ScrambledFile* file, std::uint64_t count) {
    if (scrambledHandleMissing(file)) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    const std::int64_t position = OsFileSeek(file->file, 0, 1);
    const std::int64_t size = OsFileGetSize(file->file);
    if (position < 0 || size < 0) {
        return -1;
    }
    if (count >= static_cast<std::uint64_t>(size)) {
        OsSetLastErrorCode(kScrambledBadArgument);
        return -1;
    }
    // Each byte is scrambled on its own, whatever its place, so the stored bytes move as
    // they are.
    if (OsFileDeleteRange(file->file, 0, count) < 0) {
        return -1;
    }
    const std::int64_t newSize = size - static_cast<std::int64_t>(count);
    const std::int64_t newPosition = std::min(position, newSize);
    return OsFileSeek(file->file, newPosition, 0) == newPosition ? 0 : -1;
}
