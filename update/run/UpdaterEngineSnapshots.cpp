#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "update/engine/CBackupStore.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/UpdateEngineSteps.h"
#include "update/engine/UpdaterBackups.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/pico/PicoManager.h"
#include "update/run/UpdaterEngineOperations.h"

std::uint32_t UpdaterCreateSnapshot(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings) {
    if (const std::uint32_t checked = UpdaterCheckArguments(instance, settings); checked != 0)
        return checked;
    if (instance->backups == nullptr)
        return updater_result::kNoInstance;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    EngineLockGuard guard(instance->lock);
    instance->settings = settings;
    return CreateModulesSnapshot(*instance->backups, *settings, instance->modulesFolder);
}

std::uint32_t UpdaterRollback(UPDATER_INSTANCE* instance, std::int32_t pauseEnd) {
    if (instance == nullptr || instance->backups == nullptr)
        return updater_result::kNoInstance;
    EngineLockGuard guard(instance->lock);
    const std::uint32_t code =
        RollbackModules(*instance->backups, static_cast<std::uint32_t>(pauseEnd));
    // The streams belong to the modules just replaced: kept aside until the next update
    // activity puts them back or the stale-folder removal drops them.
    if (code == updater_result::kSuccess && instance->pico != nullptr)
        instance->pico->ParkFolders();
    return code;
}

bool UpdaterGetRollbackPause(UPDATER_INSTANCE* instance, std::int32_t* pauseEnd) {
    if (pauseEnd != nullptr)
        *pauseEnd = 0;
    if (instance == nullptr || instance->backups == nullptr)
        return false;
    std::uint32_t stored = 0;
    const bool paused = instance->backups->IsUpdatePaused(&stored);
    if (pauseEnd != nullptr)
        *pauseEnd = static_cast<std::int32_t>(stored);
    return paused;
}

std::uint32_t UpdaterEndRollbackPause(UPDATER_INSTANCE* instance) {
    if (instance == nullptr || instance->backups == nullptr)
        return updater_result::kInvalidArgument;
    EngineLockGuard guard(instance->lock);
    return instance->backups->ClearReenableUpdateTime();
}

std::int32_t UpdaterGetSnapshotCount(UPDATER_INSTANCE* instance) {
    if (instance == nullptr || instance->backups == nullptr)
        return -1;
    std::vector<CBackupState> snapshots;
    if (!instance->backups->GetSnapshots(snapshots))
        return 0;
    return static_cast<std::int32_t>(snapshots.size());
}

std::uint32_t UpdaterGetLoaderVersion(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                                      std::int32_t* build, char* buffer, std::uint32_t size) {
    if (const std::uint32_t checked = UpdaterCheckArguments(instance, settings); checked != 0)
        return checked;
    if (build == nullptr || buffer == nullptr || size == 0)
        return updater_result::kMissingArgument;
    if (instance->steps == nullptr)
        return updater_result::kNoInstance;
    EngineLockGuard guard(instance->lock);
    instance->settings = settings;
    *build = 0;
    buffer[0] = '\0';
    std::vector<_COMPONENT_INFO> installed;
    instance->steps->ListInstalledModules(*instance, nullptr, installed);
    for (const _COMPONENT_INFO& module : installed) {
        if (module.categoryKind != kCategoryEngine || module.platform != 1)
            continue;
        const std::size_t length = strnlen(module.version, sizeof module.version);
        if (length >= size)
            return updater_result::kBufferTooSmall;
        std::memcpy(buffer, module.version, length);
        buffer[length] = '\0';
        *build = static_cast<std::int32_t>(module.build);
        return updater_result::kSuccess;
    }
    return updater_result::kNothingToDo;
}
