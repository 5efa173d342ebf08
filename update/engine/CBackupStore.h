#pragma once
// The backup store of the update engine: before installed module containers are replaced it
// copies them aside as a snapshot, so that a rollback can put the previous modules back and
// keep updates paused until a given time.
//
// On disk, in the backup folder (the engine's data folder + "backup/"):
//   db.xml      <BACKUP VERSION="2"><SNAPSHOT TIMESTAMP=".."><MODULE ID PLATFORM BUILD TYPE
//               FILE ORIG/>...</SNAPSHOT>...</BACKUP> (numbers in upper-case hexadecimal)
//   config.xml  the settings record under "SECTION\SETTINGS\PLUGINS\PLUGIN;ID=#<plug-in id>
//               \SETTINGS" as DWORD values (XmlStructDescriptors.h)
//   em%03d_%s-%lld.dat  the copied containers; two snapshots holding the same module share
//               one copy, which goes with the last snapshot that lists it.
// FILE is relative to the backup folder and ORIG to the modules folder. The store refuses
// stored names that are absolute or hold a ".." segment, so that an altered db.xml cannot make
// a rollback write, or a deletion remove, anything outside those folders.
//
// The state document lives in memory from construction to destruction; every lasting change
// is followed by Save. A rollback copies every file of the snapshot to a temporary name beside
// its target before it replaces anything, and puts the replaced files back when a later
// replacement fails: the installed modules are either all those of the snapshot or all as
// they were.
//
// Every operation holds the store's recursive mutex for its whole run, so operations may call
// each other; the engine also calls them only under its instance lock. The clock is the
// caller's (seconds since 1970), the C library's by default.

#include <cstdint>
#include <mutex>
#include <vector>

#include "modules/ModuleEntry.h"
#include "update/engine/ComponentLists.h"

struct XmlDocument;
struct _XML_NODE;
struct UPDATER_SETTINGS;

struct UPDATER_BACKUP_MODULE_INFO {
    std::int32_t ID;        // the module number inside its container family
    std::int32_t PLATFORM;  // 0 x86, 1 x64, 2 arm, 3 arm64
    std::int64_t BUILD;
    char TYPE[64];
    char FILE[1024];  // relative to the backup folder
    char ORIG[1024];  // relative to the modules folder
};

struct CBackupState {
    std::int32_t timestamp = 0;
    std::vector<UPDATER_BACKUP_MODULE_INFO> modules;
};

struct BACKUP_SETTINGS {
    std::int32_t SnapshotCount;
    std::int32_t BackupEnabled;
    std::int32_t LastBackupTime;      // 0xFFFFFFFF: never
    std::int32_t ReenableUpdateTime;  // 0: not paused
};

// The plug-in id under which the settings record is kept.
inline constexpr std::uint32_t kBackupPluginId = 0x2000400;

class CBackupStore {
public:
    using Clock = std::int64_t (*)();

    // Creates the backup folder, writes default settings when none can be read, and opens the
    // state file; a state of VERSION 1 or none is wiped with its copied files.
    CBackupStore(const char* statePath, const char* backupFolder, const char* modulesFolder,
                 Clock clock = nullptr);
    // Closes the document without saving.
    ~CBackupStore();
    CBackupStore(const CBackupStore&) = delete;
    CBackupStore& operator=(const CBackupStore&) = delete;

    bool Open(bool fresh);
    bool Save();
    void AddSnapshot(const CBackupState& state);
    _XML_NODE* FindSnapshot(std::int32_t timestamp);
    std::uint32_t RemoveSnapshot(std::int32_t timestamp);
    std::uint32_t GetSnapshotModules(std::int32_t timestamp,
                                     std::vector<UPDATER_BACKUP_MODULE_INFO>& modules);
    bool GetSnapshots(std::vector<CBackupState>& snapshots);
    bool HasModule(std::int32_t id, std::int64_t build, std::int32_t platform, const char* type);
    std::uint32_t GetModuleFile(std::int32_t id, std::int64_t build, std::int32_t platform,
                                const char* type, char* buffer, std::uint32_t* length);
    bool IsBackupFile(const char* path);
    std::uint32_t DeleteSnapshot(std::int32_t timestamp, bool keepFiles);
    std::uint32_t DeleteAllSnapshots(bool keepFiles);

    // A snapshot of the list's installed containers (flag 0x4000), then pruning to `maximum`.
    std::uint32_t CreateSnapshot(const CListBase& components, std::int32_t maximum);
    std::uint32_t PruneSnapshots(std::int32_t maximum);
    // Puts the oldest snapshot's modules back and drops the others: 0, 0x7001 without a
    // snapshot, 0x1301 for a snapshot naming a path outside its folders, or the copy's code
    // (nothing installed changed then). A non-zero time pauses updates until then.
    std::uint32_t Rollback(std::uint32_t reenableTime);
    bool IsBackupDue(std::int32_t days);
    bool IsUpdatePaused(std::uint32_t* reenableTime);
    std::uint32_t SetReenableUpdateTime(std::uint32_t time);
    std::uint32_t ClearReenableUpdateTime();
    void StampBackupTime();

    // Copies the component's file into backup folder + group + its path below the modules
    // folder: 0, 0x1301 for a group name that is not one folder name, or the copy's code.
    std::uint32_t CopyToBackupFolder(const _COMPONENT_INFO& component, const char* group);
    // Moves the stored containers of the current update group that are newer than (or missing
    // from) the installed ones into the modules folder, then removes the group folder: 0 or
    // the last move failure.
    std::uint32_t RestoreGroupContainers(const UPDATER_SETTINGS* settings,
                                         const LoadedModule& loader, CListBase& installed);

    bool GetBackupSettings(BACKUP_SETTINGS* settings);
    bool PutBackupSettings(const BACKUP_SETTINGS* settings);

    const char* BackupFolder() const { return backupFolder_; }
    const char* ModulesFolder() const { return modulesFolder_; }

private:
    std::int64_t now() const;
    std::uint32_t setReenable(std::uint32_t time);

    mutable std::recursive_mutex mutex_;
    XmlDocument* document_ = nullptr;
    _XML_NODE* root_ = nullptr;
    char statePath_[1024] = {};
    char backupFolder_[1024] = {};
    char modulesFolder_[1024] = {};
    char settingsPath_[1024] = {};
    Clock clock_;
};

// The backup file name of a module: "em%03d_%s-%lld.dat" with ID - 1, "64" for the platforms
// 1 and 3 ("32" otherwise) and the build.
void BackupFileName(const UPDATER_BACKUP_MODULE_INFO& module, char* buffer, std::size_t size);
// True for a stored relative name that stays inside its folder: not absolute, no ".."
// segment (either separator).
bool IsContainedRelativeName(const char* name);
