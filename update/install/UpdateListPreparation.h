#pragma once
// The list preparation of a modules update run: between the version-file fetch and the
// download, the run fills and marks its lists in a fixed order: the wanted groups, the
// installed containers, the installed engine modules, the update files on disk, the server's
// continuous, preliminary (when the staged roll-out lets this client in), reverse and main
// sections, their absolute paths and references, the version files entries point to, the
// reconciliation with the local files, the up-to-date marks and the differential steps.
//
// The list operations themselves belong to the component lists (ComponentLists.h,
// UpdateSelection.h, InstalledModules.h); this file fixes their order and arguments. Each is
// one step of UpdateListSteps, whose default runs the real operation; a test derives from it
// to watch the order. The list operations do not fail: only the abort flag becomes a result.
//
// Runs on the update run's thread under the instance lock.

#include <cstddef>
#include <cstdint>

#include "update/engine/UpdateSelection.h"
#include "update/install/ModuleInstall.h"

struct UPDATER_DOWNLOAD_CONTEXT;

// The steps in the order a run takes them; kReadPreliminary only when the roll-out allows.
#define UPDATE_LIST_STEPS(X)                                                                    \
    X(FillGroups)                                                                               \
    X(ScanContainers)                                                                           \
    X(FillInstalled)                                                                            \
    X(ScanLocalSource)                                                                          \
    X(ScanBaseNonNups) X(ReadContinuous) X(ReadPreliminary) X(MarkPreliminary) X(CopyFullFiles) \
        X(ReadReverse) X(ReadMain) X(ResolvePaths) X(ResolveReferences)                         \
            X(FetchReferencedVersionFiles) X(Reconcile) X(MarkUpToDate) X(ChooseSteps)

enum class UpdateListStep : int {
#define UPDATE_LIST_STEP_ENUM(name) k##name,
    UPDATE_LIST_STEPS(UPDATE_LIST_STEP_ENUM)
#undef UPDATE_LIST_STEP_ENUM
};

const char* UpdateListStepName(UpdateListStep step);

// What one preparation works with.
struct UpdateListPreparation {
    UpdateListPreparation(UPDATER_RUN_STATE& state, UPDATER_INSTANCE& instance,
                          ZIdoduvList& updateLists)
        : run(state), engine(instance), lists(updateLists) {}

    UPDATER_RUN_STATE& run;
    UPDATER_INSTANCE& engine;
    ZIdoduvList& lists;
    UPDATER_DOWNLOAD_CONTEXT* download = nullptr;  // null: referenced version files stay unfetched
    CGroupList groups;
    std::size_t installedCount = 0;
    std::size_t mainCount = 0;
    RolloutClock clock = SystemRolloutClock;
    RolloutRandom random = SystemRolloutRandom;
};

class UpdateListSteps {
public:
    virtual ~UpdateListSteps() = default;
    // Runs the real list operation of the step.
    virtual void run(UpdateListStep step, UpdateListPreparation& preparation);
};

// The fixed order: 0, or 0x2107 when the abort flag is set at the end (the lists are complete
// all the same).
std::uint32_t buildUpdateLists(UpdateListPreparation& preparation, UpdateListSteps& steps);
std::uint32_t buildUpdateLists(UpdateListPreparation& preparation);

// Reverse steps back to the installed container's build are selected unless the local list
// holds that build already (then taken from there without a fetch).
void prepareReverseSteps(UPDATER_RUN_STATE& run, CListBase& update, CReverseList& reverse,
                         CLocalList& local);

// The lists of an install from the update-files folder: the installed engine modules of the
// platforms, the folder's update files, the main sections reconciled with them.
void prepareLocalInstall(UpdateListPreparation& preparation, const std::int32_t* platforms,
                         std::size_t platformCount);

// An installed engine module whose build reaches the main list's chain top is current (0x2)
// and nothing of its type and platform is fetched or selected.
void markUpToDate(UPDATER_RUN_STATE& run, CListBase& update);

// Merges the version file's plain sections of the category into the main list and, unless
// `plainOnly`, appends its continuous and reverse sections of the category and adds the
// sections named in `names` (null: none) to the component list; the paths and references of
// the four lists are then resolved as in a run. The number of entries the lists grew by.
// No update run calls it.
std::size_t mergeVersionFile(UPDATER_INSTANCE& engine, ZIdoduvList& lists, const char* versionFile,
                             std::int32_t categoryKind, const char* names, bool plainOnly);

// Empties the installed list and the installed containers and frees their storage.
void clearRunLists(UPDATER_RUN_STATE& run);
