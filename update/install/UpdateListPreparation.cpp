#include "update/install/UpdateListPreparation.h"

#include <cstdio>

#include "update/download/UpdaterDownloadContext.h"
#include "update/download/VersionFileRetrieval.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

constexpr const char* kUpdateListStepNames[] = {
#define UPDATE_LIST_STEP_NAME(name) #name,
    UPDATE_LIST_STEPS(UPDATE_LIST_STEP_NAME)
#undef UPDATE_LIST_STEP_NAME
};

CListBase* const* preparedLists(ZIdoduvList& lists, CListBase* (&out)[4]) {
    out[0] = &lists;
    out[1] = &lists.continuous;
    out[2] = &lists.preliminary;
    out[3] = &lists.reverse;
    return out;
}

bool hasSelectedEngine(const CListBase& list, std::size_t count) {
    for (std::size_t i = 0; i < count && i < list.size(); ++i) {
        if (list[i].categoryKind == kCategoryEngine && (list[i].flags & kComponentSelected) != 0)
            return true;
    }
    return false;
}

}  // namespace

const char* UpdateListStepName(UpdateListStep step) {
    return kUpdateListStepNames[static_cast<int>(step)];
}

void UpdateListSteps::run(UpdateListStep step, UpdateListPreparation& p) {
    UPDATER_INSTANCE& engine = p.engine;
    ZIdoduvList& lists = p.lists;
    const char* versionFile = engine.mainVersionFilePath;
    CListBase* all[4];
    preparedLists(lists, all);
    switch (step) {
        case UpdateListStep::kFillGroups:
            GroupListFillFromSettings(p.groups, engine.settings);
            break;
        case UpdateListStep::kScanContainers:
            ScanContainers(p.run.containers, engine.settings, engine.modulesFolder, versionFile,
                           p.groups);
            break;
        case UpdateListStep::kFillInstalled:
            p.installedCount = FillInstalledForThisPlatform(p.run.installed, versionFile, p.groups,
                                                            p.run.containers);
            break;
        case UpdateListStep::kScanLocalSource:
            ScanLocalSource(lists.local, engine.updateFilesFolder, false);
            break;
        case UpdateListStep::kScanBaseNonNups:
            ScanBaseNonNups(lists.local, engine.settings, engine.updateFilesFolder);
            break;
        case UpdateListStep::kReadContinuous:
            ReadContinuous(lists.continuous, versionFile);
            break;
        case UpdateListStep::kReadPreliminary:
            ReadPreliminary(lists.preliminary, versionFile);
            break;
        case UpdateListStep::kMarkPreliminary:
            MarkPreliminary(lists.preliminary, lists.local);
            break;
        case UpdateListStep::kCopyFullFiles:
            CopyFullFiles(p.run.containers, lists.local);
            break;
        case UpdateListStep::kReadReverse:
            ReadReverse(lists.reverse, versionFile);
            break;
        case UpdateListStep::kReadMain:
            p.mainCount = ReadMain(lists, versionFile, p.run.installed, engine.settings);
            break;
        case UpdateListStep::kResolvePaths:
            for (CListBase* list : all)
                ResolvePaths(*list, engine.baseUrl);
            break;
        case UpdateListStep::kResolveReferences:
            for (CListBase* list : all)
                ResolveReferences(*list, versionFile, engine.transferUrl, nullptr);
            break;
        case UpdateListStep::kFetchReferencedVersionFiles:
            if (p.download != nullptr) {
                VersionRetrieval retrieval(engine, *p.download, lists);
                fetchReferencedVersionFiles(retrieval);
            }
            break;
        case UpdateListStep::kReconcile:
            Reconcile(lists, lists.local);
            break;
        case UpdateListStep::kMarkUpToDate:
            markUpToDate(p.run, lists);
            break;
        case UpdateListStep::kChooseSteps:
            ChooseSteps(lists.continuous, lists, p.run.containers, lists.local, p.run.installed);
            break;
    }
}

std::uint32_t buildUpdateLists(UpdateListPreparation& p, UpdateListSteps& steps) {
    using S = UpdateListStep;
    p.run.runFlags = 0;
    p.groups.clear();
    steps.run(S::kFillGroups, p);
    // With container bookkeeping the installed containers are the local full files alone.
    if (!ContainerBookkeepingOn(p.engine.settings))
        steps.run(S::kScanContainers, p);
    steps.run(S::kFillInstalled, p);
    steps.run(S::kScanLocalSource, p);
    steps.run(S::kScanBaseNonNups, p);
    steps.run(S::kReadContinuous, p);
    if (PreliminaryRolloutAllows(p.engine.mainVersionFilePath, p.engine.lastAttemptTime, p.clock,
                                 p.random)) {
        steps.run(S::kReadPreliminary, p);
    }
    steps.run(S::kMarkPreliminary, p);
    steps.run(S::kCopyFullFiles, p);
    steps.run(S::kReadReverse, p);
    steps.run(S::kReadMain, p);
    steps.run(S::kResolvePaths, p);
    steps.run(S::kResolveReferences, p);
    steps.run(S::kFetchReferencedVersionFiles, p);
    steps.run(S::kReconcile, p);
    steps.run(S::kMarkUpToDate, p);
    steps.run(S::kChooseSteps, p);

    bool updates = hasSelectedEngine(p.lists.reverse, p.lists.reverse.size()) ||
                   hasSelectedEngine(p.lists, p.mainCount);
    for (std::size_t i = 0; i < p.installedCount && i < p.run.installed.size() && !updates; ++i) {
        const _INSTALLED_COMPONENT_INFO& entry = p.run.installed[i];
        updates =
            entry.categoryKind == kCategoryEngine && (entry.flags & kInstalledStepChosen) != 0;
    }
    if (updates)
        p.run.runFlags |= kRunHasModuleUpdates;
    return p.engine.cancelled.load() ? updater_result::kCancelled : updater_result::kSuccess;
}

std::uint32_t buildUpdateLists(UpdateListPreparation& preparation) {
    UpdateListSteps steps;
    return buildUpdateLists(preparation, steps);
}

void prepareReverseSteps(UPDATER_RUN_STATE& run, CListBase& update, CReverseList& reverse,
                         CLocalList& local) {
    for (_COMPONENT_INFO& entry : reverse) {
        if (entry.categoryKind != kCategoryEngine)
            continue;
        if (InstalledByTypePlatform(run.installed, entry.type, entry.platform) < 0)
            continue;
        const long full = ByTypePlatformLevel(update, entry.type, entry.platform, 0);
        if (full >= 0 && (update[static_cast<std::size_t>(full)].flags &
                          (kComponentToFetch | kComponentMirrored)) != 0) {
            continue;
        }
        const long container = ByCategoryTypePlatformFlags(
            run.containers, kCategoryEngine, entry.type, entry.platform, kComponentFromContainer);
        if (container < 0 ||
            !BaseIsBuild(entry.base, run.containers[static_cast<std::size_t>(container)].build)) {
            continue;
        }
        const long localFull = ByTypePlatformLevel(local, entry.type, entry.platform, 0);
        if (localFull < 0) {
            entry.flags |= kComponentToFetch | kComponentSelected;
        } else if (local[static_cast<std::size_t>(localFull)].build < entry.build) {
            local[static_cast<std::size_t>(localFull)].flags |= kComponentWithdrawn;
            entry.flags |= kComponentToFetch | kComponentSelected;
        } else if ((entry.flags & kComponentSelected) == 0) {
            continue;
        }
        const long copy =
            ByTypePlatformBuildBase(local, entry.type, entry.platform, entry.build, entry.base);
        if (copy >= 0) {
            entry.flags = (entry.flags & ~kComponentFetchMask) | kComponentAvailable;
            std::snprintf(entry.file, sizeof entry.file, "%s",
                          local[static_cast<std::size_t>(copy)].file);
        }
    }
}

void prepareLocalInstall(UpdateListPreparation& p, const std::int32_t* platforms,
                         std::size_t platformCount) {
    UPDATER_INSTANCE& engine = p.engine;
    const char* versionFile = engine.mainVersionFilePath;
    FillInstalled(p.run.installed, versionFile, p.groups, p.run.containers, platforms,
                  platformCount);
    ScanLocalSource(p.lists.local, engine.updateFilesFolder, true);
    ReadMain(p.lists, versionFile, p.run.installed, engine.settings);
    ResolvePaths(p.lists, engine.baseUrl);
    ResolveReferences(p.lists, versionFile, engine.transferUrl, nullptr);
    Reconcile(p.lists, p.lists.local);
}

void markUpToDate(UPDATER_RUN_STATE& run, CListBase& update) {
    for (_INSTALLED_COMPONENT_INFO& entry : run.installed) {
        if (entry.categoryKind != kCategoryEngine)
            continue;
        if (entry.build < ChainTopByType(update, entry.type, entry.platform))
            continue;
        if (ClearFlags(update, entry.type, entry.platform, kComponentToFetch | kComponentSelected) >
            0) {
            entry.flags |= kInstalledNothingToDo;
        }
    }
}

std::size_t mergeVersionFile(UPDATER_INSTANCE& engine, ZIdoduvList& lists, const char* versionFile,
                             std::int32_t categoryKind, const char* names, bool plainOnly) {
    const std::size_t before =
        lists.size() + lists.continuous.size() + lists.reverse.size() + lists.components.size();
    MergeMain(lists, versionFile, categoryKind);
    if (!plainOnly) {
        AppendContinuous(lists.continuous, versionFile, categoryKind);
        AppendReverse(lists.reverse, versionFile, categoryKind);
        if (names != nullptr)
            AddByNames(lists.components, versionFile, names,
                       kComponentToFetch | kComponentSelected);
    }
    CListBase* all[4];
    preparedLists(lists, all);
    for (CListBase* list : all)
        ResolvePaths(*list, engine.baseUrl);
    for (CListBase* list : all)
        ResolveReferences(*list, engine.mainVersionFilePath, engine.transferUrl, nullptr);
    const std::size_t after =
        lists.size() + lists.continuous.size() + lists.reverse.size() + lists.components.size();
    return after - before;
}

void clearRunLists(UPDATER_RUN_STATE& run) {
    CInstalledList().swap(run.installed);
    CBaseNupList().swap(run.containers);
}
