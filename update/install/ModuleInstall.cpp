#include "update/install/ModuleInstall.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "legacy/TextConversion.h"
#include "legacy/platform/OsTempFile.h"
#include "legacy/text/IniFile.h"
#include "legacy/text/UpdateFile.h"
#include "update/download/ModuleDownloadIterator.h"
#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/CBackupStore.h"
#include "update/engine/ModuleLoaderCalls.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterVersions.h"
#include "update/install/InstallTransaction.h"

namespace {

constexpr std::size_t kInstallPathSize = 1024;
constexpr int kMaxChainLevel = 9;
constexpr char kUpdateInfoSection[] = "update_info";
constexpr char kTempPrefix[] = "NUP";
constexpr char kRawSuffix[] = ".raw";
// Into a local target: replace, copy across volumes, create the folder, write out.
constexpr std::uint32_t kLocalTargetMoveFlags = 95;

bool isHeaderCheckFailure(std::uint32_t code) {
    return code == updater_result::kLoaderFailure || code == updater_result::kModuleFileRefused;
}

// A fresh temporary file in the folder: its path, empty when none could be made.
std::string makeInstallTemp(const char* folder) {
    char path[kInstallPathSize] = {};
    if (OsCreateTempFile(kTempPrefix, path, sizeof path, folder) != 0) {
        return {};
    }
    return path;
}

void deleteIfSet(const std::string& path) {
    if (!path.empty()) {
        DeleteFileChecked(path.c_str(), 0);
    }
}

void deleteWithRaw(const std::string& path) {
    if (!path.empty()) {
        DeleteFileChecked(path.c_str(), 0);
        DeleteFileChecked((path + kRawSuffix).c_str(), 0);
    }
}

// A header extracted next to a payload: dropped from the ini cache and deleted.
void dropHeader(std::string& header) {
    if (!header.empty()) {
        IniFileCacheRemove(header.c_str());
        DeleteFileChecked(header.c_str(), 0);
        header.clear();
    }
}

// The refusal in the log of the instance's downloads, the file named by the address it came
// from when this run fetched it, else by its path.
void logRefusal(UPDATER_INSTANCE& engine, const char* updatePath,
                const SignedFileRefusal& refusal) {
    UPDATER_DOWNLOAD_CONTEXT* download = InstanceDownloadContext(engine);
    if (download == nullptr || refusal.check.empty()) {
        return;
    }
    const auto fetched = download->fetchedFrom.find(updatePath);
    logFormatted(download->reporting, ReportingLevelError,
                 "ModuleInstallRun: refused the update file {}: its {} check failed: {}",
                 fetched != download->fetchedFrom.end() ? fetched->second : updatePath,
                 refusal.check, refusal.found);
}

// Extracts the update file into the payload; the header's path goes to `header`. A file that
// fails its header or signature check is deleted so that the next run fetches it again, and
// the check that refused it is logged.
std::uint32_t extractUpdate(UPDATER_INSTANCE& engine, const char* updatePath,
                            const std::string& payload, std::string& header, bool trusted) {
    char headerPath[kInstallPathSize] = {};
    SignedFileRefusal refusal;
    const std::uint32_t code = ExtractUpdateFile(updatePath, payload.c_str(), headerPath,
                                                 sizeof headerPath, trusted ? 1 : 0, &refusal);
    header = headerPath;
    if (code != 0) {
        dropHeader(header);
        if (isHeaderCheckFailure(code)) {
            logRefusal(engine, updatePath, refusal);
            DeleteFileChecked(updatePath, 0);
        }
    }
    return code;
}

struct HeaderValues {
    std::int64_t build = -1;
    std::int32_t base = 0;
    char fileName[kInstallPathSize] = {};
    char type[64] = {};
    std::int32_t platform = -1;
};

HeaderValues readHeader(const std::string& header, std::int64_t missingBuild) {
    HeaderValues values;
    values.build =
        IniGetInt(kUpdateInfoSection, "build", static_cast<int>(missingBuild), header.c_str());
    values.base = IniGetInt(kUpdateInfoSection, "base", 0, header.c_str());
    IniGetString(kUpdateInfoSection, "filename", "", values.fileName, sizeof values.fileName,
                 header.c_str());
    IniGetString(kUpdateInfoSection, "type", "", values.type, sizeof values.type, header.c_str());
    values.platform = headerPlatform(header.c_str());
    return values;
}

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void reportInstallPhase(const UPDATER_SETTINGS* settings, std::uint64_t count) {
    UpdaterPhasePayload phase{kUpdaterPhaseInstallation, count, kUpdaterKindModules};
    RaiseStateCallback(settings, updater_callback::kPhaseBegins, &phase);
}

void reportInstallStep(const UPDATER_SETTINGS* settings) {
    if (!HasStateCallback(settings)) {
        return;
    }
    UpdaterProgressPayload progress{};
    progress.phase = kUpdaterPhaseInstallation;
    progress.done = 1;
    progress.kind = kUpdaterKindModules;
    RaiseStateCallback(settings, updater_callback::kItemProgress, &progress);
}

void deleteWithdrawnLocal(ZIdoduvList& lists) {
    DeleteMarkedUpdateFiles(lists.local.data(), lists.local.size(), kComponentWithdrawn);
}

// Before a fetch: the transfer phase with the total, and the host's word when the total passes
// the settings' limit. A refusal clears the context and deletes the withdrawn local files:
// 0x2107; else 0.
std::uint32_t announceDownload(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                               ZIdoduvList& lists, std::int64_t total) {
    const UPDATER_SETTINGS* settings = engine.settings;
    if (!HasStateCallback(settings)) {
        return updater_result::kSuccess;
    }
    UpdaterPhasePayload phase{kUpdaterPhaseTransfer, static_cast<std::uint64_t>(total),
                              kUpdaterKindModules};
    RaiseStateCallback(settings, updater_callback::kPhaseBegins, &phase);
    const std::int64_t limit = static_cast<std::int64_t>(settings->largeDownloadLimitKiB) * 1024;
    if (settings->confirmLargeDownloads != 0 && limit < total) {
        UpdaterLargeDownloadPayload ask{static_cast<std::int32_t>(total), settings->callbackTag};
        if (RaiseStateCallback(settings, updater_callback::kConfirmLargeDownload, &ask) == 0) {
            ClearDownloadState(context, false);
            deleteWithdrawnLocal(lists);
            return updater_result::kCancelled;
        }
    }
    return updater_result::kSuccess;
}

bool isEngineEntryToInstall(const _INSTALLED_COMPONENT_INFO& entry) {
    return entry.categoryKind == kCategoryEngine && (entry.flags & kInstalledNothingToDo) == 0;
}

// The loader of this run: the one this run installed (by its folder), else the host's default.
LoadedModule acquireRunLoader(const UPDATER_SETTINGS* settings, const InstallTransaction& txn) {
    if (const char* folder = txn.loaderFolder(); folder != nullptr) {
        return EngineOpenModuleContainer(settings, folder);
    }
    return AcquireLoaderModule(settings);
}

void releaseRunLoader(const UPDATER_SETTINGS* settings, const InstallTransaction& txn,
                      LoadedModule& loader) {
    if (loader.context == nullptr && loader.entry == nullptr) {
        return;
    }
    if (txn.loaderFolder() != nullptr) {
        EngineCloseModuleContainer(settings, &loader);
    } else {
        ReleaseLoaderModule(settings, &loader);
    }
}

}  // namespace

bool ContainerBookkeepingOn(const UPDATER_SETTINGS* settings) {
    return settings != nullptr && settings->installationVariant != 0;
}

std::string InstallTempFolder(const UPDATER_INSTANCE& engine) {
    return JoinPaths(engine.modulesFolder, "tmp");
}

std::uint32_t fetchSelected(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                            ZIdoduvList& lists, const char* updateSource) {
    context.fetchedFrom.clear();
    ModuleDownloadIterator download(engine, context, lists);
    if (const std::uint32_t refused =
            announceDownload(engine, context, lists, download.PendingDownloadSize());
        refused != updater_result::kSuccess) {
        return refused;
    }
    const UPDATER_SETTINGS* settings = engine.settings;
    const std::uint32_t result = download.DownloadAllLists();
    if (result == updater_result::kSuccess && download.DownloadedEngineCount() > 0) {
        char source[256] = {};
        std::snprintf(source, sizeof source, "%s", updateSource != nullptr ? updateSource : "");
        RaiseStateCallback(settings, updater_callback::kServerUsed, source);
    }
    ClearDownloadState(context, false);
    deleteWithdrawnLocal(lists);
    return result;
}

std::uint32_t fetchForMirror(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                             ZIdoduvList& lists, CMirrorList& mirror, std::size_t* fetched) {
    if (fetched != nullptr) {
        *fetched = 0;
    }
    context.fetchedFrom.clear();
    ModuleDownloadIterator download(engine, context, lists);
    if (const std::uint32_t refused =
            announceDownload(engine, context, lists, DownloadSize(mirror, 0));
        refused != updater_result::kSuccess) {
        return refused;
    }
    const std::uint32_t result = download.DownloadMirrorList(mirror);
    if (fetched != nullptr) {
        *fetched = download.DownloadedCount();
    }
    ClearDownloadState(context, false);
    return result;
}

std::uint32_t applyPatch(UPDATER_INSTANCE& engine, const LoadedModule& loader, const char* base,
                         const char* patch, const char* output, bool final,
                         std::int32_t* loaderCode) {
    char16_t paths[3][kInstallPathSize] = {};
    const char* texts[3] = {base, patch, output};
    for (int i = 0; i < 3; ++i) {
        const std::u16string wide = Utf8ToUtf16String(texts[i] != nullptr ? texts[i] : "");
        if (wide.size() >= kInstallPathSize) {
            return updater_result::kInvalidArgument;
        }
        std::memcpy(paths[i], wide.data(), wide.size() * sizeof(char16_t));
    }
    const std::uint32_t flags = final ? 0 : loader_call::kPatchIntermediate;
    const std::int32_t code = invokeModuleFunction(
        loader.entry, loader_call::kLoaderApplyUpdate, static_cast<const char16_t*>(paths[0]),
        static_cast<const char16_t*>(paths[1]), static_cast<const char16_t*>(paths[2]), flags);
    if (loaderCode != nullptr) {
        *loaderCode = code;
    }
    if (code == 0 && engine.cancelled.load()) {
        return updater_result::kUpdateAborted;
    }
    return HostErrorToResult(static_cast<std::uint32_t>(code));
}

std::int32_t headerPlatform(const char* headerPath) {
    char text[16] = {};
    IniGetString(kUpdateInfoSection, "platform", "", text, sizeof text, headerPath);
    static constexpr const char* kPlatforms[] = {"x86", "x64", "arm", "arm64"};
    for (std::int32_t code = 0; code < 4; ++code) {
        if (std::strcmp(text, kPlatforms[code]) == 0) {
            return code;
        }
    }
    return -1;
}

std::uint32_t installChain(InstallTransaction& transaction, UPDATER_INSTANCE& engine,
                           const LoadedModule& loader, const char* tempFolder, CListBase& update,
                           bool trusted, const char* type, std::int32_t platform,
                           std::int32_t* loaderCode, bool localInstall) {
    const long fullIndex = EngineLevel(update, type, platform, 0, false);
    if (fullIndex < 0) {
        return updater_result::kNothingToDo;
    }
    const _COMPONENT_INFO& full = update[static_cast<std::size_t>(fullIndex)];
    if ((full.flags & kComponentSelected) == 0 || (full.flags & kComponentDownloadFailed) != 0) {
        return updater_result::kComponentNotSelected;
    }

    // Per level: the payload, its header and, once applied, the patch result.
    struct Level {
        std::string payload;
        std::string header;
        std::string result;
    };
    std::vector<Level> levels(1);
    std::string fileName;
    std::string finalFile;
    std::uint32_t result = updater_result::kSuccess;

    const auto cleanUp = [&] {
        for (Level& level : levels) {
            deleteIfSet(level.payload);
            deleteWithRaw(level.result);
            dropHeader(level.header);
        }
        if (!finalFile.empty()) {
            DeleteFileChecked((finalFile + kRawSuffix).c_str(), 0);
        }
    };

    levels[0].payload = makeInstallTemp(tempFolder);
    if (levels[0].payload.empty()) {
        return updater_result::kNoTemporaryFile;
    }
    std::int64_t currentBuild = 0;
    if ((full.flags & kComponentFromContainer) != 0) {
        if (!CopyFileCreatingFolder(full.file, levels[0].payload.c_str(), true, false)) {
            cleanUp();
            return updater_result::kFileCopyFailed;
        }
        currentBuild = static_cast<std::int64_t>(full.build);
    } else {
        result = extractUpdate(engine, full.file, levels[0].payload, levels[0].header, trusted);
        if (result != updater_result::kSuccess) {
            cleanUp();
            return result;
        }
        const HeaderValues values = readHeader(levels[0].header, -1);
        currentBuild = values.build;
        fileName = values.fileName;
    }

    for (int level = 1; level <= kMaxChainLevel; ++level) {
        const long stepIndex = EngineLevel(update, type, platform, level, false);
        if (stepIndex < 0) {
            break;
        }
        _COMPONENT_INFO& step = update[static_cast<std::size_t>(stepIndex)];
        if ((step.flags & kComponentSelected) == 0) {
            break;
        }
        if ((step.flags & kComponentDownloadFailed) != 0) {
            cleanUp();
            return updater_result::kComponentNotSelected;
        }
        Level collected;
        collected.payload = makeInstallTemp(tempFolder);
        if (collected.payload.empty()) {
            cleanUp();
            return updater_result::kNoTemporaryFile;
        }
        result = extractUpdate(engine, step.file, collected.payload, collected.header, trusted);
        if (result != updater_result::kSuccess) {
            deleteIfSet(collected.payload);
            cleanUp();
            return result;
        }
        const HeaderValues values = readHeader(collected.header, -1);
        if (values.base != currentBuild) {
            // The step continues another build than the chain reached: the chain ends here.
            deleteIfSet(collected.payload);
            dropHeader(collected.header);
            break;
        }
        currentBuild = values.build;
        levels.push_back(std::move(collected));
    }

    // Each step's patch applies to the previous result; only the last one is final.
    std::string current = levels[0].payload;
    for (std::size_t i = 1; i < levels.size(); ++i) {
        levels[i].result = makeInstallTemp(tempFolder);
        if (levels[i].result.empty()) {
            cleanUp();
            return updater_result::kNoTemporaryFile;
        }
        DeleteFileChecked((levels[i].result + kRawSuffix).c_str(), 0);
        result = applyPatch(engine, loader, current.c_str(), levels[i].payload.c_str(),
                            levels[i].result.c_str(), i + 1 == levels.size(), loaderCode);
        DeleteFileChecked(current.c_str(), 0);
        if (result != updater_result::kSuccess) {
            cleanUp();
            return result;
        }
        current = levels[i].result;
        if (fileName.empty()) {
            const HeaderValues values = readHeader(levels[i].header, -1);
            fileName = values.fileName;
        }
    }
    finalFile = current;

    // The header of the last collected level describes the result; a container copied without
    // steps has none and keeps its own description.
    HeaderValues described;
    const std::string& lastHeader = levels.back().header;
    if (!lastHeader.empty()) {
        described = readHeader(lastHeader, -1);
    } else {
        described.build = static_cast<std::int64_t>(full.build);
        std::snprintf(described.type, sizeof described.type, "%s", full.type);
        described.platform = full.platform;
    }
    if (fileName.empty() && (full.flags & kComponentFromContainer) != 0) {
        fileName = baseName(full.file);
    }
    result = transaction.addFile(current.c_str(), fileName.c_str(), described.type,
                                 static_cast<std::uint32_t>(described.build), described.platform,
                                 localInstall);
    if (result == updater_result::kSuccess) {
        // The transaction owns the file now.
        for (Level& level : levels) {
            if (level.payload == current) {
                level.payload.clear();
            }
            if (level.result == current) {
                level.result.clear();
            }
        }
    }
    cleanUp();
    return result;
}

std::uint32_t installStep(InstallTransaction& transaction, UPDATER_INSTANCE& engine,
                          const LoadedModule& loader, const char* tempFolder, _COMPONENT_INFO& step,
                          bool trusted, std::int32_t* loaderCode, bool basePacked,
                          bool localInstall, const char* target) {
    std::string payload = makeInstallTemp(tempFolder);
    std::string output = makeInstallTemp(tempFolder);
    if (payload.empty() || output.empty()) {
        CreateParentFolder(JoinPaths(tempFolder, "x").c_str());
        if (payload.empty()) {
            payload = makeInstallTemp(tempFolder);
        }
        if (output.empty()) {
            output = makeInstallTemp(tempFolder);
        }
    }
    std::string header;
    std::string unpackedBase;
    bool failed = true;
    const auto cleanUp = [&] {
        dropHeader(header);
        if (failed) {
            deleteWithRaw(output);
        }
        deleteIfSet(unpackedBase);
        deleteIfSet(payload);
    };
    if (payload.empty() || output.empty()) {
        cleanUp();
        return updater_result::kNoTemporaryFile;
    }
    if ((step.flags & kComponentWithdrawn) != 0) {
        cleanUp();
        return updater_result::kComponentNotSelected;
    }
    std::uint32_t result = extractUpdate(engine, step.file, payload, header, trusted);
    if (result != updater_result::kSuccess) {
        cleanUp();
        return result;
    }
    std::string base = step.installedPath;
    if (basePacked) {
        unpackedBase = makeInstallTemp(tempFolder);
        if (unpackedBase.empty()) {
            cleanUp();
            return updater_result::kNoTemporaryFile;
        }
        std::string baseHeader;
        result = extractUpdate(engine, step.installedPath, unpackedBase, baseHeader, trusted);
        dropHeader(baseHeader);
        if (result != updater_result::kSuccess) {
            cleanUp();
            return result;
        }
        base = unpackedBase;
    }
    const std::string outputRaw = output + kRawSuffix;
    DeleteFileChecked(outputRaw.c_str(), 0);
    result =
        applyPatch(engine, loader, base.c_str(), payload.c_str(), output.c_str(), true, loaderCode);
    if (result != updater_result::kSuccess) {
        cleanUp();
        return result;
    }
    const HeaderValues values = readHeader(header, 0);
    if (target != nullptr && localInstall) {
        int moved = 0;
        if (PathExists(outputRaw.c_str())) {
            moved = MoveFileEx(outputRaw.c_str(), (std::string(target) + kRawSuffix).c_str(),
                               kLocalTargetMoveFlags);
        }
        if (moved == 0) {
            moved = MoveFileEx(output.c_str(), target, kLocalTargetMoveFlags);
        }
        result = static_cast<std::uint32_t>(moved);
    } else {
        result = transaction.addFile(output.c_str(), values.fileName, values.type,
                                     static_cast<std::uint32_t>(values.build), values.platform,
                                     localInstall);
    }
    failed = result != updater_result::kSuccess;
    cleanUp();
    return result;
}

void buildReverseBases(ModuleInstallRun& run, InstallTransaction& transaction,
                       const LoadedModule& loader, const char* tempFolder, bool trusted) {
    CReverseList& reverse = run.lists.reverse;
    CopyInstalledPaths(reverse, run.run.containers);
    char pattern[kInstallPathSize] = {};
    std::snprintf(pattern, sizeof pattern, "%s%s%cqzn%%08X.nup",
                  EscapeNamePattern(run.engine.updateFilesFolder).c_str(), "base_nonnups", '/');
    for (_COMPONENT_INFO& entry : reverse) {
        if ((entry.flags & kComponentSelected) == 0) {
            continue;
        }
        char target[kInstallPathSize] = {};
        if (!CreateUniqueFile(pattern, target, sizeof target)) {
            continue;
        }
        if (installStep(transaction, run.engine, loader, tempFolder, entry, trusted, nullptr, false,
                        true, target) != updater_result::kSuccess) {
            DeleteFileChecked(target, 0);
        }
    }
}

std::uint32_t installUpdates(ModuleInstallRun& run, CListBase& update, CListBase& continuous,
                             bool trusted, CInstalledList& installed, std::int32_t* loaderCode,
                             bool localInstall) {
    UPDATER_INSTANCE& engine = run.engine;
    const UPDATER_SETTINGS* settings = engine.settings;
    InstallTransaction transaction(engine);
    const std::string temp = InstallTempFolder(engine);
    CreateParentFolder(JoinPaths(temp, "x").c_str());

    // The loader's own module first: the loader acquired below may be the new one.
    bool loaderUpdated = false;
    for (_INSTALLED_COMPONENT_INFO& entry : installed) {
        if (!isEngineEntryToInstall(entry) || !IsLoaderModuleName(entry.type) ||
            entry.platform != 1) {
            continue;
        }
        const std::uint32_t result =
            installChain(transaction, engine, LoadedModule{}, temp.c_str(), update, trusted,
                         entry.type, entry.platform, loaderCode, localInstall);
        if (result != updater_result::kSuccess) {
            return result;
        }
        entry.flags |= kInstalledApplied | kInstalledNothingToDo;
        loaderUpdated = true;
    }

    std::size_t count = 0;
    for (const _INSTALLED_COMPONENT_INFO& entry : installed) {
        count += (entry.flags & kInstalledNothingToDo) == 0 ? 1 : 0;
    }
    LoadedModule loader = acquireRunLoader(settings, transaction);
    if (loader.context == nullptr && loader.entry == nullptr) {
        return updater_result::kContainerNotOpened;
    }
    if (count == 0 && !loaderUpdated) {
        buildReverseBases(run, transaction, loader, temp.c_str(), trusted);
        releaseRunLoader(settings, transaction, loader);
        return updater_result::kNothingInstalled;
    }

    reportInstallPhase(settings, count);
    std::uint32_t result = updater_result::kSuccess;
    bool installedAny = false;
    for (_INSTALLED_COMPONENT_INFO& entry : installed) {
        if (!isEngineEntryToInstall(entry)) {
            continue;
        }
        if ((entry.flags & kInstalledStepChosen) != 0 && entry.chosenStep >= 0 &&
            static_cast<std::size_t>(entry.chosenStep) < continuous.size()) {
            result = installStep(transaction, engine, loader, temp.c_str(),
                                 continuous[static_cast<std::size_t>(entry.chosenStep)], trusted,
                                 loaderCode, (entry.flags & kInstalledBaseFromContainer) == 0,
                                 localInstall, nullptr);
        } else {
            result = installChain(transaction, engine, loader, temp.c_str(), update, trusted,
                                  entry.type, entry.platform, loaderCode, localInstall);
        }
        if (result != updater_result::kSuccess) {
            break;
        }
        entry.flags |= kInstalledApplied | kInstalledNothingToDo;
        installedAny = true;
        reportInstallStep(settings);
    }

    if (!localInstall && (loaderUpdated || installedAny)) {
        const bool complete = transaction.matchesLists(update, continuous);
        if (!complete || engine.cancelled.load()) {
            if (result == updater_result::kSuccess) {
                result = complete ? updater_result::kUpdateAborted
                                  : updater_result::kInstallListsMismatch;
            }
            releaseRunLoader(settings, transaction, loader);
            return result;
        }
        const std::uint32_t committed = transaction.commit();
        if (committed != updater_result::kSuccess) {
            transaction.rollback();
            for (_INSTALLED_COMPONENT_INFO& entry : installed) {
                if ((entry.flags & kInstalledApplied) != 0) {
                    entry.flags &= ~(kInstalledApplied | kInstalledNothingToDo);
                }
            }
            result = committed;
        } else {
            transaction.recordInstalledBuilds(run.run.containers);
            if (ContainerBookkeepingOn(settings)) {
                transaction.dropNewerSnapshots();
                if (engine.backups != nullptr) {
                    engine.backups->RestoreGroupContainers(settings, loader, run.run.containers);
                }
            }
            result = updater_result::kSuccess;
        }
    }
    buildReverseBases(run, transaction, loader, temp.c_str(), trusted);
    releaseRunLoader(settings, transaction, loader);
    return result;
}
