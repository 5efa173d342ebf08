#include "update/install/InstallTransaction.h"

#include <strings.h>
#include <sys/stat.h>

#include "update/engine/CBackupStore.h"
#include "update/engine/UpdateSelection.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterVersions.h"

namespace {

// Into staging and into place: replace, copy across volumes, create the folder and write the
// file out before and after.
constexpr std::uint32_t kInstallMoveFlags = 95;
// The installed file aside to ".old", and a file back into place.
constexpr std::uint32_t kBackupMoveFlags = 11;
constexpr std::uint32_t kPlaceMoveFlags = 43;
// A placed file back to staging.
constexpr std::uint32_t kUnstageMoveFlags = 9;

constexpr char kStagingFolder[] = "Modules";

bool sameTypeIgnoringCase(const std::string& first, const char* second) {
    return strcasecmp(first.c_str(), second) == 0;
}

// A name the modules folder can hold: not empty, not absolute, no ".." segment.
bool isInstallableName(const char* name) {
    return name != nullptr && name[0] != '\0' && IsContainedRelativeName(name);
}

}  // namespace

InstallTransaction::InstallTransaction(UPDATER_INSTANCE& engine) : engine_(engine) {}

InstallTransaction::~InstallTransaction() {
    for (const InstallEntry& entry : entries_) {
        DeleteFileChecked(entry.backupPath.c_str(), 0);
        DeleteFileChecked(entry.stagedPath.c_str(), 0);
    }
}

std::uint32_t InstallTransaction::addFile(const char* path, const char* fileName, const char* type,
                                          std::uint32_t build, std::int32_t platform, bool direct) {
    if (path == nullptr || !isInstallableName(fileName)) {
        return updater_result::kInvalidArgument;
    }
    const std::string target = JoinPaths(engine_.modulesFolder, fileName);
    const bool loader = type != nullptr && IsLoaderModuleName(type);
    if (direct) {
        const int moved = MoveFileEx(path, target.c_str(), kInstallMoveFlags);
        if (moved == 0) {
            ::chmod(target.c_str(), 0644);
            if (loader) {
                loaderFolder_ = ParentPath(target);
            }
        }
        return static_cast<std::uint32_t>(moved);
    }
    InstallEntry entry;
    entry.build = build;
    entry.platform = platform;
    entry.stagedPath = JoinPaths(JoinPaths(engine_.modulesFolder, kStagingFolder), fileName);
    entry.targetPath = target;
    entry.backupPath = target + ".old";
    entry.fileName = fileName;
    entry.type = type != nullptr ? type : "";
    const int moved = MoveFileEx(path, entry.stagedPath.c_str(), kInstallMoveFlags);
    if (moved != 0) {
        return static_cast<std::uint32_t>(moved);
    }
    ::chmod(entry.stagedPath.c_str(), 0644);
    // The rest of the run patches with the new loader, which lies in staging until the commit.
    if (loader) {
        loaderFolder_ = ParentPath(entry.stagedPath);
    }
    entries_.push_back(std::move(entry));
    return updater_result::kSuccess;
}

bool InstallTransaction::matchesLists(const CListBase& update, const CListBase& continuous) const {
    const auto holds = [&](const _COMPONENT_INFO& wanted) {
        const std::uint64_t top = ChainTopByType(update, wanted.type, wanted.platform);
        for (const InstallEntry& entry : entries_) {
            if (sameTypeIgnoringCase(entry.type, wanted.type) &&
                entry.platform == wanted.platform && entry.build == top) {
                return true;
            }
        }
        return false;
    };
    for (const _COMPONENT_INFO& entry : update) {
        if ((entry.flags & kComponentSelected) != 0 && entry.level == 0 && !holds(entry)) {
            return false;
        }
    }
    for (const _COMPONENT_INFO& entry : continuous) {
        if ((entry.flags & kComponentSelected) != 0 && !holds(entry)) {
            return false;
        }
    }
    return true;
}

std::uint32_t InstallTransaction::commit() {
    for (InstallEntry& entry : entries_) {
        if (PathExists(entry.targetPath.c_str())) {
            // Replacing a file that could not be set aside would lose it for good.
            const int aside =
                MoveFileEx(entry.targetPath.c_str(), entry.backupPath.c_str(), kBackupMoveFlags);
            if (aside != 0) {
                return static_cast<std::uint32_t>(aside);
            }
            entry.state |= kInstallBackedUp;
        }
        const int placed =
            MoveFileEx(entry.stagedPath.c_str(), entry.targetPath.c_str(), kPlaceMoveFlags);
        if (placed != 0) {
            return static_cast<std::uint32_t>(placed);
        }
        entry.state |= kInstallPlaced;
    }
    return updater_result::kSuccess;
}

std::uint32_t InstallTransaction::rollback() {
    std::uint32_t result = updater_result::kSuccess;
    for (InstallEntry& entry : entries_) {
        if ((entry.state & kInstallPlaced) != 0) {
            const int moved =
                MoveFileEx(entry.targetPath.c_str(), entry.stagedPath.c_str(), kUnstageMoveFlags);
            if (moved == 0) {
                entry.state &= ~kInstallPlaced;
            } else {
                result = static_cast<std::uint32_t>(moved);
            }
        }
        if ((entry.state & kInstallBackedUp) != 0) {
            const int moved =
                MoveFileEx(entry.backupPath.c_str(), entry.targetPath.c_str(), kPlaceMoveFlags);
            if (moved == 0) {
                entry.state &= ~kInstallBackedUp;
            } else {
                result = static_cast<std::uint32_t>(moved);
            }
        }
    }
    return result;
}

void InstallTransaction::recordInstalledBuilds(CBaseNupList& containers) const {
    for (const InstallEntry& entry : entries_) {
        const long index =
            ByCategoryTypePlatformFlags(containers, kCategoryEngine, entry.type.c_str(),
                                        entry.platform, kComponentFromContainer);
        if (index >= 0) {
            containers[static_cast<std::size_t>(index)].build = entry.build;
        }
    }
}

std::uint32_t InstallTransaction::dropNewerSnapshots() {
    if (engine_.backups == nullptr) {
        return updater_result::kSuccess;
    }
    std::vector<CBackupState> snapshots;
    if (!engine_.backups->GetSnapshots(snapshots)) {
        return updater_result::kSuccess;
    }
    for (const CBackupState& snapshot : snapshots) {
        bool newer = false;
        for (const InstallEntry& entry : entries_) {
            for (const UPDATER_BACKUP_MODULE_INFO& module : snapshot.modules) {
                if (strcasecmp(module.ORIG, entry.fileName.c_str()) == 0 &&
                    module.PLATFORM == entry.platform &&
                    module.BUILD > static_cast<std::int64_t>(entry.build)) {
                    newer = true;
                    break;
                }
            }
            if (newer) {
                break;
            }
        }
        if (newer) {
            engine_.backups->DeleteSnapshot(snapshot.timestamp, true);
        }
    }
    return updater_result::kSuccess;
}

const char* InstallTransaction::loaderFolder() const {
    return loaderFolder_.empty() ? nullptr : loaderFolder_.c_str();
}
