#include "update/transport/CSmbTransport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterSettings.h"

namespace {

// Layer error numbers of the OS layer's last error.
constexpr std::uint32_t kShareErrorNotFound = 11;
constexpr std::uint32_t kShareErrorAccessDenied = 13;

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// A FIFO would hold the open until a writer came, with the engine's lock held, and a device or
// a folder is not an update file: only a regular file is copied, and the open never waits.
bool isRegularFile(OsFile* file) {
    struct stat status {};
    return ::fstat(OsFileGetDescriptor(file), &status) == 0 && S_ISREG(status.st_mode);
}

std::uint32_t copyShareFile(const UPDATER_SETTINGS* settings, const char* sourcePath,
                            const char* destinationPath, std::int32_t flags,
                            std::uint32_t progressKind, CBuffer* output, std::uint64_t sizeLimit) {
    // The source path comes from a version file, which a share's server writes: a descriptor
    // path ("/dev/fd/<n>") would copy a file that another part of the engine holds open, and
    // move its offset.
    OsFile* source = OsFileOpenPathOnly(sourcePath, kOsFileNonBlocking, kOsOpenExisting);
    if (source != nullptr && !isRegularFile(source)) {
        OsFileClose(source);
        return updater_result::kUnexpectedReply;
    }
    if (source == nullptr) {
        switch (OsGetLastError()) {
            case kShareErrorNotFound:
                return updater_result::kFileNotFound;
            case kShareErrorAccessDenied:
                return updater_result::kCredentialsRefused;
            default:
                return updater_result::kUnexpectedReply;
        }
    }
    const std::int64_t size = OsFileGetSize(source);
    // The whole source is held in memory: one longer than the caller keeps is not read.
    if (size > 0 && static_cast<std::uint64_t>(size) > sizeLimit) {
        OsFileClose(source);
        return updater_result::kModuleFileRefused;
    }
    std::unique_ptr<std::uint8_t, FreeDeleter> bytes;
    std::int64_t read = 0;
    if (size > 0) {
        bytes.reset(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
        if (bytes) {
            read = OsFileRead(source, bytes.get(), static_cast<std::uint64_t>(size));
        }
    }
    OsFileClose(source);

    const bool withCallback = HasStateCallback(settings);
    const std::uint64_t half = size > 0 ? static_cast<std::uint64_t>(size) / 2 : 0;
    if (withCallback) {
        if (flags < 0) {
            ReportTransferStarted(settings, progressKind);
        }
        ReportFileProgress(settings, sourcePath, half, progressKind);
    }
    if (size <= 0 || !bytes || read != size) {
        return updater_result::kFileReadFailed;
    }
    const auto length = static_cast<std::uint64_t>(size);
    if (output != nullptr) {
        return output->AddToBuffer(bytes.get(), length) < 0 ? updater_result::kOutOfMemory
                                                            : updater_result::kSuccess;
    }
    OsFile* destination = OsFileOpen(destinationPath, nullptr, 2, kOsCreateAlways);
    if (destination == nullptr) {
        return updater_result::kFileOpenFailed;
    }
    const std::int64_t written = OsFileWrite(destination, bytes.get(), length);
    const std::uint32_t result =
        written == size ? updater_result::kSuccess : MapDiskFull(updater_result::kFileWriteFailed);
    OsFileClose(destination);
    if (withCallback) {
        ReportFileProgress(settings, sourcePath, length - half, progressKind);
    }
    return result;
}

}  // namespace

std::uint32_t CSmbTransport::Download(const UPDATER_SETTINGS* settings, const char* sourcePath,
                                      const char* destinationPath, std::int32_t flags,
                                      std::uint32_t progressKind, CBuffer* output,
                                      std::uint64_t sizeLimit) {
    const std::uint32_t result = copyShareFile(settings, sourcePath, destinationPath, flags,
                                               progressKind, output, sizeLimit);
    return IsAborted() ? updater_result::kCancelled : result;
}
