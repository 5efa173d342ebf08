/*
 * Runs a module update from the version files to the installed modules, and offers creation,
 * cancelling, cleanup and the application operations on the same instance. A module run and an
 * application operation each hold the instance's lock, clear the flags of the run before and put
 * the caller's settings into the instance, where the steps find them. A module run then fetches,
 * lists, downloads and installs, updates the pico streams and records its times. The later steps
 * read the fetch outcome and the run's lists, so both are cleared only at the end. Cancelling and
 * disabling take no lock, so they can reach a run that holds it.
 */
#include "update/run/UpdaterEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <strings.h>

#include "legacy/text/IniFile.h"
#include "update/app/AppInstallSteps.h"
#include "update/app/AppUpdate.h"
#include "update/app/AppUpdateRecords.h"
#include "update/download/ModuleDownloadIterator.h"
#include "update/download/UpdateEngineServerSteps.h"
#include "update/engine/CBackupStore.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/UpdateEngineSteps.h"
#include "update/engine/UpdateSelection.h"
#include "update/engine/UpdaterBackups.h"
#include "update/engine/UpdaterDeferredRemoval.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateOperations.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/install/ModuleInstall.h"
#include "update/install/UpdateListPreparation.h"
#include "update/pico/ModVersionFileOrigin.h"
#include "update/pico/PicoManager.h"
#include "update/run/UpdaterEngineOperations.h"
#include "update/run/UpdaterRunDeadline.h"

namespace {

namespace result = updater_result;

// Shared by all instances of the process. Each instance has a lock of its own, so the counter has
// to be atomic.
std::atomic<std::uint32_t> gServerContacts{0};

// The path fields of the instance are copied whole with this size, so neither they nor the local
// buffers may be shorter.
constexpr std::size_t kEnginePathSize = 1024;

// Appends `piece` when the whole of it still fits the buffer.
void appendIfFits(char* buffer, const char* piece) {
    const std::size_t used = std::strlen(buffer);
    const std::size_t more = std::strlen(piece);
    // The sum must stay below the size because the copy takes the terminator along: 1020
    // characters and 3 more put it at index 1023, the last one, while 4 more are left out
    // entirely.
    if (used + more < kEnginePathSize)
        std::memcpy(buffer + used, piece, more + 1);
}

void appendSlash(char* buffer) {
    const std::size_t used = std::strlen(buffer);
    // An empty buffer becomes "/", and a path that already ends in a slash stays as it is, so
    // callers may pass folders in either form.
    if (used == 0 || buffer[used - 1] != '/')
        appendIfFits(buffer, "/");
}

// The run's lists, download and install over the real list preparation, fetch and install.
class ModuleRunPhases final : public IUpdateRunPhases {
public:
    explicit ModuleRunPhases(UpdateEngineServerSteps& steps) : steps_(steps) {}

    std::uint32_t PrepareLists(UPDATER_INSTANCE& instance) override {
        // A fresh state for each run, so nothing gathered by an earlier one is taken over. It
        // stays set when building the lists fails, and the pico step can still ask for it.
        run_ = std::make_unique<UPDATER_RUN_STATE>();
        UpdateListPreparation preparation(*run_, instance, steps_.UpdateLists());
        preparation.download = &steps_.DownloadContext();
        const std::uint32_t code = buildUpdateLists(preparation);
        if (code != result::kSuccess)
            return code;
        // Without it no reverse step is ever chosen, so no older module is rebuilt into
        // "base_nonnups" for a later rollback.
        ZIdoduvList& lists = steps_.UpdateLists();
        prepareReverseSteps(*run_, lists, lists.reverse, lists.local);
        return code;
    }
    std::uint32_t DownloadModules(UPDATER_INSTANCE& instance) override {
        return fetchSelected(instance, steps_.DownloadContext(), steps_.UpdateLists(),
                             instance.baseUrl);
    }
    std::uint32_t InstallModules(UPDATER_INSTANCE& instance, std::uint32_t& failedCount,
                                 bool& modulesChanged) override {
        // Without a PrepareLists since the last EndRun there is nothing to install from.
        if (!run_)
            return result::kNothingInstalled;
        ModuleInstallRun run{instance, steps_.UpdateLists(), *run_};
        std::int32_t loaderCode = 0;
        const std::uint32_t code =
            installUpdates(run, steps_.UpdateLists(), steps_.UpdateLists().continuous, false,
                           run_->installed, &loaderCode, false);
        // The transaction places every module or none: one failure fails the whole set.
        failedCount = (code == 0 || code == result::kNothingInstalled) ? 0 : 1;
        // Stays false for kNothingInstalled, although failedCount is 0 there too. The caller tells
        // a real change from an idle run by this flag.
        modulesChanged = code == 0;
        return code;
    }
    // Pointers handed out by InstalledModules and ModuleContainers end here, so whatever reads
    // them must run earlier.
    void EndRun(UPDATER_INSTANCE&) override {
        steps_.UpdateLists().ClearAll();
        run_.reset();
    }
    // Null before PrepareLists and after EndRun; callers must be ready for that.
    const CInstalledList* InstalledModules() const override {
        return run_ ? &run_->installed : nullptr;
    }
    const CListBase* ModuleContainers() const override {
        return run_ ? &run_->containers : nullptr;
    }

private:
    UpdateEngineServerSteps& steps_;
    std::unique_ptr<UPDATER_RUN_STATE> run_;
};

// What an instance made by UpdaterCreate owns beside the shared fields.
struct OwnedInstance : UPDATER_INSTANCE {
    // The body runs before the members are destroyed, so the pico manager goes while the stores
    // and steps still exist.
    ~OwnedInstance() { delete pico; }

    std::unique_ptr<CBackupStore> backupStore;
    // Must stay declared before runPhases, which keeps a reference to it: members are destroyed in
    // reverse order, so the phases go first.
    std::unique_ptr<UpdateEngineServerSteps> serverSteps;
    std::unique_ptr<ModuleRunPhases> runPhases;
    std::unique_ptr<PcuManager> pcuManager;
};

void setState(UPDATER_INSTANCE& instance, UpdaterEngineState state) {
    std::int32_t value = static_cast<std::int32_t>(state);
    // Stored before the callback, so a host that reads the state from inside it sees the new
    // value. The callback gets the address of a local copy, which is valid only during the call.
    instance.state.store(value);
    RaiseStateCallback(instance.settings, updater_callback::kStateChanged, &value);
}

// Needs the folder to end in a slash, which UpdaterCreate sees to.
std::string modVersionFile(const UPDATER_INSTANCE& instance) {
    return std::string(instance.updateFilesFolder) + "mod.ver";
}

// Step after a failed or finished run: the update times when the server was reached.
void recordRunTimes(UPDATER_INSTANCE& instance) {
    // An answer that the version file is unchanged counts as well: the server was reached even
    // though nothing new came.
    const bool reached =
        instance.versionFetch.changed != 0 || instance.versionFetch.notModified != 0;
    // A run that reached no server leaves the flags and both times alone, so the last attempt
    // remains the last one that got an answer.
    if (!reached)
        return;
    gServerContacts.fetch_add(1);
    instance.runFlags |= kRunServerReached;
    if (instance.versionFetch.changed != 0)
        instance.runFlags |= kRunNewVersionFile;
    UpdaterStateStore* store = OpenSettingsStateStore(instance.settings);
    if (store == nullptr)
        return;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    UpdaterStateStoreSetNumber(store, "LastUpdateAttempt", now);
    instance.lastAttemptTime = now;
    // The flag is set by runFromVersionFiles when modules changed. A run that found everything
    // current therefore moves "LastUpdateAttempt" but not "LastUpdate".
    if ((instance.runFlags & kRunModulesUpdated) != 0) {
        UpdaterStateStoreSetNumber(store, "LastUpdate", now);
        instance.lastUpdateTime = now;
    }
    UpdaterStateStoreClose(store);
}

// Splits a refusal of credentials by what the user can do about it; other codes pass through. A
// custom server is asked about first, whatever user name is set. Otherwise an empty user name
// gives kNoUserName, and a name that was set keeps kCredentialsRefused.
std::uint32_t refineRefusal(std::uint32_t code, const UPDATER_SETTINGS* settings) {
    if (code != result::kCredentialsRefused)
        return code;
    if (UpdaterIsCustomServer(settings))
        return result::kCustomServerNeedsCredentials;
    return settings->serverUserName[0] != '\0' ? result::kCredentialsRefused : result::kNoUserName;
}

// Steps from the version files to the installation; the caller finishes the run.
std::uint32_t runFromVersionFiles(UPDATER_INSTANCE& instance) {
    const UPDATER_SETTINGS* settings = instance.settings;
    std::uint32_t code = instance.steps->FetchVersionFiles(instance, true, 3);
    if (code != 0)
        return code;
    // A cancel sets a flag and aborts transfers, so the flag is looked at here and once more
    // before the installation. After that point this function no longer checks it.
    if (instance.cancelled.load())
        return result::kCancelled;
    // The time compared is that of the previous attempt, because recordRunTimes moves it only
    // after this function. A machine whose turn has not come ends with 0 and without
    // kRunModulesUpdated, so the later steps treat it as a successful run that changed nothing.
    if ((settings->options & kUpdaterOptionGradualRollout) != 0 &&
        !SetupRolloutAllows(instance.mainVersionFilePath, instance.lastAttemptTime))
        return 0;
    if (instance.phases == nullptr)
        return result::kNothingInstalled;
    code = instance.phases->PrepareLists(instance);
    if (code != 0)
        return code;
    setState(instance, UpdaterEngineState::DownloadingModules);
    code = instance.phases->DownloadModules(instance);
    if (code != 0)
        return code;
    if (instance.cancelled.load())
        return result::kCancelled;
    setState(instance, UpdaterEngineState::InstallingModules);
    std::uint32_t failed = 0;
    bool changed = false;
    code = instance.phases->InstallModules(instance, failed, changed);
    // Announced before the code is looked at, so a failed installation leaves the installing state
    // too.
    setState(instance, UpdaterEngineState::Finishing);
    const std::string modVer = modVersionFile(instance);
    if (code != 0) {
        if (failed != 0) {
            auto count = static_cast<std::int32_t>(failed);
            RaiseStateCallback(settings, updater_callback::kInstallationFailed, &count);
        }
        // When nothing had to be installed and "mod.ver" does not exist yet, the run goes on to
        // create it, since the pico scan reads that file. The function still returns
        // kNothingInstalled then. With the file present, or after a real failure, "mod.ver" stays
        // as it was.
        if (code != result::kNothingInstalled || PathExists(modVer.c_str()))
            return code;
    } else if (changed) {
        instance.runFlags |= kRunModulesUpdated;
        DeleteContinuousFolder(instance.updateFilesFolder);
    }
    // "mod.ver" names what is installed now, and comes from where "upd.ver" came from.
    CopyModVersionFile(instance.mainVersionFilePath, instance.mainVersionFileFromNetwork,
                       instance.updateFilesFolder);
    // The cache may still hold the content from before the copy, and the pico step reads this file
    // next.
    IniFileCacheRemove(modVer.c_str());
    return code;
}

// Results after which the streams of modules that left the version file may go.
bool allowsStaleRemoval(std::uint32_t code) {
    // Cancelled runs and failed fetches are not in the list, so they leave the stream folders in
    // place.
    return code == 0 || code == result::kNothingInstalled || code == result::kUpdateOutcome5008 ||
           code == result::kUpdateOutcome500A || code == result::kUpdateOutcome500C ||
           code == result::kRollbackPauseChanged;
}

// The module containers under the names the version file gives their types: a container
// names only its type, and the engine check below matches modules by name.
CListBase namedAfterVersionFile(const CListBase& containers, const char* versionFile) {
    // Works on a copy, so the run's own containers keep their empty names.
    CListBase named = containers;
    // The file pointer comes from the shared cache and is used through the whole loop, so the
    // cache's lock is held until the function returns.
    EngineLockGuard cache(IniCacheMutex);
    const CIniFile* file = IniFileCacheGet(versionFile);
    const std::size_t sections = file != nullptr ? file->GetSectionCount() : 0;
    _COMPONENT_INFO record;
    for (std::size_t i = 0; i < sections; ++i) {
        const char* section = file->GetSectionName(i);
        // Passes over sections with a prefix, records that cannot be read and modules outside the
        // engine category; only engine modules need a name for the check.
        if (section == nullptr || SectionPrefixKind(section) != kPrefixNone ||
            !ReadComponentRecord(versionFile, section, &record, false) ||
            record.categoryKind != kCategoryEngine)
            continue;
        // Only containers still without a name get one, so a name given by an earlier section is
        // not replaced by a later one. Platform and type must both match, the type regardless of
        // case.
        for (_COMPONENT_INFO& module : named)
            if (module.name[0] == '\0' && module.platform == record.platform &&
                strcasecmp(module.type, record.type) == 0)
                std::memcpy(module.name, record.name, sizeof module.name);
    }
    return named;
}

// The pico streams after the run's installation: the table from the installed modules'
// version file when a server answered, the files the run made old, and the folders of streams
// that left the version file, unless the new version file lacks the installed engine or is
// older than it (a server behind the client must not take the streams away).
void runPicoStep(UPDATER_INSTANCE& instance, std::uint32_t code) {
    PicoManager* pico = instance.pico;
    if (pico == nullptr)
        return;
    const UPDATER_SETTINGS* settings = instance.settings;
    const bool reached =
        instance.versionFetch.changed != 0 || instance.versionFetch.notModified != 0;
    // Null when the run ended before its lists were made; the scan then gets an empty list.
    const CInstalledList* installed =
        instance.phases != nullptr ? instance.phases->InstalledModules() : nullptr;
    // Depends on the fetch alone and not on the run's code, so the table is refreshed even when
    // the download or the installation failed afterwards.
    if (reached)
        pico->Scan(modVersionFile(instance).c_str(), settings,
                   installed != nullptr ? *installed : CInstalledList{},
                   ModVersionFileFromNetwork(instance.updateFilesFolder));
    // Code 0 also covers a run held back by the gradual rollout. An installation variant other
    // than 0 loses all pico folders, while the others lose only the old files.
    if (code == 0) {
        if (settings->installationVariant != 0)
            pico->RemoveAllFolders();
        else
            pico->RemoveOldFiles();
    }
    // Only a newly fetched version file can show that a stream has left it, so an unchanged one
    // removes nothing.
    if (!allowsStaleRemoval(code) || instance.versionFetch.changed == 0)
        return;
    const CListBase* containers =
        instance.phases != nullptr ? instance.phases->ModuleContainers() : nullptr;
    const CListBase modules = containers != nullptr
                                  ? namedAfterVersionFile(*containers, instance.mainVersionFilePath)
                                  : CListBase{};
    if (!IsEngineUpdateMissingOrOlder(instance.mainVersionFilePath, modules.data(), modules.size()))
        pico->RemoveStaleFolders(settings);
}

bool applicationSpreadControlOff(const UPDATER_SETTINGS* settings) {
    // Either switch is enough to turn it off for application downloads.
    return settings->spreadControlOff != 0 || settings->spreadControlOffApplication != 0;
}

// The application operations: their checks in order, then under the lock the run's start and
// `body` with the spread-control switch of application downloads, its transfers ended by the
// deadline of a modules update.
template <typename Request, typename Result, typename Body>
std::uint32_t runAppOperation(const Request* request, const Result* record,
                              std::uint32_t minimumResult, Body&& body) {
    // The order of the checks decides which code a caller with several mistakes gets. The settings
    // and the record's size are tested before the lock is taken, so a refused request never waits
    // for a running update.
    if (request == nullptr || request->instance == nullptr)
        return result::kNoInstance;
    if (request->settings == nullptr)
        return result::kNoSettings;
    if (!HasStateCallback(request->settings))
        return result::kNoStateCallback;
    if (record == nullptr || record->size < minimumResult)
        return result::kBufferTooSmall;
    // The bodies use members that only OwnedInstance has, so the instance must come from
    // UpdaterCreate.
    auto& owned = static_cast<OwnedInstance&>(*request->instance);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    EngineLockGuard guard(owned.lock);
    // Tested under the lock, so an instance disabled while this call waited for it is refused too.
    if (owned.disabled.load())
        return result::kCancelled;
    owned.runFlags = 0;
    // Drops a cancel sent before this start. A disable has its own flag and is not lost this way.
    owned.cancelled.store(false);
    owned.settings = request->settings;
    // Lives until the body has returned and ends before the lock is released.
    const UpdaterRunDeadline deadline(owned);
    return body(owned, applicationSpreadControlOff(request->settings));
}

bool isOldContainerName(std::string_view name) {
    // The prefix has 2 characters and the ending 8, so from 10 on they cannot overlap and the
    // subtraction below cannot wrap. "em02.dat.old" matches, "em02.dat" does not, and the
    // comparison is case-sensitive.
    return name.size() >= 10 && name.substr(0, 2) == "em" &&
           name.substr(name.size() - 8) == ".dat.old";
}

}  // namespace

std::uint32_t UpdaterServerContactCount() {
    return gServerContacts.load();
}

// Returns null when a folder is missing or the lock cannot be made; the product strings may be
// null and are then stored empty. The caller owns the instance and frees it with UpdaterDestroy.
UPDATER_INSTANCE* UpdaterCreate(const char* dataFolder, const char* modulesFolder,
                                const char* productVersion, const char* productCode) {
    if (dataFolder == nullptr || dataFolder[0] == '\0' || modulesFolder == nullptr ||
        modulesFolder[0] == '\0')
        return nullptr;
    auto instance = std::make_unique<OwnedInstance>();
    instance->lock = OsMutexCreate();
    if (instance->lock == nullptr)
        return nullptr;
    std::snprintf(instance->modulesFolder, kEnginePathSize, "%s", modulesFolder);
    appendSlash(instance->modulesFolder);
    // The work folder starts out as the modules folder, slash included.
    std::memcpy(instance->workFolder, instance->modulesFolder, kEnginePathSize);
    std::snprintf(instance->productVersion, sizeof instance->productVersion, "%s",
                  productVersion != nullptr ? productVersion : "");
    std::snprintf(instance->productCode, sizeof instance->productCode, "%s",
                  productCode != nullptr ? productCode : "");

    // All data paths grow from this one. A data folder "/data/av" gives
    // "/data/av/updfiles/upd.ver", "/data/av/backup/db.xml" and "/data/av/cache".
    char base[kEnginePathSize] = {};
    std::snprintf(base, sizeof base, "%s", dataFolder);
    appendSlash(base);
    std::memcpy(instance->updateFilesFolder, base, sizeof base);
    appendIfFits(instance->updateFilesFolder, "updfiles");
    appendSlash(instance->updateFilesFolder);

    char backupFolder[kEnginePathSize] = {};
    std::memcpy(backupFolder, base, sizeof base);
    appendIfFits(backupFolder, "backup");
    char database[kEnginePathSize] = {};
    std::memcpy(database, backupFolder, sizeof backupFolder);
    appendIfFits(database, "/");
    appendIfFits(database, "db.xml");
    char cacheFolder[kEnginePathSize] = {};
    std::memcpy(cacheFolder, base, sizeof base);
    appendIfFits(cacheFolder, "cache");

    std::memcpy(instance->mainVersionFilePath, instance->updateFilesFolder, kEnginePathSize);
    appendIfFits(instance->mainVersionFilePath, "upd.ver");
    std::memcpy(instance->previousVersionFilePath, instance->updateFilesFolder, kEnginePathSize);
    appendIfFits(instance->previousVersionFilePath, "lastupd.ver");

    instance->backupStore =
        std::make_unique<CBackupStore>(database, backupFolder, instance->modulesFolder);
    // The shared fields hold plain pointers, here and below; the owning members beside them do the
    // freeing.
    instance->backups = instance->backupStore.get();
    instance->serverSteps = std::make_unique<UpdateEngineServerSteps>(cacheFolder);
    instance->steps = instance->serverSteps.get();
    instance->runPhases = std::make_unique<ModuleRunPhases>(*instance->serverSteps);
    instance->phases = instance->runPhases.get();
    instance->pcuManager = std::make_unique<PcuManager>();
    return instance.release();
}

void UpdaterDestroy(UPDATER_INSTANCE* instance) {
    if (instance == nullptr)
        return;
    auto* owned = static_cast<OwnedInstance*>(instance);
    // Kept aside because the delete frees the structure that holds it. The mutex goes last, and no
    // other call may still be using the instance.
    OsMutex* lock = owned->lock;
    delete owned;
    OsMutexDestroy(lock);
}

// Returns that come before the version fetch, such as a disabled instance or paused updates, raise
// no state change and leave *runFlags unwritten.
std::uint32_t UpdaterRunUpdate(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                               std::uint32_t* runFlags) {
    if (instance == nullptr)
        return result::kNoInstance;
    if (settings == nullptr)
        return result::kNoSettings;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    EngineLockGuard guard(instance->lock);
    if (instance->disabled.load())
        return result::kCancelled;
    instance->runFlags = 0;
    instance->cancelled.store(false);
    instance->settings = settings;
    // Loads the stored times while one of them is still 0. The rollout check needs the last
    // attempt, so this comes before the fetch.
    if (instance->lastUpdateTime == 0 || instance->lastAttemptTime == 0)
        UpdaterReloadUpdateTimes(instance, settings);
    // Files may have changed on disk since the last run, so none is taken from the cache.
    IniFileCacheClear();
    if (instance->backups != nullptr && instance->backups->IsUpdatePaused(nullptr))
        return result::kUpdatesSuspended;
    if (instance->pico != nullptr)
        instance->pico->RestoreParkedFolders();
    if (instance->backups != nullptr) {
        const std::uint32_t backup =
            RunBackupStep(*instance->backups, *settings, instance->modulesFolder);
        // Only this answer ends the run; it goes on after any other result of the backup step.
        if (backup == result::kUpdatesSuspended)
            return backup;
    }

    // The state found here is put back at the end rather than a fixed idle, so one left by an
    // application installer still running survives a module update.
    const std::int32_t found = instance->state.load();
    setState(*instance, UpdaterEngineState::Checking);
    // Whether the server was reached is read from this record later, so the outcome of an earlier
    // run must not remain in it.
    instance->versionFetch = VersionFetchOutcome{};
    instance->steps->ClearTransferContext(*instance, true);
    const UpdaterRunDeadline deadline(*instance);
    std::uint32_t code = runFromVersionFiles(*instance);
    // Called for failed runs as well, and before EndRun, since it reads the installed modules and
    // containers from the phases.
    runPicoStep(*instance, code);

    recordRunTimes(*instance);
    if (runFlags != nullptr)
        *runFlags = instance->runFlags;
    // Comes after the pico step, which judges the run by its unrefined code.
    code = refineRefusal(code, settings);
    instance->steps->DisconnectAll(*instance);
    if (instance->phases != nullptr)
        instance->phases->EndRun(*instance);
    instance->versionFetch = VersionFetchOutcome{};
    IniFileCacheClear();
    setState(*instance, static_cast<UpdaterEngineState>(found));
    return code;
}

std::uint32_t UpdaterCleanup(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings) {
    if (const std::uint32_t checked = UpdaterCheckArguments(instance, settings); checked != 0)
        return checked;
    // Answers at once instead of waiting for the lock while a run is under way.
    if (instance->state.load() != 0)
        return result::kBusy;
    EngineLockGuard guard(instance->lock);
    instance->cancelled.store(false);
    instance->settings = settings;
    const std::int32_t found = instance->state.load();
    setState(*instance, UpdaterEngineState::Finishing);

    // A run that installed nothing made no work folder: nothing to remove is no failure.
    const std::string work = std::string(instance->modulesFolder) + "Modules";
    bool failed = PathExists(work.c_str()) && DeleteFolderTree(work.c_str(), true, 0) != 0;
    std::error_code error;
    // Uses the error code forms, which do not throw. An error while moving on ends the loop.
    for (std::filesystem::directory_iterator it(instance->modulesFolder, error), end;
         !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || !isOldContainerName(it->path().filename().string()))
            continue;
        // One file that cannot be deleted is remembered, and the rest are still tried.
        failed |= DeleteFileChecked(it->path().c_str(), 0) != 0;
    }
    // Files an earlier version, or a run cut short, left behind that the install would refuse.
    failed |= RemoveRefusedUpdateFiles(instance->updateFilesFolder) != 0;
    UpdaterRunDeferredRemovals();
    setState(*instance, static_cast<UpdaterEngineState>(found));
    return failed ? result::kFileDeleteFailed : 0;
}

void UpdaterCancel(UPDATER_INSTANCE* instance) {
    if (instance == nullptr)
        return;
    // Set before the transfers are aborted, so a step that returns because of the abort already
    // finds the flag.
    instance->cancelled.exchange(true);
    if (auto* owned = static_cast<OwnedInstance*>(instance); owned->serverSteps)
        AbortDownloads(owned->serverSteps->DownloadContext());
}

void UpdaterDisable(UPDATER_INSTANCE* instance) {
    if (instance == nullptr)
        return;
    // Must precede the cancel. The other way round, a run starting in between would clear the
    // cancel and still pass its check for a disabled instance.
    instance->disabled.exchange(true);
    UpdaterCancel(instance);
}

void UpdaterEnable(UPDATER_INSTANCE* instance) {
    if (instance == nullptr)
        return;
    // Also ends a state kept for a running installer, which would make UpdaterCleanup answer
    // kBusy. The cancel flag is left to the next run to clear.
    instance->state.store(0);
    instance->disabled.exchange(false);
}

std::uint32_t UpdaterCheckAppUpdate(const UPDATER_CHECK_APP_UPDATE_REQUEST* request,
                                    UPDATER_CHECK_APP_UPDATE_RESULT* checkResult) {
    return runAppOperation(request, checkResult, kCheckAppUpdateResultMinimum,
                           [&](OwnedInstance& owned, bool spreadControlOff) {
                               return RunAppUpdateCheck(owned, owned.serverSteps->DownloadContext(),
                                                        spreadControlOff, *request, *checkResult);
                           });
}

std::uint32_t UpdaterDownloadAppUpdate(const UPDATER_DOWNLOAD_APP_UPDATE_REQUEST* request,
                                       UPDATER_DOWNLOAD_APP_UPDATE_RESULT* downloadResult) {
    return runAppOperation(
        request, downloadResult, kDownloadAppUpdateResultMinimum,
        [&](OwnedInstance& owned, bool spreadControlOff) {
            setState(owned, UpdaterEngineState::DownloadingApplication);
            const std::uint32_t code =
                RunAppUpdateDownload(*owned.pcuManager, owned, owned.serverSteps->DownloadContext(),
                                     spreadControlOff, *request, *downloadResult);
            // The attempt is noted whatever the download returned; without a store it is skipped
            // and the code stays the same.
            if (UpdaterStateStore* store = OpenSettingsStateStore(request->settings)) {
                UpdaterStateStoreSetNumber(store, "LastAppUpdateAttempt",
                                           static_cast<std::uint32_t>(std::time(nullptr)));
                UpdaterStateStoreClose(store);
            }
            // An installer that the host answered with 0x5008 is still running: the state
            // stays.
            bool installerRunning = false;
            // One installer step with this result is enough, wherever it stands in the list.
            for (const UPDATER_APP_UPDATE_STEP& step : downloadResult->steps)
                installerRunning |= step.kind == kAppStepInstallerPackage &&
                                    step.result == result::kUpdateOutcome5008;
            if (!installerRunning)
                setState(owned, UpdaterEngineState::Idle);
            return code;
        });
}
