#pragma once
// The engine's instance operations for a modules update: create an instance over a data folder
// and a modules folder, run one update (version files, lists, download, install), clean up the
// install's leftovers, and cancel, disable or enable from any thread. The instance's other
// operations (creation variants, refresh, snapshots and rollback, folder install) are in
// UpdaterEngineOperations.h.
//
// A run goes through two seams: the instance's `steps` (UpdateEngineSteps.h: version files,
// transfer context, installed modules) and its `phases` below (lists, download, install). An
// instance made by `UpdaterCreate` owns real ones of both; a test puts fakes in their place.
//
// Every operation that changes the instance runs on the caller's thread under the instance
// lock. `UpdaterCancel`, `UpdaterDisable` and `UpdaterEnable` take no lock, so that another
// thread can stop a run.

#include <atomic>
#include <cstdint>

struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;
class CInstalledList;
class CListBase;
struct UPDATER_CHECK_APP_UPDATE_REQUEST;
struct UPDATER_CHECK_APP_UPDATE_RESULT;
struct UPDATER_DOWNLOAD_APP_UPDATE_REQUEST;
struct UPDATER_DOWNLOAD_APP_UPDATE_RESULT;

// What a run does after its version files: each answers 0 or a result code.
class IUpdateRunPhases {
public:
    virtual ~IUpdateRunPhases() = default;
    // Fills and marks the update lists against the installed modules.
    virtual std::uint32_t PrepareLists(UPDATER_INSTANCE& instance) = 0;
    // Fetches the selected update files.
    virtual std::uint32_t DownloadModules(UPDATER_INSTANCE& instance) = 0;
    // Installs them; `failedCount` counts the modules that could not be installed, and
    // `modulesChanged` tells whether a module container was replaced.
    virtual std::uint32_t InstallModules(UPDATER_INSTANCE& instance, std::uint32_t& failedCount,
                                         bool& modulesChanged) = 0;
    // Frees what the run's lists hold.
    virtual void EndRun(UPDATER_INSTANCE& instance) = 0;
    // What PrepareLists found installed, until EndRun: the engine modules the version file
    // names for this client, and the module containers of the modules folder. Null without
    // prepared lists.
    virtual const CInstalledList* InstalledModules() const { return nullptr; }
    virtual const CListBase* ModuleContainers() const { return nullptr; }
};

// The process-wide count of runs whose version-file fetch reached a server.
std::uint32_t UpdaterServerContactCount();

// A new instance, or null when either folder is missing or empty. The modules folder and the
// update-files folder ("updfiles" of the data folder) end in "/". `productVersion` and
// `productCode` may be null.
UPDATER_INSTANCE* UpdaterCreate(const char* dataFolder, const char* modulesFolder,
                                const char* productVersion, const char* productCode);
// Null is allowed; must not run while another operation uses the instance.
void UpdaterDestroy(UPDATER_INSTANCE* instance);

// One modules update. The run flags go to `runFlags` when given. 0x3001 without an instance,
// 0x3304 without settings, 0x2107 when disabled or cancelled, 0x7000 during a rollback pause,
// else the first failing step's code (0x2001 refined to 0x2004 or 0x2005). An instance with a
// pico manager puts parked stream folders back before the run, and after the install reads
// the stream table from "mod.ver" and drops the old stream files and the stale stream folders;
// none of that changes the run's code.
std::uint32_t UpdaterRunUpdate(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                               std::uint32_t* runFlags);

// Removes the install's work folder "Modules", the "em*.dat.old" files of the modules folder
// and the update files left in the update-files folders that the install would refuse
// (RemoveRefusedUpdateFiles): 0, 0x1001 while the instance is not idle, 0x1021 when a
// deletion failed (a missing "Modules" folder is nothing to delete). The files whose removal
// was deferred (UpdaterDeferredRemoval.h) go too when they can; one that still cannot stays
// listed and changes no result.
std::uint32_t UpdaterCleanup(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings);

// The application updates the package repository offers (update/app/AppUpdate.h), with the
// instance and settings named by the request: 0x3001 without an instance, 0x3304 without
// settings, 0x3305 without a state callback, 0x0002 when the result's size field is below
// 248 (check) or 536 (download), 0x2107 when disabled, else the check's or download's code.
// The download runs in state 6, records "LastAppUpdateAttempt" and ends in state 0 unless an
// installer package step answered 0x5008. The transfers of both end by the deadline of a
// modules update (UpdaterRunDeadline.h), with 0x2105.
std::uint32_t UpdaterCheckAppUpdate(const UPDATER_CHECK_APP_UPDATE_REQUEST* request,
                                    UPDATER_CHECK_APP_UPDATE_RESULT* result);
std::uint32_t UpdaterDownloadAppUpdate(const UPDATER_DOWNLOAD_APP_UPDATE_REQUEST* request,
                                       UPDATER_DOWNLOAD_APP_UPDATE_RESULT* result);

void UpdaterCancel(UPDATER_INSTANCE* instance);
void UpdaterDisable(UPDATER_INSTANCE* instance);
void UpdaterEnable(UPDATER_INSTANCE* instance);
