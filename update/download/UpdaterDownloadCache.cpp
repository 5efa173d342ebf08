#include "update/download/UpdaterDownloadCache.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "legacy/OsFileHelpers.h"
#include "legacy/text/IniFile.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/ComponentRecords.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

// How much of a refused name the log shows: enough to tell which file it was.
constexpr std::size_t kLoggedKeyLength = 64;

// A key names a section of the index; one that the ini writer would refuse (a manifest's
// hash that holds "]" and line breaks, say) must not become an entry of its own making.
bool usableKey(const char* key) {
    return key != nullptr && key[0] != '\0' && IniWritableSectionName(key);
}

// Every file the cache keeps is one it made in its own folder. An index that names another
// (one written by an older version from a forged key, or edited) must not make the cache
// hand that file over as a part to continue, or delete it.
bool ownFile(const UPDATER_DOWNLOAD_CACHE& cache, const char* file) {
    const std::string folder = WithTrailingSeparator(cache.folder);
    const std::string_view path(file);
    if (cache.folder[0] == '\0' || !path.starts_with(folder))
        return false;
    const std::string_view name = path.substr(folder.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::uint32_t saveIndex(UPDATER_DOWNLOAD_CACHE& cache) {
    return cache.index->Save(cache.indexPath) ? updater_result::kSuccess
                                              : updater_result::kFileOpenFailed;
}

// A fresh empty file "qzn%08X.nup" in the cache folder.
bool makeCacheFileName(const UPDATER_DOWNLOAD_CACHE& cache, char* out, std::size_t size) {
    const std::string pattern =
        EscapeNamePattern(WithTrailingSeparator(cache.folder)) + "qzn%08X.nup";
    return CreateUniqueFile(pattern.c_str(), out, size);
}

// Records the file under the key: 0, 0x1016 when the index cannot be saved, or 0x3101 (the
// file deleted) when the entry cannot be written.
std::uint32_t recordEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key, const char* file) {
    CIniSection* section = cache.index->GetOrAddSection(key);
    if (section == nullptr || !section->SetValue("file", file) ||
        !section->SetInt64("date", static_cast<long long>(cache.clock()))) {
        DeleteFileChecked(file, 0);
        return updater_result::kOutOfMemory;
    }
    return saveIndex(cache);
}

void removeEntryAt(UPDATER_DOWNLOAD_CACHE& cache, std::size_t index) {
    const CIniSection* section = cache.index->GetSection(index);
    if (section == nullptr)
        return;
    const char* file = section->GetValue("file", "");
    if (file[0] != '\0' && ownFile(cache, file))
        DeleteFileChecked(file, 0);
    cache.index->RemoveSectionAt(index);
}

bool isDataAddress(const char* url) {
    return url != nullptr && strncasecmp(url, "data", 4) == 0;
}

std::uint32_t transferOnce(UPDATER_DOWNLOAD_CONTEXT& context, const CachedTransferRequest& request,
                           const char* partialFile) {
    UrlTransfer transfer;
    transfer.url = request.url;
    transfer.destination = request.destination;
    transfer.settings = request.settings;
    transfer.transportOption = request.transportOption;
    transfer.localRoot = request.localRoot;
    transfer.partialFile = partialFile;
    transfer.transferOption = request.transferOption;
    transfer.secondOption = request.secondOption;
    transfer.channel = request.channel;
    transfer.expectedLength = request.expectedLength;
    transfer.report = request.report;
    transfer.networkOnly = request.networkOnly;
    return TransferUrl(context, transfer);
}

}  // namespace

UPDATER_DOWNLOAD_CACHE::UPDATER_DOWNLOAD_CACHE()
    : index(std::make_unique<CIniFile>()),
      clock([] { return static_cast<std::int64_t>(std::time(nullptr)); }) {}

UPDATER_DOWNLOAD_CACHE::~UPDATER_DOWNLOAD_CACHE() = default;

void OpenCache(UPDATER_DOWNLOAD_CACHE& cache, const char* folder) {
    std::snprintf(cache.folder, sizeof cache.folder, "%s", folder != nullptr ? folder : "");
    // What is cached is installed later: only the agent may read or replace it, whatever mode
    // an older version left the folder with.
    if (cache.folder[0] != '\0') {
        OsEnsurePrivateDirectory(cache.folder);
    }
    std::snprintf(cache.indexPath, sizeof cache.indexPath, "%s", cache.folder);
    JoinPath(cache.indexPath, sizeof cache.indexPath, "index.ini");
    // The index is the cache's own file, not one of the shared ini cache.
    cache.index->Clear();
    cache.index->Parse(cache.indexPath);
}

std::uint32_t LookupCacheEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key, char* out,
                               std::size_t size) {
    if (size > 0)
        out[0] = '\0';
    // The path checked is the one handed over, as the index's text read gives it.
    if (!usableKey(key) || !cache.index->GetString(key, "file", out, size) ||
        !ownFile(cache, out)) {
        if (size > 0)
            out[0] = '\0';
        return updater_result::kFileReadFailed;
    }
    return updater_result::kSuccess;
}

std::uint32_t StoreCacheEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key,
                              const char* partialFile, std::int64_t* size) {
    // The earlier entry goes only once the new part is usable: an attempt that broke off
    // before its reply left nothing, and the part kept from before is still worth continuing.
    if (!usableKey(key)) {
        *size = 0;
        return updater_result::kOutOfMemory;
    }
    std::error_code error;
    const auto length = std::filesystem::file_size(partialFile, error);
    if (error) {
        *size = 0;
        return updater_result::kFileNotFound;
    }
    *size = static_cast<std::int64_t>(length);
    if (*size <= 0)
        return updater_result::kEmptyFile;
    RemoveCacheEntry(cache, key);
    char name[1024];
    if (!makeCacheFileName(cache, name, sizeof name))
        return updater_result::kNoUniqueName;
    if (const int moved = MoveFileEx(partialFile, name, 75); moved != 0) {
        DeleteFileChecked(name, 0);
        return static_cast<std::uint32_t>(moved);
    }
    return recordEntry(cache, key, name);
}

std::uint32_t StoreCacheEntryFromMemory(UPDATER_DOWNLOAD_CACHE& cache, const char* key,
                                        const void* data, std::size_t length) {
    if (!usableKey(key))
        return updater_result::kOutOfMemory;
    RemoveCacheEntry(cache, key);
    if (data == nullptr || length == 0)
        return updater_result::kEmptyFile;
    char name[1024];
    if (!makeCacheFileName(cache, name, sizeof name))
        return updater_result::kNoUniqueName;
    if (const int written = WriteBufferToFile(name, data, length); written != 0) {
        DeleteFileChecked(name, 0);
        return static_cast<std::uint32_t>(written);
    }
    return recordEntry(cache, key, name);
}

std::uint32_t RemoveCacheEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key) {
    const long index = usableKey(key) ? cache.index->FindSectionIndex(key) : -1;
    if (index < 0)
        return updater_result::kSuccess;
    removeEntryAt(cache, static_cast<std::size_t>(index));
    saveIndex(cache);
    return updater_result::kSuccess;
}

std::uint32_t ClearCacheEntries(UPDATER_DOWNLOAD_CACHE& cache) {
    for (std::size_t i = cache.index->GetSectionCount(); i-- > 0;)
        removeEntryAt(cache, i);
    saveIndex(cache);
    return updater_result::kSuccess;
}

std::uint32_t PurgeCacheEntries(UPDATER_DOWNLOAD_CACHE& cache) {
    const std::int64_t now = cache.clock();
    bool changed = false;
    for (std::size_t i = cache.index->GetSectionCount(); i-- > 0;) {
        std::int64_t date = 0;
        const CIniSection* section = cache.index->GetSection(i);
        if (!ParseInt64(section->GetValue("date", "0"), &date))
            date = 0;
        const std::int64_t age = now > date ? now - date : date - now;
        if (age > kCacheEntryMaxAgeSeconds) {
            removeEntryAt(cache, i);
            changed = true;
        }
    }
    if (changed)
        saveIndex(cache);
    return updater_result::kSuccess;
}

std::size_t CacheEntryCount(const UPDATER_DOWNLOAD_CACHE& cache) {
    return cache.index->GetSectionCount();
}

std::uint32_t CachedTransfer(UPDATER_DOWNLOAD_CONTEXT& context,
                             const CachedTransferRequest& request) {
    if (request.destination != nullptr && request.embeddedDataFile != nullptr &&
        isDataAddress(request.url))
        return ExtractDataSection(request.url, request.destination, request.embeddedDataFile);

    if (request.key == nullptr) {
        const std::uint32_t result = transferOnce(context, request, nullptr);
        return result == updater_result::kConnectionLost ? transferOnce(context, request, nullptr)
                                                         : result;
    }
    // A name the index cannot hold runs as a transfer without one: not kept, not resumed.
    const bool named = usableKey(request.key);
    if (!named && request.key[0] != '\0') {
        logFormatted(
            context.reporting, ReportingLevelError,
            "UpdaterDownloadCache: Warning: the download name \"{}\" cannot be kept in "
            "the cache index; the file is fetched without resuming",
            utils::escapeForLog(std::string_view(request.key).substr(0, kLoggedKeyLength)));
    }
    std::int64_t storedBefore = -1;
    for (;;) {
        std::uint32_t result;
        std::int64_t stored = 0;
        const bool cached = named && (context.kind == kSchemeHttp || context.kind == kSchemeHttps);
        if (cached) {
            char partial[1024];
            const bool found =
                LookupCacheEntry(context.cache, request.key, partial, sizeof partial) == 0;
            result = transferOnce(context, request, found ? partial : nullptr);
            if (result != updater_result::kSuccess) {
                if (StoreCacheEntry(context.cache, request.key, request.destination, &stored) != 0)
                    stored = 0;
            } else {
                RemoveCacheEntry(context.cache, request.key);
            }
        } else {
            result = transferOnce(context, request, nullptr);
        }
        if (result != updater_result::kConnectionLost || DownloadsAborted())
            return result;
        // Repeat only while the kept part grows; a failed store ends the repetition.
        if (cached && stored == 0)
            return result;
        if (stored <= storedBefore)
            return updater_result::kConnectionLost;
        storedBefore = stored;
    }
}
