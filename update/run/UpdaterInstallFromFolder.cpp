#include <strings.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "update/engine/ComponentLists.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/install/ModuleInstall.h"
#include "update/install/UpdateListPreparation.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

namespace result = updater_result;

constexpr std::int32_t kFolderInstallPlatform = 1;  // x64

bool isGiven(const char* text) {
    return text != nullptr && text[0] != '\0';
}

// The folder the temporary instance keeps its data in: the source folder's parent.
std::string folderInstallDataFolder(const char* sourceFolder) {
    std::string parent = ParentPath(sourceFolder);
    if (parent.empty()) {
        // g++ 12 at -O2 sees the literal's copy into the string overlap (-Wrestrict): a false
        // positive of std::string's assign.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        parent = sourceFolder[0] == '/' ? "/" : ".";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    return parent;
}

// Of the wanted x64 engine files the newest per name and identifier goes to `update`
// (selected). The others need no mark: every file read goes once the install succeeded.
void selectFolderUpdates(const std::vector<_COMPONENT_INFO>& found, const CGroupList& groups,
                         CListBase& update) {
    std::vector<std::size_t> newest;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const _COMPONENT_INFO& record = found[i];
        if (record.categoryKind != kCategoryEngine || record.platform != kFolderInstallPlatform ||
            !EntryInGroups(groups, record)) {
            continue;
        }
        bool seen = false;
        for (std::size_t& held : newest) {
            if (found[held].id != record.id || strcasecmp(found[held].name, record.name) != 0)
                continue;
            seen = true;
            if (record.build > found[held].build)
                held = i;
            break;
        }
        if (!seen)
            newest.push_back(i);
    }
    for (std::size_t index : newest) {
        update.push_back(found[index]);
        update.back().flags |= kComponentSelected | kComponentAvailable;
    }
}

// One installed entry per selected type, with the build of its container (0 when none).
void fillFolderInstalled(CInstalledList& installed, const CListBase& update,
                         const CListBase& containers) {
    for (const _COMPONENT_INFO& record : update) {
        if (InstalledByTypePlatform(installed, record.type, record.platform) >= 0)
            continue;
        _INSTALLED_COMPONENT_INFO module{};
        std::snprintf(module.type, sizeof module.type, "%s", record.type);
        module.categoryKind = kCategoryEngine;
        module.platform = record.platform;
        module.chosenStep = -1;
        const long container = ByCategoryTypePlatformFlags(
            containers, kCategoryEngine, record.type, record.platform, kComponentFromContainer);
        if (container >= 0)
            module.build = containers[static_cast<std::size_t>(container)].build;
        installed.push_back(module);
    }
}

void storeInstallTime(const UPDATER_SETTINGS* settings) {
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return;
    UpdaterStateStoreSetNumber(store, "InstallTime",
                               static_cast<std::uint32_t>(std::time(nullptr)));
    UpdaterStateStoreClose(store);
}

void deleteFolderUpdates(const std::vector<_COMPONENT_INFO>& found) {
    for (const _COMPONENT_INFO& record : found) {
        DeleteFileChecked(record.file, 0);
        DeleteFileChecked((std::string(record.file) + ".raw").c_str(), 0);
    }
}

}  // namespace

std::uint32_t UpdaterInstallFromFolder(const UPDATER_SETTINGS* settings, const char* workFolder,
                                       const char* modulesFolder, const char* sourceFolder,
                                       const char* groups) {
    if (settings == nullptr)
        return result::kNoSettings;
    if (!HasStateCallback(settings))
        return result::kNoStateCallback;
    if (!isGiven(modulesFolder) || !isGiven(sourceFolder) || groups == nullptr)
        return result::kMissingArgument;
    std::unique_ptr<UPDATER_INSTANCE, void (*)(UPDATER_INSTANCE*)> engine(
        UpdaterCreateWithWorkFolder(folderInstallDataFolder(sourceFolder).c_str(), modulesFolder,
                                    workFolder, nullptr, nullptr),
        &UpdaterDestroy);
    if (engine == nullptr)
        return result::kNoInstance;
    EngineLockGuard guard(engine->lock);
    engine->settings = settings;

    CGroupList wanted;
    GroupListAdd(wanted, groups);
    UPDATER_RUN_STATE run;
    ScanContainers(run.containers, settings, engine->modulesFolder, nullptr, CGroupList{});
    std::vector<_COMPONENT_INFO> found;
    ReadUpdateFileHeaders(sourceFolder, found, 0, 0, true, false, "*.nup", false, false);
    ZIdoduvList lists;
    selectFolderUpdates(found, wanted, lists);
    fillFolderInstalled(run.installed, lists, run.containers);
    markUpToDate(run, lists);

    ModuleInstallRun install{*engine, lists, run};
    std::int32_t loaderCode = 0;
    const std::uint32_t code =
        installUpdates(install, lists, lists, false, run.installed, &loaderCode, true);
    if (code == result::kSuccess || code == result::kNothingInstalled) {
        storeInstallTime(settings);
        deleteFolderUpdates(found);
    }
    ForgetDefaultServers(settings);
    return code;
}
