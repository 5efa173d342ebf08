#include "update/engine/UpdateEngineModuleSteps.h"

#include <strings.h>

#include "update/engine/CBackupStore.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"

std::uint32_t UpdateEngineModuleSteps::ListInstalledModules(
    UPDATER_INSTANCE& instance, const char* versionFile, std::vector<_COMPONENT_INFO>& installed) {
    ScanContainers(listed_, instance.settings, instance.modulesFolder, versionFile, CGroupList{});
    installed.assign(listed_.begin(), listed_.end());
    return listed_.empty() ? updater_result::kNothingToDo : updater_result::kSuccess;
}

void UpdateEngineModuleSteps::RecordModule(UPDATER_INSTANCE& instance,
                                           const _COMPONENT_INFO& record, const char* group) {
    if (instance.backups == nullptr)
        return;
    const _COMPONENT_INFO* chosen = nullptr;
    for (const _COMPONENT_INFO& container : listed_) {
        if ((container.flags & kComponentFromContainer) == 0 ||
            container.platform != record.platform || strcasecmp(container.type, record.type) != 0) {
            continue;
        }
        if (chosen == nullptr || container.build == record.build)
            chosen = &container;
        if (container.build == record.build)
            break;
    }
    if (chosen != nullptr)
        instance.backups->CopyToBackupFolder(*chosen, group);
}
