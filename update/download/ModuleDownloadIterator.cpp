#include "update/download/ModuleDownloadIterator.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "legacy/text/SignedContainerTrust.h"
#include "legacy/text/UpdateFile.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/ComponentRecords.h"
#include "update/engine/UpdaterDeferredRemoval.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterStateStore.h"

namespace {

constexpr std::size_t kDownloadPathLimit = 1024;

// The update-files folder with the list's folder name, or the bare folder when the joined
// path would not fit.
std::string listFolder(const char* updateFiles, const char* name) {
    if (name == nullptr || name[0] == '\0')
        return updateFiles;
    const std::string joined = JoinPaths(updateFiles, name);
    return joined.size() < kDownloadPathLimit ? joined : std::string(updateFiles);
}

}  // namespace

std::uint32_t CheckArrivedUpdateFile(const char* path, SignedFileRefusal* refusal) {
    // The install extracts the payload, which it never does from an unverified stream: the
    // same checks without the payload written.
    return ExtractUpdateFile(path, kUpdateFileVerifyOnly, nullptr, 0, 0, refusal);
}

std::uint32_t RemoveRefusedUpdateFiles(const char* updateFilesFolder) {
    // Without trust settings every signature check fails, which says nothing of the files:
    // they stay for the runs after the settings are made.
    const bool checkable = CurrentSignedContainerTrust() != nullptr;
    bool failed = false;
    for (const char* name : {"", "continuous", "preliminary", "reverse"}) {
        // Listed first and deleted afterwards, so that the deletions do not disturb the
        // listing.
        std::vector<std::string> files;
        FileEnumerator entries;
        for (entries.Begin(listFolder(updateFilesFolder, name).c_str(), "*.nup", kEntryRegularFile);
             !entries.AtEnd(); entries.Advance())
            files.push_back(entries.Path());
        for (const std::string& path : files) {
            _COMPONENT_INFO record{};
            const bool refused = ReadUpdateFileHeader(path.c_str(), &record, false, false) != 0 ||
                                 (checkable && record.categoryKind == kCategoryEngine &&
                                  CheckArrivedUpdateFile(path.c_str(), nullptr) != 0);
            if (refused && !removeUpdateFile(path.c_str()))
                failed = true;
        }
    }
    return failed ? updater_result::kFileDeleteFailed : updater_result::kSuccess;
}

ModuleDownloadIterator::ModuleDownloadIterator(UPDATER_INSTANCE& engine,
                                               UPDATER_DOWNLOAD_CONTEXT& context,
                                               ZIdoduvList& lists, std::size_t fetchLimit)
    : engine_(engine), context_(context), lists_(lists), fetchLimit_(fetchLimit) {}

bool ModuleDownloadIterator::withinFetchLimit(std::size_t pending) {
    if (pending <= fetchLimit_ - tried_)
        return true;
    logFormatted(context_.reporting, ReportingLevelError,
                 "ModuleDownloadIterator: refused the update files of the version file: {} to "
                 "fetch, more than the {} one run fetches",
                 tried_ + pending, fetchLimit_);
    return false;
}

std::uint32_t ModuleDownloadIterator::DownloadAllLists() {
    struct ListRow {
        CListBase* list;
        const char* folder;
        const char* name;
    };
    const ListRow rows[] = {
        {&lists_, nullptr, "level"},
        {&lists_.continuous, "continuous", "continuous"},
        {&lists_.preliminary, "preliminary", "preliminary"},
        {&lists_.reverse, "reverse", "reverse"},
    };
    // Nothing is fetched of lists that a run could not fetch to the end.
    std::size_t pending = 0;
    for (const ListRow& row : rows)
        pending += CountToFetch(*row.list, false);
    if (!withinFetchLimit(pending))
        return updater_result::kModuleFileRefused;
    for (const ListRow& row : rows) {
        if (const std::uint32_t result = downloadInto(*row.list, row.folder, row.name);
            result != updater_result::kSuccess)
            return result;
    }
    return updater_result::kSuccess;
}

std::uint32_t ModuleDownloadIterator::DownloadMainList() {
    return downloadInto(lists_, nullptr, "level");
}

std::uint32_t ModuleDownloadIterator::DownloadMirrorList(CListBase& mirror) {
    return downloadInto(mirror, "tempMirror", "tempMirror", true);
}

std::uint32_t ModuleDownloadIterator::downloadInto(CListBase& list, const char* folderName,
                                                   const char* listName, bool mirrorWanted) {
    const std::string folder = listFolder(engine_.updateFilesFolder, folderName);
    return DownloadListModules(list, folder.c_str(), listName, mirrorWanted);
}

void ModuleDownloadIterator::DescriptionKey(const _COMPONENT_INFO& entry, const char* listName,
                                            char* out, std::size_t size) {
    std::snprintf(out, size < 128 ? size : 128, "%s-%u-%s-%u-%u-%u-%lld", listName,
                  static_cast<unsigned>(entry.categoryKind), entry.type,
                  static_cast<unsigned>(entry.platform), static_cast<unsigned>(entry.language),
                  static_cast<unsigned>(entry.base), static_cast<long long>(entry.build));
}

std::uint32_t ModuleDownloadIterator::DownloadListModules(CListBase& list, const char* folder,
                                                          const char* listName, bool mirrorWanted) {
    if (!withinFetchLimit(CountToFetch(list, mirrorWanted)))
        return updater_result::kModuleFileRefused;
    const std::string pattern = EscapeNamePattern(WithTrailingSeparator(folder)) + "qzn%08X.nup";
    for (long i = FirstToFetch(list, mirrorWanted); i >= 0; i = FirstToFetch(list, mirrorWanted)) {
        _COMPONENT_INFO& entry = list[static_cast<std::size_t>(i)];
        // No older local copy may compete with the file being fetched.
        Withdraw(lists_.local, entry.categoryKind, entry.type, entry.platform, entry.level,
                 entry.prefixKind);
        entry.flags |= kComponentAvailable;
        const std::string address = entry.file;
        if (!CreateUniqueFile(pattern.c_str(), entry.file, sizeof entry.file)) {
            entry.flags |= kComponentDownloadFailed;
            return updater_result::kNoUniqueName;
        }
        char key[128];
        DescriptionKey(entry, listName, key, sizeof key);

        CachedTransferRequest request;
        request.url = address.c_str();
        request.destination = entry.file;
        request.settings = engine_.settings;
        request.embeddedDataFile = engine_.previousVersionFilePath;
        request.localRoot = engine_.updateFilesFolder;
        request.key = key;
        request.transferOption = UpdaterTransferOption(engine_.settings);
        request.channel = ChannelNameForModules(engine_.settings);
        // A file of another size than the version file names (when it names one) is not the
        // file it describes; kept, every later run would find the two different and fetch it
        // once more. A server's HEAD that states the size already spares the GET.
        request.expectedLength = entry.size > 0 ? entry.size : -1;
        request.networkOnly = (entry.flags & kComponentNamedByNetwork) != 0;
        TransferReport report;
        request.report = &report;
        ++tried_;
        if (const std::uint32_t result = CachedTransfer(context_, request);
            result != updater_result::kSuccess) {
            if (result == updater_result::kModuleFileRefused && report.length >= 0)
                logSizeRefusal(address, report.length, entry.size);
            else
                logFailedDownload(address, result, report);
            entry.flags |= kComponentDownloadFailed;
            DeleteFileChecked(entry.file, 0);
            return result;
        }
        if (const std::int64_t held = entry.size > 0 ? LocalUpdateFileSize(entry.file) : -1;
            held >= 0 && held != entry.size) {
            logSizeRefusal(address, held, entry.size);
            entry.flags |= kComponentDownloadFailed;
            removeUpdateFile(entry.file);
            return updater_result::kModuleFileRefused;
        }
        if (entry.categoryKind == kCategoryEngine) {
            SignedFileRefusal refusal;
            if (const std::uint32_t checked = CheckArrivedUpdateFile(entry.file, &refusal);
                checked != updater_result::kSuccess) {
                logCheckRefusal(address, checked, refusal);
                entry.flags |= kComponentDownloadFailed;
                removeUpdateFile(entry.file);
                return checked;
            }
        }
        context_.fetchedFrom[entry.file] = address;
        ++fileCount_;
        if (entry.categoryKind == kCategoryEngine)
            ++engineCount_;
        engine_.runFlags |= kRunModuleDownloaded;
    }
    return updater_result::kSuccess;
}

void ModuleDownloadIterator::logSizeRefusal(const std::string& address, std::int64_t held,
                                            std::int64_t named) {
    logFormatted(context_.reporting, ReportingLevelError,
                 "ModuleDownloadIterator: refused the update file {}: it has {} bytes, the "
                 "version file names {}",
                 address, held, named);
}

void ModuleDownloadIterator::logCheckRefusal(const std::string& address, std::uint32_t result,
                                             const SignedFileRefusal& refusal) {
    if (refusal.check.empty())
        logFormatted(context_.reporting, ReportingLevelError,
                     "ModuleDownloadIterator: refused the update file {}: it cannot be checked "
                     "(0x{:X})",
                     address, result);
    else
        logFormatted(context_.reporting, ReportingLevelError,
                     "ModuleDownloadIterator: refused the update file {}: its {} check failed: {}",
                     address, refusal.check, refusal.found);
}

void ModuleDownloadIterator::logFailedDownload(const std::string& address, std::uint32_t result,
                                               const TransferReport& report) {
    // A cancelled run was asked for; it fetched nothing wrong.
    if (result == updater_result::kCancelled)
        return;
    std::string what;
    if (result == updater_result::kConnectionLost)
        what = report.length >= 0
                   ? fmt::format(": {} of its {} bytes came", report.received, report.length)
                   : fmt::format(": {} bytes came", report.received);
    else if (report.status != 0 && (report.status < 200 || report.status >= 300))
        what = fmt::format(": the server answered {}", report.status);
    logFormatted(context_.reporting, ReportingLevelError,
                 "ModuleDownloadIterator: Warning: the update file {} could not be fetched "
                 "(0x{:X}){}",
                 address, result, what);
}

std::int64_t ModuleDownloadIterator::PendingDownloadSize() const {
    std::int64_t total = DownloadSize(lists_, 0);
    total = DownloadSize(lists_.continuous, total);
    total = DownloadSize(lists_.preliminary, total);
    return DownloadSize(lists_.reverse, total);
}
