#include "update/engine/UpdaterBackups.h"

#include "update/engine/CBackupStore.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"

std::uint32_t CreateModulesSnapshot(CBackupStore& store, const UPDATER_SETTINGS& settings,
                                    const char* modulesFolder) {
    CBaseNupList containers;
    if (ScanContainers(containers, &settings, modulesFolder, nullptr, CGroupList{}) == 0)
        return updater_result::kNothingToDo;
    return store.CreateSnapshot(containers, settings.backupCount);
}

std::uint32_t RunBackupStep(CBackupStore& store, const UPDATER_SETTINGS& settings,
                            const char* modulesFolder) {
    if (store.IsUpdatePaused(nullptr))
        return updater_result::kUpdatesSuspended;
    if (settings.keepBackups == 0) {
        store.DeleteAllSnapshots(true);
    } else if (store.IsBackupDue(settings.backupIntervalDays)) {
        // A run goes on without a snapshot when no container is installed yet.
        CreateModulesSnapshot(store, settings, modulesFolder);
    } else {
        store.PruneSnapshots(settings.backupCount);
    }
    return updater_result::kSuccess;
}

std::uint32_t RollbackModules(CBackupStore& store, std::uint32_t reenableTime) {
    if (store.IsUpdatePaused(nullptr)) {
        const std::uint32_t result = store.SetReenableUpdateTime(reenableTime);
        return result == updater_result::kSuccess ? updater_result::kRollbackPauseChanged : result;
    }
    return store.Rollback(reenableTime);
}
